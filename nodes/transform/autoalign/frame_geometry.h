#pragma once

// The auto-align node's frame search around its rotation angle θ: the
// analysis plane's edge points carried into the working frame (the plane
// turned by θ), the plane's brightness range, column and row profiles and
// the surround band sampler, the search with the content polarity, and the
// found rectangle carried over to the straightened frame (the input turned
// by θ), refined at full resolution and, in the perspective mode, fitted as
// four free lines meeting in a quad.

#include <array>
#include <cstdint>
#include <vector>

#include "core/dense_image.h"
#include "nodes/transform/autoalign/analysis.h"
#include "nodes/transform/autoalign/edge_fit.h"
#include "nodes/transform/autoalign/frame_search.h"

namespace velto::nodes::detail {

// The three frames' sizes and the turn between them.
struct WorkingFrame {
  double cos = 1.0;
  double sin = 0.0;
  int planeW = 0;
  int planeH = 0;
  int factor = 1;
  int RW = 1;  // the plane turned by θ
  int RH = 1;
  int W = 0;  // the input
  int H = 0;
  int FW = 1;  // the input turned by θ
  int FH = 1;

  // Working-frame coordinates to the plane pixel under them (may lie off the plane).
  std::array<std::int64_t, 2> planePixel(double x, double y) const;
  // The straightened-frame point to the source position (pixel centres at integers).
  std::array<double, 2> sourceOf(double x, double y) const;
  RotatedFrame rotated() const { return {cos, sin, W / 2.0, H / 2.0, FW / 2.0, FH / 2.0}; }
};

WorkingFrame makeWorkingFrame(const AnalysisPlane& plane, int W, int H, double theta);

// The plane's edge points turned into the working frame, in the same order.
std::vector<FrameEdgePoint> toWorkingFrame(const std::vector<FrameEdgePoint>& points, const WorkingFrame& frame);

// The 5th and 95th percentiles of every 7th plane value below 0.99 (of every
// 7th value when too few are below); 0 and 1 for an empty plane.
struct BrightnessRange {
  double lo = 0.0;
  double hi = 1.0;
};
BrightnessRange brightnessRange(const AnalysisPlane& plane);

// The normalised median brightness of the middle half of each working
// column and row; 0.5 where nothing was sampled.
struct FrameProfiles {
  std::vector<double> columns;
  std::vector<double> rows;
};
FrameProfiles frameProfiles(const AnalysisPlane& plane, const WorkingFrame& frame, const BrightnessRange& range);

// The median plane value of a band of lines beyond a candidate side; the
// middle of the range when the band lies off the plane.
struct SurroundBand {
  const AnalysisPlane* plane = nullptr;
  WorkingFrame frame;
  int gapPx = 0;
  int bandPx = 3;
  BrightnessRange range;

  double operator()(bool vertical, int base, int dir, int from, int to) const;
};

// The node's settings the search reads.
struct FrameSearchSettings {
  long long mode = 0;
  long long polarity = 0;  // 1 darker, 2 lighter, otherwise both in turn
  double minLength = 0.6;
  AspectSpec aspect;
  SizeRange sizeRange;
  bool completeSides = true;
  double minGap = 0.004;
  double bandTolerance = 0.08;
  double surroundThreshold = 0.6;
  double surroundGap = 0.005;
  double surroundBand = 0.005;
  double perpendicularity = 2.0;
  std::size_t maxCandidates = 16;
  bool refineEdges = true;
  double perspectiveMax = 8.0;
};

struct FrameFindings {
  bool found = false;
  bool darker = true;  // the polarity of the search whose result is used
  FrameSearchResult result;
  FrameSideCandidates sides;
  // In the straightened frame; the whole frame when nothing was found.
  double minX = 0.0;
  double minY = 0.0;
  double maxX = 0.0;
  double maxY = 0.0;
  std::array<double, 8> quad{};  // TL, TR, BR, BL
  bool quadValid = false;
};

// The search, the found test, the rectangle in the straightened frame, its
// refinement and (mode 3) the quad. `input` is the dense copy of the input.
FrameFindings findFrame(const FrameSearchSettings& settings, const AnalysisPlane& plane,
                        const std::vector<FrameEdgePoint>& planePoints, const WorkingFrame& frame,
                        const DenseImage& input);

}  // namespace velto::nodes::detail
