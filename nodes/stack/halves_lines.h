#pragma once

// What the halves node does with its laser guide lines: reading them from
// text or finding them in a half, the similarity of B onto A from paired
// lines, the remaining shift along the lines from feature pairs, resampling a
// placed half onto the whole canvas, the stripes the lines cover and their
// removal from the merged image, and the overlay drawing.

#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "core/fresh_vector.h"
#include "nodes/analyze/line_detection.h"
#include "nodes/stack/stitching.h"

namespace velto::core {
class ComputeContext;
class ImageBuffer;
}  // namespace velto::core
namespace velto::runtime {
class EvalContext;
}

namespace velto::nodes::detail {

// Segments "x1,y1,x2,y2" separated by ';', blanks allowed around every
// item; nothing for a malformed or empty segment, extra text, a number that
// is not finite or a segment shorter than 1e-9. A blank text is an empty list.
std::optional<std::vector<DetectedLine>> parseLineList(const std::string& text);

// The whole image as w x h x channels interleaved floats: a channel the image
// lacks reads 1 for alpha (channel 3) and 0 for colour.
std::vector<float> buildPlane(core::ComputeContext& ctx, const core::ImageBuffer& image, int channels);

// The guide lines of a plane with the halves node's ten line parameters.
std::vector<DetectedLine> detectGuideLines(const std::vector<float>& plane, int w, int h, int channels,
                                           runtime::EvalContext& ctx);

struct LinePairAlignment {
  bool valid = true;
  Matrix3 transform = kIdentityMatrix3;  // B pixels -> A's frame, a similarity
  double slideDirX = 1.0;                // the direction the lines constrain least
  double slideDirY = 0.0;
  double scale = 1.0;
  double rotationDeg = 0.0;
  std::uint32_t pairCount = 0;
  std::string note;
};

// Lines paired by rank across their mean direction; nothing when A has no
// lines or the counts differ.
std::optional<LinePairAlignment> alignByLinePairs(const std::vector<DetectedLine>& linesA,
                                                  const std::vector<DetectedLine>& linesB, bool allowScale,
                                                  bool allowRotation);

// The lines sorted by their midpoint's offset along the normal of `angle`.
std::vector<DetectedLine> sortLinesAcross(const std::vector<DetectedLine>& lines, double angle);

// One feature correspondence: a point of B and its match in A.
struct PointPair {
  double bx = 0.0;
  double by = 0.0;
  double ax = 0.0;
  double ay = 0.0;
};

struct SlideEstimate {
  bool ok = false;
  double offset = 0.0;
  std::int32_t inliers = 0;
};

// The shift along (dirX, dirY) that brings the mapped B points onto their A
// points: a one-dimensional consensus over the residuals (MT19937-64 seeded
// with 0x5eed1974a104e1 per call), the upper median of the best set.
SlideEstimate estimateSlideAlongLines(const std::vector<PointPair>& pairs, const Matrix3& transform, int iterations,
                                      double dirX, double dirY, double tolerance);

// The layer resampled bilinearly onto a w x h canvas, with its coverage
// (uncovered pixels 0). Both are replaced by vectors of the canvas' size.
void resampleFullCanvas(core::ComputeContext& ctx, const SourceLayer& layer, int w, int h,
                        core::UninitVector<float>& pixels, core::UninitVector<std::uint8_t>& coverage);

// A guide line on the canvas with the half-width removed around it.
struct LineStripe {
  double a = 0.0;
  double b = 0.0;
  double c = 0.0;
  double x1 = 0.0;
  double y1 = 0.0;
  double x2 = 0.0;
  double y2 = 0.0;
  double halfWidth = 0.0;
};

// 1 on every pixel within halfWidth of a stripe's segment lengthened by
// halfWidth at both ends.
std::vector<std::uint8_t> rasterizeLineStripes(int w, int h, const std::vector<LineStripe>& stripes);

// The samples of a canvas-sized plane, held by a vector of either kind
// (the halves' own planes are left unwritten until resampled); none for a
// null vector.
template <typename T>
struct CanvasPlane {
  const T* data = nullptr;
  std::size_t size = 0;

  CanvasPlane() = default;
  template <typename Allocator>
  CanvasPlane(const std::vector<T, Allocator>* v)
      : data(v != nullptr ? v->data() : nullptr), size(v != nullptr ? v->size() : 0) {}
};

// One half on the canvas; a null mask counts as all 0.
struct HalfCanvasView {
  CanvasPlane<std::uint8_t> coverage;
  CanvasPlane<float> pixels;
  CanvasPlane<std::uint8_t> lineMask;
};

// Takes each line pixel from the half that shows no line there, and fills
// what both halves cover with a line by Gaussian-weighted samples across the
// nearest stripe, `passes` times outwards.
void removeGuideLines(std::vector<float>& pixels, int w, int h, int channels, const std::vector<std::uint8_t>& region,
                      const HalfCanvasView& viewA, const HalfCanvasView& viewB, const std::vector<LineStripe>& stripes,
                      int passes);

// A three-pixel-wide line in the overlay colour (opaque yellow on RGB(A)).
void drawLineOverlay(float* pixels, int w, int h, int channels, double x1, double y1, double x2, double y2);

}  // namespace velto::nodes::detail
