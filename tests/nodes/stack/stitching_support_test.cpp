// Corner features and matching, transform estimation and layer compositing,
// against hand-built inputs whose answers are known.
#include "nodes/stack/stitching.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <bit>
#include <cmath>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <limits>
#include <string>
#include <vector>

#include "core/compute_context.h"
#include "nodes/restoration/pyramid.h"
#include "tests/nodes/stack/stack_test_images.h"
#include "tests/support/node_test_support.h"
#include "tests/support/same_samples.h"
#include "tests/support/used_memory.h"

namespace velto::nodes {
namespace {

using testing::texturedPlane;

// ---- Features -------------------------------------------------------------------

// A plane of width x height to find at most maxFeatures corners in.
struct PlaneCase {
  // Printed with each failed expectation, since one loop runs all cases and the values alone would
  // not tell which plane failed.
  const char* name;
  std::vector<float> plane;
  // The plane's length is not tied to width x height here, so a case can state a size that its
  // samples do not fit.
  int width, height, maxFeatures;
};

TEST(StitchFeatures, UnusablePlanesGiveNoFeatures) {
  // A corner needs 17 pixels of border on both sides, so 35 is the shortest side that leaves one
  // position (35 - 34 = 1) and 34 rows leave none. The case of differing length holds 30000
  // samples for a stated 200 x 149 = 29800, so even a plane that is too long is refused. The
  // constant plane has a valid size but no gradient anywhere.
  const std::vector<PlaneCase> cases = {
      {"4 x 100", std::vector<float>(400, 0.5f), 4, 100, 600},
      {"length differs", texturedPlane(200, 150, 7), 200, 149, 600},
      {"constant", std::vector<float>(200 * 150, 0.5f), 200, 150, 600},
      {"reduced side below 35", texturedPlane(300, 34, 7), 300, 34, 600},
      {"no features wanted", texturedPlane(200, 150, 7), 200, 150, 0},
  };
  for (const PlaneCase& c : cases) {
    const FeatureSet set = detectFeatures(c.plane, c.width, c.height, c.maxFeatures);
    // Keypoints and descriptors are parallel lists sharing one index, so a refused plane has to
    // leave both empty.
    EXPECT_TRUE(set.keypoints.empty()) << c.name;
    EXPECT_TRUE(set.descriptors.empty()) << c.name;
  }
}

TEST(StitchFeatures, CornersAreSpacedStrongestFirstAndWithinTheBorder) {
  const FeatureSet set = detectFeatures(texturedPlane(320, 240, 3), 320, 240, 600);
  // A lower bound on the count keeps the loops below from passing on an empty or nearly empty
  // list.
  ASSERT_GT(set.keypoints.size(), 20u);
  ASSERT_EQ(set.keypoints.size(), set.descriptors.size());
  for (std::size_t i = 0; i < set.keypoints.size(); ++i) {
    const Keypoint& k = set.keypoints[i];
    // The border of 17 is half-open at the far side: x runs from 17 to 302 and y from 17 to 222
    // for this 320 x 240 plane.
    EXPECT_GE(k.x, 17);
    EXPECT_LT(k.x, 320 - 17);
    EXPECT_GE(k.y, 17);
    EXPECT_LT(k.y, 240 - 17);
    if (i > 0) {
      EXPECT_LE(k.response, set.keypoints[i - 1].response);
    }
    // Each corner is compared with all the stronger ones before it, which covers each pair once.
    // The squared distance is held against 64, so corners exactly 8 pixels apart are allowed.
    for (std::size_t j = 0; j < i; ++j) {
      const double dx = k.x - set.keypoints[j].x;
      const double dy = k.y - set.keypoints[j].y;
      EXPECT_GE(dx * dx + dy * dy, 64.0) << i << " " << j;
    }
  }
  // A limit of one has to return the head of the longer list. That shows the limit cuts the list
  // after sorting by strength and does not take the first corner met in scan order.
  const FeatureSet one = detectFeatures(texturedPlane(320, 240, 3), 320, 240, 1);
  ASSERT_EQ(one.keypoints.size(), 1u);
  EXPECT_EQ(one.keypoints[0].x, set.keypoints[0].x);
  EXPECT_EQ(one.keypoints[0].y, set.keypoints[0].y);
  EXPECT_EQ(one.descriptors[0].words, set.descriptors[0].words);
}

TEST(StitchFeatures, TwoNearCornersKeepTheStrongerOne) {
  // Two bright squares whose nearest corners lie 5 pixels apart; the brighter
  // square's corner responds more strongly.
  const int w = 120, h = 120;
  std::vector<float> plane(static_cast<std::size_t>(w) * h, 0.0f);
  // The far edges x1 and y1 are excluded, so square(30, 30, 60, 60) fills pixels 30 to 59 in both
  // directions.
  auto square = [&](int x0, int y0, int x1, int y1, float v) {
    for (int y = y0; y < y1; ++y)
      for (int x = x0; x < x1; ++x) plane[static_cast<std::size_t>(y) * w + x] = v;
  };
  square(30, 30, 60, 60, 1.0f);
  // The facing corner pixels are (59, 59) and (63, 64). Their squared distance is 16 + 25 = 41,
  // below the 64 that the loop demands of each pair, so corners found at both places could not
  // stay in the list together.
  square(63, 64, 90, 90, 0.5f);
  const FeatureSet set = detectFeatures(plane, w, h, 600);
  ASSERT_FALSE(set.keypoints.empty());
  for (std::size_t i = 0; i < set.keypoints.size(); ++i) {
    for (std::size_t j = 0; j < i; ++j) {
      const double dx = set.keypoints[i].x - set.keypoints[j].x;
      const double dy = set.keypoints[i].y - set.keypoints[j].y;
      EXPECT_GE(dx * dx + dy * dy, 64.0);
    }
  }
}

TEST(StitchFeatures, LargePlanesAreReducedByAnIntegerFactor) {
  // 1500 is the longest side still searched at full size. One column more, below, makes the factor
  // 2 and the searched plane 750 x 500.
  const FeatureSet full = detectFeatures(texturedPlane(1500, 1000, 11), 1500, 1000, 600);
  EXPECT_FALSE(full.keypoints.empty());
  const FeatureSet reduced = detectFeatures(texturedPlane(1501, 1000, 11), 1501, 1000, 600);
  ASSERT_FALSE(reduced.keypoints.empty());
  bool anyOdd = false;
  // Corners found in a plane halved in size come back as multiples of 2. A single odd x is
  // therefore enough to prove that the 1500-wide plane was searched unreduced.
  for (const Keypoint& k : full.keypoints) anyOdd |= static_cast<long long>(k.x) % 2 != 0;
  EXPECT_TRUE(anyOdd) << "the full-size plane should not be reduced";
  for (const Keypoint& k : reduced.keypoints) {
    EXPECT_EQ(static_cast<long long>(k.x) % 2, 0);
    EXPECT_EQ(static_cast<long long>(k.y) % 2, 0);
    // The border applies in the reduced plane, before the coordinates are scaled back: x stays
    // below 2 * (750 - 17) = 1466 and y below 2 * (500 - 17) = 966.
    EXPECT_LT(k.x, 2 * (750 - 17));
    EXPECT_LT(k.y, 2 * (500 - 17));
  }
}

TEST(StitchFeatures, DescriptorPatternIsPinned) {
  const auto& pattern = descriptorPattern();
  const double expected[2][4] = {{9.103172841333272, 2.3988989555694165, 9.756136846247601, -1.458657567768482},
                                 {6.383314610751367, 3.7198927952412166, 12.458565927566546, -7.586457601630984}};
  // Descriptors can only be compared when they were made with the same point pairs. Pinning the
  // first two pairs catches a change in how the pattern is generated, which comparing two runs of
  // one build would miss.
  for (int i = 0; i < 2; ++i) {
    EXPECT_DOUBLE_EQ(pattern[i].x1, expected[i][0]);
    EXPECT_DOUBLE_EQ(pattern[i].y1, expected[i][1]);
    EXPECT_DOUBLE_EQ(pattern[i].x2, expected[i][2]);
    EXPECT_DOUBLE_EQ(pattern[i].y2, expected[i][3]);
  }
  for (const DescriptorTest& t : pattern) {
    // Both points of a pair lie within 15 pixels of the centre (15 * 15 = 225). Turning the
    // pattern does not change that radius, so the points stay inside the 17-pixel border at any
    // angle.
    EXPECT_LE(t.x1 * t.x1 + t.y1 * t.y1, 225.0);
    EXPECT_LE(t.x2 * t.x2 + t.y2 * t.y2, 225.0);
  }
}

TEST(StitchFeatures, DetectionIsRepeatableAndFollowsAShift) {
  // The same texture shifted by (12, 7): matching finds the shift.
  const int w = 300, h = 260;
  const std::vector<float> big = texturedPlane(w + 12, h + 7, 5);
  std::vector<float> a(static_cast<std::size_t>(w) * h), b(a.size());
  for (int y = 0; y < h; ++y) {
    for (int x = 0; x < w; ++x) {
      // Plane a starts 12 columns and 7 rows into the big plane and b at its origin. A detail at
      // (100, 50) of the big plane is at (88, 43) in a and (100, 50) in b, hence the expected
      // difference b - a of (12, 7).
      a[static_cast<std::size_t>(y) * w + x] = big[static_cast<std::size_t>(y + 7) * (w + 12) + x + 12];
      b[static_cast<std::size_t>(y) * w + x] = big[static_cast<std::size_t>(y) * (w + 12) + x];
    }
  }
  const FeatureSet fa = detectFeatures(a, w, h, 600);
  const FeatureSet again = detectFeatures(a, w, h, 600);
  ASSERT_EQ(fa.keypoints.size(), again.keypoints.size());
  // Descriptors are compared word for word, because a second run on the same samples must not
  // differ in a single bit. The sizes are asserted first so that the index is valid in both lists.
  for (std::size_t i = 0; i < fa.keypoints.size(); ++i) EXPECT_EQ(fa.descriptors[i].words, again.descriptors[i].words);
  const FeatureSet fb = detectFeatures(b, w, h, 600);
  const std::vector<FeatureMatch> matches = matchFeatures(fa, fb, 0.75);
  ASSERT_GE(matches.size(), 12u);
  int exact = 0;
  for (const FeatureMatch& m : matches) {
    const Keypoint& ka = fa.keypoints[static_cast<std::size_t>(m.indexA)];
    const Keypoint& kb = fb.keypoints[static_cast<std::size_t>(m.indexB)];
    // Exact comparison of doubles works here because a 300 x 260 plane is searched at full size,
    // which puts corners on whole pixels.
    exact += (kb.x - ka.x == 12.0 && kb.y - ka.y == 7.0) ? 1 : 0;
  }
  // At least nine tenths of the matches must show the exact shift, written in integers to avoid a
  // division. With 12 matches, 11 exact ones pass (110 >= 108) and 10 do not (100 < 108).
  EXPECT_GE(exact * 10, static_cast<int>(matches.size()) * 9);
}

// The Harris response pixel by pixel: the Sobel gradients of the clamped
// plane, their products summed in double over each row's five clamped
// columns from 0, those sums over the five clamped rows from 0.
std::vector<float> harrisByPixel(const std::vector<float>& plane, int w, int h) {
  // Coordinates outside the plane read the nearest edge sample, so the gradient of an edge pixel
  // needs no case of its own.
  const auto at = [&](int x, int y) {
    return plane[static_cast<std::size_t>(std::clamp(y, 0, h - 1)) * static_cast<std::size_t>(w) +
                 static_cast<std::size_t>(std::clamp(x, 0, w - 1))];
  };
  const auto products = [&](int x, int y, double& xx, double& yy, double& xy) {
    const int l = std::max(x - 1, 0), r = std::min(x + 1, w - 1);
    const int u = std::max(y - 1, 0), d = std::min(y + 1, h - 1);
    // The gradient is summed in float and only then widened to double, so it can overflow. In a
    // flat area of 2e38 the doubled middle sample exceeds float's range, both sides become
    // infinite and their difference is NaN. Summing in double would give 0 there and other
    // responses than the ones compared.
    const double gx = (at(r, u) + 2.0f * at(r, y) + at(r, d)) - (at(l, u) + 2.0f * at(l, y) + at(l, d));
    const double gy = (at(l, d) + 2.0f * at(x, d) + at(r, d)) - (at(l, u) + 2.0f * at(x, u) + at(r, u));
    xx = gx * gx;
    yy = gy * gy;
    xy = gx * gy;
  };
  std::vector<float> response(static_cast<std::size_t>(w) * static_cast<std::size_t>(h));
  for (int y = 0; y < h; ++y) {
    for (int x = 0; x < w; ++x) {
      double sxx = 0.0, syy = 0.0, sxy = 0.0;
      for (int dy = -2; dy <= 2; ++dy) {
        // Each row gets its own sums, which are then added to the totals. Adding all 25 products
        // straight to one total would round differently, and the responses are later compared bit
        // for bit.
        double hxx = 0.0, hyy = 0.0, hxy = 0.0;
        for (int dx = -2; dx <= 2; ++dx) {
          double xx, yy, xy;
          // The window's positions are clamped too, so pixels near an edge count repeatedly: at x
          // = 0 the five columns are 0, 0, 0, 1 and 2.
          products(std::clamp(x + dx, 0, w - 1), std::clamp(y + dy, 0, h - 1), xx, yy, xy);
          hxx += xx;
          hyy += yy;
          hxy += xy;
        }
        sxx += hxx;
        syy += hyy;
        sxy += hxy;
      }
      const double trace = sxx + syy;
      response[static_cast<std::size_t>(y) * static_cast<std::size_t>(w) + static_cast<std::size_t>(x)] =
          static_cast<float>(sxx * syy - sxy * sxy - 0.04 * trace * trace);
    }
  }
  return response;
}

// The corners of a plane no larger than 1500 by the rule: responses above
// 1 % of the largest (at least 0) at least 17 pixels inside, strongest first
// (ties by row, then column), each kept when no corner kept before lies
// closer than 8.
std::vector<Keypoint> cornersByRule(const std::vector<float>& plane, int w, int h, int maxFeatures) {
  const std::vector<float> response = harrisByPixel(plane, w, h);
  float largest = 0.0f;
  // The argument order matters: std::max(largest, v) returns largest when v is NaN, so NaN
  // responses are passed over. With the arguments swapped one NaN would replace the maximum. The
  // border takes part here although no corner may lie in it, so a strong response at the edge
  // raises the threshold for the inside.
  for (float v : response) largest = std::max(largest, v);
  std::vector<Keypoint> corners;
  // As largest starts at 0 and never becomes NaN, this catches planes whose responses are all
  // zero, negative or NaN.
  if (!(largest > 0.0f)) return corners;
  std::vector<Keypoint> candidates;
  for (int y = 17; y < h - 17; ++y) {
    for (int x = 17; x < w - 17; ++x) {
      const float v = response[static_cast<std::size_t>(y) * static_cast<std::size_t>(w) + static_cast<std::size_t>(x)];
      // A NaN response fails the comparison and is dropped. If the largest response is infinite,
      // the threshold is infinite as well, nothing lies above it and the list stays empty.
      if (v > 0.01f * largest) candidates.push_back({static_cast<double>(x), static_cast<double>(y), v, 0.0f});
    }
  }
  // Candidates were gathered row by row, so a stable sort leaves equal responses in row, then
  // column order. An unstable sort could choose another corner among equals and, through the
  // spacing rule, change the ones after it.
  std::stable_sort(candidates.begin(), candidates.end(),
                   [](const Keypoint& a, const Keypoint& b) { return a.response > b.response; });
  for (const Keypoint& c : candidates) {
    if (corners.size() >= static_cast<std::size_t>(maxFeatures)) break;
    bool isolated = true;
    // The distance is taken to corners already kept, not to all candidates. A candidate that was
    // itself rejected therefore does not block weaker ones near it.
    for (const Keypoint& k : corners) isolated &= (c.x - k.x) * (c.x - k.x) + (c.y - k.y) * (c.y - k.y) >= 64.0;
    if (isolated) corners.push_back(c);
  }
  return corners;
}

TEST(StitchFeatures, CornersFollowTheRuleWithAndWithoutWorkers) {
  testing::NodeTestEnv env;
  testing::TestEvalContext ctx{env, runtime::NodeDescriptor{}};
  const auto scaled = [](std::vector<float> plane, float factor) {
    for (float& v : plane) v *= factor;
    return plane;
  };
  // A plane whose background is -0 with squares that are subnormal, zero,
  // negative or so large that their gradients overflow (NaN responses).
  const auto mixed = [](int w, int h) {
    std::vector<float> plane(static_cast<std::size_t>(w) * static_cast<std::size_t>(h), -0.0f);
    // The 36 squares take these six values in turn, so each value is drawn six times. Later
    // squares overwrite earlier ones where they meet, which puts very different magnitudes side by
    // side.
    const float values[] = {1e-40f, 0.0f, 0.75f, 2e38f, 0.25f, -1.0f};
    for (int k = 0; k < 36; ++k) {
      const int x0 = (k * 37) % (w - 6), y0 = (k * 23) % (h - 6);
      for (int y = y0; y < y0 + 5 + k % 4; ++y) {
        for (int x = x0; x < x0 + 4 + k % 5; ++x) plane[static_cast<std::size_t>(y) * w + x] = values[k % 6];
      }
    }
    return plane;
  };
  const std::vector<PlaneCase> cases = {
      {"203 x 151", texturedPlane(203, 151, 3), 203, 151, 600},
      {"97 x 300, few wanted", texturedPlane(97, 300, 8), 97, 300, 7},
      {"38 x 41, three rows inside", texturedPlane(38, 41, 4), 38, 41, 600},
      {"responses subnormal", scaled(texturedPlane(131, 77, 5), 1e-10f), 131, 77, 600},
      {"responses past float's range", scaled(texturedPlane(90, 70, 6), 1e12f), 90, 70, 600},
      {"-0, subnormal and huge squares", mixed(150, 90), 150, 90, 600},
  };
  for (const PlaneCase& c : cases) {
    const std::vector<Keypoint> expected = cornersByRule(c.plane, c.width, c.height, c.maxFeatures);
    const FeatureSet alone = detectFeatures(c.plane, c.width, c.height, c.maxFeatures);
    // The context is the sole difference from the call before. Both results must agree in every
    // bit, so the outcome may not depend on how the rows are divided among workers.
    const FeatureSet workers = detectFeatures(c.plane, c.width, c.height, c.maxFeatures, &ctx);
    ASSERT_EQ(alone.keypoints.size(), expected.size()) << c.name;
    ASSERT_EQ(workers.keypoints.size(), expected.size()) << c.name;
    ASSERT_EQ(workers.descriptors.size(), expected.size()) << c.name;
    for (std::size_t i = 0; i < expected.size(); ++i) {
      EXPECT_EQ(alone.keypoints[i].x, expected[i].x) << c.name << " " << i;
      EXPECT_EQ(alone.keypoints[i].y, expected[i].y) << c.name << " " << i;
      // The bits are compared because float equality would accept -0 for 0 and so hide a
      // difference in how the response was computed.
      EXPECT_EQ(std::bit_cast<std::uint32_t>(alone.keypoints[i].response),
                std::bit_cast<std::uint32_t>(expected[i].response))
          << c.name << " " << i;
      EXPECT_EQ(workers.keypoints[i].x, alone.keypoints[i].x) << c.name << " " << i;
      EXPECT_EQ(workers.keypoints[i].y, alone.keypoints[i].y) << c.name << " " << i;
      EXPECT_EQ(std::bit_cast<std::uint32_t>(workers.keypoints[i].response),
                std::bit_cast<std::uint32_t>(alone.keypoints[i].response))
          << c.name << " " << i;
      // The angle is checked between the two runs only, since cornersByRule does not compute one
      // and leaves it at 0.
      EXPECT_EQ(std::bit_cast<std::uint32_t>(workers.keypoints[i].angle),
                std::bit_cast<std::uint32_t>(alone.keypoints[i].angle))
          << c.name << " " << i;
      EXPECT_EQ(workers.descriptors[i].words, alone.descriptors[i].words) << c.name << " " << i;
    }
  }
}

FeatureDescriptor descriptorOf(std::uint64_t w0, std::uint64_t w1 = 0) {
  FeatureDescriptor d;
  // The distance between two descriptors is the number of differing bits, so the tests can set it
  // by hand: 0x0F against 0x0E differs in one bit. The two upper words stay 0 and add nothing.
  d.words = {w0, w1, 0, 0};
  return d;
}

TEST(StitchMatching, SetAgainstItselfAndSingleDescriptors) {
  FeatureSet set;
  set.descriptors = {descriptorOf(0x0F), descriptorOf(0xF0F0), descriptorOf(0x0F), descriptorOf(~0ull, ~0ull)};
  set.keypoints.resize(set.descriptors.size());
  const std::vector<FeatureMatch> self = matchFeatures(set, set, 0.75);
  // Descriptor 2 equals descriptor 0: its nearest neighbour is 0, whose own
  // nearest neighbour is 0 itself.
  ASSERT_EQ(self.size(), 3u);
  // Descriptor 0 finds two neighbours at distance 0, itself and descriptor 2. The ratio test still
  // lets it through, as 0 <= 0.75 * 0 holds. Descriptor 2 drops out because matches must be
  // mutual, which leaves indices 0, 1 and 3.
  const int expected[3] = {0, 1, 3};
  for (std::size_t i = 0; i < self.size(); ++i) {
    EXPECT_EQ(self[i].indexA, expected[i]);
    EXPECT_EQ(self[i].indexB, expected[i]);
    EXPECT_EQ(self[i].distance, 0);
  }

  FeatureSet single;
  // With a single descriptor on the other side there is no second-best distance to compare with,
  // and the match has to pass without one. 0x0E is one bit from 0x0F, hence the distance of 1.
  single.descriptors = {descriptorOf(0x0E)};
  single.keypoints.resize(1);
  const std::vector<FeatureMatch> one = matchFeatures(set, single, 0.75);
  ASSERT_EQ(one.size(), 1u);
  EXPECT_EQ(one[0].indexA, 0);  // 0 and 2 are equally close: the lower index
  EXPECT_EQ(one[0].indexB, 0);
  EXPECT_EQ(one[0].distance, 1);

  // Either side may be empty. Both orders are tried because the search runs in both directions.
  EXPECT_TRUE(matchFeatures(set, FeatureSet{}, 0.75).empty());
  EXPECT_TRUE(matchFeatures(FeatureSet{}, set, 0.75).empty());
}

TEST(StitchMatching, RatioTestDropsAmbiguousPairs) {
  FeatureSet a;
  a.descriptors = {descriptorOf(0)};
  a.keypoints.resize(1);
  FeatureSet b;
  // Distances 4 and 5 from a's descriptor: 4 > 0.75 * 5, so no match.
  b.descriptors = {descriptorOf(0xF), descriptorOf(0x1F00)};
  b.keypoints.resize(2);
  EXPECT_TRUE(matchFeatures(a, b, 0.75).empty());
  // Distances 3 and 5: 3 <= 3.75 passes.
  b.descriptors[0] = descriptorOf(0x7);
  const std::vector<FeatureMatch> m = matchFeatures(a, b, 0.75);
  ASSERT_EQ(m.size(), 1u);
  EXPECT_EQ(m[0].indexB, 0);
  EXPECT_EQ(m[0].distance, 3);
}

// ---- Estimation -----------------------------------------------------------------

std::vector<PointCorrespondence> mappedGrid(const Matrix3& m, int count) {
  std::vector<PointCorrespondence> c;
  for (int i = 0; i < count; ++i) {
    // The steps wrap at different lengths to scatter the points. The first three, (13, 7), (50,
    // 60) and (87, 113), lie on one line; the fourth leaves it, since 7 + 159 % 150 = 16. As 37
    // and 200 share no factor, no x repeats within 200 points.
    const double x = 13.0 + (i * 37) % 200;
    const double y = 7.0 + (i * 53) % 150;
    const detail::MappedPoint p = detail::mapThroughHomography(m, x, y);
    c.push_back({x, y, p.x, p.y});
  }
  return c;
}

TEST(StitchEstimation, TooFewCorrespondencesFail) {
  const std::vector<PointCorrespondence> three = mappedGrid(kIdentityMatrix3, 3);
  // A homography needs four correspondences, so three must fail however many iterations are
  // allowed. The value 7 names no model and has to behave as the homography does, here and in the
  // recovery test below.
  for (TransformModel model : {TransformModel::Homography, static_cast<TransformModel>(7)}) {
    const TransformEstimate e = estimateTransform(three, model, 1000, 1.5);
    EXPECT_FALSE(e.ok);
    // A failed estimate still carries a usable matrix, the identity, together with an empty inlier
    // list; ok is what tells it from a real result.
    EXPECT_EQ(e.matrix, kIdentityMatrix3);
    EXPECT_TRUE(e.inliers.empty());
  }
  // Three points are plenty for a shift, so the failure comes from the zero iterations: without a
  // sample drawn there is no model.
  EXPECT_FALSE(estimateTransform(three, TransformModel::Shift, 0, 1.5).ok);
  // All A points at one place: the similarity cannot be fitted.
  const std::vector<PointCorrespondence> same = {{5, 5, 1, 2}, {5, 5, 3, 4}, {5, 5, 6, 1}};
  EXPECT_FALSE(estimateTransform(same, TransformModel::Similarity, 100, 1.5).ok);
}

TEST(StitchEstimation, PureShiftIsExactForShiftAndSimilarity) {
  const Matrix3 shift = {1, 0, 10, 0, 1, -4, 0, 0, 1};
  const std::vector<PointCorrespondence> c = mappedGrid(shift, 20);
  for (TransformModel model : {TransformModel::Shift, TransformModel::Similarity}) {
    const TransformEstimate e = estimateTransform(c, model, 1000, 1.5);
    ASSERT_TRUE(e.ok);
    for (int i = 0; i < 9; ++i) EXPECT_NEAR(e.matrix[static_cast<std::size_t>(i)], shift[static_cast<std::size_t>(i)], 1e-12) << i;
    // The inlier count shows that the result rests on all 20 correspondences and not just on the
    // small sample that a trial is fitted to.
    EXPECT_EQ(e.inliers.size(), 20u);
  }
}

TEST(StitchEstimation, HomographyWithOutliersIsRecoveredRepeatably) {
  const Matrix3 h = {1.02, 0.05, 12.0, -0.03, 0.98, -6.0, 1e-4, -5e-5, 1.0};
  std::vector<PointCorrespondence> c = mappedGrid(h, 30);
  // Insertion at 0, 3, 6 and so on up to 21 mixes the eight outliers among the first good points,
  // 38 entries in all. Estimation cannot succeed by simply taking the leading correspondences.
  for (int i = 0; i < 8; ++i) c.insert(c.begin() + 3 * i, PointCorrespondence{10.0 * i, 20.0, 300.0 - 7 * i, 5.0 * i});
  for (TransformModel model : {TransformModel::Homography, static_cast<TransformModel>(7)}) {
    const TransformEstimate e = estimateTransform(c, model, 1000, 1.5);
    ASSERT_TRUE(e.ok);
    EXPECT_EQ(e.inliers.size(), 30u);
    // Inliers are indices into the list passed in, outliers included, and not positions among the
    // good points.
    for (int i : e.inliers) {
      const PointCorrespondence& p = c[static_cast<std::size_t>(i)];
      const detail::MappedPoint m = detail::mapThroughHomography(e.matrix, p.xA, p.yA);
      EXPECT_NEAR(m.x, p.xB, 1e-6);
      EXPECT_NEAR(m.y, p.yB, 1e-6);
    }
    const TransformEstimate again = estimateTransform(c, model, 1000, 1.5);
    // The matrices are compared exactly. Sampling must draw the same sequence in each call, or the
    // refined numbers would differ in their last digits.
    EXPECT_EQ(again.matrix, e.matrix);
    EXPECT_EQ(again.inliers, e.inliers);
  }
}

TEST(StitchEstimation, ErrorEqualToTheThresholdIsAnInlier) {
  const std::vector<PointCorrespondence> c = {{0, 0, 3, 4}, {1, 1, 4, 5.0001}, {2, 2, 2, 2}};
  // The first pair is off by (3, 4), exactly 5, and counts. The second is off by (3, 4.0001), just
  // over 5, and does not. The third maps onto itself.
  EXPECT_EQ(collectInliers(kIdentityMatrix3, c, 5.0), (std::vector<int>{0, 2}));
}

TEST(StitchEstimation, ExactlyTheMinimalSampleFitsAll) {
  const Matrix3 s = {0.9, -0.2, 4, 0.2, 0.9, 3, 0, 0, 1};
  // A similarity has the form a, -b, b, a in its upper left part, here a = 0.9 and b = 0.2. Its
  // four unknowns are fixed by two correspondences, so both must end up as inliers.
  const std::vector<PointCorrespondence> c = mappedGrid(s, 2);
  const TransformEstimate e = estimateTransform(c, TransformModel::Similarity, 5, 1.5);
  ASSERT_TRUE(e.ok);
  EXPECT_EQ(e.inliers, (std::vector<int>{0, 1}));
  for (int i = 0; i < 9; ++i) EXPECT_NEAR(e.matrix[static_cast<std::size_t>(i)], s[static_cast<std::size_t>(i)], 1e-9);
}

// ---- Compositing ----------------------------------------------------------------

class StitchCompositing : public ::testing::Test {
 protected:
  testing::NodeTestEnv env;
  testing::TestEvalContext ctx{env, runtime::NodeDescriptor{}};

  static SourceLayer constantLayer(int w, int h, int channels, float value, double dx, std::int32_t label) {
    SourceLayer layer;
    layer.width = w;
    layer.height = h;
    layer.channels = channels;
    // Samples are interleaved by pixel, so the buffer holds w * h * channels values. Tests that
    // need a vertical shift set transform[5] themselves.
    layer.pixels.assign(static_cast<std::size_t>(w) * h * channels, value);
    layer.transform = {1, 0, dx, 0, 1, 0, 0, 0, 1};
    layer.label = label;
    return layer;
  }
};

TEST_F(StitchCompositing, OneIdentityLayerReproducesItselfInEveryBlend) {
  const int w = 37, h = 23, ch = 3;
  SourceLayer layer;
  layer.width = w;
  layer.height = h;
  layer.channels = ch;
  // The interleaved samples are filled as one plane of 111 x 23, which gives the three channels of
  // a pixel different values. A mix-up of channels would show.
  layer.pixels = texturedPlane(w * ch, h, 9);
  layer.label = 4;
  for (LayerBlend blend : {LayerBlend::MultiBand, LayerBlend::Feather, LayerBlend::HardSeam}) {
    const CompositeCanvas canvas =
        compositeLayers(ctx, w, h, ch, {layer}, blend, 5, SeamPlacement::MinimumError, 1e18, 0.5);
    // Equality is exact even for the multi-band blend. A first layer meets an empty canvas, so its
    // samples must arrive without passing through any rounding.
    EXPECT_EQ(canvas.pixels, layer.pixels);
    EXPECT_EQ(canvas.coverage, std::vector<std::uint8_t>(static_cast<std::size_t>(w) * h, 1));
    EXPECT_EQ(canvas.labels, std::vector<std::int32_t>(static_cast<std::size_t>(w) * h, 4));
  }
}

TEST_F(StitchCompositing, LayerOutsideTheCanvasIsSkipped) {
  // A shift of -20 puts the ten columns at -20 to -11, wholly left of the canvas. The canvas must
  // stay zero and uncovered, not fail.
  const SourceLayer left = constantLayer(10, 10, 1, 0.7f, -20.0, 1);
  const CompositeCanvas canvas =
      compositeLayers(ctx, 30, 20, 1, {left}, LayerBlend::MultiBand, 5, SeamPlacement::MinimumError, 1e18, 0.5);
  EXPECT_EQ(canvas.pixels, std::vector<float>(600, 0.0f));
  EXPECT_EQ(canvas.coverage, std::vector<std::uint8_t>(600, 0));
}

TEST_F(StitchCompositing, MaskAndHalfPixelEdgeDecideCoverage) {
  SourceLayer layer = constantLayer(10, 4, 1, 0.5f, 0.0, 1);
  std::vector<std::uint8_t> mask(40, 1);
  mask[2] = 0;  // pixel (2, 0)
  layer.mask = &mask;
  const CompositeCanvas masked =
      compositeLayers(ctx, 12, 4, 1, {layer}, LayerBlend::HardSeam, 5, SeamPlacement::MinimumError, 1e18, 0.5);
  EXPECT_EQ(masked.coverage[2], 0);
  EXPECT_EQ(masked.coverage[3], 1);
  // Shifted by half a pixel: canvas column 10 maps to 9.5, the last covered
  // position; a little more and it falls outside.
  SourceLayer shifted = constantLayer(10, 4, 1, 0.5f, 0.5, 1);
  // The rectangle is half-open, so {10, 0, 11, 1} is the single canvas pixel (10, 0). Its position
  // in the layer is 10 - 0.5 = 9.5, equal to the width minus one half and still covered. With a
  // shift of 0.49 it becomes 9.51 and is not.
  const LayerRaster at = rasterizeLayer(ctx, shifted, {10, 0, 11, 1}, 1, 1e18);
  EXPECT_EQ(at.coverage[0], 1);
  shifted.transform[2] = 0.49;
  const LayerRaster beyond = rasterizeLayer(ctx, shifted, {10, 0, 11, 1}, 1, 1e18);
  EXPECT_EQ(beyond.coverage[0], 0);
}

// The raster of a layer pixel by pixel: each canvas position mapped through
// the inverse, kept when inside the layer's half-pixel border (and its mask
// at the rounded position), its four taps clamped to the layer and blended
// bilinearly, its weight 1 plus the distance to the nearest edge capped.
LayerRaster rasterByPixel(const SourceLayer& layer, const detail::Rect& rect, double featherCap) {
  const int rw = rect.width(), rh = rect.height();
  const auto ch = static_cast<std::size_t>(layer.channels);
  const auto count = static_cast<std::size_t>(rw) * static_cast<std::size_t>(rh);
  LayerRaster raster;
  raster.rect = rect;
  raster.pixels.assign(count * ch, 0.0f);
  raster.coverage.assign(count, 0);
  raster.weights.assign(count, 0.0f);
  // The loop visits canvas pixels and asks where each comes from, so the layer's transform is
  // needed backwards. Mapping layer pixels forwards would leave holes wherever the layer is
  // enlarged.
  const Matrix3 inverse = detail::invertHomography(layer.transform);
  const int w = layer.width, h = layer.height;
  const auto W = static_cast<std::size_t>(w);
  const auto tap = [&](int x, int y) {
    return layer.pixels.data() +
           (static_cast<std::size_t>(std::clamp(y, 0, h - 1)) * W + static_cast<std::size_t>(std::clamp(x, 0, w - 1))) *
               ch;
  };
  for (int r = 0; r < rh; ++r) {
    for (int c = 0; c < rw; ++c) {
      const detail::MappedPoint s = detail::mapThroughHomography(inverse, rect.x0 + c, rect.y0 + r);
      // The test is written as a negated "inside" because comparisons with NaN are false: a
      // position that is not a number counts as outside. It also runs before any conversion to
      // int, which NaN must not reach.
      if (!(s.x >= -0.5 && s.x <= w - 0.5 && s.y >= -0.5 && s.y <= h - 0.5)) continue;
      if (layer.mask != nullptr) {
        // Rounding can step just outside the layer at the half-pixel border: in a layer 10 wide,
        // 9.5 rounds to 10 and is brought back to column 9, and -0.5 rounds to -1 and becomes 0.
        const int mx = std::clamp(static_cast<int>(std::round(s.x)), 0, w - 1);
        const int my = std::clamp(static_cast<int>(std::round(s.y)), 0, h - 1);
        if ((*layer.mask)[static_cast<std::size_t>(my) * W + static_cast<std::size_t>(mx)] == 0) continue;
      }
      const std::size_t at = static_cast<std::size_t>(r) * static_cast<std::size_t>(rw) + static_cast<std::size_t>(c);
      raster.coverage[at] = 1;
      const double fxd = std::floor(s.x), fyd = std::floor(s.y);
      // The fraction is taken in double and narrowed afterwards. At s.x = -0.5 the floor is -1 and
      // the fraction 0.5, and both taps, columns -1 and 0, clamp to column 0, so the border
      // repeats the edge sample.
      const auto fx = static_cast<float>(s.x - fxd);
      const auto fy = static_cast<float>(s.y - fyd);
      const int ix = static_cast<int>(fxd), iy = static_cast<int>(fyd);
      const float* p00 = tap(ix, iy);
      const float* p10 = tap(ix + 1, iy);
      const float* p01 = tap(ix, iy + 1);
      const float* p11 = tap(ix + 1, iy + 1);
      for (std::size_t k = 0; k < ch; ++k) {
        // Rows are blended first and then the two results, an order that fixes the rounding. Taps
        // of weight 0 are not skipped: 0 times an infinity or NaN is NaN, so a special value
        // reaches neighbours that lie exactly on a pixel.
        raster.pixels[at * ch + k] =
            ((1.0f - fx) * p00[k] + fx * p10[k]) * (1.0f - fy) + ((1.0f - fx) * p01[k] + fx * p11[k]) * fy;
      }
      const double ex = std::clamp(s.x, 0.0, static_cast<double>(w - 1));
      const double ey = std::clamp(s.y, 0.0, static_cast<double>(h - 1));
      const double d = std::min(std::min(ex, ey), std::min((w - 1) - ex, (h - 1) - ey));
      // A covered pixel weighs at least 1, even on the layer's edge, so a weight of 0 means
      // uncovered. At x = 14 in a layer 20 wide the right edge is 5 away and the weight is 6, if
      // the rows lie no closer; a cap of 2.5 makes it 3.5, a cap of 0 makes it 1.
      raster.weights[at] = static_cast<float>(1.0 + std::min(featherCap, std::max(0.0, d)));
    }
  }
  return raster;
}

TEST_F(StitchCompositing, RasterFollowsThePixelRule) {
  std::vector<std::uint8_t> mask;
  const std::vector<testing::WarpCase> cases = testing::warpCases(mask);
  // The corners are given as x0, y0, x1, y1 with the far ones excluded, so the widths are 23, 1,
  // 27 and 7. They mix offsets from the canvas origin with rows too short or too uneven to divide
  // into equal groups.
  const detail::Rect rects[] = {{0, 0, 23, 17}, {2, 3, 3, 4}, {4, 1, 31, 20}, {0, 0, 7, 2}};
  for (const testing::WarpCase& c : cases) {
    for (const detail::Rect& rect : rects) {
      for (double featherCap : {1e18, 2.5, 0.0}) {
        const LayerRaster got = rasterizeLayer(ctx, c.layer, rect, c.layer.channels, featherCap);
        const LayerRaster expected = rasterByPixel(c.layer, rect, featherCap);
        const std::string where = c.name + ", rect at " + std::to_string(rect.x0) + ", " + std::to_string(rect.y0) +
                                  " of width " + std::to_string(rect.width()) + ", cap " + std::to_string(featherCap);
        // firstDifferentSample answers with the length when nothing differs, so equality with the
        // size means the buffers agree. The size itself is checked separately, so that a buffer of
        // another length does not go unnoticed.
        EXPECT_EQ(testing::firstDifferentSample(got.pixels, expected.pixels), expected.pixels.size()) << where;
        EXPECT_EQ(got.pixels.size(), expected.pixels.size()) << where;
        EXPECT_EQ(got.coverage, expected.coverage) << where;
        EXPECT_EQ(testing::firstDifferentSample(got.weights, expected.weights), expected.weights.size()) << where;
        EXPECT_EQ(got.weights.size(), expected.weights.size()) << where;
      }
    }
  }
}

// A context whose parallel loop runs the given indices of every loop, one at
// a time, as a cancelled loop leaves the others out.
class SomeIndicesContext final : public core::ComputeContext {
 public:
  SomeIndicesContext(core::BufferPool& pool, bool odd, bool even) : pool_(pool), odd_(odd), even_(even) {}
  core::BufferPool& bufferPool() override { return pool_; }
  // Each chosen index is handed over as a range of one. The test below takes a loop index to be a
  // raster row; a rasterizer that gave several rows to one index would no longer match its
  // expectations.
  void parallelFor(std::size_t count, const std::function<void(std::size_t, std::size_t)>& body) override {
    for (std::size_t i = 0; i < count; ++i) {
      if (i % 2 == 1 ? odd_ : even_) body(i, i + 1);
    }
  }

 private:
  core::BufferPool& pool_;
  bool odd_;
  bool even_;
};

TEST_F(StitchCompositing, RasterOverUsedMemoryHoldsZerosWhereUncoveredOrLeftOut) {
  struct Loop {
    const char* name;
    bool odd, even;
  };
  std::vector<std::uint8_t> mask;
  const std::vector<testing::WarpCase> cases = testing::warpCases(mask);
  const detail::Rect rects[] = {{0, 0, 23, 17}, {4, 1, 31, 20}};
  for (const testing::WarpCase& c : cases) {
    for (const detail::Rect& rect : rects) {
      const LayerRaster full = rasterByPixel(c.layer, rect, 2.5);
      const auto rowSize = static_cast<std::size_t>(rect.width());
      const auto ch = static_cast<std::size_t>(c.layer.channels);
      for (const Loop& loop : {Loop{"every row", true, true}, Loop{"odd rows", true, false}, Loop{"no row", false, false}}) {
        // The rows a loop leaves out are zeros, as those of an invalid layer.
        LayerRaster expected = full;
        for (int r = 0; r < rect.height(); ++r) {
          // Rows the loop did run keep the reference values; the others are cleared in all three
          // buffers. With neither flag set the whole raster is expected to be zero.
          if (r % 2 == 1 ? loop.odd : loop.even) continue;
          const std::size_t from = static_cast<std::size_t>(r) * rowSize;
          std::fill_n(expected.pixels.begin() + static_cast<std::ptrdiff_t>(from * ch), rowSize * ch, 0.0f);
          std::fill_n(expected.coverage.begin() + static_cast<std::ptrdiff_t>(from), rowSize, std::uint8_t{0});
          std::fill_n(expected.weights.begin() + static_cast<std::ptrdiff_t>(from), rowSize, 0.0f);
        }
        SomeIndicesContext some(env.pool, loop.odd, loop.even);
        core::ComputeContext& run = loop.odd && loop.even ? static_cast<core::ComputeContext&>(ctx) : some;
        // The sizes are in bytes and match the three buffers of the raster, and the call comes
        // directly before rasterizeLayer. A rasterizer that relies on fresh memory being zero
        // would then show leftovers in the rows that were left out.
        testing::leaveUsedMemory({expected.pixels.size() * sizeof(float), expected.coverage.size(),
                                  expected.weights.size() * sizeof(float)});
        const LayerRaster got = rasterizeLayer(run, c.layer, rect, c.layer.channels, 2.5);
        const std::string where = c.name + ", rect at " + std::to_string(rect.x0) + ", " + std::to_string(rect.y0) +
                                  ", " + loop.name;
        EXPECT_EQ(testing::firstDifferentSample(got.pixels, expected.pixels), expected.pixels.size()) << where;
        EXPECT_EQ(got.coverage, expected.coverage) << where;
        EXPECT_EQ(testing::firstDifferentSample(got.weights, expected.weights), expected.weights.size()) << where;
      }
    }
  }
  // A layer without its pixels gives zeros over all of the rectangle.
  SourceLayer empty = constantLayer(4, 3, 4, 0.5f, 0.0, 1);
  // A 4 x 3 layer of four channels needs 48 samples, and only 5 remain. The rasterizer must notice
  // this before reading and return full-sized buffers of zeros: 120 samples, 30 coverage flags and
  // 30 weights.
  empty.pixels.resize(5);
  testing::leaveUsedMemory({6 * 5 * 4 * sizeof(float), 6 * 5, 6 * 5 * sizeof(float)});
  const LayerRaster none = rasterizeLayer(ctx, empty, {0, 0, 6, 5}, 4, 2.5);
  EXPECT_EQ(std::count(none.pixels.begin(), none.pixels.end(), 0.0f), 6 * 5 * 4);
  EXPECT_EQ(std::count(none.coverage.begin(), none.coverage.end(), 0), 6 * 5);
  EXPECT_EQ(std::count(none.weights.begin(), none.weights.end(), 0.0f), 6 * 5);
}

// Two 20 x 30 layers, the second shifted right by `shift`: an overlap strip
// of 20 - shift columns; returns the canvas.
CompositeCanvas twoLayers(testing::TestEvalContext& ctx, LayerBlend blend, SeamPlacement seam, double position,
                          int shift, float first = 0.2f, float second = 0.8f) {
  SourceLayer a;
  a.width = 20;
  a.height = 30;
  a.channels = 1;
  a.pixels.assign(600, first);
  a.label = 1;
  // The copy takes over the size and channel count, so only the samples, the shift and the label
  // have to be set for the second layer.
  SourceLayer b = a;
  b.pixels.assign(600, second);
  b.transform[2] = shift;
  b.label = 2;
  // A canvas of 20 + shift columns ends exactly at the second layer's right edge, so no pixel is
  // left uncovered while the shift is at most 20.
  return compositeLayers(ctx, 20 + shift, 30, 1, {a, b}, blend, 5, seam, 1e18, position);
}

TEST_F(StitchCompositing, StraightSeamsSwitchWhereTheFractionSays) {
  struct Case {
    SeamPlacement seam;
    double position;
    int firstNewColumn;  // canvas column from which the second layer owns the row
  };
  // Overlap columns 10 to 19: the middle is offset 5; position 0 gives the
  // strip to the new layer, position 1 leaves it only the last column.
  const Case cases[] = {{SeamPlacement::OverlapMiddle, 0.5, 15},
                        {SeamPlacement::OverlapMiddle, 0.0, 15},
                        {SeamPlacement::Position, 0.0, 10},
                        {SeamPlacement::Position, 1.0, 19},
                        {SeamPlacement::Position, 0.3, 13},
                        {SeamPlacement::Position, 7.0, 19}};
  for (const Case& c : cases) {
    const CompositeCanvas canvas = twoLayers(ctx, LayerBlend::HardSeam, c.seam, c.position, 10);
    for (int y : {0, 15, 29}) {
      for (int x = 0; x < 30; ++x) {
        const std::size_t i = static_cast<std::size_t>(y) * 30 + x;
        // One comparison covers the columns outside the overlap as well: 0 to 9 belong to the
        // first layer and 20 to 29 to the second wherever the seam lies.
        const bool second = x >= c.firstNewColumn;
        EXPECT_EQ(canvas.labels[i], second ? 2 : 1) << x << "," << y << " pos " << c.position;
        EXPECT_EQ(canvas.pixels[i], second ? 0.8f : 0.2f);
        EXPECT_EQ(canvas.coverage[i], 1);
      }
    }
  }
}

TEST_F(StitchCompositing, FeatherTieSwitchesTheLabelAndAverages) {
  // Shift 9: overlap columns 9 to 19; at column 14 both edge distances are 5.
  const CompositeCanvas canvas = twoLayers(ctx, LayerBlend::Feather, SeamPlacement::MinimumError, 0.5, 9);
  // Index of row 15, column 14 on the canvas of 20 + 9 = 29 columns. Both weights are 1 + 5 = 6
  // there, so the value is (0.2 * 6 + 0.8 * 6) / 12 = 0.5 and the newer layer takes the label. The
  // layers' top and bottom edges are at least 14 rows away and do not decide the weight.
  const std::size_t tie = 15 * 29 + 14;
  EXPECT_EQ(canvas.labels[tie], 2);
  EXPECT_FLOAT_EQ(canvas.pixels[tie], 0.5f);
  const std::size_t before = 15 * 29 + 13;  // weights 7 (old) and 5 (new)
  EXPECT_EQ(canvas.labels[before], 1);
  EXPECT_FLOAT_EQ(canvas.pixels[before], (0.8f * 5 + 0.2f * 7) / 12);
  // Columns 3 and 25 are covered by one layer each. Their values must be exact, not divided by a
  // weight and rounded.
  EXPECT_EQ(canvas.pixels[15 * 29 + 3], 0.2f);
  EXPECT_EQ(canvas.pixels[15 * 29 + 25], 0.8f);
}

TEST_F(StitchCompositing, SideBySideLayersArePastedWhateverTheBlend) {
  for (LayerBlend blend : {LayerBlend::MultiBand, LayerBlend::Feather, LayerBlend::HardSeam}) {
    // A shift of 20 makes the layers touch without sharing a column. With no overlap there is
    // nothing to blend, so the step from 0.2 to 0.8 stays sharp even in the multi-band blend.
    const CompositeCanvas canvas = twoLayers(ctx, blend, SeamPlacement::MinimumError, 0.5, 20);
    for (int x = 0; x < 40; ++x) {
      EXPECT_EQ(canvas.pixels[static_cast<std::size_t>(10) * 40 + x], x < 20 ? 0.2f : 0.8f);
      EXPECT_EQ(canvas.labels[static_cast<std::size_t>(10) * 40 + x], x < 20 ? 1 : 2);
    }
  }
}

TEST_F(StitchCompositing, MultiBandJoinsSmoothlyAndKeepsFlatAreasExact) {
  // Blending two equal layers may change values only by the rounding of building and collapsing
  // the pyramids, hence the small tolerance.
  const CompositeCanvas equal = twoLayers(ctx, LayerBlend::MultiBand, SeamPlacement::MinimumError, 0.5, 10, 0.5f, 0.5f);
  for (float v : equal.pixels) EXPECT_NEAR(v, 0.5f, 1e-6f);
  for (int bands : {0, 1, 20, 8}) {
    // 0 and 20 behave as 1 and 8.
    SourceLayer a;
    a.width = 20;
    a.height = 30;
    a.channels = 1;
    a.pixels.assign(600, 0.2f);
    a.label = 1;
    SourceLayer b = a;
    b.pixels.assign(600, 0.8f);
    b.transform[2] = 10;
    b.label = 2;
    const CompositeCanvas canvas =
        compositeLayers(ctx, 30, 30, 1, {a, b}, LayerBlend::MultiBand, bands, SeamPlacement::OverlapMiddle, 1e18, 0.5);
    const CompositeCanvas clamped = compositeLayers(ctx, 30, 30, 1, {a, b}, LayerBlend::MultiBand,
                                                    bands == 0 ? 1 : (bands == 20 ? 8 : bands),
                                                    SeamPlacement::OverlapMiddle, 1e18, 0.5);
    EXPECT_EQ(canvas.pixels, clamped.pixels);
    // Monotone across the seam, and the labels switch at the middle.
    for (int x = 1; x < 30; ++x) EXPECT_GE(canvas.pixels[15 * 30 + x], canvas.pixels[15 * 30 + x - 1] - 1e-6f);
    EXPECT_EQ(canvas.labels[15 * 30 + 14], 1);
    EXPECT_EQ(canvas.labels[15 * 30 + 15], 2);
  }
}

// A layer of `channels` of texture shifted by (dx, dy), with -0 and
// subnormals at every 97th sample, and NaN and infinities among them when
// `nonFinite` (a pyramid spreads them far, so few bands keep them local).
SourceLayer texturedLayer(int w, int h, int channels, double dx, double dy, std::int32_t label, std::uint32_t seed,
                          bool nonFinite) {
  SourceLayer layer;
  layer.width = w;
  layer.height = h;
  layer.channels = channels;
  layer.pixels = texturedPlane(w * channels, h, seed);
  const float specials[] = {-0.0f,
                            std::numeric_limits<float>::denorm_min(),
                            -1e-40f,
                            std::numeric_limits<float>::quiet_NaN(),
                            std::numeric_limits<float>::infinity(),
                            -std::numeric_limits<float>::infinity()};
  // The first three specials are finite and the last three are not, so the modulus 3 or 6 decides
  // whether NaN and infinities occur. Index 40 takes entry 0, 137 entry 1, 234 entry 2, and only
  // with nonFinite does 331 take entry 3.
  for (std::size_t i = 40; i < layer.pixels.size(); i += 97) layer.pixels[i] = specials[(i / 97) % (nonFinite ? 6 : 3)];
  layer.transform = {1, 0, dx, 0, 1, dy, 0, 0, 1};
  layer.label = label;
  return layer;
}

// The canvas of `second` joined to `first` by the multi-band blend, made as
// the blend did before its pyramids shared buffers and were made in place:
// the two layers' pixels where either covers (the other's where one does
// not), a mask of 1 where the hard seam gives the pixel to the second layer,
// a Gaussian pyramid of each, the Laplacian pyramids of the pixels blended
// level by level with the mask's levels as weights, collapsed.
CompositeCanvas multiBandReference(testing::TestEvalContext& ctx, int width, int height, int channels,
                                   const SourceLayer& first, const SourceLayer& second, int bands, SeamPlacement seam) {
  // The canvas starts with the first layer alone and is later overwritten in place, so pixels that
  // the second layer's rectangle does not reach keep the first layer's samples, coverage and
  // labels.
  CompositeCanvas canvas =
      compositeLayers(ctx, width, height, channels, {first}, LayerBlend::HardSeam, bands, seam, 1e18, 0.5);
  // Only the labels of this canvas are used. They say which side of the seam each pixel falls on,
  // so the reference needs no seam search of its own.
  const CompositeCanvas hard =
      compositeLayers(ctx, width, height, channels, {first, second}, LayerBlend::HardSeam, bands, seam, 1e18, 0.5);
  // The rectangle a shifted layer can touch.
  const double dx = second.transform[2];
  const double dy = second.transform[5];
  detail::Rect rect;
  // The rectangle has a margin around the layer, cut off at the canvas: with dx = 21, width 40 and
  // a canvas of 61, x runs from 20 to 61. The margin cannot be changed freely, because the
  // rectangle's size sets the pyramid levels and with them the bits of the result.
  rect.x0 = static_cast<int>(std::clamp(std::floor(dx) - 1.0, 0.0, static_cast<double>(width)));
  rect.y0 = static_cast<int>(std::clamp(std::floor(dy) - 1.0, 0.0, static_cast<double>(height)));
  rect.x1 = static_cast<int>(std::clamp(std::ceil(dx + second.width - 1) + 2.0, 0.0, static_cast<double>(width)));
  rect.y1 = static_cast<int>(std::clamp(std::ceil(dy + second.height - 1) + 2.0, 0.0, static_cast<double>(height)));
  const LayerRaster raster = rasterizeLayer(ctx, second, rect, channels, 1e18);
  const int rw = rect.width();
  const int rh = rect.height();
  const auto ch = static_cast<std::size_t>(channels);
  const std::size_t count = static_cast<std::size_t>(rw) * rh;
  std::vector<float> a(count * ch, 0.0f);
  std::vector<float> b(count * ch, 0.0f);
  std::vector<float> m(count, 0.0f);
  std::vector<std::uint8_t> oldCovers(count);
  auto canvasAt = [&](int c, int r) { return static_cast<std::size_t>(rect.y0 + r) * width + rect.x0 + c; };
  for (int r = 0; r < rh; ++r) {
    for (int c = 0; c < rw; ++c) {
      const std::size_t i = static_cast<std::size_t>(r) * rw + c;
      const std::size_t at = canvasAt(c, r);
      oldCovers[i] = canvas.coverage[at];
      const float* oldValue = canvas.pixels.data() + at * ch;
      const float* newValue = raster.pixels.data() + i * ch;
      if (oldCovers[i] != 0 || raster.coverage[i] != 0) {
        // Where just one layer covers a pixel, both inputs get that layer's value. Left at 0, the
        // gap would be smoothed into the neighbouring pixels at the coarser levels and darken the
        // picture near the edges.
        std::copy_n(oldCovers[i] != 0 ? oldValue : newValue, ch, a.data() + i * ch);
        std::copy_n(raster.coverage[i] != 0 ? newValue : oldValue, ch, b.data() + i * ch);
      }
      m[i] = hard.labels[at] == second.label ? 1.0f : 0.0f;
    }
  }
  // The band count is limited to 1 to 8, as in the test above, where 0 behaves as 1 and 20 as 8.
  const int levels = std::clamp(bands, 1, 8);
  std::vector<detail::PyramidLevel> lapA = detail::buildLaplacianPyramid(
      detail::buildGaussianPyramid(ctx, std::move(a), rw, rh, channels, levels), channels);
  const std::vector<detail::PyramidLevel> lapB = detail::buildLaplacianPyramid(
      detail::buildGaussianPyramid(ctx, std::move(b), rw, rh, channels, levels), channels);
  const std::vector<detail::PyramidLevel> gaussM = detail::buildGaussianPyramid(ctx, std::move(m), rw, rh, 1, levels);
  for (std::size_t level = 0; level < lapA.size(); ++level) {
    for (std::size_t p = 0; p < gaussM[level].pixels.size(); ++p) {
      const float weight = gaussM[level].pixels[p];
      for (std::size_t k = 0; k < ch; ++k) {
        float& la = lapA[level].pixels[p * ch + k];
        // The blend is written over the first layer's level. The formula stays a weighted sum even
        // at weights 0 and 1, so a NaN in one layer also spreads where the other has the full
        // weight.
        la = weight * lapB[level].pixels[p * ch + k] + (1.0f - weight) * la;
      }
    }
  }
  const detail::PyramidLevel result = detail::collapseLaplacianPyramid(lapA, channels);
  for (int r = 0; r < rh; ++r) {
    for (int c = 0; c < rw; ++c) {
      const std::size_t i = static_cast<std::size_t>(r) * rw + c;
      // Pixels that neither layer covers received values from the smoothing all the same. They are
      // skipped so that they stay uncovered on the canvas.
      if (oldCovers[i] == 0 && raster.coverage[i] == 0) continue;
      const std::size_t at = canvasAt(c, r);
      std::copy_n(result.pixels.data() + i * ch, ch, canvas.pixels.data() + at * ch);
      canvas.coverage[at] = 1;
      // Coverage is the union of the two layers, while the label changes only on the second
      // layer's side of the seam. A blended pixel on the other side keeps the first layer's label
      // although both contributed to it.
      if (hard.labels[at] == second.label) canvas.labels[at] = second.label;
    }
  }
  return canvas;
}

TEST_F(StitchCompositing, MultiBandMatchesTheLevelByLevelRule) {
  struct Case {
    int width, height, channels;
    int w1, h1;
    double dx1, dy1;  // the first layer
    int w2, h2;
    double dx2, dy2;  // the second
    int bands;
    SeamPlacement seam;
    bool masked;     // the second layer's left columns unusable
    bool nonFinite;  // NaN and infinities in the layers
  };
  const Case cases[] = {
      {61, 23, 4, 40, 23, 0, 0, 40, 23, 21, 0, 5, SeamPlacement::OverlapMiddle, false, false},
      {37, 50, 3, 37, 30, 0, 0, 37, 31, 0, 19, 3, SeamPlacement::MinimumError, false, false},  // one above the other
      // The second on the left.
      {45, 29, 1, 30, 29, 15, 0, 30, 29, 0, 0, 8, SeamPlacement::OverlapMiddle, false, false},
      {33, 27, 2, 25, 20, 0, 3.5, 21, 19, 11.25, 0, 1, SeamPlacement::MinimumError, true, true},
      {70, 9, 5, 40, 9, 0, 0, 41, 9, 29, 0, 4, SeamPlacement::Position, false, false},  // channels past four
      {19, 19, 4, 19, 19, 0, 0, 19, 19, 0, 0, 2, SeamPlacement::OverlapMiddle, true, false},  // one over the other
      {150, 40, 3, 100, 40, 0, 0, 100, 40, 50, 0, 1, SeamPlacement::OverlapMiddle, false, true},
  };
  for (const Case& c : cases) {
    const SourceLayer first = texturedLayer(c.w1, c.h1, c.channels, c.dx1, c.dy1, 3, 5, c.nonFinite);
    SourceLayer second = texturedLayer(c.w2, c.h2, c.channels, c.dx2, c.dy2, 8, 6, c.nonFinite);
    std::vector<std::uint8_t> mask(static_cast<std::size_t>(c.w2) * c.h2, 1);
    // The unusable strip is 3, 4, 5 and 6 columns wide in rows 0 to 3 and then repeats. Its
    // stepped edge gives the layers a boundary that is not a straight line.
    for (std::size_t i = 0; i < mask.size(); ++i) mask[i] = i % c.w2 < 3 + (i / c.w2) % 4 ? 0 : 1;
    if (c.masked) second.mask = &mask;
    const CompositeCanvas got = compositeLayers(ctx, c.width, c.height, c.channels, {first, second},
                                                LayerBlend::MultiBand, c.bands, c.seam, 1e18, 0.5);
    const CompositeCanvas expected =
        multiBandReference(ctx, c.width, c.height, c.channels, first, second, c.bands, c.seam);
    const std::size_t i = testing::firstDifferentSample(got.pixels, expected.pixels);
    ASSERT_EQ(got.pixels.size(), expected.pixels.size());
    // On success i equals the size and is no valid index. The message may still use it, because
    // its operands are evaluated only when the expectation fails, and the sizes were asserted
    // equal before.
    EXPECT_EQ(i, expected.pixels.size()) << c.width << "x" << c.height << "x" << c.channels << ": sample " << i
                                         << " is " << got.pixels[i] << ", not " << expected.pixels[i];
    // Most samples stay finite, so the comparison is not one of NaNs.
    const auto finite =
        std::count_if(expected.pixels.begin(), expected.pixels.end(), [](float v) { return std::isfinite(v); });
    EXPECT_GT(static_cast<std::size_t>(finite), expected.pixels.size() / 2) << c.width << "x" << c.height;
    EXPECT_EQ(got.coverage, expected.coverage) << c.width << "x" << c.height << "x" << c.channels;
    EXPECT_EQ(got.labels, expected.labels) << c.width << "x" << c.height << "x" << c.channels;
    // Layers made one at a time, in order, give the list's canvas.
    std::vector<std::size_t> made;
    // This overload takes a layer count and a function that makes layer k. The function must be
    // called once per layer and in rising order, which the recorded indices prove, since each
    // layer is joined to the canvas made so far.
    const CompositeCanvas oneByOne = compositeLayers(
        ctx, c.width, c.height, c.channels, 2,
        [&](std::size_t k) {
          made.push_back(k);
          return k == 0 ? first : second;
        },
        LayerBlend::MultiBand, c.bands, c.seam, 1e18, 0.5);
    EXPECT_EQ(made, (std::vector<std::size_t>{0, 1}));
    EXPECT_EQ(testing::firstDifferentSample(oneByOne.pixels, got.pixels), got.pixels.size());
    EXPECT_EQ(oneByOne.coverage, got.coverage);
    EXPECT_EQ(oneByOne.labels, got.labels);
  }
}

TEST_F(StitchCompositing, SeamSidesFollowWhereEachLayerLies) {
  struct Case {
    int w;                      // both layers w x 20 on a 35 x 35 canvas
    double dx1, dy1, dx2, dy2;
    bool columns;               // the overlap no wider than high: the seam runs down the columns
    int firstNew;               // the first column (or row) past the seam
  };
  // The seam lies half way across the overlap, the second layer owning the
  // side where its own pixels lie. The last overlap is 30 x 6, its seam 3
  // rows into it, and its pixels only the first layer covers lie in one row
  // of the second's rectangle: their mean column, 14.5, lies past the mean
  // row of the second's own, 13.5.
  const Case cases[] = {{20, 0, 0, 10, 0, true, 15},  {20, 10, 0, 0, 0, true, 15}, {20, 0, 0, 0, 10, false, 15},
                        {20, 0, 10, 0, 0, false, 15}, {20, 5, 0, 15, 2, true, 20}, {20, 3, 15, 0, 5, false, 20},
                        {30, 0, 0, 0, 14, false, 17}};
  for (const Case& c : cases) {
    const SourceLayer first = constantLayer(c.w, 20, 1, 0.25f, c.dx1, 1);
    SourceLayer second = constantLayer(c.w, 20, 1, 0.75f, c.dx2, 2);
    second.transform[5] = c.dy2;
    SourceLayer placedFirst = first;
    placedFirst.transform[5] = c.dy1;
    const CompositeCanvas canvas = compositeLayers(ctx, 35, 35, 1, {placedFirst, second}, LayerBlend::HardSeam, 5,
                                                   SeamPlacement::OverlapMiddle, 1e18, 0.5);
    const bool across = c.columns;
    // The second layer owns the far side of the seam when it starts further right or down, and the
    // near side otherwise. In the second case it starts at column 0 and the first at 10, so it
    // owns the overlap up to column 14.
    const bool secondAfter = across ? c.dx2 > c.dx1 : c.dy2 > c.dy1;
    for (int y = 0; y < 35; ++y) {
      for (int x = 0; x < 35; ++x) {
        const bool inFirst = x >= c.dx1 && x < c.dx1 + c.w && y >= c.dy1 && y < c.dy1 + 20;
        const bool inSecond = x >= c.dx2 && x < c.dx2 + c.w && y >= c.dy2 && y < c.dy2 + 20;
        const int pos = across ? x : y;
        const bool secondSide = secondAfter ? pos >= c.firstNew : pos < c.firstNew;
        // Outside the overlap the only covering layer decides, whatever side of the seam the pixel
        // is on, and 0 marks canvas that no layer reaches. In the overlap the side of the seam
        // decides.
        const int label = inSecond && (!inFirst || secondSide) ? 2 : (inFirst ? 1 : 0);
        EXPECT_EQ(canvas.labels[static_cast<std::size_t>(y) * 35 + x], label)
            << x << "," << y << " layers at " << c.dx1 << "," << c.dy1 << " and " << c.dx2 << "," << c.dy2;
      }
    }
  }
}

TEST(StitchSeam, MinimumPaths) {
  // The cost list is followed by its width and height, and the answer holds one column per row. A
  // width of 1 leaves no choice, so the path is column 0 five times.
  EXPECT_EQ(findMinimumSeam({3, 1, 4, 1, 5}, 1, 5), (std::vector<int>{0, 0, 0, 0, 0}));
  // In a single row the smallest cost, 1, stands in columns 1 and 3; the leftmost is taken.
  EXPECT_EQ(findMinimumSeam({3, 1, 4, 1, 5}, 5, 1), (std::vector<int>{1}));
  EXPECT_TRUE(findMinimumSeam({}, 0, 0).empty());
  std::vector<float> straight(6 * 5, 1.0f);
  for (int y = 0; y < 5; ++y) straight[static_cast<std::size_t>(y) * 6 + 3] = 0.0f;
  EXPECT_EQ(findMinimumSeam(straight, 6, 5), (std::vector<int>(5, 3)));
  // A diagonal valley: the path steps one column per row.
  std::vector<float> diagonal(5 * 5, 9.0f);
  for (int y = 0; y < 5; ++y) diagonal[static_cast<std::size_t>(y) * 5 + y] = 0.0f;
  // The path along the valley costs 0, while any other would cross at least one cell of cost 9. It
  // relies on a step of one column being allowed from each row to the next.
  EXPECT_EQ(findMinimumSeam(diagonal, 5, 5), (std::vector<int>{0, 1, 2, 3, 4}));
}

}  // namespace
}  // namespace velto::nodes
