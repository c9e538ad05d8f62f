// The outline readers of the shape masks: every case of the path and point
// list formats in one table each, read in the C locale and again under a
// German numeric locale (decimal comma), which must change nothing.
#include <gtest/gtest.h>

#include <cmath>
#include <optional>
#include <string>
#include <vector>

#include "nodes/mask/outline_readers.h"
#include "tests/support/german_locale.h"

namespace velto::nodes::detail {
namespace {

using Outline = std::vector<PathPoint>;

struct PathCase {
  std::string text;
  std::optional<PathOutlines> expected;  // none: the text fails
};

// A cubic or quadratic curve flattened the way the reader does, without its
// start point.
Outline cubicPoints(PathPoint p0, PathPoint p1, PathPoint p2, PathPoint p3) {
  Outline out;
  // Begins at 1 because the start point is already in the outline. At i = 32, t is 1 and u is 0,
  // so the last point is exactly p3. The 32 steps match the argument that checkPathCases gives the
  // parser.
  for (int i = 1; i <= 32; ++i) {
    const float t = static_cast<float>(i) / 32.0f;
    const float u = 1.0f - t;
    const float b0 = u * u * u;
    const float b1 = 3.0f * t * u * u;
    const float b2 = 3.0f * t * t * u;
    const float b3 = t * t * t;
    // The results are compared with ==, so the order of these products and sums matters: another
    // grouping could round differently in the last bit.
    out.push_back({b0 * p0.x + b1 * p1.x + b2 * p2.x + b3 * p3.x, b0 * p0.y + b1 * p1.y + b2 * p2.y + b3 * p3.y});
  }
  return out;
}

Outline quadraticPoints(PathPoint p0, PathPoint p1, PathPoint p2) {
  Outline out;
  for (int i = 1; i <= 32; ++i) {
    const float t = static_cast<float>(i) / 32.0f;
    const float u = 1.0f - t;
    out.push_back({u * u * p0.x + 2.0f * t * u * p1.x + t * t * p2.x, u * u * p0.y + 2.0f * t * u * p1.y + t * t * p2.y});
  }
  return out;
}

// The curve helpers leave out their start point, so appending one to a list that ends there
// doubles no point.
Outline join(Outline a, const Outline& b) {
  a.insert(a.end(), b.begin(), b.end());
  return a;
}

// S and T mirror the last control point about the current point: after C 0 1 1 1 1 0 the control
// (1, 1) about (1, 0) gives (1, -1), and after Q 1 1 2 0 it gives (3, -1). After an L there is
// nothing to mirror, and the current point itself is used. Z adds the start point only if the
// outline is not there already, so Z Z adds one.
std::vector<PathCase> pathCases() {
  return {
      {"M 0,0 L 1,0 1,1 z", PathOutlines{{{0, 0}, {1, 0}, {1, 1}, {0, 0}}}},
      {"m 1 1 2 2", PathOutlines{{{1, 1}, {3, 3}}}},
      {"M 0 0 Z m 1 1 l 1 0", PathOutlines{{{0, 0}}, {{1, 1}, {2, 1}}}},
      {"M0 0C0 1 1 1 1 0", PathOutlines{join({{0, 0}}, cubicPoints({0, 0}, {0, 1}, {1, 1}, {1, 0}))}},
      {"M 0 0 L 1 0 S 2 1 3 0", PathOutlines{join({{0, 0}, {1, 0}}, cubicPoints({1, 0}, {1, 0}, {2, 1}, {3, 0}))}},
      {"M 0 0 C 0 1 1 1 1 0 S 2 -1 2 0",
       PathOutlines{join(join({{0, 0}}, cubicPoints({0, 0}, {0, 1}, {1, 1}, {1, 0})),
                         cubicPoints({1, 0}, {1, -1}, {2, -1}, {2, 0}))}},
      {"M 0 0 Q 1 1 2 0 T 4 0",
       PathOutlines{join(join({{0, 0}}, quadraticPoints({0, 0}, {1, 1}, {2, 0})),
                         quadraticPoints({2, 0}, {3, -1}, {4, 0}))}},
      {"M 0 0 L 1 0 T 2 0", PathOutlines{join({{0, 0}, {1, 0}}, quadraticPoints({1, 0}, {1, 0}, {2, 0}))}},
      {"M 0 0 L 1 1 Z Z", PathOutlines{{{0, 0}, {1, 1}, {0, 0}}}},
      {"M.5.5L1-1", PathOutlines{{{0.5f, 0.5f}, {1, -1}}}},
      {"M 0 0 L 1e1 0", PathOutlines{{{0, 0}, {10, 0}}}},
      {"M 0 0 L 1e 0", std::nullopt},
      {"M 0 0 h 2 v 3 H 1 V -1", PathOutlines{{{0, 0}, {2, 0}, {2, 3}, {1, 3}, {1, -1}}}},
      {"M 0 0 L 1 1 Z L 2 0", PathOutlines{{{0, 0}, {1, 1}, {0, 0}, {2, 0}}}},
      {"M 1 1 Z l 1 0", PathOutlines{{{1, 1}, {2, 1}}}},
      {",,M 1 2", PathOutlines{{{1, 2}}}},
      {"M +1 -2 L 5. 3", PathOutlines{{{1, -2}, {5, 3}}}},
      {"M 0 0 A 1 1 0 0 1 2 2", std::nullopt},
      {"L 1 1", std::nullopt},
      {"", std::nullopt},
      {"   ", std::nullopt},
      {"M 0", std::nullopt},
      {"M 0 0 L 1", std::nullopt},
      {"M 0 0 X 1 1", std::nullopt},
      {"M 0 0 1", std::nullopt},
      {"M 0 0 L . 1", std::nullopt},
      {"M 0 0 L -. 1", std::nullopt},
      {"M 1e39 0", std::nullopt},
      {"M 0 0 L 1 1 \xC3\xA4", std::nullopt},
      // Relative steps that add up beyond the float range.
      {"M 3e38 0 l 3e38 0", std::nullopt},
      {"M 0 0 c 3e38 0 3e38 0 3e38 0 s 3e38 0 3e38 0", std::nullopt},
  };
}

// Sizes are asserted first because the loops index got by want's counts. A failed assertion leaves
// only this helper, not the calling loop. Coordinates must match exactly, though == takes -0 and 0
// as equal.
void expectSameOutlines(const PathOutlines& got, const PathOutlines& want) {
  ASSERT_EQ(got.size(), want.size());
  for (std::size_t i = 0; i < want.size(); ++i) {
    ASSERT_EQ(got[i].size(), want[i].size()) << "subpath " << i;
    for (std::size_t k = 0; k < want[i].size(); ++k) {
      EXPECT_EQ(got[i][k].x, want[i][k].x) << i << "/" << k;
      EXPECT_EQ(got[i][k].y, want[i][k].y) << i << "/" << k;
    }
  }
}

void checkPathCases() {
  for (const PathCase& c : pathCases()) {
    SCOPED_TRACE(c.text);
    // Starts with a point no case expects, so a parser that appended instead of replacing would
    // give one subpath too many.
    PathOutlines got{{{9, 9}}};
    const bool ok = parseSvgPathData(c.text, got, 32);
    // Leaves the function on a mismatch, so *c.expected is read only where it has a value.
    ASSERT_EQ(ok, c.expected.has_value());
    if (ok) expectSameOutlines(got, *c.expected);
  }
}

// An empty outline and none differ: the text "" is a valid list of no points, while ",0.5" fails.
struct ListCase {
  std::string text;
  std::optional<Outline> expected;
};

// Coordinates are clamped to 0..1, so -1,2 becomes (0, 1) and inf becomes 1. 1e300 is still a
// double and clamps to 1, but 1e400 is beyond that range and fails. In 0,5;0,5 the comma separates
// x from y, which gives (0, 1) twice.
std::vector<ListCase> listCases() {
  return {
      {"0.5,0.15; 0.85,0.85; 0.15,0.85", Outline{{0.5f, 0.15f}, {0.85f, 0.85f}, {0.15f, 0.85f}}},
      {" ; ;0.1,0.2;", Outline{{0.1f, 0.2f}}},
      {"-1,2", Outline{{0, 1}}},
      {"", Outline{}},
      {"\t0.25 , 0.75\r\n", Outline{{0.25f, 0.75f}}},
      {"+0.5,\v0.5", Outline{{0.5f, 0.5f}}},
      {"0x1p-2,0X.8", Outline{{0.25f, 0.5f}}},
      {"inf,-INFINITY", Outline{{1, 0}}},
      {"1e300,1e-3", Outline{{1, 0.001f}}},
      {"0.1 0.2", std::nullopt},
      {"0.1,0.2,0.3", std::nullopt},
      {"0.1,abc", std::nullopt},
      {",0.5", std::nullopt},
      {"0.5,", std::nullopt},
      {"nan,0.5", std::nullopt},
      {"0.5,-nan", std::nullopt},
      {"1e400,0.5", std::nullopt},
      {"0.5,0.5x", std::nullopt},
      {"+-1,0.5", std::nullopt},
      {"0x,0.5", std::nullopt},
      {"0,5;0,5", Outline{{0, 1}, {0, 1}}},
  };
}

void checkListCases() {
  for (const ListCase& c : listCases()) {
    SCOPED_TRACE(c.text);
    std::vector<PathPoint> got;
    const bool ok = parsePointList(c.text, got);
    ASSERT_EQ(ok, c.expected.has_value());
    if (ok) {
      EXPECT_EQ(got, *c.expected);
    }
  }
}

TEST(OutlineReaders, PathDataCases) { checkPathCases(); }

TEST(OutlineReaders, PointListCases) { checkListCases(); }

TEST(OutlineReaders, GermanNumericLocaleChangesNothing) {
  // Stays alive for both checks. Library functions such as strtod follow the numeric locale and
  // would stop at the dot of 0.5, reading 0.
  testing::GermanProcessLocale german;
  if (!german.active()) GTEST_SKIP() << "no German locale on this system";
  checkPathCases();
  checkListCases();
}

TEST(OutlineReaders, NumbersNeedNoSeparator) {
  // A sign or a second dot begins the next number: 1, then -2.5, then .5e1, which is 5.
  const std::string text = "1-2.5.5e1";
  std::size_t pos = 0;
  std::vector<float> got;
  float v = 0.0f;
  while (readSvgNumber(text, pos, v)) got.push_back(v);
  EXPECT_EQ(got, (std::vector<float>{1.0f, -2.5f, 5.0f}));
  EXPECT_EQ(pos, text.size());
}

// One start point and four curves of 32 points give 1 + 4 * 32 = 129. The last curve ends at the
// start point (0.5, 0.05), so Z adds none.
TEST(OutlineReaders, DefaultPathHas129Points) {
  PathOutlines outlines;
  ASSERT_TRUE(parseSvgPathData("M 0.5,0.05 C 0.77,0.05 0.95,0.23 0.95,0.45 C 0.95,0.68 0.73,0.86 0.5,0.98 C 0.27,0.86 "
                               "0.05,0.68 0.05,0.45 C 0.05,0.23 0.23,0.05 0.5,0.05 Z",
                               outlines, 32));
  ASSERT_EQ(outlines.size(), 1u);
  EXPECT_EQ(outlines[0].size(), 129u);
}

}  // namespace
}  // namespace velto::nodes::detail
