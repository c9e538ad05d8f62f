#pragma once

// The glue of the stitch node between pairwise registration and
// compositing: pair records, the choice of the reference, placement along
// chains of pairs with their exposure gains, the canvas extent and its size
// guard, the largest fully covered rectangle (which the halves node uses for
// its overlap crop as well) and the numbers of the layout text.

#include <charconv>
#include <cstdint>
#include <functional>
#include <string>
#include <vector>

#include "nodes/stack/stitching.h"

namespace velto::core {
class ComputeContext;
class ImageBuffer;
}  // namespace velto::core

namespace velto::nodes::detail {

// The accepted registration of inputs imageA < imageB: matrix maps A's
// pixels to B's; inliers hold A's point first.
struct PairMatch {
  int imageA = 0;
  int imageB = 0;
  Matrix3 matrix = kIdentityMatrix3;
  std::vector<PointCorrespondence> inliers;
};

// X · Y, which applies Y first.
Matrix3 multiplyMatrices(const Matrix3& x, const Matrix3& y);

// Chain order: image 0. Otherwise the image with the most inliers over its
// pairs, the lowest index on ties.
int chooseReference(const std::vector<PairMatch>& pairs, int imageCount, bool chainOrder);

struct Placement {
  std::vector<bool> placed;
  std::vector<Matrix3> transforms;         // image pixels -> reference pixels
  std::vector<std::vector<double>> gains;  // gainChannels per image
  std::vector<int> order;                  // reference first
};

// Gain ratios of a pair: how much brighter the placed image is than the new
// one, per channel; firstAtA tells whether the placed image is the pair's A.
using GainRatios = std::function<std::vector<double>(const PairMatch& pair, bool firstAtA)>;

// Passes over the pair list until one places nothing: each pair linking a
// placed image to an unplaced one places the latter by chaining the pair's
// matrix (or its inverse) and, when ratios is set, multiplies its gains.
Placement placeImages(const std::vector<PairMatch>& pairs, int imageCount, int reference, int gainChannels,
                      const GainRatios& ratios);

// Per channel, the upper median over the pair's inliers of first / second,
// each sampled at the nearest pixel of its point (clamped to its image),
// counting only pairs with both samples within [0.02, 0.98]; 1 without any.
// A channel an image lacks reads as its converted value (see convertedSample).
std::vector<double> measureGainRatios(const PairMatch& pair, bool firstAtA, const core::ImageBuffer& first,
                                      const core::ImageBuffer& second, int channels);

// Channel c of pixel (x, y) as a picture of more channels reads it: the
// image's own value where it has the channel, else 1 for alpha (channel 3)
// and 0 for a missing colour.
float convertedSample(const core::ImageBuffer& image, int x, int y, int c);

// The bounding box of the placed images' outer corners (0, 0) to (w, h), in
// reference pixels, and the canvas size it asks for in double (ceil, at
// least 1; not finite when a corner is not).
struct CanvasExtent {
  double minX = 0.0;
  double minY = 0.0;
  double width = 1.0;
  double height = 1.0;
};
CanvasExtent placedExtent(const std::vector<int>& widths, const std::vector<int>& heights,
                          const std::vector<Matrix3>& transforms, const std::vector<int>& order);

// Whether a canvas of width x height, with `bytesPerPixel` of working memory
// per pixel, is refused: a side not finite or above maxSide, or more memory
// than limitBytes.
bool canvasTooLarge(double width, double height, double maxSide, double bytesPerPixel, std::uint64_t limitBytes);

// The memory a node may ask for at once: the machine's memory.
std::uint64_t canvasMemoryLimit();

// The largest axis-aligned rectangle of set bytes in a width x height mask,
// rows from the top, the stack method per row; the first of equal areas
// wins. Width and height 0 when no byte is set.
struct PixelWindow {
  int x = 0;
  int y = 0;
  int width = 0;
  int height = 0;
};
PixelWindow largestCoveredRect(const std::vector<std::uint8_t>& mask, int width, int height);

// A number in the given notation and precision, locale-free, never "-0".
std::string formatNumber(double value, std::chars_format format, int precision);
// A number with 9 significant digits in general notation.
std::string formatLayoutNumber(double value);

// The nearest pixel index to v (halves away from zero) within [0, size - 1];
// not a number gives 0.
int nearestPixel(double v, int size);

// Fills `out` (window.width x window.height) from the window of a canvas
// `canvasWidth` pixels wide: its `channels` samples where covered, else bg.
// Tiles through the context's parallel loop.
void writeCanvasWindow(core::ComputeContext& ctx, core::ImageBuffer& out, const std::vector<float>& pixels,
                       const std::vector<std::uint8_t>& coverage, int canvasWidth, const PixelWindow& window,
                       const std::vector<float>& bg);

}  // namespace velto::nodes::detail
