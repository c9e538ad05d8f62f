/*
 * Picks the rectangle that best explains a set of edge points, working from one candidate line per
 * side. Each side's points are binned into a bitmap of position against span, and runs of
 * well-covered rows become candidates with a centroid, a relative strength and a measured surround
 * level. The choice step then tries the combinations of left, top, right and bottom, drops
 * implausible ones and keeps the highest score; it can also derive one side from the aspect ratio.
 * The search runs twice, and the second pass takes its spans from the rectangle of the first, so
 * it depends on that pass having found something.
 */
#include "nodes/transform/autoalign/frame_search.h"

#include <algorithm>
#include <cmath>
#include <cstdint>

#include "nodes/transform/transform_kit.h"

namespace velto::nodes::detail {

namespace {

// The edge points of one side laid out per position (row) and span cell.
class SideBitmap {
 public:
  SideBitmap(int extent, int spanFrom, int spanTo)
      : extent_(extent), spanFrom_(spanFrom), len_(static_cast<std::size_t>(spanTo - spanFrom) + 1),
        cells_(static_cast<std::size_t>(extent) * len_, 0), sum_(static_cast<std::size_t>(extent), 0.0),
        count_(static_cast<std::size_t>(extent), 0) {}

  // The caller must have checked p and s against the extent and span, as nothing is tested here.
  // Repeated points on one cell set it once, so they don't raise coverage, but each still adds to
  // the sum and count behind the mean strength.
  void add(int p, int s, float magnitude) {
    cells_[static_cast<std::size_t>(p) * len_ + static_cast<std::size_t>(s - spanFrom_)] = 1;
    sum_[static_cast<std::size_t>(p)] += magnitude;
    ++count_[static_cast<std::size_t>(p)];
  }

  // The covered fraction of the span in rows q − 1 … q + 1 together; rows
  // outside the extent add nothing.
  double coverage(int q) const {
    // Joining three rows lets a slightly tilted or jittery line, whose points alternate between
    // neighbouring rows, still count as one covered line.
    const std::uint8_t* rows[3] = {row(q - 1), row(q), row(q + 1)};
    std::size_t covered = 0;
    for (std::size_t j = 0; j < len_; ++j) {
      std::uint8_t any = 0;
      for (const std::uint8_t* r : rows) {
        if (r != nullptr) any |= r[j];
      }
      covered += any;
    }
    return static_cast<double>(covered) / static_cast<double>(len_);
  }

  std::size_t ownCount(int q) const {
    const std::uint8_t* r = row(q);
    return r == nullptr ? 0 : static_cast<std::size_t>(std::count(r, r + len_, std::uint8_t{1}));
  }
  // Unlike ownCount, sum and count index without a range test, so call them only after inside(q).
  double sum(int q) const { return sum_[static_cast<std::size_t>(q)]; }
  std::uint32_t count(int q) const { return count_[static_cast<std::size_t>(q)]; }
  bool inside(int q) const { return q >= 0 && q < extent_; }

 private:
  const std::uint8_t* row(int q) const {
    return inside(q) ? cells_.data() + static_cast<std::size_t>(q) * len_ : nullptr;
  }

  int extent_;
  int spanFrom_;
  // Must stay declared before cells_, because members initialise in declaration order and the size
  // of cells_ uses it.
  std::size_t len_;
  std::vector<std::uint8_t> cells_;
  std::vector<double> sum_;
  std::vector<std::uint32_t> count_;
};

// The one-element list standing in for the side completed from the aspect
// ratio.
const std::vector<FrameLineCandidate>& completedSidePlaceholder() {
  // Having exactly one element makes the loop over the completed side run once. Its zero coverage
  // and strength and its failed surround give that side no credit in the score.
  static const std::vector<FrameLineCandidate> placeholder = {{-1.0, 0.0, 0.0, 0.0, 0.5, false}};
  return placeholder;
}

// Whether a run of at least minGapPx profile entries within bandTolerance
// of level lies inside [from, to], at least the inset away from its ends.
bool spansAGap(const std::vector<double>& profile, double from, double to, double level, const GapSpec& gap) {
  const std::int64_t a = roundHalfAway(from);
  const std::int64_t b = roundHalfAway(to);
  // The inset keeps the background next to the rectangle's own edges from counting as a split.
  // From 100 to 200 with a gap of 6 it is max(20, 6, 1) = 20, so entries 121 to 179 are scanned.
  const std::int64_t inset = std::max({roundHalfAway(0.2 * static_cast<double>(b - a)), roundHalfAway(gap.minGapPx),
                                       std::int64_t{1}});
  std::int64_t run = 0;
  for (std::int64_t i = a + inset + 1; i <= b - inset - 1; ++i) {
    const bool inBand = i >= 0 && i < static_cast<std::int64_t>(profile.size()) &&
                        std::fabs(profile[static_cast<std::size_t>(i)] - level) < gap.bandTolerance;
    // Entries outside the profile, or NaN ones, break the run just like entries out of band.
    run = inBand ? run + 1 : 0;
    if (inBand && static_cast<double>(run) >= gap.minGapPx) return true;
  }
  return false;
}

}  // namespace

void scanLineCandidates(std::vector<FrameLineCandidate>& out, const std::vector<FrameEdgePoint>& points,
                        const SurroundContext& surround, bool vertical, bool wantPositive, int extent, int spanFrom,
                        int spanTo, int start, int direction, std::size_t maxCandidates, double minCoverage,
                        double dominance) {
  out.clear();
  // This has to come before the bitmap: with spanTo one below spanFrom its row length would be 0,
  // and coverage would divide by it.
  if (extent < 1 || spanTo < spanFrom) return;
  SideBitmap bitmap(extent, spanFrom, spanTo);
  const float dom = static_cast<float>(dominance);
  for (const FrameEdgePoint& p : points) {
    const float primary = vertical ? p.gx : p.gy;
    const float secondary = vertical ? p.gy : p.gx;
    // The gradient across the line must have the wanted sign. The negated comparisons here and
    // below also throw out NaN gradients; a zero gradient passes only on the non-positive side.
    if (wantPositive ? !(primary > 0.0f) : !(primary <= 0.0f)) continue;
    if (!(std::fabs(primary) >= std::fabs(secondary) * dom)) continue;
    const double pos = std::round(static_cast<double>(vertical ? p.x : p.y));
    const double span = std::round(static_cast<double>(vertical ? p.y : p.x));
    // The range is tested while the values are still doubles, so NaN or huge coordinates are
    // dropped before the casts to int.
    if (!(pos >= 0.0 && pos < extent) || !(span >= spanFrom && span <= spanTo)) continue;
    bitmap.add(static_cast<int>(pos), static_cast<int>(span), p.magnitude);
  }

  // Lines this close to the frame's border are not kept: at an extent of 1000 the margin is 7, so
  // positions 7 to 992 remain.
  const double margin = 2.0 + 0.005 * extent;
  int q = start;
  while (q >= 0 && q < extent) {
    // The scan runs outward from the start, so a full list holds the lines nearest to it. The
    // direction must be −1 or +1, since 0 would leave q in place forever.
    if (out.size() >= maxCandidates) break;
    if (bitmap.coverage(q) < minCoverage) {
      q += direction;
      continue;
    }
    const int runStart = q;
    while (bitmap.inside(q + direction) && bitmap.coverage(q + direction) >= minCoverage) q += direction;
    const int runEnd = q;

    FrameLineCandidate c;
    double weightSum = 0.0;
    double moment = 0.0;
    double magSum = 0.0;
    double pointCount = 0.0;
    // The run is widened by one row at each end because coverage looks one row to either side, so
    // points that qualified a row may lie just outside the run.
    for (int k = std::min(runStart, runEnd) - 1; k <= std::max(runStart, runEnd) + 1; ++k) {
      if (bitmap.inside(k)) {
        const auto own = static_cast<double>(bitmap.ownCount(k));
        weightSum += own;
        moment += k * own;
        magSum += bitmap.sum(k);
        pointCount += bitmap.count(k);
      }
      c.coverage = std::max(c.coverage, bitmap.coverage(k));
    }
    // The centroid is weighted by distinct covered cells, which gives subpixel positions: 30 cells
    // in row 50 and 10 in row 51 yield 2010 / 40 = 50.25. The weight can be 0 only when
    // minCoverage is 0 or less.
    c.position = weightSum > 0.0 ? moment / weightSum : static_cast<double>(runStart);
    c.strength = pointCount > 0.0 ? magSum / pointCount : 0.0;
    c.contrast = 0.0;
    c.level = 0.5;
    if (surround.measure) {
      // Measured from the outermost row of the run, so the line's own thickness lies behind the
      // starting point. Without a measure the contrast stays 0 and the surround counts as fine.
      const double m = surround.measure(vertical, runEnd, direction, spanFrom, spanTo);
      if (surround.range > 1e-9) {
        // Positive means the surround lies on the border's side of the threshold. With lo 0.2,
        // range 0.6, polarity set and threshold 0.62, a measure of 0.68 gives contrast 0.1 and
        // level 0.8.
        c.contrast = (surround.polarity ? m - surround.threshold : surround.threshold - m) / surround.range;
        c.level = (m - surround.lo) / surround.range;
      }
    }
    c.surroundOk = c.contrast >= 0.0;
    if (c.position >= margin && c.position <= (extent - 1) - margin) out.push_back(c);
    q = runEnd + direction;
  }

  double strongest = 0.0;
  // Only candidates that passed the margin test take part, so a strong line at the frame's border
  // cannot push down the strengths of the others.
  for (const FrameLineCandidate& c : out) strongest = std::max(strongest, c.strength);
  if (strongest > 0.0) {
    for (FrameLineCandidate& c : out) c.strength /= strongest;
  }
}

void collectSideCandidates(FrameSideCandidates& out, const std::vector<FrameEdgePoint>& points,
                           const SurroundContext& surround, int W, int H, bool polarity, int xFrom, int xTo, int yFrom,
                           int yTo, std::size_t maxCandidates, double minLength, double coverageScale,
                           double dominance) {
  for (auto& list : out) list.clear();
  // A fraction of the span, not pixels: a minLength of 0.6 at scale 0.5 asks for 30 % coverage.
  const double minCoverage = minLength * coverageScale;
  // Opposite sides of a rectangle show opposite gradient signs, so left and top look for !polarity
  // while right and bottom look for polarity.
  scanLineCandidates(out[0], points, surround, true, !polarity, W, yFrom, yTo, W / 2, -1, maxCandidates, minCoverage,
                     dominance);
  scanLineCandidates(out[1], points, surround, false, !polarity, H, xFrom, xTo, H / 2, -1, maxCandidates, minCoverage,
                     dominance);
  scanLineCandidates(out[2], points, surround, true, polarity, W, yFrom, yTo, W / 2, +1, maxCandidates, minCoverage,
                     dominance);
  scanLineCandidates(out[3], points, surround, false, polarity, H, xFrom, xTo, H / 2, +1, maxCandidates, minCoverage,
                     dominance);
}

void chooseFrame(FrameSearchResult& out, const FrameChoiceContext& context, const FrameSideCandidates& sides) {
  out = FrameSearchResult{};
  const int W = context.size->W;
  const int H = context.size->H;
  const AspectSpec& aspect = *context.aspect;
  const SizeRange& sizes = *context.sizeRange;
  const GapSpec& gap = *context.gap;
  const double cx = W / 2.0;
  const double cy = H / 2.0;
  const double Wd = std::max(W, 1);
  const double Hd = std::max(H, 1);
  const double area = Wd * Hd;
  // Logarithms make the tolerance symmetric: at 0.05 a ratio may be 1.05 times too large or too
  // small. The floor keeps the later division away from zero.
  const double logTolerance = std::log(1.0 + std::max(aspect.tolerance, 1e-6));
  // Stage −1 uses four found sides; stages 0 to 3 replace the side of that number with one derived
  // from the ratio.
  const int lastStage = context.completeSides && aspect.enabled ? 3 : -1;

  for (int stage = -1; stage <= lastStage; ++stage) {
    const std::vector<FrameLineCandidate>* lists[4] = {&sides[0], &sides[1], &sides[2], &sides[3]};
    if (stage >= 0) lists[stage] = &completedSidePlaceholder();
    // An empty list rules out stage −1, but the stage that completes that very side can still
    // succeed.
    if (std::any_of(std::begin(lists), std::end(lists), [](const auto* l) { return l->empty(); })) continue;
    const std::int32_t sidesFound = stage < 0 ? 4 : 3;
    const bool acrossKnown = stage == 1 || stage == 3;  // top or bottom completed: the width is known

    for (const FrameLineCandidate& L : *lists[0]) {
      for (const FrameLineCandidate& T : *lists[1]) {
        for (const FrameLineCandidate& R : *lists[2]) {
          for (const FrameLineCandidate& B : *lists[3]) {
            double extents[2] = {0.0, 0.0};
            int variants = 1;
            if (stage >= 0) {
              const double known = acrossKnown ? R.position - L.position : B.position - T.position;
              if (!(known > 0.0)) continue;
              // The second extent is for the ratio turned on its side. With a known width of 600
              // and ratio 1.5, the height is 400 or, if any orientation is allowed, 900.
              extents[0] = acrossKnown ? known / aspect.ratio : known * aspect.ratio;
              extents[1] = acrossKnown ? known * aspect.ratio : known / aspect.ratio;
              variants = aspect.anyOrientation ? 2 : 1;
            }
            for (int v = 0; v < variants; ++v) {
              double l = L.position, t = T.position, r = R.position, b = B.position;
              if (stage == 0) l = r - extents[v];
              if (stage == 1) t = b - extents[v];
              if (stage == 2) r = l + extents[v];
              if (stage == 3) b = t + extents[v];
              const FrameLineCandidate* records[4] = {&L, &T, &R, &B};
              double levelSum = 0.0;
              for (int s = 0; s < 4; ++s) {
                if (s != stage) levelSum += records[s]->level;
              }
              const double meanLevel = levelSum / sidesFound;

              if (!(r > l && b > t)) continue;
              if (!(l >= 0.0)) continue;
              if (!(t >= 0.0 && r <= W - 1 && b <= H - 1)) continue;
              // The frame's centre must lie strictly inside, in line with the scans that start
              // there and move outward.
              if (!(t < cy && cy < b && l < cx && cx < r)) continue;
              const double fw = (r - l) / Wd;
              const double fh = (b - t) / Hd;
              if (!(sizes.minSize <= fw && fw <= sizes.maxSize && sizes.minSize <= fh && fh <= sizes.maxSize)) continue;

              if (gap.minGapPx > 0.0) {
                // The mean level of the found sides serves as the background level, so a
                // background-coloured strip through the interior rejects a rectangle that spans
                // two separate items.
                if (gap.columns != nullptr && spansAGap(*gap.columns, l, r, meanLevel, gap)) continue;
                if (gap.rows != nullptr && spansAGap(*gap.rows, t, b, meanLevel, gap)) continue;
              }

              double aspectScore = 0.0;
              if (aspect.enabled) {
                aspectScore = 1.0;
                const double wh = (r - l) / (b - t);
                if (wh > 0.0 && aspect.ratio > 0.0) {
                  // The deviation reaches 1 exactly at the tolerance limit, where the aspect score
                  // has fallen to exp(−1), about 0.37; beyond that the rectangle is dropped.
                  double dev = std::fabs(std::log(wh / aspect.ratio)) / logTolerance;
                  if (aspect.anyOrientation) dev = std::min(dev, std::fabs(std::log(wh * aspect.ratio)) / logTolerance);
                  if (dev > 1.0) continue;
                  aspectScore = std::exp(-dev * dev);
                }
              }

              FrameLineCandidate completed = completedSidePlaceholder().front();
              // The mean lies between the found levels, so the completed side doesn't widen the
              // spread computed below.
              completed.level = meanLevel;
              if (stage >= 0) records[stage] = &completed;
              double coverage = 0.0, strength = 0.0, ok = 0.0;
              double lowLevel = records[0]->level, highLevel = records[0]->level;
              for (const FrameLineCandidate* c : records) {
                coverage += c->coverage;
                strength += c->strength;
                ok += c->surroundOk ? 1.0 : 0.0;
                lowLevel = std::min(lowLevel, c->level);
                highLevel = std::max(highLevel, c->level);
              }
              const double spread = highLevel - lowLevel;
              const double areaFraction = (r - l) * (b - t) / area;
              // With coverage and strength at most 1, a completed side forgoes up to 0.25 + 0.2 +
              // 0.15 = 0.6 against a found one. The spread term rewards sides with matching
              // surroundings: a spread of 0.5 cuts its 1.2 to about 0.44.
              const double score = coverage / 4.0 + 0.8 * (strength / 4.0) + 0.6 * (ok / 4.0) + 1.5 * aspectScore +
                                   0.1 * areaFraction + 1.2 * std::exp(-4.0 * spread * spread);
              // Strictly greater, so on a tie the earlier one stays: four found sides before a
              // completed one, and lines nearer the middle first.
              if (score > out.score) out = {l, t, r, b, score, sidesFound, stage};
            }
          }
        }
      }
    }
  }
}

void findFrameRectangle(FrameSearchResult& out, const FrameSearchInputs& inputs, bool polarity,
                        FrameSideCandidates& sides) {
  const SurroundSettings& s = inputs.surround;
  SurroundContext surround;
  surround.polarity = polarity;
  // The threshold is mirrored for the opposite polarity: with lo 0.2, hi 0.8 and a setting of 0.7
  // it is 0.62 for a bright border and 0.38 for a dark one.
  surround.threshold = s.lo + (s.hi - s.lo) * (polarity ? s.surroundThreshold : 1.0 - s.surroundThreshold);
  surround.range = std::max(s.hi - s.lo, 1e-6);
  surround.lo = s.lo;
  surround.measure = s.measure;
  const int W = inputs.size.W;
  const int H = inputs.size.H;
  const FrameChoiceContext context{&inputs.size, &inputs.aspect, &inputs.sizeRange, inputs.completeSides, &inputs.gap};

  // The first pass looks only at the middle half, columns 250 to 749 of 1000, where a centred
  // frame's sides are likely to run, and at half the required coverage because the true extent is
  // still unknown.
  collectSideCandidates(sides, inputs.points, surround, W, H, polarity, W / 4, std::max(W / 4, W - 1 - W / 4), H / 4,
                        std::max(H / 4, H - 1 - H / 4), inputs.maxCandidates, inputs.minLength, 0.5,
                        inputs.perpendicularity);
  chooseFrame(out, context, sides);
  if (out.score < 0.0) return;

  const auto clampRound = [](double v, int size) {
    return static_cast<int>(std::clamp<std::int64_t>(roundHalfAway(v), 0, std::max(size - 1, 0)));
  };
  const int l = clampRound(out.left, W);
  // Kept at or above l so that the refined span holds at least one cell.
  const int r = std::max(l, static_cast<int>(std::min<std::int64_t>(roundHalfAway(out.right), W - 1)));
  const int t = clampRound(out.top, H);
  const int b = std::max(t, static_cast<int>(std::min<std::int64_t>(roundHalfAway(out.bottom), H - 1)));
  FrameSideCandidates refined;
  collectSideCandidates(refined, inputs.points, surround, W, H, polarity, l, r, t, b, inputs.maxCandidates,
                        inputs.minLength, 1.0, inputs.perpendicularity);
  FrameSearchResult second;
  chooseFrame(second, context, refined);
  // The lists move together with the result, so sides describes the pass that won. On a tie the
  // first pass stays.
  if (second.score > out.score) {
    out = second;
    sides = std::move(refined);
  }
}

}  // namespace velto::nodes::detail
