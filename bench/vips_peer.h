#pragma once

// libvips as a comparison peer: started once per program with its operation
// cache off (every run computes its result), and lazy results computed into
// the caller's warm buffer, as a user with a buffer of their own does.

#include <vips/vips.h>

#include <cstddef>
#include <functional>
#include <memory>
#include <stdexcept>
#include <vector>

#include "bench/ratio_reporter.h"

namespace velto::bench {

class VipsSession {
 public:
  explicit VipsSession(const char* argv0) : started_(VIPS_INIT(argv0) == 0) {
    if (started_) vips_cache_set_max(0);
  }
  ~VipsSession() {
    if (started_) vips_shutdown();
  }
  VipsSession(const VipsSession&) = delete;
  VipsSession& operator=(const VipsSession&) = delete;
  bool started() const { return started_; }

 private:
  bool started_;
};

// Interleaved float pixels read in place as a libvips scRGB image (linear
// light, as our pipeline holds them). Throws std::runtime_error on failure.
inline VipsImage* scrgbImageOf(const float* pixels, int width, int height, int channels) {
  VipsImage* raw = vips_image_new_from_memory(pixels, static_cast<std::size_t>(width) * height * channels * sizeof(float),
                                              width, height, channels, VIPS_FORMAT_FLOAT);
  VipsImage* scrgb = nullptr;
  if (raw == nullptr || vips_copy(raw, &scrgb, "interpretation", VIPS_INTERPRETATION_scRGB, nullptr) != 0) {
    throw std::runtime_error(vips_error_buffer());
  }
  g_object_unref(raw);
  return scrgb;
}

// Computes `result` (null: the operation failed) into `to`, which must hold
// exactly its pixels, and releases it. Throws std::runtime_error on failure.
inline void writeInto(VipsImage* result, void* to, std::size_t bytes) {
  if (result == nullptr) throw std::runtime_error(vips_error_buffer());
  if (VIPS_IMAGE_SIZEOF_IMAGE(result) != bytes) {
    g_object_unref(result);
    throw std::runtime_error("libvips result of unexpected size");
  }
  VipsImage* target =
      vips_image_new_from_memory(to, bytes, result->Xsize, result->Ysize, result->Bands, result->BandFmt);
  const int status = vips_image_write(result, target);
  g_object_unref(target);
  g_object_unref(result);
  if (status != 0) throw std::runtime_error(vips_error_buffer());
}

// vips_colourspace from scRGB to CIE Lab (alpha carried along) computed into
// `to`, which holds exactly its pixels. Throws std::runtime_error on failure.
inline void labInto(VipsImage* scrgb, void* to, std::size_t bytes) {
  VipsImage* result = nullptr;
  if (vips_colourspace(scrgb, &result, VIPS_INTERPRETATION_LAB, nullptr) != 0) result = nullptr;
  writeInto(result, to, bytes);
}

// The libvips side of a comparison: the operation's result computed into the
// warm buffer `out`, which holds exactly its samples.
inline Side vipsSide(std::shared_ptr<std::vector<float>> out, std::function<int(VipsImage**)> op) {
  return {"vips", [out, op] {
            VipsImage* result = nullptr;
            if (op(&result) != 0) result = nullptr;
            writeInto(result, out->data(), out->size() * sizeof(float));
          }};
}

}  // namespace velto::bench
