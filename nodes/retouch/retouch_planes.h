#pragma once

// The single-channel float planes both retouch nodes work on (log-luminance,
// skin weight, detail layers, masks) and the operations they share: box
// downsampling, a recursive Gaussian blur that costs the same for every
// sigma, a blurred copy that switches to a reduced plane for large sigmas, a
// blur normalised by a weight plane, a robust noise estimate and the all-zero
// mask image. Loops over pixels run through the context's parallelFor; every
// body writes only its own rows or column blocks, so results do not depend on
// how the range is cut.

#include <cmath>
#include <cstddef>
#include <cstdint>
#include <string>
#include <vector>

#include "core/compute_context.h"
#include "core/image_buffer.h"
#include "runtime/node_descriptor.h"

namespace velto::nodes::detail {

// Memory for plane samples. While a PlaneMemoryScope is alive, blocks of
// 4 MiB and more that planes give back are kept (up to 1 GiB) and handed to
// the next plane that fits, instead of going back to the system, whose
// fresh pages must be zeroed before they are written: at image sizes that
// costs more than most plane operations. The last scope to end frees what
// is kept. Thread-safe.
void* acquirePlaneMemory(std::size_t bytes);
void releasePlaneMemory(void* data) noexcept;

// Keeps freed plane memory for reuse while it lives: one per node
// evaluation.
class PlaneMemoryScope {
 public:
  PlaneMemoryScope();
  ~PlaneMemoryScope();
  PlaneMemoryScope(const PlaneMemoryScope&) = delete;
  PlaneMemoryScope& operator=(const PlaneMemoryScope&) = delete;
};

template <class T>
struct PlaneAllocator {
  using value_type = T;
  PlaneAllocator() = default;
  template <class U>
  PlaneAllocator(const PlaneAllocator<U>&) noexcept {}
  T* allocate(std::size_t n) { return static_cast<T*>(acquirePlaneMemory(n * sizeof(T))); }
  void deallocate(T* p, std::size_t) noexcept { releasePlaneMemory(p); }
  friend bool operator==(const PlaneAllocator&, const PlaneAllocator&) { return true; }
};

using PlaneSamples = std::vector<float, PlaneAllocator<float>>;

// width x height samples, row-major: sample (x, y) is values[y * width + x].
// Copies are deep. A plane with width or height 0 is empty, and every
// operation below turns an empty plane into an empty plane.
struct Plane {
  std::int32_t width = 0;
  std::int32_t height = 0;
  PlaneSamples values;

  Plane() = default;
  // All samples 0. Sizes below 0 count as 0; a count the allocator cannot
  // hold throws (std::bad_alloc or std::length_error).
  Plane(std::int32_t width, std::int32_t height);

  std::size_t size() const noexcept { return values.size(); }
  bool empty() const noexcept { return width <= 0 || height <= 0; }
  float& at(int x, int y) noexcept {
    return values[static_cast<std::size_t>(y) * static_cast<std::size_t>(width) + static_cast<std::size_t>(x)];
  }
  float at(int x, int y) const noexcept {
    return values[static_cast<std::size_t>(y) * static_cast<std::size_t>(width) + static_cast<std::size_t>(x)];
  }
  float* row(int y) noexcept { return values.data() + static_cast<std::size_t>(y) * static_cast<std::size_t>(width); }
  const float* row(int y) const noexcept {
    return values.data() + static_cast<std::size_t>(y) * static_cast<std::size_t>(width);
  }
};

// The smallest value the log planes take: ln of anything below it, and of
// NaN and infinities, is ln(1e-6). A NaN pixel must not reach the recursive
// blurs, which would carry it along its whole row and column.
inline constexpr float kLogFloor = 1e-6f;
inline float flooredLog(float v) {
  return std::log((v >= kLogFloor && v <= 3.4028235e38f) ? v : kLogFloor);
}

// t clamped to [0, 1] (NaN to 0), then t² (3 − 2t).
inline float smoothstep01(float t) {
  const float u = t > 0.0f ? (t < 1.0f ? t : 1.0f) : 0.0f;
  return u * u * (3.0f - 2.0f * u);
}

// v clamped to [0, 1]; NaN gives 0.
inline float clamp01(float v) { return v > 0.0f ? (v < 1.0f ? v : 1.0f) : 0.0f; }

// Box average over factor x factor blocks; blocks at the right and bottom
// edges average only the samples that exist. Factor 1 or less copies.
Plane downsample(core::ComputeContext& ctx, const Plane& source, int factor);

// Third-order recursive Gaussian along rows, then columns, with the edge
// samples repeated. Nothing happens below sigma 0.35; sigmas below 0.5 act
// as 0.5.
void blurInPlace(core::ComputeContext& ctx, Plane& plane, double sigma);

// A blurred copy: the recursive filter up to sigma 8; above, the plane is
// box-reduced by max(2, floor(sigma / 4)), blurred with the remaining sigma
// and sampled back bilinearly.
Plane blurred(core::ComputeContext& ctx, const Plane& source, double sigma);
// The same blurred plane from a plane the caller no longer needs (it is left
// empty): blurred where it lies, or let go once reduced, so that the blur
// never holds two planes of its size.
Plane blurred(core::ComputeContext& ctx, Plane&& source, double sigma);

// A blur of `values` that takes its information from where `weights` is set:
// the weight-normalised blur where the blurred weight is at least 0.3, the
// plain blur where it is at most 0.05, a smoothstep between. Both planes have
// the same size.
Plane maskedBlur(core::ComputeContext& ctx, const Plane& values, const Plane& weights, double sigma);

// 1.4826 times the median |value| over the grid points (every `step`-th
// column of every `step`-th row) where mask > 0.5; 0 with fewer than 16 such
// points. The median of an even count is the upper middle value.
float robustNoiseSigma(const Plane& values, const Plane& mask, int step);

// An all-zero image of `desc` (one channel) from the context's pool.
core::ImageBuffer makeZeroMask(core::ComputeContext& ctx, const core::ImageDesc& desc);

// A float slider control: the default given, range 0 to 1, hint "slider";
// the retouch nodes widen the range of their bipolar controls afterwards.
runtime::ParamSpec makeSliderParam(std::string key, std::string label, double defaultValue);

}  // namespace velto::nodes::detail
