/*
 * Fills the unknown parts of a three-channel image from a pyramid of weighted means, and turns a
 * grid of seeds into squared distances. The fill first shrinks colour times weight by halves until
 * one pixel remains, completes that pixel with the fallback colour, then walks back to full size,
 * where each level borrows what it lacks from the coarser one. The distance part runs a
 * one-dimensional pass over the columns and then over the rows of the same grid. The two parts
 * share no state, and their buffers live for one call.
 */
#include "nodes/ai_imaging/pull_push.h"

#include <algorithm>
#include <cmath>
#include <cstddef>

#include "core/fresh_vector.h"

namespace velto::nodes::detail::inpaint {

namespace {

// While the pyramid is built, colour is already multiplied by weight, so plain sums of neighbours
// act as weighted means. Once a level is filled, the same array holds finished colour, and weight
// stays as it was.
struct PullPushLevel {
  int width = 0;
  int height = 0;
  std::vector<float> colour;  // premultiplied, 3 per pixel
  std::vector<float> weight;
};

constexpr float kNoWeight = 1e-6f;

// w × (p / w), or 0 where the weight is too small to divide by.
inline float ownPart(float premultiplied, float weight) noexcept {
  // Apart from rounding this is the premultiplied value itself, so callers add the missing (1 - w)
  // share without dividing by the weight again.
  return weight <= kNoWeight ? 0.0f : weight * (premultiplied / weight);
}

// Colour and weight are divided by the same count, so their ratio stays the mean of the known
// pixels. One known pixel of 0.8 among three holes gives colour 0.2 and weight 0.25, which is
// still 0.8 per unit of weight.
PullPushLevel pullLevel(const PullPushLevel& below) {
  PullPushLevel level;
  // Rounding up keeps an odd last column: width 5 gives 3, and the third coarse column covers fine
  // column 4 alone.
  level.width = (below.width + 1) / 2;
  level.height = (below.height + 1) / 2;
  const std::size_t pixels = static_cast<std::size_t>(level.width) * static_cast<std::size_t>(level.height);
  level.colour = core::freshVector<float>(pixels * 3);
  level.weight = core::freshVector<float>(pixels);
  for (int y = 0; y < level.height; ++y) {
    for (int x = 0; x < level.width; ++x) {
      float colour[3] = {0.0f, 0.0f, 0.0f};
      float weight = 0.0f;
      int count = 0;
      for (int dy = 0; dy < 2; ++dy) {
        const int sy = 2 * y + dy;
        if (sy >= below.height) continue;
        for (int dx = 0; dx < 2; ++dx) {
          const int sx = 2 * x + dx;
          if (sx >= below.width) continue;
          const std::size_t i = static_cast<std::size_t>(sy) * static_cast<std::size_t>(below.width) +
                                static_cast<std::size_t>(sx);
          for (int c = 0; c < 3; ++c) colour[c] += below.colour[i * 3 + static_cast<std::size_t>(c)];
          weight += below.weight[i];
          ++count;
        }
      }
      const std::size_t o = static_cast<std::size_t>(y) * static_cast<std::size_t>(level.width) +
                            static_cast<std::size_t>(x);
      // At least one source pixel exists, since 2x and 2y lie inside the finer level. Dividing by
      // the real count instead of 4 keeps border pixels from losing weight.
      const auto n = static_cast<float>(count);
      for (int c = 0; c < 3; ++c) level.colour[o * 3 + static_cast<std::size_t>(c)] = colour[c] / n;
      level.weight[o] = weight / n;
    }
  }
  return level;
}

// One coordinate of the bilinear upsampling: the two neighbours and the
// weight of the second.
struct Tap {
  int low = 0;
  int high = 0;
  float fraction = 0.0f;
};

// Maps pixel centres: fine 3 gives 3.5 * 0.5 - 0.5 = 1.25, so neighbours 1 and 2 with fraction
// 0.25. Fine 0 gives -0.25, which the clamp moves to 0.
Tap tapAt(int fine, int coarseSize) {
  float coordinate = (static_cast<float>(fine) + 0.5f) * 0.5f - 0.5f;
  coordinate = std::clamp(coordinate, 0.0f, static_cast<float>(coarseSize - 1));
  Tap tap;
  tap.low = static_cast<int>(std::floor(coordinate));
  // At the last coarse pixel both neighbours are the same one, which keeps the index in range even
  // when the coarse size is 1.
  tap.high = std::min(tap.low + 1, coarseSize - 1);
  tap.fraction = coordinate - static_cast<float>(tap.low);
  return tap;
}

// Fills `level` in place (its colour becomes plain, not premultiplied) from
// the filled coarser level.
void pushLevel(PullPushLevel& level, const PullPushLevel& coarser) {
  // The horizontal taps are the same for every row, so they are computed once.
  std::vector<Tap> columns(static_cast<std::size_t>(level.width));
  for (int x = 0; x < level.width; ++x) columns[static_cast<std::size_t>(x)] = tapAt(x, coarser.width);
  const auto cw = static_cast<std::size_t>(coarser.width);
  for (int y = 0; y < level.height; ++y) {
    const Tap row = tapAt(y, coarser.height);
    const float* top = coarser.colour.data() + static_cast<std::size_t>(row.low) * cw * 3;
    const float* bottom = coarser.colour.data() + static_cast<std::size_t>(row.high) * cw * 3;
    for (int x = 0; x < level.width; ++x) {
      const Tap& col = columns[static_cast<std::size_t>(x)];
      const std::size_t i = static_cast<std::size_t>(y) * static_cast<std::size_t>(level.width) +
                            static_cast<std::size_t>(x);
      const float w = level.weight[i];
      for (std::size_t c = 0; c < 3; ++c) {
        const std::size_t l = static_cast<std::size_t>(col.low) * 3 + c;
        const std::size_t h = static_cast<std::size_t>(col.high) * 3 + c;
        const float upper = top[l] + (top[h] - top[l]) * col.fraction;
        const float lower = bottom[l] + (bottom[h] - bottom[l]) * col.fraction;
        const float up = upper + (lower - upper) * row.fraction;
        // With weight 0.25, stored colour 0.2 and 0.4 from the coarser level, the result is 0.2 +
        // 0.75 * 0.4 = 0.5. This overwrites the premultiplied value, so a level must be pushed
        // exactly once.
        level.colour[i * 3 + c] = ownPart(level.colour[i * 3 + c], w) + (1.0f - w) * up;
      }
    }
  }
}

// One line of the distance transform: f (read) into d (written), with the
// parabola indices v and boundaries z as scratch.
void distanceLine(const float* f, float* d, int n, std::vector<int>& v, std::vector<float>& z) {
  // k is the last parabola on the envelope. Parabola v[k] is the lowest from z[k] to z[k + 1], so
  // z needs one entry more than v.
  int k = 0;
  v[0] = 0;
  z[0] = -kFarDistance;
  z[1] = kFarDistance;
  for (int q = 1; q < n; ++q) {
    const auto fq = static_cast<float>(q);
    const float lifted = std::fma(fq, fq, f[q]);
    float s = 0.0f;
    for (;;) {
      const auto fv = static_cast<float>(v[static_cast<std::size_t>(k)]);
      // Position where the parabolas at q and v[k] cross: zeros at 0 and 4 give 16 / 8 = 2. q is
      // larger than every stored index, so the divisor is positive.
      s = (lifted - std::fma(fv, fv, f[v[static_cast<std::size_t>(k)]])) / (2.0f * fq - 2.0f * fv);
      // A crossing at or before the start of the last parabola's range means that parabola is
      // nowhere the lowest, so it is dropped and the one before it is tried. The test on k keeps
      // the first entry from being removed.
      if (k > 0 && s <= z[static_cast<std::size_t>(k)]) {
        --k;
        continue;
      }
      break;
    }
    ++k;
    v[static_cast<std::size_t>(k)] = q;
    z[static_cast<std::size_t>(k)] = s;
    z[static_cast<std::size_t>(k) + 1] = kFarDistance;
  }
  // q only grows, so k never has to move back and the second sweep stays linear. The far value
  // after the last parabola stops the search.
  k = 0;
  for (int q = 0; q < n; ++q) {
    while (z[static_cast<std::size_t>(k) + 1] < static_cast<float>(q)) ++k;
    const int at = v[static_cast<std::size_t>(k)];
    const auto diff = static_cast<float>(q - at);
    // f[at] may lie at an index already written in d, so the two must be separate buffers.
    d[q] = diff * diff + f[at];
  }
}

}  // namespace

void pullPushFill(std::vector<float>& rgb, const float* weights, int width, int height, float fallback) {
  if (width < 1 || height < 1) return;
  std::vector<PullPushLevel> levels;
  {
    PullPushLevel base;
    base.width = width;
    base.height = height;
    const std::size_t pixels = static_cast<std::size_t>(width) * static_cast<std::size_t>(height);
    base.colour = core::freshVector<float>(pixels * 3);
    base.weight = core::freshVector<float>(pixels);
    for (std::size_t i = 0; i < pixels; ++i) {
      const float w = std::clamp(weights[i], 0.0f, 1.0f);
      base.weight[i] = w;
      // A pixel of weight 0 adds nothing to coarser levels, so finite colours inside a hole do not
      // bleed into the fill.
      for (std::size_t c = 0; c < 3; ++c) base.colour[i * 3 + c] = w * rgb[i * 3 + c];
    }
    levels.push_back(std::move(base));
  }
  while (levels.back().width >= 2 || levels.back().height >= 2) levels.push_back(pullLevel(levels.back()));

  // The loop ends at a single pixel: 5 × 3 goes to 3 × 2, 2 × 1 and 1 × 1. If every weight is 0,
  // the fallback set here is carried unchanged to every pixel.
  PullPushLevel& coarsest = levels.back();
  for (std::size_t i = 0; i < coarsest.weight.size(); ++i) {
    const float w = coarsest.weight[i];
    for (std::size_t c = 0; c < 3; ++c) {
      coarsest.colour[i * 3 + c] = ownPart(coarsest.colour[i * 3 + c], w) + (1.0f - w) * fallback;
    }
  }
  // Coarse to fine is required, because pushLevel reads the coarser level as finished colour.
  for (std::size_t l = levels.size() - 1; l > 0; --l) pushLevel(levels[l - 1], levels[l]);
  // The vector takes over the base level's storage, so pointers into the old contents of rgb are
  // no longer valid.
  rgb = std::move(levels.front().colour);
}

// The passes add up because squared distance splits by axis. For a lone seed at (0, 0), the column
// pass leaves 16 at (0, 4), and the row pass makes 9 + 16 = 25 at (3, 4).
void squaredDistanceTransform(std::vector<float>& grid, int width, int height) {
  if (width < 1 || height < 1) return;
  // Columns are gathered 16 at a time (one cache line of each row), so the
  // column pass reads the grid row by row.
  constexpr int kColumns = 16;
  // The scratch buffers serve both passes, so they are sized for the longer side.
  const int longest = std::max(width, height);
  std::vector<int> v(static_cast<std::size_t>(longest));
  std::vector<float> z(static_cast<std::size_t>(longest) + 1);
  std::vector<float> out(static_cast<std::size_t>(longest));
  std::vector<float> columns(static_cast<std::size_t>(kColumns) * static_cast<std::size_t>(height));
  const auto w = static_cast<std::size_t>(width);
  const auto h = static_cast<std::size_t>(height);
  for (int x0 = 0; x0 < width; x0 += kColumns) {
    // The last group may be narrower: width 40 is handled as 16, 16 and 8 columns.
    const auto count = static_cast<std::size_t>(std::min(kColumns, width - x0));
    for (std::size_t y = 0; y < h; ++y) {
      const float* row = grid.data() + y * w + static_cast<std::size_t>(x0);
      for (std::size_t k = 0; k < count; ++k) columns[k * h + y] = row[k];
    }
    for (std::size_t k = 0; k < count; ++k) {
      float* column = columns.data() + k * h;
      distanceLine(column, out.data(), height, v, z);
      std::copy(out.begin(), out.begin() + height, column);
    }
    for (std::size_t y = 0; y < h; ++y) {
      float* row = grid.data() + y * w + static_cast<std::size_t>(x0);
      for (std::size_t k = 0; k < count; ++k) row[k] = columns[k * h + y];
    }
  }
  for (std::size_t y = 0; y < h; ++y) {
    float* row = grid.data() + y * w;
    // The row is copied out first because distanceLine cannot read and write the same buffer.
    std::copy(row, row + width, out.begin());
    distanceLine(out.data(), row, width, v, z);
  }
}

}  // namespace velto::nodes::detail::inpaint
