// Harris corners with oriented binary descriptors, and their matching.
#include <algorithm>
#include <bit>
#include <cmath>
#include <cstddef>
#include <cstdint>
#include <functional>

#include "core/compute_context.h"
#include "core/dense_image.h"
#include "engine/area_downsample.h"
#include "nodes/stack/stitching.h"

namespace velto::nodes {

namespace {

// Finds corners in a luminance plane, gives each a 256-bit signature, and pairs the signatures of
// two images. detectFeatures shrinks a large plane, scores it with harrisResponse, keeps the
// strong corners that lie apart from each other, and has orientation and describe turn each into a
// keypoint and a descriptor at the same index. matchFeatures compares such sets by hamming
// distance. Work is split over the context's workers, or done on the calling thread without one,
// with each piece writing to its own slots. The descriptors of both images must come from the same
// pattern, which is why it is generated once from a fixed seed.
constexpr int kMaxSide = 1500;
constexpr int kBorder = 17;  // the descriptor disk (15) plus the bilinear tap and a margin
// Bounds the full sort and the pairwise distance test in detectFeatures, however textured the
// image is.
constexpr std::size_t kMaxCandidates = 6000;
constexpr int kPatchRadius = 15;

// A corner in pixels of the reduced plane; detectFeatures scales it back when it fills the
// keypoints.
struct Candidate {
  std::int32_t x = 0;
  std::int32_t y = 0;
  float response = 0.0f;
};

// One step of the SplitMix64 generator. It advances the caller's state, so the sequence depends on
// the seed and the number of calls alone, not on a library's random engine.
std::uint64_t splitMix64(std::uint64_t& state) {
  state += 0x9E3779B97F4A7C15ull;
  std::uint64_t z = state;
  z = (z ^ (z >> 30)) * 0xBF58476D1CE4E5B9ull;
  z = (z ^ (z >> 27)) * 0x94D049BB133111EBull;
  return z ^ (z >> 31);
}

// Draws the point pairs from one stream in a fixed order. Another seed, draw order or rejection
// rule gives another pattern, and descriptors made with different patterns cannot be compared.
std::array<DescriptorTest, 256> initDescriptorPattern() {
  std::array<DescriptorTest, 256> pattern{};
  std::uint64_t state = 0xB16B00B5C0FFEEull;
  auto coordinate = [&state] {
    // The top 53 bits fill a double's mantissa, so u lies in [0, 1) and the coordinate in [-15,
    // 15).
    const double u = static_cast<double>(splitMix64(state) >> 11) * 0x1.0p-53;
    return 15.0 * (2.0 * u - 1.0);
  };
  auto point = [&coordinate](double& x, double& y) {
    // Points in the corners of the square are drawn again, which spreads the rest evenly over the
    // disk. Turning the pattern then never takes a point further than 15 pixels from the keypoint.
    do {
      x = coordinate();
      y = coordinate();
    } while (x * x + y * y > 225.0);
  };
  for (DescriptorTest& test : pattern) {
    point(test.x1, test.y1);
    point(test.x2, test.y2);
  }
  return pattern;
}

// The reduced plane with clamped reads.
struct Plane {
  const float* data = nullptr;
  int width = 0;
  int height = 0;
  float at(int x, int y) const {
    // Reads outside the plane repeat its edge. The plane needs at least one column and one row, as
    // std::clamp requires its lower bound not to exceed the upper.
    x = std::clamp(x, 0, width - 1);
    y = std::clamp(y, 0, height - 1);
    return data[static_cast<std::size_t>(y) * static_cast<std::size_t>(width) + static_cast<std::size_t>(x)];
  }
  float bilinear(double u, double v) const {
    // floor, not a cast, keeps the fraction in [0, 1) left of the origin: u = -0.25 gives column
    // -1 and fraction 0.75, where a cast would give column 0 and -0.25.
    const double x0d = std::floor(u);
    const double y0d = std::floor(v);
    const auto fx = static_cast<float>(u - x0d);
    const auto fy = static_cast<float>(v - y0d);
    const int x0 = static_cast<int>(x0d);
    const int y0 = static_cast<int>(y0d);
    const float p00 = at(x0, y0);
    const float p10 = at(x0 + 1, y0);
    const float p01 = at(x0, y0 + 1);
    const float p11 = at(x0 + 1, y0 + 1);
    return ((1.0f - fx) * p00 + fx * p10) * (1.0f - fy) + ((1.0f - fx) * p01 + fx * p11) * fy;
  }
};

// Harris response of rows [y0, y1): unnormalised Sobel gradients (edges
// replicated), the 5 x 5 sums of their products in double (the float
// products are exact in double) and R = Sxx Syy - Sxy^2 - 0.04 (Sxx + Syy)^2,
// written to the plane's rows at their own offsets. Rows stream through a
// ring of five rows of horizontal sums, started two rows above y0, so bands
// of rows give the same values on their own. The columns away from the edges
// run in loops free of clamps, which the compiler turns into vector code
// with the same operations. Returns the largest response, at least 0.
float harrisRows(const Plane& p, float* response, int y0, int y1) {
  const int w = p.width;
  const int h = p.height;
  const auto W = static_cast<std::size_t>(w);
  struct Sums {
    std::vector<double> xx, yy, xy;
  };
  std::array<Sums, 5> ring;
  for (Sums& s : ring) {
    s.xx.resize(W);
    s.yy.resize(W);
    s.xy.resize(W);
  }
  std::vector<double> pxx(W), pyy(W), pxy(W);
  auto horizontalSums = [&](int y) {
    const float* pr = p.data + static_cast<std::size_t>(std::max(y - 1, 0)) * W;
    const float* cr = p.data + static_cast<std::size_t>(y) * W;
    const float* nr = p.data + static_cast<std::size_t>(std::min(y + 1, h - 1)) * W;
    double* gxx = pxx.data();
    double* gyy = pyy.data();
    double* gxy = pxy.data();
    const auto products = [&](int l, int x, int r) {
      const double gx = (pr[r] + 2.0f * cr[r] + nr[r]) - (pr[l] + 2.0f * cr[l] + nr[l]);
      const double gy = (nr[l] + 2.0f * nr[x] + nr[r]) - (pr[l] + 2.0f * pr[x] + pr[r]);
      gxx[x] = gx * gx;
      gyy[x] = gy * gy;
      gxy[x] = gx * gy;
    };
    // The edge columns stand in for their missing neighbours. Column w - 2 must exist, which holds
    // because detectFeatures turns away planes under 5 x 5.
    products(0, 0, 1);
    for (int x = 1; x < w - 1; ++x) products(x - 1, x, x + 1);
    products(w - 2, w - 1, w - 1);
    // Five successive rows fall into five different slots, so a new row overwrites the one that
    // has just left the window.
    Sums& out = ring[static_cast<std::size_t>(y % 5)];
    double* sxx = out.xx.data();
    double* syy = out.yy.data();
    double* sxy = out.xy.data();
    const auto clamped = [&](int x) {
      double xx = 0.0, yy = 0.0, xy = 0.0;
      for (int d = -2; d <= 2; ++d) {
        const auto k = static_cast<std::size_t>(std::clamp(x + d, 0, w - 1));
        xx += gxx[k];
        yy += gyy[k];
        xy += gxy[k];
      }
      sxx[x] = xx;
      syy[x] = yy;
      sxy[x] = xy;
    };
    const int inner = std::min(2, w);
    for (int x = 0; x < inner; ++x) clamped(x);
    for (int x = 2; x < w - 2; ++x) {
      // The leading 0.0 and the left-to-right order repeat the accumulation in clamped, so both
      // paths round alike.
      sxx[x] = 0.0 + gxx[x - 2] + gxx[x - 1] + gxx[x] + gxx[x + 1] + gxx[x + 2];
      syy[x] = 0.0 + gyy[x - 2] + gyy[x - 1] + gyy[x] + gyy[x + 1] + gyy[x + 2];
      sxy[x] = 0.0 + gxy[x - 2] + gxy[x - 1] + gxy[x] + gxy[x + 1] + gxy[x + 2];
    }
    for (int x = std::max(w - 2, inner); x < w; ++x) clamped(x);
  };

  float largest = 0.0f;
  int ready = std::max(y0 - 2, 0);  // rows [y0 - 2, ready) have their horizontal sums in the ring
  for (int y = y0; y < y1; ++y) {
    // The first pass fills the window and later ones add a row each. With y0 = 100, rows 98 to 102
    // come first; y = 101 then adds row 103 in slot 3, where row 98 was.
    for (; ready <= std::min(y + 2, h - 1); ++ready) horizontalSums(ready);
    const Sums* rows[5];
    // At the top and bottom the edge row counts several times: y = 0 sums rows 0, 0, 0, 1 and 2.
    for (int d = -2; d <= 2; ++d) rows[d + 2] = &ring[static_cast<std::size_t>(std::clamp(y + d, 0, h - 1) % 5)];
    const double* xx[5];
    const double* yy[5];
    const double* xy[5];
    for (int k = 0; k < 5; ++k) {
      xx[k] = rows[k]->xx.data();
      yy[k] = rows[k]->yy.data();
      xy[k] = rows[k]->xy.data();
    }
    float* out = response + static_cast<std::size_t>(y) * W;
    for (std::size_t x = 0; x < W; ++x) {
      const double sxx = 0.0 + xx[0][x] + xx[1][x] + xx[2][x] + xx[3][x] + xx[4][x];
      const double syy = 0.0 + yy[0][x] + yy[1][x] + yy[2][x] + yy[3][x] + yy[4][x];
      const double sxy = 0.0 + xy[0][x] + xy[1][x] + xy[2][x] + xy[3][x] + xy[4][x];
      const double trace = sxx + syy;
      // Gradients in both directions give a positive value, those in one direction a negative one.
      // Sums of 10, 10 and 0 give 100 - 0.04 * 400 = 84; sums of 10, 0 and 0 give -4.
      out[x] = static_cast<float>(sxx * syy - sxy * sxy - 0.04 * trace * trace);
    }
    for (std::size_t x = 0; x < W; ++x) largest = std::max(largest, out[x]);
  }
  return largest;
}

// The response plane of harrisRows over bands of rows on the context's
// workers (on this thread without one). The largest response is the same
// whatever the bands: every band's starts at 0 and takes only larger values.
float harrisResponse(const Plane& p, std::vector<float>& response, core::ComputeContext* ctx) {
  const auto h = static_cast<std::size_t>(p.height);
  response = detail::freshSampleVector(static_cast<std::size_t>(p.width) * h);
  if (ctx == nullptr) return harrisRows(p, response.data(), 0, p.height);
  // Indexed by a band's first row, so no two bands share an entry and no lock is needed. The
  // entries left over stay 0 and don't affect the maximum.
  std::vector<float> bandLargest(h, 0.0f);
  ctx->parallelFor(h, [&](std::size_t begin, std::size_t end) {
    bandLargest[begin] = harrisRows(p, response.data(), static_cast<int>(begin), static_cast<int>(end));
  });
  float largest = 0.0f;
  for (float v : bandLargest) largest = std::max(largest, v);
  return largest;
}

// Turns each test's two points by the keypoint's angle before sampling, so a rotated view of the
// same spot compares roughly the same places.
FeatureDescriptor describe(const Plane& p, int kx, int ky, float angle) {
  const auto s = static_cast<double>(std::sin(angle));
  const auto c = static_cast<double>(std::cos(angle));
  FeatureDescriptor descriptor;
  const std::array<DescriptorTest, 256>& pattern = descriptorPattern();
  for (std::size_t i = 0; i < pattern.size(); ++i) {
    const DescriptorTest& t = pattern[i];
    const float first = p.bilinear(kx + c * t.x1 - s * t.y1, ky + s * t.x1 + c * t.y1);
    const float second = p.bilinear(kx + c * t.x2 - s * t.y2, ky + s * t.x2 + c * t.y2);
    // Test i sets one bit: i = 70 goes to word 1, bit 6. Equal samples leave the bit at 0.
    if (first < second) descriptor.words[i / 64] |= std::uint64_t{1} << (i % 64);
  }
  return descriptor;
}

// The direction from the centre to the brightness centroid of the disk, in radians with y pointing
// down. A patch brighter on its right gives about 0, one brighter below about pi / 2.
float orientation(const Plane& p, int kx, int ky) {
  double m10 = 0.0;
  double m01 = 0.0;
  for (int dy = -kPatchRadius; dy <= kPatchRadius; ++dy) {
    for (int dx = -kPatchRadius; dx <= kPatchRadius; ++dx) {
      if (dx * dx + dy * dy > kPatchRadius * kPatchRadius) continue;
      const double v = p.at(kx + dx, ky + dy);
      m10 += dx * v;
      m01 += dy * v;
    }
  }
  return static_cast<float>(std::atan2(m01, m10));
}

// The number of differing bits, 0 to 256; matchFeatures relies on 257 being out of reach.
int hamming(const FeatureDescriptor& a, const FeatureDescriptor& b) {
  return std::popcount(a.words[0] ^ b.words[0]) + std::popcount(a.words[1] ^ b.words[1]) +
         std::popcount(a.words[2] ^ b.words[2]) + std::popcount(a.words[3] ^ b.words[3]);
}

}  // namespace

// Built on the first call. The language initialises a local static once even if several workers in
// describe arrive together.
const std::array<DescriptorTest, 256>& descriptorPattern() {
  static const std::array<DescriptorTest, 256> pattern = initDescriptorPattern();
  return pattern;
}

// Returns at most maxFeatures keypoints, strongest first, in pixels of the given plane. A plane
// that is too small, of the wrong size or without any positive response gives an empty set.
FeatureSet detectFeatures(const std::vector<float>& plane, int width, int height, int maxFeatures,
                          core::ComputeContext* ctx) {
  FeatureSet result;
  if (width < 5 || height < 5 || maxFeatures < 1) return result;
  if (plane.size() != static_cast<std::size_t>(width) * static_cast<std::size_t>(height)) return result;

  // The integer factor, rounded up, that brings the longer side to at most kMaxSide: 4000 x 3000
  // gives 3 and a plane of 1333 x 1000.
  const int d = (std::max(width, height) + kMaxSide - 1) / kMaxSide;
  const int w = std::max(width / d, 1);
  const int h = std::max(height / d, 1);
  if (w < 5 || h < 5) return result;
  std::vector<float> reduced;
  if (d > 1) {
    reduced = ctx != nullptr ? engine::areaDownsample(*ctx, plane, width, height, w, h, 1)
                             : engine::areaDownsample(plane, width, height, w, h, 1);
  }
  // Points into reduced or the caller's plane without owning either, so both must outlive p.
  const Plane p{d > 1 ? reduced.data() : plane.data(), w, h};

  std::vector<float> response;
  const float largest = harrisResponse(p, response, ctx);
  if (!(largest > 0.0f)) return result;

  // Relative to the strongest corner, so scaling the image's contrast moves the responses and the
  // threshold together.
  const float threshold = 0.01f * largest;
  // The candidates in row order: each row's are counted, then written at
  // the row's offset, so the workers allocate nothing (memory they free
  // would stay with their own heaps).
  const auto onWorkers = [ctx](std::size_t count, const std::function<void(std::size_t, std::size_t)>& body) {
    if (ctx != nullptr) {
      ctx->parallelFor(count, body);
    } else {
      body(0, count);
    }
  };
  // A plane of up to 34 rows has none left inside the border, and the result is then empty.
  const auto candidateRows = static_cast<std::size_t>(std::max(h - 2 * kBorder, 0));
  const auto rowOf = [&](std::size_t r) {
    return response.data() + static_cast<std::size_t>(kBorder + static_cast<int>(r)) * static_cast<std::size_t>(w);
  };
  std::vector<std::size_t> offsets(candidateRows + 1, 0);  // offsets[r + 1]: the candidates of row r, then summed
  onWorkers(candidateRows, [&](std::size_t begin, std::size_t end) {
    for (std::size_t r = begin; r < end; ++r) {
      const float* row = rowOf(r);
      std::size_t n = 0;
      for (int x = kBorder; x < w - kBorder; ++x) n += row[x] > threshold ? 1 : 0;
      offsets[r + 1] = n;
    }
  });
  // Counts of 2, 0 and 3 become offsets 0, 2, 2, 5: row 2 writes from entry 2, and the last value
  // is the total.
  for (std::size_t r = 0; r < candidateRows; ++r) offsets[r + 1] += offsets[r];
  std::vector<Candidate> candidates(offsets[candidateRows]);
  onWorkers(candidateRows, [&](std::size_t begin, std::size_t end) {
    for (std::size_t r = begin; r < end; ++r) {
      const float* row = rowOf(r);
      Candidate* into = candidates.data() + offsets[r];
      for (int x = kBorder; x < w - kBorder; ++x) {
        // Must be the same test over the same columns as in the count, or a row would run into the
        // next one's entries.
        if (row[x] > threshold) *into++ = {x, kBorder + static_cast<int>(r), row[x]};
      }
    }
  });
  // nth_element moves the strongest to the front in no particular order, and the sort below then
  // handles just those.
  if (candidates.size() > kMaxCandidates) {
    std::nth_element(candidates.begin(), candidates.begin() + static_cast<std::ptrdiff_t>(kMaxCandidates),
                     candidates.end(), [](const Candidate& a, const Candidate& b) { return a.response > b.response; });
    candidates.resize(kMaxCandidates);
  }
  std::sort(candidates.begin(), candidates.end(), [](const Candidate& a, const Candidate& b) {
    // Position breaks ties, so equal responses have one defined order.
    if (a.response != b.response) return a.response > b.response;
    if (a.y != b.y) return a.y < b.y;
    return a.x < b.x;
  });

  std::vector<Candidate> accepted;
  for (const Candidate& candidate : candidates) {
    if (accepted.size() >= static_cast<std::size_t>(maxFeatures)) break;
    // Strongest first, a corner is kept when it lies at least 8 reduced pixels from those already
    // accepted. An offset of (6, 5) gives 61 and is dropped, (8, 0) gives 64 and stays. This thins
    // the cluster of high responses around one corner.
    const bool isolated = std::all_of(accepted.begin(), accepted.end(), [&candidate](const Candidate& k) {
      const int dx = candidate.x - k.x;
      const int dy = candidate.y - k.y;
      return dx * dx + dy * dy >= 64;
    });
    if (isolated) accepted.push_back(candidate);
  }

  // Each keypoint's orientation and descriptor on its own, on the workers.
  result.keypoints.resize(accepted.size());
  result.descriptors.resize(accepted.size());
  onWorkers(accepted.size(), [&](std::size_t begin, std::size_t end) {
    for (std::size_t i = begin; i < end; ++i) {
      const Candidate& k = accepted[i];
      const float angle = orientation(p, k.x, k.y);
      result.keypoints[i] = {static_cast<double>(k.x) * d, static_cast<double>(k.y) * d, k.response, angle};
      result.descriptors[i] = describe(p, k.x, k.y, angle);
    }
  });
  return result;
}

// Keeps a pair when each descriptor is the other's nearest and the nearest is clearly closer than
// the runner-up. indexA and indexB refer to the sets in argument order.
std::vector<FeatureMatch> matchFeatures(const FeatureSet& a, const FeatureSet& b, double ratio) {
  std::vector<FeatureMatch> matches;
  const std::vector<FeatureDescriptor>& da = a.descriptors;
  const std::vector<FeatureDescriptor>& db = b.descriptors;
  if (da.empty() || db.empty()) return matches;

  // The nearest descriptor of a for each one of b, for the mutual check below. The strict
  // comparison lets the lowest index win a tie.
  std::vector<int> bestA(db.size(), 0);
  for (std::size_t j = 0; j < db.size(); ++j) {
    int best = 257;
    for (std::size_t i = 0; i < da.size(); ++i) {
      const int distance = hamming(db[j], da[i]);
      if (distance < best) {
        best = distance;
        bestA[j] = static_cast<int>(i);
      }
    }
  }

  for (std::size_t i = 0; i < da.size(); ++i) {
    int best = 257;
    int second = 257;
    int bestIndex = -1;
    for (std::size_t j = 0; j < db.size(); ++j) {
      const int distance = hamming(da[i], db[j]);
      if (distance < best) {
        second = best;
        best = distance;
        bestIndex = static_cast<int>(j);
      } else if (distance < second) {
        second = distance;
      }
    }
    if (bestIndex < 0) continue;
    // With a single descriptor in b there is no runner-up, second stays 257 and the ratio is not
    // applied. At ratio 0.75 and a runner-up at 40, a best of 30 passes and 31 fails.
    const bool passes = second > 256 || static_cast<double>(best) <= ratio * static_cast<double>(second);
    if (passes && bestA[static_cast<std::size_t>(bestIndex)] == static_cast<int>(i)) {
      matches.push_back({static_cast<std::int32_t>(i), bestIndex, best});
    }
  }
  return matches;
}

}  // namespace velto::nodes
