/*
 * Draws the findings into a per-pixel buffer the size of the input, then blends that buffer with
 * the input into an output image. The outline mask holds 0 or 1 and pairs with composeOverlay; the
 * diagnose canvas holds packed colours and pairs with composeDiagnose. Drawing happens in
 * straightened-frame coordinates that are mapped back to source pixels, so the lines sit on the
 * unrotated input. Both compose functions share one tile loop that checks the sizes before it
 * writes.
 */
#include "nodes/transform/autoalign/overlay.h"

#include <algorithm>
#include <cmath>
#include <cstddef>

#include "core/tile_loop.h"
#include "nodes/transform/autoalign/edge_fit.h"
#include "nodes/transform/transform_kit.h"

namespace velto::nodes::detail {

namespace {

// Marks, with a square brush of half size k, the input pixel under each
// straightened-frame point it is given.
template <class T>
class Tracer {
 public:
  // Keeps references to the frame and the target, so both must outlive the tracer. The target
  // needs W × H elements, because point tests only against the frame's size.
  Tracer(const WorkingFrame& frame, std::vector<T>& target, T value, int k)
      : frame_(frame), target_(target), value_(value), k_(k) {}

  void point(double x, double y) const {
    const auto [sx, sy] = frame_.sourceOf(x, y);
    // Rejects NaN and huge positions before they are rounded to integers.
    if (!(std::fabs(sx) < 1e9 && std::fabs(sy) < 1e9)) return;
    const std::int64_t px = roundHalfAway(sx);
    const std::int64_t py = roundHalfAway(sy);
    for (std::int64_t j = -k_; j <= k_; ++j) {
      for (std::int64_t i = -k_; i <= k_; ++i) {
        // Tested per brush pixel, so a brush that overlaps the border is clipped and doesn't wrap
        // into the next row.
        if (px + i >= 0 && px + i < frame_.W && py + j >= 0 && py + j < frame_.H) {
          target_[static_cast<std::size_t>((py + j) * frame_.W + px + i)] = value_;
        }
      }
    }
  }

  // The quad's edges TL → TR → BR → BL → TL, two points per pixel of length.
  void quad(const std::array<double, 8>& q) const {
    for (int e = 0; e < 4; ++e) {
      const double ax = q[2 * e], ay = q[2 * e + 1];
      // The modulo closes the outline: for e = 3 the indices 8 and 9 wrap to 0 and 1, the first
      // corner.
      const double bx = q[(2 * e + 2) % 8], by = q[(2 * e + 3) % 8];
      const double length = std::hypot(bx - ax, by - ay);
      if (!(length < 1e9)) continue;
      // A length of 10 gives 20 steps of half a pixel. The floor of 1 keeps n at 2 or more, so a
      // collapsed edge still marks its point and f never divides by zero.
      const auto n = static_cast<std::int64_t>(std::ceil(2.0 * std::max(1.0, length)));
      for (std::int64_t j = 0; j <= n; ++j) {
        const double f = static_cast<double>(j) / static_cast<double>(n);
        point(ax + f * (bx - ax), ay + f * (by - ay));
      }
    }
  }

 private:
  const WorkingFrame& frame_;
  std::vector<T>& target_;
  T value_;
  int k_;
};

std::size_t pixelCount(const WorkingFrame& frame) {
  // Negative sizes become 0 before the cast, which would otherwise turn them into huge counts.
  return static_cast<std::size_t>(std::max(frame.W, 0)) * static_cast<std::size_t>(std::max(frame.H, 0));
}

}  // namespace

std::vector<std::uint8_t> outlineMask(const FrameFindings& f, const WorkingFrame& frame) {
  std::vector<std::uint8_t> mask(pixelCount(frame), 0);
  // With nothing found the mask keeps its full size and stays zero, so composeOverlay copies the
  // input unchanged.
  if (!f.found || mask.empty()) return mask;
  // The line grows with the image: at 3000 pixels k is 5, an outline 11 pixels wide.
  const Tracer<std::uint8_t> trace(frame, mask, 1, std::max(1, std::max(frame.W, frame.H) / 600));
  if (f.quadValid) {
    trace.quad(f.quad);
    return mask;
  }
  // Half-pixel steps leave no holes once the line is rotated. The last step may stop short of
  // maxX, but the vertical trace covers that corner.
  for (double x = f.minX; x <= f.maxX; x += 0.5) {
    trace.point(x, f.minY);
    trace.point(x, f.maxY);
  }
  for (double y = f.minY; y <= f.maxY; y += 0.5) {
    trace.point(f.minX, y);
    trace.point(f.maxX, y);
  }
  return mask;
}

std::vector<std::uint32_t> diagnoseCanvas(const FrameFindings& f, const WorkingFrame& frame) {
  std::vector<std::uint32_t> canvas(pixelCount(frame), 0);
  if (canvas.empty()) return canvas;
  const int k2 = std::max(1, std::max(frame.W, frame.H) / 900);
  GuideLineContext g;
  g.cos = frame.cos;
  g.sin = frame.sin;
  g.RW = frame.RW;
  g.RH = frame.RH;
  g.planeW = frame.planeW;
  g.planeH = frame.planeH;
  g.factor = frame.factor;
  g.W = frame.W;
  g.H = frame.H;
  g.FW = frame.FW;
  g.FH = frame.FH;
  g.lengths = {frame.FW, frame.FH};
  g.mapping = {frame.cos, frame.sin, frame.W / 2.0, frame.H / 2.0, frame.FW / 2.0, frame.FH / 2.0};
  g.canvasWidth = frame.W;
  g.canvasHeight = frame.H;
  g.canvas = &canvas;
  for (int side = 0; side < 4; ++side) {
    const bool vertical = side == 0 || side == 2;
    for (const FrameLineCandidate& c : f.sides[static_cast<std::size_t>(side)]) {
      // NaN is replaced first because clamp would pass it on to the rounding.
      const double cov = std::isnan(c.coverage) ? 0.0 : std::clamp(c.coverage, 0.0, 1.0);
      // The colour runs from red through yellow to green with coverage: 0 gives (230, 0), 0.5
      // gives (230, 200), 0.75 gives (115, 200) and 1 gives (0, 200).
      const auto red = static_cast<std::uint32_t>(std::clamp<std::int64_t>(roundHalfAway(std::min(1.0, 2.0 * (1.0 - cov)) * 230.0), 0, 255));
      const auto green = static_cast<std::uint32_t>(std::clamp<std::int64_t>(roundHalfAway(std::min(1.0, 2.0 * cov) * 200.0), 0, 255));
      drawGuideLine(g, vertical, (red << 16) | (green << 8), k2, !c.surroundOk, c.position);
    }
  }
  if (f.found) {
    const FrameSearchResult& r = f.result;
    const double positions[4] = {r.left, r.top, r.right, r.bottom};
    for (int side = 0; side < 4; ++side) {
      // Magenta marks the side derived from the aspect ratio; completedSide is −1 when four sides
      // were found, so then none matches. The doubled width sets the result apart from the
      // candidates.
      drawGuideLine(g, side == 0 || side == 2, side == r.completedSide ? 0xFF00FFu : 0xFFFFFFu, 2 * k2, false,
                    positions[side]);
    }
  }
  // The tracer stores the value as given, so it carries the top byte that composeDiagnose needs to
  // see a pixel as drawn. Traced last, the cyan quad covers what lies beneath it.
  if (f.quadValid) Tracer<std::uint32_t>(frame, canvas, 0xFF00FFFFu, 2 * k2).quad(f.quad);
  return canvas;
}

namespace {

// Runs fn(to, i, from) for every output pixel: its C samples, its index in
// the W × H plane and the input pixel's C samples. Nothing is written when
// the input or the drawing does not match the output.
template <class Fn>
void composePixels(core::ComputeContext& ctx, core::ImageBuffer& out, const DenseImage& input, std::size_t drawn,
                   const Fn& fn) {
  const int C = out.desc.channels;
  const int W = out.desc.width;
  // The order matters: C is known to be at least 1 before the division. The last test ensures the
  // buffer has an entry for each input pixel, which lets the callbacks index it without a check.
  if (C < 1 || input.channels != C || input.width != W || input.height != out.desc.height ||
      drawn < input.pixels.size() / static_cast<std::size_t>(C)) {
    return;
  }
  forEachOutputTile(ctx, out, [&](const TileSpan& tile) {
    for (int r = 0; r < tile.rows; ++r) {
      const std::size_t y = static_cast<std::size_t>(tile.y0 + r);
      float* to = tile.out + tileOffset(0, r, C);
      for (int col = 0; col < tile.columns; ++col, to += C) {
        const std::size_t i = y * static_cast<std::size_t>(W) + static_cast<std::size_t>(tile.x0 + col);
        fn(to, i, input.pixels.data() + i * static_cast<std::size_t>(C));
      }
    }
  });
}

}  // namespace

void composeOverlay(core::ComputeContext& ctx, core::ImageBuffer& out, const DenseImage& input,
                    const std::vector<std::uint8_t>& mask) {
  const int C = out.desc.channels;
  composePixels(ctx, out, input, mask.size(), [&](float* to, std::size_t i, const float* from) {
    if (mask[i] == 0) {
      std::copy_n(from, C, to);
    } else {
      // Opaque green for RGBA. An image with a single channel gets 0, so its outline is black.
      for (int c = 0; c < C; ++c) to[c] = c == 1 || c == 3 ? 1.0f : 0.0f;
    }
  });
}

void composeDiagnose(core::ComputeContext& ctx, core::ImageBuffer& out, const DenseImage& input,
                     const std::vector<std::uint32_t>& canvas) {
  const int C = out.desc.channels;
  composePixels(ctx, out, input, canvas.size(), [&](float* to, std::size_t i, const float* from) {
    const std::uint32_t v = canvas[i];
    // Any value above 24 bits counts as drawn, which keeps drawn black distinct from an untouched
    // 0.
    if (v > 0xFFFFFFu) {
      const float rgb[3] = {static_cast<float>((v >> 16) & 255u) / 255.0f, static_cast<float>((v >> 8) & 255u) / 255.0f,
                            static_cast<float>(v & 255u) / 255.0f};
      for (int c = 0; c < C; ++c) to[c] = c < 3 ? rgb[c] : 1.0f;
    } else {
      // Dimming the input to a quarter makes the drawn lines stand out.
      for (int c = 0; c < C; ++c) to[c] = from[c] * 0.25f;
    }
  });
}

}  // namespace velto::nodes::detail
