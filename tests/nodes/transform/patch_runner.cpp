/*
 * Builds a two-node patch as JSON text, runs it through the C API on host bytes and copies the
 * result into a PatchOutcome. The entry helpers produce the text that callers join with commas and
 * pass to runNode as `params`. One context, made in the constructor and destroyed in the
 * destructor, serves every runNode call, while the patch and image buffers last for a single call.
 */
#include "tests/nodes/transform/patch_runner.h"

#include <charconv>
#include <cstdlib>
#include <memory>

#include "capi/patch.h"
#include "tests/support/reference_values.h"

namespace velto::testing {

std::vector<std::uint8_t> generatedHostPixels(int width, int height, int channels, std::uint32_t seed) {
  std::vector<std::uint8_t> bytes(static_cast<std::size_t>(width) * height * channels);
  for (int y = 0; y < height; ++y) {
    for (int x = 0; x < width; ++x) {
      for (int c = 0; c < channels; ++c) {
        // Alpha stays opaque: the host's 8-bit colour under a transparent
        // pixel does not survive the way back.
        const float v = c == 3 ? 1.0f : hashedUnit(x, y, c, seed);
        // Adding 0.5 before the truncating cast rounds to nearest: 0.5 becomes 128, and 1.0 gives
        // 255.5, which still fits as 255.
        bytes[(static_cast<std::size_t>(y) * width + x) * channels + c] = static_cast<std::uint8_t>(v * 255.0f + 0.5f);
      }
    }
  }
  return bytes;
}

namespace {

// `value` goes in verbatim, so it must already be JSON: x1, float and 0.25 give
// "x1":{"t":"float","v":0.25}.
std::string entry(const std::string& key, const char* type, const std::string& value) {
  return "\"" + key + R"(":{"t":")" + type + R"(","v":)" + value + "}";
}

}  // namespace

std::string floatEntry(const std::string& key, double value) {
  char text[64];
  // to_chars ignores the locale, so the decimal separator stays a point, and it writes no
  // terminator, hence the string built from the range.
  const auto end = std::to_chars(text, text + sizeof text, value).ptr;
  return entry(key, "float", std::string(text, end));
}

std::string intEntry(const std::string& key, long long value) { return entry(key, "int", std::to_string(value)); }

std::string boolEntry(const std::string& key, bool value) { return entry(key, "bool", value ? "true" : "false"); }

PatchRunner::PatchRunner() {
  velto_context_options options{2};
  ctx_ = velto_context_create(&options);
}

PatchRunner::~PatchRunner() { velto_context_destroy(ctx_); }

PatchOutcome PatchRunner::runNode(const std::string& type, const std::string& params, std::vector<std::uint8_t> pixels,
                                  int width, int height, int channels, float scale, int imageInputs) {
  std::string connections;
  for (int i = 0; i < imageInputs; ++i) {
    // Two inputs give {"src":[1,0],"dst":[2,0]},{"src":[1,0],"dst":[2,1]}; zero leaves the array
    // empty.
    connections += std::string(i > 0 ? "," : "") + R"({"src":[1,0],"dst":[2,)" + std::to_string(i) + "]}";
  }
  const std::string document =
      R"({"format":"velto-patch","formatVersion":1,"dependencies":[],"graph":{"nodes":[)"
      R"({"id":1,"type":"velto.io.fileinput"},{"id":2,"type":")" +
      type + R"(","params":{)" + params + R"(}}],"connections":[)" + connections + "]}}";
  PatchOutcome outcome;
  velto_error* err = nullptr;
  std::unique_ptr<velto_patch> patch(velto_patch_load(ctx_, document.data(), document.size(), nullptr, &err));
  if (err != nullptr) {
    // The message is copied before its error is freed; `code` keeps its initial -1.
    outcome.error = err->message;
    velto_error_free(err);
    return outcome;
  }
  velto_image in{};
  in.width = width;
  in.height = height;
  in.channels = channels;
  in.depth = 8;
  in.profile.kind = VELTO_PROFILE_SRGB;
  in.scale = scale;
  in.data = pixels.data();
  in.data_size = pixels.size();
  velto_image out{};
  outcome.code = velto_patch_process(patch.get(), &in, &out, &err);
  if (err != nullptr) {
    outcome.error = err->message;
    velto_error_free(err);
  }
  if (outcome.code == 0 && out.data != nullptr) {
    outcome.width = out.width;
    outcome.height = out.height;
    outcome.pixels.assign(out.data, out.data + out.data_size);
  }
  // The pixels were copied above; free accepts null when there was no output.
  std::free(out.data);
  return outcome;
}

}  // namespace velto::testing
