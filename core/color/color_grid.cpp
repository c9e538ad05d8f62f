#include "core/color/color_grid.h"

#include <algorithm>
#include <cmath>
#include <optional>

#include <nlohmann/json.hpp>

namespace velto::nodes::detail {
namespace {

using nlohmann::json;

constexpr float kTwoPi = 6.28318530717958647692f;
constexpr int kMaxGridSize = 64;
// Distance beyond the square or disc over which the displacement fades to 0.
constexpr float kFadeWidth = 0.6f;
// A local Jacobian determinant below this counts as a fold (or a squeeze too hard).
constexpr float kFoldThreshold = 0.2f;
constexpr int kFoldSamples = 97;
constexpr int kMaxFoldPasses = 32;

// The cell of the grid at one plane point: the first ring or row and the first
// sector or column of the 4 x 4 nodes the interpolation reads there, with the
// position between the middle two along each axis and the fade distance.
struct GridCell {
  int row = 0;                 // iy - 1 (rect) or ir - 1 (polar)
  int col = 0;                 // ix - 1 (rect) or ia - 1 (polar, not yet wrapped)
  float t0 = 0.0f;             // along u (rect) or the angle (polar)
  float t1 = 0.0f;             // along v (rect) or the radius (polar)
  float fadeDistance = 0.0f;
  bool empty = false;          // nothing is read: the warp is 0 here
};

// The 4 x 4 nodes that the interpolation reads at one plane point.
struct GridSupport {
  std::array<int, 16> nodes;  // [ring or row][sector or column]; -1 reads (0, 0)
  float t0 = 0.0f;
  float t1 = 0.0f;
  float fadeDistance = 0.0f;
  bool empty = false;
};

// Inlined into the field's row loop.
[[gnu::always_inline]] inline GridCell gridCell(int mode, int cols, int rows, float u, float v) {
  GridCell s;
  if (cols < 1 || rows < 1 || !std::isfinite(u) || !std::isfinite(v)) {
    s.empty = true;
    return s;
  }
  if (mode == kColorGridRect) {
    float const cu = std::clamp(u, -1.0f, 1.0f);
    float const cv = std::clamp(v, -1.0f, 1.0f);
    float const fx = (cu + 1.0f) * 0.5f * static_cast<float>(cols - 1);
    float const fy = (cv + 1.0f) * 0.5f * static_cast<float>(rows - 1);
    int const ix = std::min(cols - 2, static_cast<int>(std::floor(fx)));
    int const iy = std::min(rows - 2, static_cast<int>(std::floor(fy)));
    s.t0 = fx - static_cast<float>(ix);
    s.t1 = fy - static_cast<float>(iy);
    s.row = iy - 1;
    s.col = ix - 1;
    s.fadeDistance = std::hypot(u - cu, v - cv);
    return s;
  }
  float const r = std::hypot(u, v);
  if (r == 0.0f) {
    s.empty = true;
    return s;
  }
  float a = std::atan2(v, u);
  if (a < 0.0f) a += kTwoPi;
  float const fr = std::clamp(r * static_cast<float>(rows) - 1.0f, -1.0f,
                              static_cast<float>(rows - 1));
  int const ir = std::min(rows - 2, static_cast<int>(std::floor(fr)));
  float const fa = a / kTwoPi * static_cast<float>(cols);
  int const ia = static_cast<int>(std::floor(fa));
  s.t0 = fa - static_cast<float>(ia);
  s.t1 = fr - static_cast<float>(ir);
  s.row = ir - 1;
  s.col = ia - 1;
  s.fadeDistance = std::max(r - 1.0f, 0.0f);
  return s;
}

// The nodes of the support whose first ring or row is `row` and first sector
// or column `col`.
std::array<int, 16> supportNodes(int mode, int cols, int rows, int row, int col) {
  std::array<int, 16> nodes{};
  if (mode == kColorGridRect) {
    for (int k = 0; k < 4; ++k) {
      int const r = std::clamp(row + k, 0, rows - 1);
      for (int l = 0; l < 4; ++l) nodes[k * 4 + l] = r * cols + std::clamp(col + l, 0, cols - 1);
    }
    return nodes;
  }
  // The four sectors are the same on every ring; one wrapped into [0, cols)
  // is itself, so only the ends around the seam take the divisions.
  int sectors[4];
  for (int l = 0; l < 4; ++l) {
    int const sector = col + l;
    sectors[l] = sector >= 0 && sector < cols ? sector : (sector % cols + cols) % cols;
  }
  for (int k = 0; k < 4; ++k) {
    int const ring = std::min(row + k, rows - 1);
    for (int l = 0; l < 4; ++l) nodes[k * 4 + l] = ring < 0 ? -1 : ring * cols + sectors[l];
  }
  return nodes;
}

GridSupport gridSupport(int mode, int cols, int rows, float u, float v) {
  GridCell const c = gridCell(mode, cols, rows, u, v);
  GridSupport s;
  s.empty = c.empty;
  if (c.empty) return s;
  s.nodes = supportNodes(mode, cols, rows, c.row, c.col);
  s.t0 = c.t0;
  s.t1 = c.t1;
  s.fadeDistance = c.fadeDistance;
  return s;
}

// Eight floats side by side.
using CurveLanes = float __attribute__((vector_size(32)));

// The four terms of a Catmull-Rom curve through p0 to p3, on floats or on
// eight curves at once with the same operations per lane.
template <class T>
struct CurveTerms {
  T a;
  T b;
  T c;
  T d;
};

template <class T>
inline CurveTerms<T> curveTerms(T p0, T p1, T p2, T p3) {
  return {2.0f * p1, p2 - p0, 2.0f * p0 - 5.0f * p1 + 4.0f * p2 - p3, -p0 + 3.0f * p1 - 3.0f * p2 + p3};
}

template <class T>
inline T evaluateCurve(CurveTerms<T> const& k, T t) {
  return 0.5f * (k.a + k.b * t + k.c * t * t + k.d * t * t * t);
}

template <class T>
inline T catmullRom(T p0, T p1, T p2, T p3, T t) {
  return evaluateCurve(curveTerms(p0, p1, p2, p3), t);
}

// The eight curves across a support (four rows of it, each axis), lane
// a * 4 + k for axis a and row k, as terms.
CurveTerms<CurveLanes> acrossTerms(std::vector<ColorGridOffset> const& pts, std::array<int, 16> const& nodes) {
  CurveLanes p[4];
  for (int k = 0; k < 4; ++k) {
    for (int l = 0; l < 4; ++l) {
      int const node = nodes[k * 4 + l];
      ColorGridOffset const offset = node < 0 ? ColorGridOffset{0.0f, 0.0f} : pts[node];
      p[l][k] = offset[0];
      p[l][4 + k] = offset[1];
    }
  }
  return curveTerms(p[0], p[1], p[2], p[3]);
}

// The curves across evaluated at t0, then one curve along the rows per axis
// at t1, faded outside the grid.
[[gnu::always_inline]] inline ColorGridOffset finishCurves(CurveTerms<CurveLanes> const& terms, float t0, float t1,
                                                           float fadeDistance) {
  CurveLanes const t = {t0, t0, t0, t0, t0, t0, t0, t0};
  CurveLanes const across = evaluateCurve(terms, t);
  ColorGridOffset result{};
  for (int axis = 0; axis < 2; ++axis) {
    int const k = axis * 4;
    result[axis] = catmullRom(across[k], across[k + 1], across[k + 2], across[k + 3], t1);
  }
  float const fade = std::clamp(fadeDistance / kFadeWidth, 0.0f, 1.0f);
  float const keep = 1.0f - fade * fade * (3.0f - 2.0f * fade);
  return {result[0] * keep, result[1] * keep};
}

ColorGridOffset interpolate(std::vector<ColorGridOffset> const& pts, GridSupport const& s) {
  if (s.empty) return {0.0f, 0.0f};
  return finishCurves(acrossTerms(pts, s.nodes), s.t0, s.t1, s.fadeDistance);
}

int defaultCols(int mode) { return mode == kColorGridRect ? 7 : 12; }
int defaultRows(int mode) { return mode == kColorGridRect ? 7 : 4; }

// A grid size read as the panel writes it: a number truncated towards zero or a
// boolean as 0 or 1. No value for any other type.
std::optional<double> readGridSize(json const& value) {
  if (value.is_boolean()) return value.get<bool>() ? 1.0 : 0.0;
  if (value.is_number_unsigned()) return static_cast<double>(value.get<std::uint64_t>());
  if (value.is_number_integer()) return static_cast<double>(value.get<std::int64_t>());
  if (value.is_number_float()) return std::trunc(value.get<double>());
  return std::nullopt;
}

// Index of an integer JSON value in [0, n), if it is one.
std::optional<std::size_t> readNodeIndex(json const& value, std::size_t n) {
  if (value.is_number_unsigned()) {
    std::uint64_t const i = value.get<std::uint64_t>();
    if (i < n) return static_cast<std::size_t>(i);
  } else if (value.is_number_integer()) {
    std::int64_t const i = value.get<std::int64_t>();
    if (i >= 0 && static_cast<std::uint64_t>(i) < n) return static_cast<std::size_t>(i);
  }
  return std::nullopt;
}

// Grid from a parsed document; nothing when a key has a type the panel never writes.
std::optional<ColorGrid> gridFromJson(json const& doc, int defaultMode) {
  int mode = defaultMode;
  if (auto it = doc.find("mode"); it != doc.end()) {
    if (!it->is_string()) return std::nullopt;
    std::string const& text = it->get_ref<std::string const&>();
    if (text == "rect") {
      mode = kColorGridRect;
    } else if (text == "polar") {
      mode = kColorGridPolar;
    }
  }
  ColorGrid grid = makeDefaultColorGrid(mode);
  if (auto it = doc.find("cols"); it != doc.end()) {
    std::optional<double> const cols = readGridSize(*it);
    if (!cols) return std::nullopt;
    if (*cols >= 2.0) grid.cols = static_cast<int>(std::min(*cols, double{kMaxGridSize}));
  }
  if (auto it = doc.find("rows"); it != doc.end()) {
    std::optional<double> const rows = readGridSize(*it);
    if (!rows) return std::nullopt;
    double const minimum = grid.mode == kColorGridRect ? 2.0 : 1.0;
    if (*rows >= minimum) grid.rows = static_cast<int>(std::min(*rows, double{kMaxGridSize}));
  }
  std::size_t const n = static_cast<std::size_t>(grid.cols) * static_cast<std::size_t>(grid.rows);
  grid.pts.assign(n, ColorGridOffset{0.0f, 0.0f});
  grid.fix.assign(n, 0);

  if (auto it = doc.find("pts"); it != doc.end() && it->is_array()) {
    for (json const& entry : *it) {
      if (!entry.is_array() || entry.size() < 3 || !entry[0].is_number() ||
          !entry[1].is_number() || !entry[2].is_number()) {
        continue;
      }
      double const index = std::trunc(entry[0].get<double>());
      if (!(index >= 0.0 && index < static_cast<double>(n))) continue;
      float const du = static_cast<float>(entry[1].get<double>());
      float const dv = static_cast<float>(entry[2].get<double>());
      // Beyond the float range an offset would turn the plane into infinities.
      if (!std::isfinite(du) || !std::isfinite(dv)) continue;
      grid.pts[static_cast<std::size_t>(index)] = {du, dv};
    }
  }
  if (auto it = doc.find("fix"); it != doc.end() && it->is_array()) {
    for (json const& entry : *it) {
      if (std::optional<std::size_t> const index = readNodeIndex(entry, n)) {
        grid.fix[*index] = 1;
        grid.pts[*index] = {0.0f, 0.0f};
      }
    }
  }
  return grid;
}

inline float determinant(float q, float a, float b, float c, float e) {
  return (1.0f + q * a) * (1.0f + q * e) - q * q * b * c;
}

// Partial derivatives of the displacement field at every interior sample.
struct FieldSamples {
  std::vector<ColorGridOffset> d = std::vector<ColorGridOffset>(kFoldSamples * kFoldSamples);

  void sample(ColorGridWarp const& warp) {
    float const step = 2.6f / 96.0f;
    for (int j = 0; j < kFoldSamples; ++j) {
      float const v = -1.3f + static_cast<float>(j) * step;
      for (int i = 0; i < kFoldSamples; ++i) {
        float const u = -1.3f + static_cast<float>(i) * step;
        d[j * kFoldSamples + i] = warp.displace(u, v);
      }
    }
  }

  // (a, b, c, e) = (dDu/du, dDu/dv, dDv/du, dDv/dv) at interior sample (i, j).
  std::array<float, 4> derivatives(int i, int j) const {
    float const twoSteps = 0.054166663f;
    ColorGridOffset const& left = d[j * kFoldSamples + i - 1];
    ColorGridOffset const& right = d[j * kFoldSamples + i + 1];
    ColorGridOffset const& down = d[(j - 1) * kFoldSamples + i];
    ColorGridOffset const& up = d[(j + 1) * kFoldSamples + i];
    return {(right[0] - left[0]) / twoSteps, (up[0] - down[0]) / twoSteps,
            (right[1] - left[1]) / twoSteps, (up[1] - down[1]) / twoSteps};
  }

  float minDeterminant(float q) const {
    float smallest = 1e9f;
    for (int j = 1; j < kFoldSamples - 1; ++j) {
      for (int i = 1; i < kFoldSamples - 1; ++i) {
        auto const [a, b, c, e] = derivatives(i, j);
        smallest = std::min(smallest, determinant(q, a, b, c, e));
      }
    }
    return smallest;
  }
};

// Largest fraction t of the scale k at which the determinant stays safe.
float safeFraction(float k, float a, float b, float c, float e) {
  float lo = 0.0f, hi = 0.5f;
  if (determinant(k * 0.5f, a, b, c, e) >= kFoldThreshold) {
    lo = 0.5f;
    hi = 1.0f;
  }
  for (int i = 0; i < 11; ++i) {
    float const mid = (lo + hi) * 0.5f;
    if (determinant(k * mid, a, b, c, e) >= kFoldThreshold) {
      lo = mid;
    } else {
      hi = mid;
    }
  }
  return std::min(lo, 0.97f);
}

inline bool isZero(ColorGridOffset const& o) { return o[0] == 0.0f && o[1] == 0.0f; }

// Shortens the offsets of nodes around folds until none is left (or the passes
// run out), then finds a global factor if folds remain.
void preventFolds(ColorGridWarp& warp, float k) {
  std::size_t const n = warp.pts.size();
  std::vector<ColorGridOffset> const initial = warp.pts;
  warp.nodeScale.assign(n, 1.0f);
  std::vector<float> passScale(n);
  FieldSamples field;
  float const step = 2.6f / 96.0f;
  bool lastFound = false;
  for (int pass = 0;;) {
    field.sample(warp);
    std::fill(passScale.begin(), passScale.end(), 1.0f);
    bool found = false;
    for (int j = 1; j < kFoldSamples - 1; ++j) {
      for (int i = 1; i < kFoldSamples - 1; ++i) {
        auto const [a, b, c, e] = field.derivatives(i, j);
        if (!(determinant(k, a, b, c, e) < kFoldThreshold)) continue;
        float const t = safeFraction(k, a, b, c, e);
        float const u = -1.3f + static_cast<float>(i) * step;
        float const v = -1.3f + static_cast<float>(j) * step;
        GridSupport const s = gridSupport(warp.mode, warp.cols, warp.rows, u, v);
        found = true;
        if (s.empty) continue;
        float longest = 0.0f;
        for (int node : s.nodes) {
          if (node >= 0) longest = std::max(longest, std::hypot(warp.pts[node][0], warp.pts[node][1]));
        }
        if (!(longest > 0.0f)) continue;
        for (int node : s.nodes) {
          if (node < 0) continue;
          float const ratio = std::hypot(warp.pts[node][0], warp.pts[node][1]) / longest;
          passScale[node] = std::min(passScale[node], 1.0f - ratio * ratio * (1.0f - t));
        }
      }
    }
    lastFound = found;
    if (!found) break;
    bool changed = false;
    for (std::size_t node = 0; node < n; ++node) {
      if (passScale[node] < 0.9999f && !isZero(initial[node])) {
        warp.nodeScale[node] *= passScale[node];
        warp.pts[node] = {initial[node][0] * warp.nodeScale[node],
                          initial[node][1] * warp.nodeScale[node]};
        changed = true;
      }
    }
    ++pass;
    if (!changed || pass >= kMaxFoldPasses) break;
  }
  warp.reducedNodes = 0;
  for (std::size_t node = 0; node < n; ++node) {
    if (warp.nodeScale[node] < 0.999f && !isZero(initial[node])) ++warp.reducedNodes;
  }
  if (!lastFound) return;
  field.sample(warp);
  if (field.minDeterminant(k) < kFoldThreshold) {
    float lo = 0.0f, hi = 1.0f;
    for (int i = 0; i < 18; ++i) {
      float const mid = (lo + hi) * 0.5f;
      if (field.minDeterminant(k * mid) >= kFoldThreshold) {
        lo = mid;
      } else {
        hi = mid;
      }
    }
    warp.minScale = lo;
  }
}

}  // namespace

ColorGrid makeDefaultColorGrid(int mode) {
  ColorGrid grid;
  grid.mode = mode == kColorGridRect ? kColorGridRect : kColorGridPolar;
  grid.cols = defaultCols(grid.mode);
  grid.rows = defaultRows(grid.mode);
  std::size_t const n = static_cast<std::size_t>(grid.cols) * static_cast<std::size_t>(grid.rows);
  grid.pts.assign(n, ColorGridOffset{0.0f, 0.0f});
  grid.fix.assign(n, 0);
  return grid;
}

ColorGrid parseColorGrid(std::string_view text, int defaultMode) {
  int const mode = defaultMode == kColorGridRect ? kColorGridRect : kColorGridPolar;
  if (text.empty()) return makeDefaultColorGrid(mode);
  try {
    json const doc = json::parse(text.begin(), text.end(), nullptr, false);
    if (doc.is_discarded() || !doc.is_object()) return makeDefaultColorGrid(mode);
    if (std::optional<ColorGrid> grid = gridFromJson(doc, mode)) return std::move(*grid);
  } catch (json::exception const&) {
    // Treated like any other text the panel would never write.
  }
  return makeDefaultColorGrid(mode);
}

ColorGridWarp::ColorGridWarp(ColorGrid const& grid, bool preventFolding, float strength_,
                             float displacementGain)
    : mode(grid.mode == kColorGridRect ? kColorGridRect : kColorGridPolar),
      cols(grid.cols),
      rows(grid.rows),
      pts(grid.pts),
      fix(grid.fix) {
  // NaN counts as 0: no warp rather than a plane of NaN.
  strength = strength_ > 0.0f ? std::min(strength_, 1.0f) : 0.0f;
  std::size_t const n = (cols >= 1 && rows >= 1)
                            ? static_cast<std::size_t>(cols) * static_cast<std::size_t>(rows)
                            : 0;
  pts.resize(n, ColorGridOffset{0.0f, 0.0f});
  fix.resize(n, 0);
  for (std::size_t i = 0; i < n; ++i) {
    if (fix[i] != 0) pts[i] = {0.0f, 0.0f};
  }
  bool anyOffset = false;
  for (std::size_t i = 0; i < n; ++i) {
    if (fix[i] == 0 && (std::fabs(pts[i][0]) > 1e-6f || std::fabs(pts[i][1]) > 1e-6f)) {
      anyOffset = true;
    }
  }
  if (!anyOffset) return;
  identity = strength == 0.0f;
  if (!preventFolding || strength == 0.0f) return;
  float const gain = displacementGain > 0.0f ? displacementGain : 0.0f;
  preventFolds(*this, gain * strength);
}

ColorGridOffset ColorGridWarp::displace(float u, float v) const {
  if (pts.empty()) return {0.0f, 0.0f};
  return interpolate(pts, gridSupport(mode, cols, rows, u, v));
}

ColorGridField::ColorGridField(ColorGridWarp const& warp)
    : mode_(warp.mode), cols_(warp.cols), rows_(warp.rows) {
  if (warp.pts.empty() || cols_ < 1 || rows_ < 1) return;
  // A cell's ring or row is one of -1 .. rows - 2 (the support's first one
  // lower), its column -1 .. cols - 2 and its sector, wrapped, 0 .. cols - 1.
  std::size_t const cells = static_cast<std::size_t>(cols_) * static_cast<std::size_t>(rows_);
  terms_.resize(cells * 4);
  for (int row = 0; row < rows_; ++row) {
    for (int col = 0; col < cols_; ++col) {
      CurveTerms<CurveLanes> const t =
          acrossTerms(warp.pts, supportNodes(mode_, cols_, rows_, row - 2, col - columnShift()));
      Lanes* to = terms_.data() + (static_cast<std::size_t>(row) * static_cast<std::size_t>(cols_) +
                                        static_cast<std::size_t>(col)) * 4;
      to[0] = t.a;
      to[1] = t.b;
      to[2] = t.c;
      to[3] = t.d;
    }
  }
}

ColorGridOffset ColorGridField::displace(float u, float v) const {
  ColorGridOffset d;
  displaceRow(&u, &v, &d, 1);
  return d;
}

void ColorGridField::displaceRow(float const* u, float const* v, ColorGridOffset* out, std::size_t count) const {
  if (terms_.empty()) {
    std::fill(out, out + count, ColorGridOffset{0.0f, 0.0f});
    return;
  }
  int const shift = columnShift();
  for (std::size_t i = 0; i < count; ++i) {
    GridCell const c = gridCell(mode_, cols_, rows_, u[i], v[i]);
    if (c.empty) {
      out[i] = {0.0f, 0.0f};
      continue;
    }
    int col = c.col + shift;
    if (col < 0 || col >= cols_) col = (col % cols_ + cols_) % cols_;  // a sector past the seam
    Lanes const* from = terms_.data() + (static_cast<std::size_t>(c.row + 2) * static_cast<std::size_t>(cols_) +
                                         static_cast<std::size_t>(col)) * 4;
    out[i] = finishCurves(CurveTerms<CurveLanes>{from[0], from[1], from[2], from[3]}, c.t0, c.t1, c.fadeDistance);
  }
}

}  // namespace velto::nodes::detail
