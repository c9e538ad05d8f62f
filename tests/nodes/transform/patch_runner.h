#pragma once

// End to end through the C API for the transform family: a patch of the file
// input and one node runs on a generated 8-bit sRGB host image, and the
// result comes back as host bytes with its size.

#include <cstdint>
#include <string>
#include <vector>

#include "capi/velto.h"

namespace velto::testing {

// width × height × channels bytes of a deterministic pattern.
std::vector<std::uint8_t> generatedHostPixels(int width, int height, int channels, std::uint32_t seed = 1);

// Parameter entries of a patch file: "key":{"t":"float","v":value} and kin.
std::string floatEntry(const std::string& key, double value);
std::string intEntry(const std::string& key, long long value);
std::string boolEntry(const std::string& key, bool value);

struct PatchOutcome {
  int code = -1;
  std::string error;
  int width = 0;
  int height = 0;
  std::vector<std::uint8_t> pixels;
};

class PatchRunner {
 public:
  PatchRunner();
  ~PatchRunner();
  PatchRunner(const PatchRunner&) = delete;
  PatchRunner& operator=(const PatchRunner&) = delete;

  // The file input connected to inputs 0 to imageInputs − 1 of one node of
  // `type` whose "params" object holds `params` (comma-separated entries),
  // run on 8-bit sRGB bytes.
  PatchOutcome runNode(const std::string& type, const std::string& params, std::vector<std::uint8_t> pixels,
                       int width, int height, int channels, float scale = 1.0f, int imageInputs = 1);

 private:
  velto_context* ctx_ = nullptr;
};

}  // namespace velto::testing
