#include "core/color/color_grid.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <bit>
#include <cmath>
#include <cstddef>
#include <cstdint>
#include <limits>
#include <string>
#include <utility>
#include <vector>

namespace velto::nodes::detail {
namespace {

constexpr float kPi = 3.14159265358979323846f;

bool isDefault(ColorGrid const& g, int mode) {
  ColorGrid const d = makeDefaultColorGrid(mode);
  return g.mode == d.mode && g.cols == d.cols && g.rows == d.rows && g.pts == d.pts &&
         g.fix == d.fix;
}

TEST(ColorGridParse, DefaultsAndFallbacks) {
  ColorGrid const rect = makeDefaultColorGrid(kColorGridRect);
  EXPECT_EQ(rect.cols, 7);
  EXPECT_EQ(rect.rows, 7);
  EXPECT_EQ(rect.pts.size(), 49u);
  ColorGrid const polar = makeDefaultColorGrid(kColorGridPolar);
  EXPECT_EQ(polar.cols, 12);
  EXPECT_EQ(polar.rows, 4);

  struct Row {
    char const* text;
    int mode;
  };
  // Empty, malformed, non-object and wrongly typed texts give the default grid;
  // wrong types never throw.
  for (Row row : {Row{"", kColorGridRect}, Row{"{", kColorGridPolar}, Row{"[1,2]", kColorGridRect},
                  Row{"{}", kColorGridPolar}, Row{"null", kColorGridRect},
                  Row{"\"rect\"", kColorGridPolar}, Row{"{\"mode\": 3}", kColorGridPolar},
                  Row{"{\"mode\": \"rect\", \"cols\": \"9\"}", kColorGridPolar},
                  Row{"{\"rows\": null}", kColorGridRect}, Row{"{\"rows\": [4]}", kColorGridRect},
                  Row{"{\"mode\": \"hex\"}", kColorGridRect},
                  Row{"{\"cols\": 1e400}", kColorGridRect}}) {
    ColorGrid g;
    EXPECT_NO_THROW(g = parseColorGrid(row.text, row.mode)) << row.text;
    EXPECT_TRUE(isDefault(g, row.mode)) << row.text;
    EXPECT_TRUE(ColorGridWarp(g, true, 1.0f, 1.0f).identity) << row.text;
  }
}

TEST(ColorGridParse, SizesAreLimited) {
  struct Row {
    char const* text;
    int mode, cols, rows;
  };
  for (Row row : {
           Row{R"({"mode":"rect","cols":1})", kColorGridRect, 7, 7},
           Row{R"({"mode":"rect","cols":100,"rows":3})", kColorGridRect, 64, 3},
           Row{R"({"mode":"rect","rows":1})", kColorGridRect, 7, 7},
           Row{R"({"mode":"polar","rows":1})", kColorGridPolar, 12, 1},
           Row{R"({"mode":"polar","cols":5.9,"rows":2.5})", kColorGridPolar, 5, 2},
           Row{R"({"mode":"polar","cols":true})", kColorGridPolar, 12, 4},
           Row{R"({"mode":"polar","rows":true})", kColorGridPolar, 12, 1},
           Row{R"({"cols":-5,"rows":1e300})", kColorGridRect, 7, 64},
           Row{R"({"cols":18446744073709551615})", kColorGridRect, 64, 7},
       }) {
    ColorGrid const g = parseColorGrid(row.text, kColorGridRect);
    EXPECT_EQ(g.mode, row.mode) << row.text;
    EXPECT_EQ(g.cols, row.cols) << row.text;
    EXPECT_EQ(g.rows, row.rows) << row.text;
    EXPECT_EQ(g.pts.size(), static_cast<std::size_t>(row.cols * row.rows)) << row.text;
    EXPECT_EQ(g.fix.size(), g.pts.size());
  }
}

TEST(ColorGridParse, PointsAndFixes) {
  ColorGrid const g = parseColorGrid(
      R"({"mode":"rect","cols":3,"rows":3,
          "pts":[[0,0.1,0.2],[2.7,0.3,0.4],[9,1,1],[-1,1,1],[4,1],[5,"a",1],[6,0.5,0.5,7],
                 [0,0.15,0.25],[3,1e39,0],[1e300,1,1],"x"],
          "fix":[6,3.0,8,-2,100,true]})",
      kColorGridPolar);
  EXPECT_EQ(g.mode, kColorGridRect);
  ASSERT_EQ(g.pts.size(), 9u);
  EXPECT_EQ(g.pts[0], (ColorGridOffset{0.15f, 0.25f}));  // a later entry wins
  EXPECT_EQ(g.pts[2], (ColorGridOffset{0.3f, 0.4f}));    // index 2.7 addresses node 2
  EXPECT_EQ(g.pts[3], (ColorGridOffset{0.0f, 0.0f}));    // float overflow skipped
  EXPECT_EQ(g.pts[4], (ColorGridOffset{0.0f, 0.0f}));
  EXPECT_EQ(g.pts[5], (ColorGridOffset{0.0f, 0.0f}));
  EXPECT_EQ(g.pts[6], (ColorGridOffset{0.0f, 0.0f}));    // pinned
  EXPECT_EQ(g.fix, (std::vector<std::uint8_t>{0, 0, 0, 0, 0, 0, 1, 0, 1}));
}

TEST(ColorGridWarp, OnlyFixedOffsetsOrZeroStrengthIsIdentity) {
  ColorGrid g = makeDefaultColorGrid(kColorGridRect);
  g.pts[10] = {0.3f, 0.0f};
  g.fix[10] = 1;
  EXPECT_TRUE(ColorGridWarp(g, false, 1.0f, 1.0f).identity);
  g.fix[10] = 0;
  EXPECT_FALSE(ColorGridWarp(g, false, 1.0f, 1.0f).identity);
  EXPECT_TRUE(ColorGridWarp(g, false, 0.0f, 1.0f).identity);
  EXPECT_TRUE(ColorGridWarp(g, false, std::nanf(""), 1.0f).identity);
  EXPECT_EQ(ColorGridWarp(g, false, 1.7f, 1.0f).strength, 1.0f);
  EXPECT_EQ(ColorGridWarp(g, false, -1.0f, 1.0f).strength, 0.0f);
}

TEST(ColorGridWarp, RectPassesThroughNodesAndFadesOutside) {
  ColorGrid g = makeDefaultColorGrid(kColorGridRect);
  g.pts[3 * 7 + 2] = {0.1f, -0.05f};  // node (2, 3) at u = -1/3, v = 0
  g.pts[6] = {0.2f, 0.1f};            // corner node (6, 0) at u = 1, v = -1
  ColorGridWarp const w(g, false, 1.0f, 1.0f);
  for (int j = 0; j < 7; ++j) {
    for (int i = 0; i < 7; ++i) {
      auto const d = w.displace(-1.0f + 2.0f * i / 6.0f, -1.0f + 2.0f * j / 6.0f);
      EXPECT_NEAR(d[0], g.pts[j * 7 + i][0], 1e-6) << i << "," << j;
      EXPECT_NEAR(d[1], g.pts[j * 7 + i][1], 1e-6) << i << "," << j;
    }
  }
  EXPECT_EQ(w.displace(1.7f, -1.0f), (ColorGridOffset{0.0f, 0.0f}));
  EXPECT_EQ(w.displace(3.0f, 3.0f), (ColorGridOffset{0.0f, 0.0f}));
  auto const halfway = w.displace(1.3f, -1.0f);  // s = 0.5 keeps half
  EXPECT_NEAR(halfway[0], 0.1f, 1e-6);
  EXPECT_EQ(w.displace(std::nanf(""), 0.0f), (ColorGridOffset{0.0f, 0.0f}));
  EXPECT_EQ(w.displace(INFINITY, 0.0f), (ColorGridOffset{0.0f, 0.0f}));
}

TEST(ColorGridWarp, PolarCentreIsFixedAndNodesInterpolate) {
  ColorGrid g = makeDefaultColorGrid(kColorGridPolar);
  g.pts[1 * 12 + 3] = {0.05f, 0.07f};  // sector 3 (90 degrees), ring 1 (radius 0.5)
  g.pts[3 * 12 + 11] = {-0.1f, 0.02f};  // sector 11, outer ring
  g.pts[0] = {0.04f, 0.0f};             // sector 0, innermost ring
  ColorGridWarp const w(g, false, 1.0f, 1.0f);
  EXPECT_EQ(w.displace(0.0f, 0.0f), (ColorGridOffset{0.0f, 0.0f}));
  for (int ring = 0; ring < 4; ++ring) {
    for (int sector = 0; sector < 12; ++sector) {
      float const angle = 2.0f * kPi * sector / 12.0f;
      float const radius = (ring + 1) / 4.0f;
      auto const d = w.displace(radius * std::cos(angle), radius * std::sin(angle));
      EXPECT_NEAR(d[0], g.pts[ring * 12 + sector][0], 2e-6) << ring << "," << sector;
      EXPECT_NEAR(d[1], g.pts[ring * 12 + sector][1], 2e-6) << ring << "," << sector;
    }
  }
  EXPECT_EQ(w.displace(1.6f, 0.0f), (ColorGridOffset{0.0f, 0.0f}));
}

double minJacobian(ColorGridWarp const& w, float scale) {
  double smallest = 1e9;
  float const h = 0.01f;
  for (float v = -1.25f; v <= 1.25f; v += 0.02f) {
    for (float u = -1.25f; u <= 1.25f; u += 0.02f) {
      auto const l = w.displace(u - h, v), r = w.displace(u + h, v);
      auto const d = w.displace(u, v - h), t = w.displace(u, v + h);
      double const a = 1.0 + scale * (r[0] - l[0]) / (2 * h);
      double const b = scale * (t[0] - d[0]) / (2 * h);
      double const c = scale * (r[1] - l[1]) / (2 * h);
      double const e = 1.0 + scale * (t[1] - d[1]) / (2 * h);
      smallest = std::min(smallest, a * e - b * c);
    }
  }
  return smallest;
}

TEST(ColorGridWarp, FoldPreventionShortensADraggedNode) {
  ColorGrid g = makeDefaultColorGrid(kColorGridRect);
  g.pts[3 * 7 + 3] = {0.9f, 0.0f};  // centre node dragged across two neighbours
  ColorGridWarp const loose(g, false, 1.0f, 1.0f);
  EXPECT_LT(minJacobian(loose, 1.0f), 0.0);
  EXPECT_TRUE(loose.nodeScale.empty());

  ColorGridWarp const safe(g, true, 1.0f, 1.0f);
  EXPECT_FALSE(safe.identity);
  ASSERT_EQ(safe.nodeScale.size(), 49u);
  EXPECT_EQ(safe.reducedNodes, 1);
  EXPECT_LT(safe.nodeScale[24], 0.999f);
  EXPECT_LT(safe.pts[24][0], 0.9f);
  EXPECT_GT(safe.pts[24][0], 0.0f);
  EXPECT_EQ(safe.minScale, 1.0f);
  // The plane no longer turns over anywhere.
  EXPECT_GT(minJacobian(safe, safe.strength * safe.minScale), 0.0);
}

TEST(ColorGridWarp, HeavyContractionEndsFoldFree) {
  // Every node pushed inwards hard: the plane would collapse without the
  // shortening (or, failing that, the global factor).
  ColorGrid g = makeDefaultColorGrid(kColorGridRect);
  for (int j = 0; j < 7; ++j) {
    for (int i = 0; i < 7; ++i) {
      float const u = -1.0f + 2.0f * i / 6.0f, v = -1.0f + 2.0f * j / 6.0f;
      g.pts[j * 7 + i] = {-0.95f * u, -0.95f * v};
    }
  }
  ColorGridWarp const w(g, true, 1.0f, 1.0f);
  EXPECT_FALSE(w.identity);
  EXPECT_LT(minJacobian(ColorGridWarp(g, false, 1.0f, 1.0f), 1.0f), 0.0);
  EXPECT_GT(w.reducedNodes, 0);
  EXPECT_GE(w.minScale, 0.0f);
  EXPECT_LE(w.minScale, 1.0f);
  EXPECT_GT(minJacobian(w, w.strength * w.minScale), 0.0);
}

// The displacement as the grid first computed it, node by node: the 4 x 4
// support with every sector wrapped by remainders, each axis interpolated on
// its own. The warp must give these values bit for bit.
ColorGridOffset referenceDisplace(ColorGridWarp const& warp, float u, float v) {
  int const cols = warp.cols;
  int const rows = warp.rows;
  if (warp.pts.empty() || cols < 1 || rows < 1 || !std::isfinite(u) || !std::isfinite(v)) return {0.0f, 0.0f};
  int nodes[16];
  float t0 = 0.0f;
  float t1 = 0.0f;
  float fadeDistance = 0.0f;
  if (warp.mode == kColorGridRect) {
    // The cell of a coordinate clamped to [-1, 1] among n nodes, and the
    // position t inside it.
    auto const cell = [](float w, int n, float& t) {
      float const f = (std::clamp(w, -1.0f, 1.0f) + 1.0f) * 0.5f * static_cast<float>(n - 1);
      int const i = std::min(n - 2, static_cast<int>(std::floor(f)));
      t = f - static_cast<float>(i);
      return i;
    };
    int const ix = cell(u, cols, t0);
    int const iy = cell(v, rows, t1);
    for (int k = 0; k < 4; ++k) {
      for (int l = 0; l < 4; ++l) {
        nodes[k * 4 + l] = std::clamp(iy - 1 + k, 0, rows - 1) * cols + std::clamp(ix - 1 + l, 0, cols - 1);
      }
    }
    fadeDistance = std::hypot(u - std::clamp(u, -1.0f, 1.0f), v - std::clamp(v, -1.0f, 1.0f));
  } else {
    float const r = std::hypot(u, v);
    if (r == 0.0f) return {0.0f, 0.0f};
    float a = std::atan2(v, u);
    if (a < 0.0f) a += 6.28318530717958647692f;
    float const fr = std::clamp(r * static_cast<float>(rows) - 1.0f, -1.0f, static_cast<float>(rows - 1));
    int const ir = std::min(rows - 2, static_cast<int>(std::floor(fr)));
    float const fa = a / 6.28318530717958647692f * static_cast<float>(cols);
    int const ia = static_cast<int>(std::floor(fa));
    t0 = fa - static_cast<float>(ia);
    t1 = fr - static_cast<float>(ir);
    for (int k = 0; k < 4; ++k) {
      int const ring = std::min(ir - 1 + k, rows - 1);
      for (int l = 0; l < 4; ++l) {
        nodes[k * 4 + l] = ring < 0 ? -1 : ring * cols + ((ia - 1 + l) % cols + cols) % cols;
      }
    }
    fadeDistance = std::max(r - 1.0f, 0.0f);
  }
  auto const catmullRom = [](float p0, float p1, float p2, float p3, float t) {
    return 0.5f * (2.0f * p1 + (p2 - p0) * t + (2.0f * p0 - 5.0f * p1 + 4.0f * p2 - p3) * t * t +
                   (-p0 + 3.0f * p1 - 3.0f * p2 + p3) * t * t * t);
  };
  ColorGridOffset result{};
  for (int axis = 0; axis < 2; ++axis) {
    float across[4];
    for (int k = 0; k < 4; ++k) {
      float p[4];
      for (int l = 0; l < 4; ++l) {
        int const node = nodes[k * 4 + l];
        p[l] = node < 0 ? 0.0f : warp.pts[static_cast<std::size_t>(node)][axis];
      }
      across[k] = catmullRom(p[0], p[1], p[2], p[3], t0);
    }
    result[axis] = catmullRom(across[0], across[1], across[2], across[3], t1);
  }
  float const fade = std::clamp(fadeDistance / 0.6f, 0.0f, 1.0f);
  float const keep = 1.0f - fade * fade * (3.0f - 2.0f * fade);
  return {result[0] * keep, result[1] * keep};
}

// Plane points on and around the seam of the angle (just below a full turn,
// where a sector index wraps), at the centre, on and between the rings,
// outside the grid, along the axes with -0, and NaN and infinities.
std::vector<std::pair<float, float>> edgePoints() {
  constexpr float kInf = std::numeric_limits<float>::infinity();
  constexpr float kNaN = std::numeric_limits<float>::quiet_NaN();
  std::vector<std::pair<float, float>> points = {
      {0.0f, 0.0f},     {-0.0f, 0.0f},   {0.0f, -0.0f},  {0.5f, -0.0f},   {0.5f, 0.0f},  {-0.5f, -0.0f},
      {0.3f, -1e-8f},   {0.9f, -1e-7f},  {1.0f, -1e-30f}, {-0.4f, 1e-8f}, {1e-30f, 1e-30f}, {kNaN, 0.1f},
      {0.1f, kInf},     {-kInf, -kInf},  {3.0f, 0.2f},   {-2.0f, -1.5f},  {0.25f, 0.0f}, {0.0f, 0.75f},
      {1e-41f, -1e-41f}, {1.2f, -0.7f},
  };
  for (int i = 0; i < 400; ++i) {
    float const angle = static_cast<float>(i) * 0.0161f - 0.2f;
    float const radius = static_cast<float>(i % 37) * 0.04f;
    points.push_back({radius * std::cos(angle), radius * std::sin(angle)});
  }
  return points;
}

// Grids of one to 64 sectors or columns and one to five rings or rows, every
// node moved.
std::vector<ColorGrid> movedGrids() {
  std::vector<ColorGrid> grids;
  for (int mode : {kColorGridPolar, kColorGridRect}) {
    for (int cols : {1, 2, 3, 5, 12, 64}) {
      for (int rows : {1, 2, 4, 5}) {
        if (mode == kColorGridRect && (cols < 2 || rows < 2)) continue;
        ColorGrid grid;
        grid.mode = mode;
        grid.cols = cols;
        grid.rows = rows;
        std::size_t const n = static_cast<std::size_t>(cols) * static_cast<std::size_t>(rows);
        for (std::size_t k = 0; k < n; ++k) {
          grid.pts.push_back({0.05f * static_cast<float>(k % 7) - 0.15f, 0.03f * static_cast<float>(k % 5) - 0.06f});
        }
        grid.fix.assign(n, 0);
        grids.push_back(std::move(grid));
      }
    }
  }
  return grids;
}

void expectSameOffset(ColorGridOffset const& got, ColorGridOffset const& want, ColorGrid const& grid, float u,
                      float v) {
  for (int axis = 0; axis < 2; ++axis) {
    ASSERT_EQ(std::bit_cast<std::uint32_t>(got[axis]), std::bit_cast<std::uint32_t>(want[axis]))
        << "mode " << grid.mode << " grid " << grid.cols << " x " << grid.rows << " at (" << u << ", " << v
        << ") axis " << axis;
  }
}

// The moved grids at the edge points: the displacement equals the
// node-by-node rule bit for bit.
TEST(ColorGridWarp, DisplacementMatchesTheNodeByNodeRule) {
  std::vector<std::pair<float, float>> const points = edgePoints();
  for (ColorGrid const& grid : movedGrids()) {
    ColorGridWarp const warp(grid, false, 1.0f, 1.0f);
    for (auto const& [u, v] : points) {
      ASSERT_NO_FATAL_FAILURE(expectSameOffset(warp.displace(u, v), referenceDisplace(warp, u, v), grid, u, v));
    }
  }
}

// The field with the terms worked out per cell gives the node-by-node rule
// bit for bit on the moved grids at the edge points, a point at a time and a
// row of them, also for a warp whose offsets the fold prevention shortened.
TEST(ColorGridField, DisplacementMatchesTheNodeByNodeRule) {
  std::vector<std::pair<float, float>> const points = edgePoints();
  std::vector<ColorGrid> grids = movedGrids();
  ColorGrid folded = makeDefaultColorGrid(kColorGridPolar);
  folded.pts[40] = {2.5f, 0.4f};
  folded.pts[45] = {-0.3f, -2.8f};
  folded.pts[14] = {0.1f, 0.1f};
  grids.push_back(folded);
  std::vector<float> us;
  std::vector<float> vs;
  for (auto const& [u, v] : points) {
    us.push_back(u);
    vs.push_back(v);
  }
  for (ColorGrid const& grid : grids) {
    ColorGridWarp const warp(grid, true, 1.0f, 2.0f);
    ColorGridField const field(warp);
    std::vector<ColorGridOffset> row(points.size());
    field.displaceRow(us.data(), vs.data(), row.data(), row.size());
    for (std::size_t i = 0; i < points.size(); ++i) {
      auto const [u, v] = points[i];
      ColorGridOffset const want = referenceDisplace(warp, u, v);
      ASSERT_NO_FATAL_FAILURE(expectSameOffset(field.displace(u, v), want, grid, u, v));
      ASSERT_NO_FATAL_FAILURE(expectSameOffset(row[i], want, grid, u, v));
    }
  }
  ColorGridWarp const empty(ColorGrid{}, false, 1.0f, 1.0f);
  EXPECT_EQ(ColorGridField(empty).displace(0.5f, 0.5f), (ColorGridOffset{0.0f, 0.0f}));
  ColorGridOffset none[2] = {{7.0f, 7.0f}, {7.0f, 7.0f}};
  ColorGridField(empty).displaceRow(us.data(), vs.data(), none, 2);
  EXPECT_EQ(none[1], (ColorGridOffset{0.0f, 0.0f}));
}

}  // namespace
}  // namespace velto::nodes::detail
