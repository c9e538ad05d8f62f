/*
 * Takes straight lines in two pictures A and B from text or from a colour mask, and computes the
 * scale, rotation and shift that lay B's lines on A's. Lines are paired by their order across the
 * common direction, and a least-squares fit gives the shift. Parallel lines say nothing about
 * movement along themselves, so the fit also reports that free direction, along which a vote over
 * point pairs can measure an offset. Further functions resample a layer through its transform onto
 * the canvas, rasterize stripes, replace line pixels with the other view or a blur across the
 * line, and draw a line overlay. They keep no state between calls; results travel through
 * arguments and return values.
 */
#include "nodes/stack/halves_lines.h"

#include <algorithm>
#include <bit>
#include <charconv>
#include <cmath>
#include <cstddef>
#include <functional>
#include <random>
#include <system_error>
#include <type_traits>
#include <utility>
#include <variant>

#if defined(__AVX2__)
#include <immintrin.h>
#endif

#include "core/color.h"
#include "core/dense_image.h"
#include "core/fresh_vector.h"
#include "core/image_buffer.h"
#include "core/messages.h"
#include "core/tile_loop.h"
#include "platform/fresh_memory.h"
#include "runtime/eval_context.h"

namespace velto::nodes::detail {

namespace {

constexpr double kPi = 3.141592653589793;

// A fixed set of six characters, so the answer does not depend on the locale as std::isspace
// would. parseLineList trims just four of them from the ends of its text: a lone vertical tab is
// therefore a malformed list, while a lone space is an empty one.
bool isBlank(char c) { return c == ' ' || c == '\t' || c == '\n' || c == '\r' || c == '\v' || c == '\f'; }

// Reads one number the way formatted stream input does for plain decimal
// text (blanks skipped, an optional sign), independent of the locale; only
// finite values count.
bool readNumber(const char*& p, const char* end, double& value) {
  while (p < end && isBlank(*p)) ++p;
  // std::from_chars does not accept a leading plus, so it is consumed here. The second sign has to
  // be refused by hand, because "+-5" would otherwise be read as -5.
  if (p < end && *p == '+') {
    ++p;
    if (p < end && (*p == '-' || *p == '+')) return false;
  }
  // The general format also accepts "inf" and "nan", hence the finite test. On failure p may
  // already stand past blanks or a plus, so a caller must give up rather than retry from it.
  const auto [ptr, ec] = std::from_chars(p, end, value, std::chars_format::general);
  if (ec != std::errc() || !std::isfinite(value)) return false;
  p = ptr;
  return true;
}

// Leaves p just after the comma; blanks that follow it are skipped by the next readNumber.
bool readSeparator(const char*& p, const char* end) {
  while (p < end && isBlank(*p)) ++p;
  if (p == end || *p != ',') return false;
  ++p;
  return true;
}

MappedPoint midpoint(const DetectedLine& l) { return {(l.x1 + l.x2) / 2.0, (l.y1 + l.y2) / 2.0}; }

// Round half away from zero, as a canvas index when inside [0, size).
bool roundedIndex(double v, int size, int& out) {
  // Rounding comes before the range test: with size 10, 9.4 gives 9 but 9.5 becomes 10 and is
  // refused, and -0.4 becomes -0, which passes as index 0. The negated comparison also refuses
  // NaN, and testing before the cast keeps an unrepresentable value from being converted to int.
  const double r = std::round(v);
  if (!(r >= 0.0 && r < static_cast<double>(size))) return false;
  out = static_cast<int>(r);
  return true;
}

// An index beyond the plane reads as 0, so an empty mask or coverage plane means "nothing here"
// and callers need no size check of their own.
std::uint8_t maskAt(const CanvasPlane<std::uint8_t>& mask, std::size_t i) {
  return i < mask.size ? mask.data[i] : 0;
}

}  // namespace

// Reads "x1,y1,x2,y2" segments separated by semicolons. Blank text is a valid empty list, while
// one bad segment makes the whole result nullopt, so callers can tell "no lines" from
// "unreadable". A trailing semicolon opens an empty segment and thus fails as well.
std::optional<std::vector<DetectedLine>> parseLineList(const std::string& text) {
  std::size_t first = 0;
  std::size_t last = text.size();
  auto trimmed = [](char c) { return c == '\t' || c == '\n' || c == '\r' || c == ' '; };
  while (first < last && trimmed(text[first])) ++first;
  while (last > first && trimmed(text[last - 1])) --last;
  std::vector<DetectedLine> lines;
  if (first == last) return lines;
  const char* p = text.data() + first;
  const char* const end = text.data() + last;
  for (;;) {
    const char* segmentEnd = std::find(p, end, ';');
    double v[4];
    const char* q = p;
    for (int k = 0; k < 4; ++k) {
      if (k > 0 && !readSeparator(q, segmentEnd)) return std::nullopt;
      if (!readNumber(q, segmentEnd, v[k])) return std::nullopt;
    }
    while (q < segmentEnd && isBlank(*q)) ++q;
    // Anything left after the fourth number rejects the list, such as a fifth value in
    // "1,2,3,4,5".
    if (q != segmentEnd) return std::nullopt;
    const double len = std::hypot(v[2] - v[0], v[3] - v[1]);
    // Coinciding ends have no direction, and the divisions by len below need a length above zero.
    if (!(len >= 1e-9)) return std::nullopt;
    DetectedLine line;
    // The normal is the segment's direction turned by a quarter and scaled to length 1, so nx*x +
    // ny*y + offset is a signed distance in pixels. For "0,5,10,5" len is 10, the normal is (0, 1)
    // and the offset -5: the line y = 5. Swapping the ends flips all three signs but describes the
    // same line.
    line.nx = -(v[3] - v[1]) / len;
    line.ny = (v[2] - v[0]) / len;
    line.offset = -line.nx * v[0] - line.ny * v[1];
    line.x1 = v[0];
    line.y1 = v[1];
    line.x2 = v[2];
    line.y2 = v[3];
    lines.push_back(line);
    if (segmentEnd == end) return lines;
    p = segmentEnd + 1;
  }
}

// Copies the image into interleaved rows with the requested channel count. Surplus source channels
// are dropped; missing ones become 0, except index 3, which becomes 1, so a one-channel value v
// asked for as four channels turns into (v, 0, 0, 1). A sample count of zero gives an empty plane.
std::vector<float> buildPlane(core::ComputeContext& ctx, const core::ImageBuffer& image, int channels) {
  const int w = image.desc.width;
  const int h = image.desc.height;
  const auto ch = static_cast<std::size_t>(std::max(channels, 0));
  const auto own = static_cast<std::size_t>(std::max(image.desc.channels, 0));
  std::vector<float> plane = freshSampleVector(denseSampleCount(w, h, static_cast<std::int64_t>(ch)));
  if (plane.empty()) return plane;
  const auto W = static_cast<std::size_t>(w);
  ctx.parallelFor(static_cast<std::size_t>(h), [&](std::size_t begin, std::size_t end) {
    // One scratch row per range, so threads share no buffer; their writes to the plane fall on
    // separate rows.
    std::vector<float> row(W * own);
    for (std::size_t y = begin; y < end; ++y) {
      if (own > 0) copyImageRow(image, static_cast<int>(y), row.data());
      float* out = plane.data() + y * W * ch;
      for (std::size_t x = 0; x < W; ++x) {
        for (std::size_t c = 0; c < ch; ++c) out[x * ch + c] = c < own ? row[x * own + c] : (c == 3 ? 1.0f : 0.0f);
      }
    }
  });
  return plane;
}

// Gathers the line settings from the node's parameters, builds the colour mask and runs the
// detector on it. Each std::get must name the type the parameter really holds, since a mismatch
// throws std::bad_variant_access.
std::vector<DetectedLine> detectGuideLines(const std::vector<float>& plane, int w, int h, int channels,
                                           runtime::EvalContext& ctx) {
  const core::Color colour = std::get<core::Color>(ctx.param("lineColor"));
  LineMaskParams maskParams;
  maskParams.r = colour.r;
  maskParams.g = colour.g;
  maskParams.b = colour.b;
  maskParams.hueTolerance = std::get<double>(ctx.param("lineHueTolerance"));
  maskParams.minSaturation = std::get<double>(ctx.param("lineMinSaturation"));
  maskParams.minBrightness = std::get<double>(ctx.param("lineMinBrightness"));
  const long long modeValue = std::get<long long>(ctx.param("lineMode"));
  // Values other than 0 and 1 fall to mode 2, whereas the orientation below falls back to 0 for
  // anything but 1 and 2.
  const int mode = modeValue == 0 ? 0 : (modeValue == 1 ? 1 : 2);
  std::vector<std::uint8_t> mask = buildLineMask(plane, w, h, channels, mode, maskParams);
  LineDetectParams detect;
  detect.expectedCount = static_cast<std::int32_t>(std::get<long long>(ctx.param("lineCount")));
  const long long orientation = std::get<long long>(ctx.param("lineOrientation"));
  detect.orientation = orientation == 1 ? 1 : (orientation == 2 ? 2 : 0);
  // Length and spacing are divided by 100, so 25 is passed on as 0.25; the thickness goes through
  // unscaled.
  detect.minLength = std::get<double>(ctx.param("lineMinLength")) / 100.0;
  detect.minSpacing = std::get<double>(ctx.param("lineMinSpacing")) / 100.0;
  detect.thickness = std::get<double>(ctx.param("lineThickness"));
  return detectLines(ctx, mask, w, h, detect);
}

// Orders lines by the position of their midpoints along the normal of the given angle, in radians.
// Angle 0 gives the normal (0, 1), hence increasing y; a quarter turn gives (-1, 0), hence
// decreasing x. Lines with equal positions come out in no particular order, because std::sort is
// not stable.
std::vector<DetectedLine> sortLinesAcross(const std::vector<DetectedLine>& lines, double angle) {
  std::vector<DetectedLine> sorted = lines;
  const double nx = -std::sin(angle);
  const double ny = std::cos(angle);
  std::sort(sorted.begin(), sorted.end(), [nx, ny](const DetectedLine& p, const DetectedLine& q) {
    const MappedPoint mp = midpoint(p);
    const MappedPoint mq = midpoint(q);
    return nx * mp.x + ny * mp.y < nx * mq.x + ny * mq.y;
  });
  return sorted;
}

// Finds the transform taking B's coordinates to A's in three stages: rotation from the mean
// directions, scale from the mean spacings, then the shift by least squares on B's midpoints
// against A's lines. The k-th line of one sorted list is matched with the k-th of the other, which
// is why empty or unequal lists give nullopt.
std::optional<LinePairAlignment> alignByLinePairs(const std::vector<DetectedLine>& linesA,
                                                  const std::vector<DetectedLine>& linesB, bool allowScale,
                                                  bool allowRotation) {
  if (linesA.empty() || linesA.size() != linesB.size()) return std::nullopt;
  const std::size_t n = linesA.size();
  auto meanAngle = [](const std::vector<DetectedLine>& lines) {
    double s = 0.0, c = 0.0;
    for (const DetectedLine& l : lines) {
      // Doubling the angle makes a line and its reverse count alike, since half a turn becomes a
      // full one. Lines at 10 and 170 degrees double to 20 and 340, whose vectors sum to direction
      // 0, so the mean is 0; a plain average would give 90. The sign of a line's normal therefore
      // does not matter here.
      const double alpha = std::atan2(l.nx, -l.ny);
      s += std::sin(2.0 * alpha);
      c += std::cos(2.0 * alpha);
    }
    return 0.5 * std::atan2(s, c);
  };
  const double phiA = meanAngle(linesA);
  const double phiB = meanAngle(linesB);
  const double theta = allowRotation ? phiA - phiB : 0.0;
  // Each list is sorted along the normal of its own mean angle. When rotation is allowed, turning
  // B by theta carries its normal onto A's, so equal indices still mean equal places in the order.
  const std::vector<DetectedLine> sa = sortLinesAcross(linesA, phiA);
  const std::vector<DetectedLine> sb = sortLinesAcross(linesB, phiB);

  LinePairAlignment result;
  double s = 1.0;
  if (!allowScale || n < 2) {
    if (n == 1) {
      result.note = core::localizedMessage("nur 1 Linienpaar -- keine Skalierung aus Linienabstand bestimmbar",
                                           "only 1 line pair -- scale cannot be derived from line spacing");
    }
  } else {
    // The projected gaps telescope to the distance between the first and last midpoints. Lines at
    // y = 100, 200 and 330 with phi 0 sum to 230, a mean of 115; if B's mean is 57.5, the scale
    // becomes 2.
    auto spacing = [](const std::vector<DetectedLine>& sorted, double phi) {
      const double nx = -std::sin(phi);
      const double ny = std::cos(phi);
      double sum = 0.0;
      for (std::size_t k = 0; k + 1 < sorted.size(); ++k) {
        const MappedPoint a = midpoint(sorted[k]);
        const MappedPoint b = midpoint(sorted[k + 1]);
        sum += nx * (b.x - a.x) + ny * (b.y - a.y);
      }
      return sum;
    };
    const double meanA = spacing(sa, phiA) / static_cast<double>(n - 1);
    const double meanB = spacing(sb, phiB) / static_cast<double>(n - 1);
    // Lines of B lying practically on top of one another would make the quotient explode, so the
    // scale stays 1 and the note says so.
    if (std::fabs(meanB) > 1e-6) {
      s = std::fabs(meanA / meanB);
    } else {
      result.note = core::localizedMessage("Linienabstand in B nahe 0 -- Skalierung auf 1 belassen",
                                           "line spacing in B is near 0 -- scale kept at 1");
    }
  }
  const double r00 = s * std::cos(theta);
  const double r01 = -s * std::sin(theta);
  const double r10 = s * std::sin(theta);
  const double r11 = s * std::cos(theta);

  // Sums for the least-squares shift. r is the signed distance from A's line to B's scaled and
  // rotated midpoint, and the shift t should bring these distances to zero. Minimising their
  // squares gives the 2x2 system [saa sab; sab sbb] t = (gx, gy).
  double saa = 0.0, sbb = 0.0, sab = 0.0, gx = 0.0, gy = 0.0;
  for (std::size_t k = 0; k < n; ++k) {
    const MappedPoint m = midpoint(sb[k]);
    const double px = r00 * m.x + r01 * m.y;
    const double py = r10 * m.x + r11 * m.y;
    const DetectedLine& l = sa[k];
    const double r = l.nx * px + l.ny * py + l.offset;
    saa += l.nx * l.nx;
    sbb += l.ny * l.ny;
    sab += l.nx * l.ny;
    gx -= l.nx * r;
    gy -= l.ny * r;
  }
  const double tr = saa + sbb;
  // Eigenvalues of the symmetric matrix, l1 being the larger. Rounding can push the discriminant
  // slightly below zero, which would turn the root into NaN, hence the max.
  const double d = std::sqrt(std::max(tr * tr - 4.0 * (saa * sbb - sab * sab), 0.0));
  const double l1 = (tr + d) / 2.0;
  const double l2 = (tr - d) / 2.0;
  double e1x = 1.0, e1y = 0.0;
  // (-sab, saa - l1) is an eigenvector for l1 but vanishes when sab and saa - l1 do. With sab near
  // 0 the matrix is already diagonal, so the axis with the larger entry is taken, y on a tie. Two
  // horizontal lines give saa 0, sbb 2 and l1 2, thus e1 = (0, 1).
  if (std::fabs(sab) > 1e-12) {
    e1x = -sab;
    e1y = saa - l1;
    const double len = std::hypot(e1x, e1y);
    if (len <= 1e-12) {
      e1x = 1.0;
      e1y = 0.0;
    } else {
      e1x /= len;
      e1y /= len;
    }
  } else if (!(std::fabs(saa - l1) < std::fabs(sbb - l1))) {
    e1x = 0.0;
    e1y = 1.0;
  }
  // A quarter turn of e1, which is the other eigenvector because the matrix is symmetric.
  const double e2x = -e1y;
  const double e2y = e1x;
  double tx = 0.0, ty = 0.0;
  if (l1 > 1e-9) {
    const double f = (e1x * gx + e1y * gy) / l1;
    tx += f * e1x;
    ty += f * e1y;
  }
  // The shift is solved separately along each eigenvector, and a component whose eigenvalue is
  // near zero is left at 0 instead of being divided by it. For parallel lines l2 is about 0 and e2
  // runs along them: that is the undetermined direction handed back as slideDir.
  if (l2 > 1e-9) {
    const double f = (e2x * gx + e2y * gy) / l2;
    tx += f * e2x;
    ty += f * e2y;
  }
  // Row by row: the shift applies after scale and rotation, and the last row (0, 0, 1) makes the
  // map affine.
  result.transform = {r00, r01, tx, r10, r11, ty, 0.0, 0.0, 1.0};
  result.slideDirX = e2x;
  result.slideDirY = e2y;
  result.scale = s;
  result.rotationDeg = theta * 180.0 / kPi;
  result.pairCount = static_cast<std::uint32_t>(n);
  return result;
}

// Projects what the transform leaves between each point pair onto the given direction and finds
// the value most pairs agree on, by random voting. The direction should have length 1 for the
// offset and tolerance to be in pixels. With fewer than three pairs, or fewer than three in
// agreement, the result returns before ok is set.
SlideEstimate estimateSlideAlongLines(const std::vector<PointPair>& pairs, const Matrix3& transform, int iterations,
                                      double dirX, double dirY, double tolerance) {
  SlideEstimate result;
  const std::size_t n = pairs.size();
  if (n < 3) return result;
  std::vector<double> residuals(n);
  for (std::size_t i = 0; i < n; ++i) {
    const MappedPoint p = mapThroughHomography(transform, pairs[i].bx, pairs[i].by);
    residuals[i] = (pairs[i].ax - p.x) * dirX + (pairs[i].ay - p.y) * dirY;
  }
  // A fixed seed makes equal input give an equal estimate. Indices are drawn from the raw
  // generator, since the sequence of std::uniform_int_distribution differs between standard
  // libraries.
  std::mt19937_64 generator(0x5eed1974a104e1ull);
  // The smallest bit mask covering n - 1; draws of n or more are repeated, so each index stays
  // equally likely, which a modulo would not ensure. For n = 5 the mask is 7, and 5, 6 and 7 are
  // drawn again. A shift by 64 would be undefined, hence the special case.
  const int bits = std::bit_width(static_cast<std::uint64_t>(n - 1));
  const std::uint64_t mask = bits >= 64 ? ~std::uint64_t{0} : (std::uint64_t{1} << bits) - 1;
  std::vector<double> best;
  std::vector<double> consensus;
  for (int iteration = 0; iteration < iterations; ++iteration) {
    std::uint64_t index = 0;
    do {
      index = generator() & mask;
    } while (index >= n);
    const double candidate = residuals[static_cast<std::size_t>(index)];
    consensus.clear();
    for (double r : residuals) {
      if (std::fabs(r - candidate) <= tolerance) consensus.push_back(r);
    }
    // The strict comparison keeps the first of equally large sets.
    if (consensus.size() > best.size()) best = consensus;
  }
  if (best.size() < 3) return result;
  const auto middle = best.begin() + static_cast<std::ptrdiff_t>(best.size() / 2);
  // The median of the agreeing residuals replaces the random candidate. nth_element places just
  // that one value; for an even count it is the upper middle one, so 1, 2, 3, 4 gives 3.
  std::nth_element(best.begin(), middle, best.end());
  result.ok = true;
  result.offset = *middle;
  result.inliers = static_cast<std::int32_t>(best.size());
  return result;
}

namespace {

#if defined(__AVX2__)

// The column and row taps and fractions of four positions for a row of
// resampleFullCanvas, found for the four lanes together with the operations
// of the pixel-by-pixel code (a clamp is max(lo, v) then min(hi, that), as
// std::clamp picks for -0 and NaN), and a bit per lane inside the layer. A
// lane outside converts 0, so no NaN reaches an integer.
inline void fourTaps(const double* xs, const double* ys, int sw, int sh, FourLayerTaps& out) {
  const __m256d sx = _mm256_loadu_pd(xs);
  const __m256d sy = _mm256_loadu_pd(ys);
  // Pixel centres lie on whole numbers, so a layer of width sw reaches from -0.5 to sw - 0.5. The
  // ordered comparisons are false for NaN, which puts such a lane outside.
  const __m256d low = _mm256_set1_pd(-0.5);
  const __m256d inside = _mm256_and_pd(
      _mm256_and_pd(_mm256_cmp_pd(sx, low, _CMP_GE_OQ), _mm256_cmp_pd(sy, low, _CMP_GE_OQ)),
      _mm256_and_pd(_mm256_cmp_pd(sx, _mm256_set1_pd(sw - 0.5), _CMP_LE_OQ),
                    _mm256_cmp_pd(sy, _mm256_set1_pd(sh - 0.5), _CMP_LE_OQ)));
  out.inside = _mm256_movemask_pd(inside);
  const __m128i zero = _mm_setzero_si128();
  const __m128i x0 = _mm_min_epi32(_mm_set1_epi32(sw - 1),
                                   _mm_max_epi32(zero, _mm256_cvttpd_epi32(_mm256_and_pd(sx, inside))));
  const __m128i y0 = _mm_min_epi32(_mm_set1_epi32(sh - 1),
                                   _mm_max_epi32(zero, _mm256_cvttpd_epi32(_mm256_and_pd(sy, inside))));
  _mm_storeu_si128(reinterpret_cast<__m128i*>(out.x), x0);
  _mm_storeu_si128(reinterpret_cast<__m128i*>(out.y), y0);
  const __m256d none = _mm256_setzero_pd();
  const __m256d one = _mm256_set1_pd(1.0);
  // Between -0.5 and 0 the first tap is 0 and the difference negative; clamping it to 0 repeats
  // the edge pixel instead of extrapolating. Fractions of lanes outside mean nothing and must not
  // be used.
  const __m256d fx = _mm256_min_pd(one, _mm256_max_pd(none, _mm256_sub_pd(sx, _mm256_cvtepi32_pd(x0))));
  const __m256d fy = _mm256_min_pd(one, _mm256_max_pd(none, _mm256_sub_pd(sy, _mm256_cvtepi32_pd(y0))));
  _mm_storeu_ps(out.fx, _mm256_cvtpd_ps(fx));
  _mm_storeu_ps(out.fy, _mm256_cvtpd_ps(fy));
}

#endif

// One canvas row of resampleFullCanvas with the channel count a constant (0:
// known only at run time). The row's positions in the layer come first, in
// a loop without branches that the compiler turns into vector code with the
// same operations, and with AVX2 the taps and fractions of four positions at
// a time; each covered pixel then blends its taps. xs and ys hold w each.
template <int N>
void resampleRow(const SourceLayer& layer, const Matrix3& inverse, std::size_t y, int w, float* pixels,
                 std::uint8_t* coverage, double* xs, double* ys) {
  const std::size_t ch = N > 0 ? static_cast<std::size_t>(N) : static_cast<std::size_t>(layer.channels);
  const int sw = layer.width;
  const int sh = layer.height;
  const auto SW = static_cast<std::size_t>(sw);
  const float* src = layer.pixels.data();
  for (int x = 0; x < w; ++x) {
    // Maps backwards, from canvas pixel to layer position, so each canvas pixel is visited once
    // and no holes appear when the layer is enlarged.
    const MappedPoint s = mapThroughHomography(inverse, static_cast<double>(x), static_cast<double>(y));
    xs[x] = s.x;
    ys[x] = s.y;
  }
  // Pixel x from its first taps and fractions; what it reads is held in
  // locals, which its byte stores cannot alias.
  const auto pixel = [=](int x, int x0, int y0, float fx, float fy) __attribute__((always_inline)) {
    // At the right and lower edges the second tap falls back onto the first. With sw = 10,
    // position 9.5 takes column 9 twice, so its fraction of 0.5 has no effect.
    const int x1 = std::min(x0 + 1, sw - 1);
    const int y1 = std::min(y0 + 1, sh - 1);
    const float* p00 = src + (static_cast<std::size_t>(y0) * SW + static_cast<std::size_t>(x0)) * ch;
    const float* p10 = src + (static_cast<std::size_t>(y0) * SW + static_cast<std::size_t>(x1)) * ch;
    const float* p01 = src + (static_cast<std::size_t>(y1) * SW + static_cast<std::size_t>(x0)) * ch;
    const float* p11 = src + (static_cast<std::size_t>(y1) * SW + static_cast<std::size_t>(x1)) * ch;
    coverage[x] = 1;
    float* out = pixels + static_cast<std::size_t>(x) * ch;
#if defined(__AVX2__)
    if constexpr (N == 4) {
      // The four channels in the lanes of one register, each lane with its
      // channel's products and sums.
      const __m128 vfx = _mm_set1_ps(fx);
      const __m128 gx = _mm_set1_ps(1.0f - fx);
      const __m128 bottom = _mm_add_ps(_mm_mul_ps(_mm_loadu_ps(p11), vfx), _mm_mul_ps(_mm_loadu_ps(p01), gx));
      const __m128 top = _mm_add_ps(_mm_mul_ps(_mm_loadu_ps(p10), vfx), _mm_mul_ps(_mm_loadu_ps(p00), gx));
      _mm_storeu_ps(out, _mm_add_ps(_mm_mul_ps(bottom, _mm_set1_ps(fy)), _mm_mul_ps(top, _mm_set1_ps(1.0f - fy))));
      return;
    }
#endif
    if constexpr (N > 0) {
#pragma GCC unroll 4
      for (std::size_t c = 0; c < static_cast<std::size_t>(N); ++c) {
        // Blends along x in the lower and upper rows, then along y. The order of products and sums
        // matches the vector branch above and should change together with it, or results could
        // differ in the last bits.
        out[c] = (p11[c] * fx + p01[c] * (1.0f - fx)) * fy + (p10[c] * fx + p00[c] * (1.0f - fx)) * (1.0f - fy);
      }
    } else {
      for (std::size_t c = 0; c < ch; ++c) {
        out[c] = (p11[c] * fx + p01[c] * (1.0f - fx)) * fy + (p10[c] * fx + p00[c] * (1.0f - fx)) * (1.0f - fy);
      }
    }
  };
  int x = 0;
#if defined(__AVX2__)
  for (; x + 4 <= w; x += 4) {
    FourLayerTaps four;
    fourTaps(xs + x, ys + x, sw, sh, four);
    for (int l = 0; l < 4; ++l) {
      // Lanes outside the layer are skipped and keep the zeros their row was given before this
      // call.
      if (four.inside >> l & 1) pixel(x + l, four.x[l], four.y[l], four.fx[l], four.fy[l]);
    }
  }
#endif
  // Takes the last w % 4 pixels, or the whole row without AVX2. The test must precede the casts,
  // because converting NaN or a huge position to int is undefined.
  for (; x < w; ++x) {
    const double sx = xs[x];
    const double sy = ys[x];
    if (!(sx >= -0.5 && sy >= -0.5 && sx <= sw - 0.5 && sy <= sh - 0.5)) continue;
    const int x0 = std::clamp(static_cast<int>(sx), 0, sw - 1);
    const int y0 = std::clamp(static_cast<int>(sy), 0, sh - 1);
    pixel(x, x0, y0, static_cast<float>(std::clamp(sx - x0, 0.0, 1.0)), static_cast<float>(std::clamp(sy - y0, 0.0, 1.0)));
  }
}

}  // namespace

void resampleFullCanvas(core::ComputeContext& ctx, const SourceLayer& layer, int w, int h,
                        core::UninitVector<float>& pixels, core::UninitVector<std::uint8_t>& coverage) {
  const auto ch = static_cast<std::size_t>(std::max(layer.channels, 0));
  const std::size_t count = denseSampleCount(w, h, 1);
  // Left unwritten: each row writes its zeros just before the layer's
  // pixels, on its own thread, and its first writes map its pages there
  // (only huge pages are asked for), while they are still in cache.
  pixels = core::UninitVector<float>(count * ch);
  coverage = core::UninitVector<std::uint8_t>(count);
  const platform::LargeBufferPieces pixelPages(pixels.data(), pixels.size() * sizeof(float));
  const platform::LargeBufferPieces coveragePages(coverage.data(), coverage.size());
  const int sw = layer.width;
  const int sh = layer.height;
  // A canvas or layer without area, or a layer with fewer samples than its size claims, yields a
  // zeroed, uncovered canvas. The buffers are uninitialised until here, so this path has to fill
  // them itself.
  if (count == 0 || sw < 1 || sh < 1 ||
      layer.pixels.size() < static_cast<std::size_t>(sw) * static_cast<std::size_t>(sh) * ch) {
    std::fill(pixels.begin(), pixels.end(), 0.0f);
    std::fill(coverage.begin(), coverage.end(), std::uint8_t{0});
    return;
  }
  const Matrix3 inverse = invertHomography(layer.transform);
  const auto W = static_cast<std::size_t>(w);
  const auto blank = [&](std::size_t begin, std::size_t end) {
    std::fill(pixels.data() + begin * W * ch, pixels.data() + end * W * ch, 0.0f);
    std::fill(coverage.data() + begin * W, coverage.data() + end * W, std::uint8_t{0});
  };
  // The argument's type carries the channel count, so the row code can be instantiated with it as
  // a constant. Counts outside 1 to 4 use the instantiation for 0, which reads the count from the
  // layer.
  auto rows = [&](auto constant) {
    constexpr int N = decltype(constant)::value;
    // The rows a cancelled loop left out are zeros, as uncovered pixels.
    parallelForEveryRange(
        ctx, static_cast<std::size_t>(h),
        [&](std::size_t begin, std::size_t end) {
          std::vector<double> positions(2 * W);
          for (std::size_t y = begin; y < end; ++y) {
            // Must come before resampleRow, which writes covered pixels alone.
            blank(y, y + 1);
            resampleRow<N>(layer, inverse, y, w, pixels.data() + y * W * ch, coverage.data() + y * W,
                           positions.data(), positions.data() + W);
          }
        },
        blank);
  };
  if (layer.channels >= 1 && layer.channels <= 4) {
    withChannelCount(layer.channels, rows);
  } else {
    rows(std::integral_constant<int, 0>());
  }
}

// Marks pixels within halfWidth of each stripe's line a*x + b*y + c = 0; (a, b) needs length 1 for
// that to be a distance in pixels. Overlapping stripes simply set the same 1 again, and each
// stripe scans the full canvas.
std::vector<std::uint8_t> rasterizeLineStripes(int w, int h, const std::vector<LineStripe>& stripes) {
  const std::size_t count = denseSampleCount(w, h, 1);
  std::vector<std::uint8_t> mask(count, 0);
  if (count == 0) return mask;
  for (const LineStripe& s : stripes) {
    const double len = std::hypot(s.x2 - s.x1, s.y2 - s.y1);
    const bool point = len < 1e-9;
    const double ux = point ? 0.0 : (s.x2 - s.x1) / len;
    const double uy = point ? 0.0 : (s.y2 - s.y1) / len;
    for (int y = 0; y < h; ++y) {
      for (int x = 0; x < w; ++x) {
        if (!(std::fabs(s.a * x + s.b * y + s.c) <= s.halfWidth)) continue;
        if (!point) {
          const double u = (x - s.x1) * ux + (y - s.y1) * uy;
          // The stripe extends past both ends by halfWidth: from x = 10 to 20 with halfWidth 2,
          // columns 8 to 22 are marked. When the ends coincide there is no direction to measure
          // along, so this limit is skipped and the stripe crosses the whole canvas.
          if (!(u >= -s.halfWidth && u <= len + s.halfWidth)) continue;
        }
        mask[static_cast<std::size_t>(y) * static_cast<std::size_t>(w) + static_cast<std::size_t>(x)] = 1;
      }
    }
  }
  return mask;
}

// Works in two stages inside the region. A pixel that is line in one view is copied from the other
// if that one covers it; where both show a line, or the other has no picture, the pixel is filled
// from its surroundings across the nearest stripe. Planes too small for the canvas leave the
// pixels untouched.
void removeGuideLines(std::vector<float>& pixels, int w, int h, int channels, const std::vector<std::uint8_t>& region,
                      const HalfCanvasView& viewA, const HalfCanvasView& viewB, const std::vector<LineStripe>& stripes,
                      int passes) {
  const std::size_t count = denseSampleCount(w, h, 1);
  const auto ch = static_cast<std::size_t>(std::max(channels, 0));
  if (count == 0 || region.size() < count || pixels.size() < count * ch) return;
  auto covers = [count, ch](const HalfCanvasView& v, std::size_t i) {
    return maskAt(v.coverage, i) != 0 && v.pixels.size >= count * ch;
  };

  std::vector<std::size_t> fill;
  bool anyLine = false;
  for (std::size_t i = 0; i < count; ++i) {
    if (region[i] == 0) continue;
    // Just the value 1 counts as line here, while coverage accepts anything but 0.
    const bool lineA = maskAt(viewA.lineMask, i) == 1;
    const bool lineB = maskAt(viewB.lineMask, i) == 1;
    if (!lineA && !lineB) continue;
    anyLine = true;
    if (lineA && !lineB && covers(viewB, i)) {
      std::copy_n(viewB.pixels.data + i * ch, ch, pixels.data() + i * ch);
    } else if (lineB && !lineA && covers(viewA, i)) {
      std::copy_n(viewA.pixels.data + i * ch, ch, pixels.data() + i * ch);
    } else {
      fill.push_back(i);
    }
  }
  // Pixels copied from the other view are already in place at this point; without stripes there is
  // no direction to fill the rest along.
  if (!anyLine || fill.empty() || stripes.empty()) return;

  const auto W = static_cast<std::size_t>(w);
  std::vector<std::pair<double, double>> direction(fill.size(), {0.0, 0.0});
  double widest = 1.0;
  for (const LineStripe& s : stripes) widest = std::max(widest, s.halfWidth);
  for (std::size_t k = 0; k < fill.size(); ++k) {
    const double x = static_cast<double>(fill[k] % W);
    const double y = static_cast<double>(fill[k] / W);
    double nearest = 0.0;
    bool found = false;
    for (const LineStripe& s : stripes) {
      const double d = std::fabs(s.a * x + s.b * y + s.c);
      if (!found || d < nearest) {
        nearest = d;
        found = true;
        // Keeps the normal of the nearest stripe, so sampling runs across the line toward the
        // picture on both sides rather than along it.
        direction[k] = {s.a, s.b};
      }
    }
  }
  const int K = std::max(static_cast<int>(std::ceil(widest)), 1);
  // The reach exceeds the widest half width by at least 3 pixels, so that even the middle of a
  // line can find picture beyond its edge. A halfWidth of 2.4 gives K = 3, L = 6 and sigma = 3.
  const int L = K + 3;
  const double sigma = std::max(L / 2.0, 1.0);

  std::vector<std::uint8_t> valid(count, 0);
  // Sources are region pixels that are not waiting to be filled, which includes those just copied
  // from the other view. Pixels outside the region do not contribute.
  for (std::size_t i = 0; i < count; ++i) valid[i] = region[i];
  for (std::size_t i : fill) valid[i] = 0;
  std::vector<float> work = pixels;
  std::vector<double> sum(ch);
  std::vector<std::size_t> filled;
  for (int pass = 0; pass < passes; ++pass) {
    // A pass reads work and valid as the previous pass left them and writes to next, so the result
    // does not depend on the order of the fill list. Pixels filled now become sources in the
    // following pass.
    std::vector<float> next = work;
    filled.clear();
    for (std::size_t k = 0; k < fill.size(); ++k) {
      const std::size_t i = fill[k];
      const auto [nx, ny] = direction[k];
      if (valid[i] != 0 || (nx == 0.0 && ny == 0.0)) continue;
      const double x = static_cast<double>(i % W);
      const double y = static_cast<double>(i / W);
      std::fill(sum.begin(), sum.end(), 0.0);
      double weight = 0.0;
      for (int t = -L; t <= L; ++t) {
        if (t == 0) continue;
        int sx = 0, sy = 0;
        if (!roundedIndex(x + t * nx, w, sx) || !roundedIndex(y + t * ny, h, sy)) continue;
        const std::size_t j = static_cast<std::size_t>(sy) * W + static_cast<std::size_t>(sx);
        if (valid[j] == 0) continue;
        // Nearer samples weigh more: with sigma 3, a step of 3 counts about 0.61 and a step of 6
        // about 0.14. Dividing by the total weight below makes up for samples that were skipped.
        const double g = std::exp(-0.5 * t * t / (sigma * sigma));
        for (std::size_t c = 0; c < ch; ++c) sum[c] += g * work[j * ch + c];
        weight += g;
      }
      if (weight > 1e-9) {
        for (std::size_t c = 0; c < ch; ++c) next[i * ch + c] = static_cast<float>(sum[c] / weight);
        filled.push_back(i);
      }
    }
    for (std::size_t i : filled) valid[i] = 1;
    work = std::move(next);
  }
  // Pixels that no pass could reach keep their original values.
  for (std::size_t i : fill) {
    if (valid[i] != 0) std::copy_n(work.data() + i * ch, ch, pixels.data() + i * ch);
  }
}

void drawLineOverlay(float* pixels, int w, int h, int channels, double x1, double y1, double x2, double y2) {
  if (pixels == nullptr || w < 1 || h < 1 || channels < 1) return;
  double len = std::hypot(x2 - x1, y2 - y1);
  // Infinite or NaN ends, or a length that overflows, draw nothing; the point count below could
  // not be computed from them.
  if (!std::isfinite(len)) return;
  // A segment reaching far beyond the canvas (ends read from a text) is cut
  // to the canvas and a 2-pixel margin first, so the points drawn stay
  // bounded by what can be seen.
  const double limit = 4.0 * (static_cast<double>(w) + h) + 4.0;
  if (len > limit) {
    double t0 = 0.0, t1 = 1.0;
    const double dx = x2 - x1, dy = y2 - y1;
    // Each side of the canvas gives a condition t * p <= q on the position t along the segment.
    // Negative p raises the entry t0, positive p lowers the exit t1, and p = 0 means parallel to
    // that side, where negative q lies wholly outside. On a 100 x 100 canvas, (-1000, 50) to
    // (1000, 50) is cut to x from -2 to 101.
    const double p[4] = {-dx, dx, -dy, dy};
    const double q[4] = {x1 + 2.0, (w + 1.0) - x1, y1 + 2.0, (h + 1.0) - y1};
    for (int k = 0; k < 4; ++k) {
      if (p[k] == 0.0) {
        if (q[k] < 0.0) return;
        continue;
      }
      const double r = q[k] / p[k];
      if (p[k] < 0.0) t0 = std::max(t0, r);
      else t1 = std::min(t1, r);
    }
    if (t0 > t1) return;
    // The new start is held aside because the new end is still computed from the old one.
    const double nx1 = x1 + t0 * dx, ny1 = y1 + t0 * dy;
    x2 = x1 + t1 * dx;
    y2 = y1 + t1 * dy;
    x1 = nx1;
    y1 = ny1;
    len = std::hypot(x2 - x1, y2 - y1);
  }
  // Two steps per pixel of length leave no gaps after rounding. The minimum of 1 keeps a
  // zero-length segment from dividing by zero; it is drawn as a single dot.
  const auto n = static_cast<long long>(std::max(std::round(2.0 * len), 1.0));
  // 1 channel: 1; 2: (1, 1); 3: (1, 1, 0); 4 or more: (1, 1, 0, 1).
  const float colour[4] = {1.0f, 1.0f, 0.0f, 1.0f};
  const auto ch = static_cast<std::size_t>(channels);
  const std::size_t painted = std::min<std::size_t>(ch, 4);
  for (long long i = 0; i <= n; ++i) {
    const double t = static_cast<double>(i) / static_cast<double>(n);
    const double px = std::round(x1 + t * (x2 - x1));
    const double py = std::round(y1 + t * (y2 - y1));
    // Each point is a 3 x 3 block, making the line about three pixels wide. The canvas test is
    // done per pixel and in double, before the casts, so blocks at the border are drawn in part.
    for (int dy = -1; dy <= 1; ++dy) {
      for (int dx = -1; dx <= 1; ++dx) {
        const double fx = px + dx;
        const double fy = py + dy;
        if (!(fx >= 0.0 && fx < w && fy >= 0.0 && fy < h)) continue;
        float* out = pixels + (static_cast<std::size_t>(fy) * static_cast<std::size_t>(w) + static_cast<std::size_t>(fx)) * ch;
        // Channels beyond the fourth keep what they held.
        std::copy_n(colour, painted, out);
      }
    }
  }
}

}  // namespace velto::nodes::detail
