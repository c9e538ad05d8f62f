#pragma once

#include <array>
#include <cstddef>
#include <cstdint>
#include <string_view>
#include <vector>

// Colour grid warps: a control grid over a two-dimensional colour plane (a
// square [-1, 1]² or the unit disc) whose dragged nodes bend the plane smoothly.
namespace velto::nodes::detail {

enum ColorGridMode : int { kColorGridPolar = 0, kColorGridRect = 1 };

// Offset (du, dv) of one grid node in plane units; (0, 0) leaves it in place.
using ColorGridOffset = std::array<float, 2>;

struct ColorGrid {
  int mode = kColorGridRect;
  int cols = 0;  // rect: nodes along u; polar: angular sectors
  int rows = 0;  // rect: nodes along v; polar: rings
  std::vector<ColorGridOffset> pts;  // index row * cols + col
  std::vector<std::uint8_t> fix;     // 1 where the node is pinned
};

// Rect: 7 x 7 nodes; polar: 12 sectors x 4 rings; nothing moved or pinned.
ColorGrid makeDefaultColorGrid(int mode);

// Reads the panel's grid JSON. Never fails: empty, malformed or wrongly typed
// text gives the default grid of `defaultMode`; unusable entries are skipped.
ColorGrid parseColorGrid(std::string_view json, int defaultMode);

class ColorGridWarp {
 public:
  // `displacementGain` is how much the caller scales a displacement relative to
  // the plane's units; only the fold test uses it.
  ColorGridWarp(ColorGrid const& grid, bool preventFolding, float strength,
                float displacementGain);

  // Raw displacement at a plane point, before strength and minScale; (0, 0) for
  // a non-finite point.
  ColorGridOffset displace(float u, float v) const;

  int mode;
  int cols;
  int rows;
  std::vector<ColorGridOffset> pts;
  std::vector<std::uint8_t> fix;
  std::vector<float> nodeScale;  // per node reduction; empty without fold prevention
  int reducedNodes = 0;
  float strength = 0.0f;
  float minScale = 1.0f;  // global factor that keeps the warp free of folds
  bool identity = true;   // callers leave colours unchanged
};

// A warp's displacement field, bit for bit ColorGridWarp::displace of the
// warp as it was built from, faster: the curve terms across each cell's
// support are worked out once for all the points that fall into the cell.
class ColorGridField {
 public:
  explicit ColorGridField(ColorGridWarp const& warp);

  ColorGridOffset displace(float u, float v) const;
  // displace of `count` points (u[i], v[i]) into out[i].
  void displaceRow(float const* u, float const* v, ColorGridOffset* out, std::size_t count) const;

 private:
  using Lanes = float __attribute__((vector_size(32)));

  // The first column of a rect support lies two before the cell's key, the
  // first sector of a polar one one before.
  int columnShift() const { return mode_ == kColorGridRect ? 2 : 1; }

  int mode_;
  int cols_;
  int rows_;
  std::vector<Lanes> terms_;  // four per cell, [ring or row][sector or column]
};

}  // namespace velto::nodes::detail
