#pragma once

// The box mean every stage of the guided refinement uses, and the hair-detail
// stage that brings back detail finer than the guided filter's window: around
// every edge pixel it estimates the local background and foreground colours
// and pulls the alpha towards the mix of the two that explains the pixel's
// colour; optionally it softens fine strands and fills short gaps where a
// strand continues on both sides along coherent image structure.
//
// All planes are row-major floats over a rectangle of the image. The stage
// works on one refinement block's halo rectangle H (ew × eh) and reads the
// background over D, H grown by d4 and clipped to the image (dw × dh), with H
// at (ox, oy) inside D.

#include <array>
#include <cstddef>
#include <vector>

namespace velto::nodes::detail {

// S(t) = t²(3 − 2t) with t clamped to [0, 1]; a NaN gives 0.
inline float smoothStep01(float t) {
  t = t > 0.0f ? (t < 1.0f ? t : 1.0f) : 0.0f;
  return t * t * (3.0f - 2.0f * t);
}

// t limited to [0, 1]; a NaN gives 0.
inline float clamp01(float t) { return t > 0.0f ? (t < 1.0f ? t : 1.0f) : 0.0f; }

// Sizes a working plane for `count` values without keeping its contents; a
// plane that grows is mapped at once (in large pages where offered) instead of
// faulting in page by page when first written.
void fitPlane(std::vector<float>& plane, std::size_t count);
void fitPlane(std::vector<double>& plane, std::size_t count);

// dst (w × h, resized) = the mean over the square of `radius` around each
// sample of src, the window clipped to the plane and divided by the samples
// inside it, through a double-precision summed-area table kept in `scratch`.
void integralBoxMean(const std::vector<float>& src, std::vector<float>& dst, int w, int h, int radius,
                     std::vector<double>& scratch);

using ColourPlanes = std::array<std::vector<float>, 3>;

// Working planes of the detail stage, also lent to the other stages of the
// refinement. One worker keeps one set for all its blocks, so the planes are
// taken from memory once, not per block and stage.
struct HairDetailPlanes {
  std::vector<double> table;  // the box means' summed-area table
  std::array<std::vector<float>, 10> plane;
};

// The local background colour B (three planes over H) and its support (over
// H): box means of radius d4 over D of the background weight 1 − S(4 m) and
// of each colour times it.
void estimateBackgroundColor(const std::vector<float>& maskD, const ColourPlanes& coloursD, int dw, int dh, int d4,
                             int ox, int oy, int ew, int eh, ColourPlanes& background, std::vector<float>& support,
                             HairDetailPlanes& work);

// The hair-detail stage over H: q (the guided alpha in, the refined alpha
// out) from the mask samples p, the colours C, the background B with its
// support and the guide I.
void recoverHairDetail(std::vector<float>& q, const std::vector<float>& p, const ColourPlanes& colours,
                       const ColourPlanes& background, const std::vector<float>& support, const std::vector<float>& guide,
                       int ew, int eh, int r, int d0, HairDetailPlanes& work, float detail,
                       float strandSoftness);

}  // namespace velto::nodes::detail
