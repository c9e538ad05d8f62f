#pragma once

// The auto-align node's frame search in its working frame (the analysis plane
// turned upright): per side a short list of candidate lines where many edge
// points of the right polarity line up, then the best rectangle of one
// candidate per side (optionally one side completed from an aspect ratio),
// searched twice: over the middle of the frame, then within the first find.
//
// Sides are numbered 0 left, 1 top, 2 right, 3 bottom.

#include <array>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <vector>

#include "nodes/transform/autoalign/analysis.h"

namespace velto::nodes::detail {

struct FrameLineCandidate {
  double position = 0.0;  // x of a vertical line, y of a horizontal one
  double coverage = 0.0;  // largest covered fraction of the span near the line
  double strength = 0.0;  // mean magnitude, relative to the side's strongest
  double contrast = 0.0;  // how far the surroundings lie past the threshold
  double level = 0.0;     // the surroundings' luminance within the range
  bool surroundOk = false;
};

// Four lists in side order left, top, right, bottom, each from the middle
// of the frame outward.
using FrameSideCandidates = std::array<std::vector<FrameLineCandidate>, 4>;

// The plane luminance of a band beyond a line: (vertical, line position,
// direction −1 or +1 away from the inside, span from, span to).
using SurroundMeasure = std::function<double(bool, int, int, int, int)>;

struct SurroundContext {
  bool polarity = false;  // the content is darker than its border
  double threshold = 0.0;
  double range = 1.0;
  double lo = 0.0;
  SurroundMeasure measure;
};

// Candidates of one side, scanning from `start` in `direction` across
// positions 0 … extent − 1; see collectSideCandidates for the arguments.
void scanLineCandidates(std::vector<FrameLineCandidate>& out, const std::vector<FrameEdgePoint>& points,
                        const SurroundContext& surround, bool vertical, bool wantPositive, int extent, int spanFrom,
                        int spanTo, int start, int direction, std::size_t maxCandidates, double minCoverage,
                        double dominance);

// The four sides' candidates of a W × H working frame, spans x in
// [xFrom, xTo] and y in [yFrom, yTo], at least minLength·coverageScale covered.
void collectSideCandidates(FrameSideCandidates& out, const std::vector<FrameEdgePoint>& points,
                           const SurroundContext& surround, int W, int H, bool polarity, int xFrom, int xTo, int yFrom,
                           int yTo, std::size_t maxCandidates, double minLength, double coverageScale,
                           double dominance);

struct FrameSearchResult {
  double left = -1.0;
  double top = -1.0;
  double right = -1.0;
  double bottom = -1.0;
  double score = -1.0;  // below 0: nothing found
  std::int32_t sidesFound = 0;
  std::int32_t completedSide = -1;
};

struct AspectSpec {
  bool enabled = false;
  double ratio = 1.0;  // width / height
  double tolerance = 0.0;
  bool anyOrientation = false;
};

struct SizeRange {
  double minSize = 0.0;  // fractions of the frame's width and height
  double maxSize = 1.0;
};

// Per working-frame column and row the normalised background level; a run of
// background-coloured columns or rows inside a rectangle splits it.
struct GapSpec {
  const std::vector<double>* columns = nullptr;
  const std::vector<double>* rows = nullptr;
  double minGapPx = 0.0;
  double bandTolerance = 0.0;
};

struct FrameSize {
  int W = 0;
  int H = 0;
};

struct FrameChoiceContext {
  const FrameSize* size = nullptr;
  const AspectSpec* aspect = nullptr;
  const SizeRange* sizeRange = nullptr;
  bool completeSides = false;
  const GapSpec* gap = nullptr;
};

// The best-scoring plausible rectangle of one candidate per side; with
// completeSides and an aspect ratio also those with one side derived from it.
void chooseFrame(FrameSearchResult& out, const FrameChoiceContext& context, const FrameSideCandidates& sides);

struct SurroundSettings {
  double lo = 0.0;
  double surroundThreshold = 0.5;
  double hi = 1.0;
  SurroundMeasure measure;
};

struct FrameSearchInputs {
  std::vector<FrameEdgePoint> points;
  SurroundSettings surround;
  FrameSize size;
  double minLength = 0.6;
  AspectSpec aspect;
  SizeRange sizeRange;
  bool completeSides = false;
  GapSpec gap;
  double perpendicularity = 2.0;
  std::size_t maxCandidates = 16;
};

// The two-pass search with the given polarity; `sides` receives the
// candidate lists of the pass whose result is kept.
void findFrameRectangle(FrameSearchResult& out, const FrameSearchInputs& inputs, bool polarity,
                        FrameSideCandidates& sides);

}  // namespace velto::nodes::detail
