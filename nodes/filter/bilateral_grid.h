#pragma once

// The bilateral grid behind the bilateral filter node: pixels are splatted
// into a coarse x × y × range grid of weighted channel sums, the grid is
// blurred with Gaussians along its three axes, and every pixel reads its
// value back by trilinear interpolation at its own grid position, divided by
// the interpolated weight. Pixels far apart in mean colour land far apart on
// the range axis and hardly mix, so edges survive.

#include <cstdint>
#include <memory>
#include <new>
#include <utility>
#include <vector>

#include "core/image_buffer.h"
#include "runtime/eval_context.h"

namespace velto::nodes::detail {

struct BilateralGridLayout {
  std::int32_t width = 0;   // cells along x
  std::int32_t height = 0;  // cells along y
  std::int32_t depth = 0;   // cells along the range axis
  double spatialStep = 0.0;  // image pixels per cell along x and y
  double rangeStep = 0.0;    // range units per cell
  double spatialSigmaCells = 0.0;
  double rangeSigmaCells = 0.0;
  double rangeMin = 0.0;  // origin of the range axis
};

enum class BilateralGridAxis { X = 0, Y = 1, Range = 2 };

// Grid values: a vector whose elements are left uninitialised when it grows,
// so a grid of hundreds of megabytes is not zeroed on one thread before the
// stage that fills it.
template <class T>
struct UninitialisedAllocator : std::allocator<T> {
  template <class U>
  struct rebind {
    using other = UninitialisedAllocator<U>;
  };
  template <class U, class... Args>
  void construct(U* p, Args&&... args) {
    if constexpr (sizeof...(Args) == 0) {
      ::new (static_cast<void*>(p)) U;
    } else {
      ::new (static_cast<void*>(p)) U(std::forward<Args>(args)...);
    }
  }
};
using BilateralGridValues = std::vector<double, UninitialisedAllocator<double>>;

// The grid for a w × h image whose finite range values span [rangeMin,
// rangeMax] (rangeMax below rangeMin counts as rangeMin): steps of a third of
// each sigma, at most 512 steps across the longer side and 64 across the
// range extent, two empty cells below the data on every axis and at least two
// above it.
BilateralGridLayout bilateralGridLayout(int w, int h, double rangeMin, double rangeMax, double sigmaSpatial,
                                        double sigmaRange);

// The bilateral-filtered image (a new image of the input's description).
// sigmaSpatial in pixels, sigmaRange in image value units; a sigma that is not
// a positive number, or an image without pixels, gives a copy of the input.
// A pixel with a non-finite sample takes no part in the grid and keeps its
// input value; so does a pixel whose interpolated weight is at most 1e-9.
core::ImageBuffer applyBilateralGridCpu(runtime::EvalContext& ctx, const core::ImageBuffer& image,
                                        double sigmaSpatial, double sigmaRange);

// Adds every pixel with finite samples into the zero-filled grid. Images of at
// most 128 rows run on the calling thread; taller ones in slabs of 128 rows,
// each slab owning a band of grid rows, so no two work items add into the same
// cell.
void splatBilateralGridParallel(runtime::EvalContext& ctx, const std::vector<float>& pixels,
                                const std::vector<float>& range, int width, int height, int channels,
                                const BilateralGridLayout& layout, BilateralGridValues& grid);

// target = the correlation of source with the 2 radius + 1 kernel taps along
// one axis, cells past the ends repeating the edge cell.
void blurBilateralGridPass(runtime::EvalContext& ctx, const BilateralGridValues& source, BilateralGridValues& target,
                           const std::vector<float>& kernel, int gridWidth, int gridHeight, int gridDepth,
                           int valuesPerCell, int radius, BilateralGridAxis axis);

}  // namespace velto::nodes::detail
