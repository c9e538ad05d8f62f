// The proof that the sRGB row transfers equal the one-sample curves bit for
// bit: encodeSrgbMirroredRow against encodeSrgbMirrored and
// decodeSrgbMirroredRow against decodeSrgbMirrored on every float bit pattern
// in [first, last] (hex arguments; default: all 2^32 patterns, both
// directions). Takes a minute or two, so it is a program, not a unit test; run
// it after any change to the row transfers, the compiler flags or the C
// library.
// "colour" checks the RGBA colour rows the same way, "exp" the shoulder's
// exponential row (expRow against std::exp), "codes" the integer sRGB codes
// (srgbCodes8 and srgbCodes16 against quantising encodeSrgbMirrored, as the
// host conversion and as the file writers quantise), "pixels" the host pixels
// (srgbPixels8 and srgbPixels16: colour as the host conversion quantises the
// curve, alpha quantised plainly), "bytes" only the 8-bit forms of "codes"
// and "pixels" (the byte table that serves both, in a third of the time),
// "cbrt" the Lab rows' eight-lane cube root
// (cubeRootLanes against std::cbrt, by default on its whole domain: the
// positive normal floats and +infinity), "blendif" the order of the scaled
// encoded values blend-if settles pixels by, "order" the order of the encoded
// values the clipping measurement settles pixels by (both always on every
// float), "lines" the percentile histogram's lines through the curve (on
// every float in [+0, 2)).
//   srgb_transfer_check [encode|decode|both|colour|exp|codes|pixels|bytes|cbrt|blendif|order|lines]
//                       [first last [threads]]
#include <algorithm>
#include <atomic>
#include <cmath>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <limits>
#include <string>
#include <thread>
#include <vector>

#include "core/color/cube_root_lanes.h"
#include "core/color/srgb_codes.h"
#include "core/color/srgb_row_transfer.h"
#include "core/color/srgb_transfer.h"
#include "nodes/analyze/percentile_histogram.h"
#include "nodes/grading/exp_row.h"
#include "nodes/grading/qualifier_masks.h"

namespace {

using Row = void (*)(const float*, float*, std::size_t);
using One = float (*)(float);

std::uint64_t check(const char* name, Row row, One one, std::uint64_t first, std::uint64_t last, unsigned threads) {
  constexpr std::uint64_t kChunk = 1 << 16;
  std::atomic<std::uint64_t> next{first};
  std::atomic<std::uint64_t> mismatches{0};
  std::vector<std::thread> pool;
  for (unsigned t = 0; t < threads; ++t)
    pool.emplace_back([&] {
      std::vector<float> in(kChunk), out(kChunk);
      for (;;) {
        const std::uint64_t begin = next.fetch_add(kChunk);
        if (begin > last) return;
        const std::uint64_t count = std::min<std::uint64_t>(kChunk, last - begin + 1);
        for (std::uint64_t i = 0; i < count; ++i) {
          const auto b = static_cast<std::uint32_t>(begin + i);
          std::memcpy(&in[i], &b, 4);
        }
        row(in.data(), out.data(), count);
        for (std::uint64_t i = 0; i < count; ++i) {
          const float want = one(in[i]);
          if (std::memcmp(&want, &out[i], 4) != 0 && mismatches.fetch_add(1) < 20)
            std::printf("%s mismatch at %08llx: %a instead of %a\n", name, static_cast<unsigned long long>(begin + i),
                        static_cast<double>(out[i]), static_cast<double>(want));
        }
      }
    });
  for (auto& t : pool) t.join();
  std::printf("%s %08llx..%08llx: %llu mismatches\n", name, static_cast<unsigned long long>(first),
              static_cast<unsigned long long>(last), static_cast<unsigned long long>(mismatches.load()));
  return mismatches.load();
}

// The colour rows seen as plain rows: the samples go in as the red, green
// and blue of RGBA pixels (alpha a pattern of its own, which must come back
// unchanged) and come out in their order.
template <void (*kColourRow)(const float*, float*, std::size_t)>
void colourAsRow(const float* in, float* out, std::size_t count) {
  const std::size_t pixels = (count + 2) / 3;
  std::vector<float> rgba(4 * pixels, 0.5f);
  for (std::size_t i = 0; i < count; ++i) rgba[4 * (i / 3) + i % 3] = in[i];
  for (std::size_t p = 0; p < pixels; ++p) {
    const auto bits = static_cast<std::uint32_t>(p * 2654435761u);
    std::memcpy(&rgba[4 * p + 3], &bits, 4);
  }
  std::vector<float> result(rgba.size());
  kColourRow(rgba.data(), result.data(), pixels);
  for (std::size_t p = 0; p < pixels; ++p) {
    if (std::memcmp(&result[4 * p + 3], &rgba[4 * p + 3], 4) != 0) {
      std::printf("alpha changed at pixel %zu\n", p);
      std::abort();
    }
  }
  for (std::size_t i = 0; i < count; ++i) out[i] = result[4 * (i / 3) + i % 3];
}

// The codes of a row as floats, so that check() can compare them.
template <class Code, void (*kCodes)(const float*, Code*, std::size_t)>
void codesAsRow(const float* in, float* out, std::size_t count) {
  std::vector<Code> codes(count);
  kCodes(in, codes.data(), count);
  for (std::size_t i = 0; i < count; ++i) out[i] = static_cast<float>(codes[i]);
}

// Host pixels as plain rows: each sample goes in as the red, green, blue and
// alpha of one RGBA pixel; out come its red code (green and blue must match
// it, with alpha and without) or its alpha code.
template <class Code, void (*kPixels)(const float*, std::uint8_t*, std::size_t, int), bool kAlpha>
void pixelsAsRow(const float* in, float* out, std::size_t count) {
  std::vector<float> rgba(4 * count);
  for (std::size_t i = 0; i < count; ++i) std::fill_n(&rgba[4 * i], 4, in[i]);
  std::vector<Code> four(4 * count), three(3 * count);
  kPixels(rgba.data(), reinterpret_cast<std::uint8_t*>(four.data()), count, 4);
  kPixels(rgba.data(), reinterpret_cast<std::uint8_t*>(three.data()), count, 3);
  for (std::size_t i = 0; i < count; ++i) {
    const Code r = four[4 * i];
    if (four[4 * i + 1] != r || four[4 * i + 2] != r || three[3 * i] != r || three[3 * i + 1] != r ||
        three[3 * i + 2] != r) {
      std::printf("colour channels differ at sample %zu\n", i);
      std::abort();
    }
    out[i] = static_cast<float>(kAlpha ? four[4 * i + 3] : r);
  }
}

// Quantising the curve as the host conversion does (round in double) and as
// the file writers do (clamp in float, add one half, truncate).
template <std::uint32_t kMax>
float hostCode(float v) {
  return static_cast<float>(
      velto::core::quantizeToCode(static_cast<double>(velto::nodes::detail::encodeSrgbMirrored(v)), kMax));
}

template <std::uint32_t kMax>
float writerCode(float v) {
  const float e = velto::nodes::detail::encodeSrgbMirrored(v);
  const float c = e > 0.0f ? (e < 1.0f ? e : 1.0f) : 0.0f;
  return static_cast<float>(static_cast<std::uint32_t>(static_cast<double>(c) * kMax + 0.5));
}

// Alpha of a host pixel: quantised without the curve.
template <std::uint32_t kMax>
float alphaCode(float v) {
  return static_cast<float>(velto::core::quantizeToCode(std::clamp(v, 0.0f, 1.0f), kMax));
}

// cubeRootLanes over a row, eight samples at a time (the last lanes of a
// short row filled with 1).
void cubeRootRow(const float* in, float* out, std::size_t count) {
  for (std::size_t i = 0; i < count; i += velto::core::kFloatLanes) {
    float lanes[velto::core::kFloatLanes];
    const std::size_t n = std::min(velto::core::kFloatLanes, count - i);
    std::fill_n(lanes, velto::core::kFloatLanes, 1.0f);
    std::copy_n(in + i, n, lanes);
    velto::core::storeLanes(lanes, velto::core::cubeRootLanes(velto::core::loadLanes(lanes)));
    std::copy_n(lanes, n, out + i);
  }
}

// body(p, begin, count, in, out) for every part p of `parts` parts of
// `part` consecutive keys (bit patterns) each, below `end`, on `threads`
// threads: in[i] (i < count) the float of key begin + i, out a buffer of the
// same size.
template <class Body>
void forEachKeyPart(std::uint64_t parts, std::uint64_t part, std::uint64_t end, unsigned threads, const Body& body) {
  std::atomic<std::uint64_t> next{0};
  std::vector<std::thread> pool;
  for (unsigned t = 0; t < threads; ++t)
    pool.emplace_back([&] {
      std::vector<float> in(part), out(part);
      for (std::uint64_t p; (p = next.fetch_add(1)) < parts;) {
        const std::uint64_t begin = p * part;
        const std::uint64_t count = std::min(part, end - begin);
        for (std::uint64_t i = 0; i < count; ++i) {
          const auto b = static_cast<std::uint32_t>(begin + i);
          std::memcpy(&in[i], &b, 4);
        }
        body(p, begin, count, in.data(), out.data());
      }
    });
  for (auto& t : pool) t.join();
}

// What blend-if's settled ranges rely on, for S(c) = unitOrZero(encoded c)
// x 255 with the row encoder: every float that is not above +0 (negatives,
// -0, NaN) gives S(+0) bit for bit; over +0 to +infinity S never falls
// outside [kEncodeStepLow, kEncodeStepHigh]; inside it S lies between the
// values of the keys just below and just above. The keys are cut into parts
// checked in parallel, each part's first and last value outside the window
// joined in order afterwards.
std::uint64_t checkBlendIfSteps(unsigned threads) {
  using velto::nodes::detail::encodeSrgbMirroredRow;
  using velto::nodes::detail::kEncodeStepHigh;
  using velto::nodes::detail::kEncodeStepLow;
  using velto::nodes::detail::unitOrZero;
  const auto bitsOf = [](float v) {
    std::uint32_t b = 0;
    std::memcpy(&b, &v, 4);
    return b;
  };
  const std::uint32_t low = bitsOf(kEncodeStepLow);
  const std::uint32_t high = bitsOf(kEncodeStepHigh);
  constexpr std::uint64_t kInfinity = 0x7f800000ULL;
  constexpr float kInf = std::numeric_limits<float>::infinity();
  constexpr std::uint64_t kPart = 1ULL << 22;
  const std::uint64_t parts = ((1ULL << 32) + kPart - 1) / kPart;
  struct Part {
    bool any = false;  // a key outside the window in [+0, +inf]
    float first = 0.0f, last = 0.0f, windowMin = kInf, windowMax = -kInf;
    std::uint64_t falls = 0, notZero = 0;
  };
  std::vector<Part> results(parts);
  const auto scaled = [](const float* in, float* out, std::size_t count) {
    encodeSrgbMirroredRow(in, out, count);
    for (std::size_t i = 0; i < count; ++i) out[i] = unitOrZero(out[i]) * 255.0f;
  };
  float zero = 0.0f;
  float zeroScaled = 0.0f;
  scaled(&zero, &zeroScaled, 1);
  forEachKeyPart(parts, kPart, 1ULL << 32, threads,
                 [&](std::uint64_t p, std::uint64_t begin, std::uint64_t, const float* in, float* out) {
                   Part& r = results[p];
                   scaled(in, out, kPart);
                   for (std::uint64_t i = 0; i < kPart; ++i) {
                     const std::uint64_t key = begin + i;
                     const float v = out[i];
                     if (!(in[i] > 0.0f) && std::memcmp(&v, &zeroScaled, 4) != 0) ++r.notZero;
                     if (key > kInfinity) continue;
                     if (key >= low && key <= high) {
                       r.windowMin = std::min(r.windowMin, v);
                       r.windowMax = std::max(r.windowMax, v);
                       continue;
                     }
                     if (r.any && v < r.last) ++r.falls;
                     if (!r.any) r.first = v;
                     r.any = true;
                     r.last = v;
                   }
                 });
  std::uint64_t faults = 0;
  bool seen = false;
  float last = 0.0f, windowMin = kInf, windowMax = -kInf;
  for (const Part& r : results) {
    faults += r.falls + r.notZero;
    windowMin = std::min(windowMin, r.windowMin);
    windowMax = std::max(windowMax, r.windowMax);
    if (!r.any) continue;
    if (seen && r.first < last) ++faults;
    seen = true;
    last = r.last;
  }
  const float edges[2] = {std::nextafter(kEncodeStepLow, 0.0f), std::nextafter(kEncodeStepHigh, kInf)};
  float edgeValues[2];
  scaled(edges, edgeValues, 2);
  if (!(edgeValues[0] <= windowMin && windowMax <= edgeValues[1])) ++faults;
  std::printf("blendif: window %a..%a between %a and %a (inside %a..%a); %llu faults\n",
              static_cast<double>(kEncodeStepLow), static_cast<double>(kEncodeStepHigh),
              static_cast<double>(edgeValues[0]), static_cast<double>(edgeValues[1]), static_cast<double>(windowMin),
              static_cast<double>(windowMax), static_cast<unsigned long long>(faults));
  return faults;
}

// encodeSrgbMirrored never falls as its argument grows over [+0, +inf] except
// once, from the knee 0.0031308f to the float just above it (the analyze
// family's clipping settles pixels in linear light by this). Read through the
// row encoder, which "encode" proves equal to the curve on every float.
std::uint64_t checkEncodeOrder(unsigned threads) {
  using velto::nodes::detail::encodeSrgbMirroredRow;
  constexpr std::uint64_t kInfinity = 0x7f800000ULL;
  constexpr std::uint64_t kPart = 1ULL << 22;
  const std::uint64_t parts = (kInfinity + kPart) / kPart;
  const float knee = 0.0031308f;
  std::uint32_t kneeBits = 0;
  std::memcpy(&kneeBits, &knee, 4);
  const std::uint64_t allowed = std::uint64_t{kneeBits} + 1;  // the key whose value may lie below its predecessor's
  struct Part {
    float first = 0.0f, last = 0.0f;
    std::uint64_t falls = 0;
  };
  std::vector<Part> results(parts);
  forEachKeyPart(parts, kPart, kInfinity + 1, threads,
                 [&](std::uint64_t p, std::uint64_t begin, std::uint64_t count, const float* in, float* out) {
                   Part& r = results[p];
                   encodeSrgbMirroredRow(in, out, count);
                   r.first = out[0];
                   r.last = out[count - 1];
                   for (std::uint64_t i = 1; i < count; ++i)
                     if (out[i] < out[i - 1] && begin + i != allowed) ++r.falls;
                 });
  std::uint64_t faults = 0;
  for (std::uint64_t p = 0; p < parts; ++p) {
    faults += results[p].falls;
    if (p > 0 && results[p].first < results[p - 1].last && p * kPart != allowed) ++faults;
  }
  const float around[2] = {knee, std::nextafter(knee, 1.0f)};
  float encoded[2];
  encodeSrgbMirroredRow(around, encoded, 2);
  std::printf("order: %a at the knee, %a just above; %llu other falls\n", static_cast<double>(encoded[0]),
              static_cast<double>(encoded[1]), static_cast<unsigned long long>(faults));
  return faults;
}

// encodedByLines (the percentile histogram's lines through the encoded curve)
// within kEncodedLineError of the curve on every float in [+0, 2). Prints the
// largest distance found.
std::uint64_t checkEncodedLines(unsigned threads) {
  using velto::nodes::detail::encodedByLines;
  using velto::nodes::detail::encodeSrgbMirroredRow;
  using velto::nodes::detail::kEncodedLineError;
  constexpr std::uint64_t kEnd = 0x40000000ULL;  // 2
  constexpr std::uint64_t kPart = 1ULL << 22;
  std::vector<double> largest(kEnd / kPart, 0.0);
  forEachKeyPart(kEnd / kPart, kPart, kEnd, threads,
                 [&](std::uint64_t p, std::uint64_t, std::uint64_t count, const float* in, float* out) {
                   encodeSrgbMirroredRow(in, out, count);
                   double& d = largest[p];
                   for (std::uint64_t i = 0; i < count; ++i) {
                     d = std::max(d, std::fabs(static_cast<double>(encodedByLines(in[i])) - out[i]));
                   }
                 });
  const double d = *std::max_element(largest.begin(), largest.end());
  std::printf("lines: largest distance %a (%.3g), allowed %.3g\n", d, d, static_cast<double>(kEncodedLineError));
  return d <= static_cast<double>(kEncodedLineError) ? 0 : 1;
}

}  // namespace

int main(int argc, char** argv) {
  using namespace velto::nodes::detail;
  const std::string which = argc > 1 ? argv[1] : "both";
  if (which != "encode" && which != "decode" && which != "both" && which != "colour" && which != "exp" &&
      which != "codes" && which != "pixels" && which != "bytes" && which != "cbrt" && which != "blendif" &&
      which != "order" && which != "lines") {
    std::fprintf(stderr,
                 "usage: srgb_transfer_check [encode|decode|both|colour|exp|codes|pixels|bytes|cbrt|blendif|order|lines] "
                 "[first last [threads]]\n");
    return 2;
  }
  const bool cbrt = which == "cbrt";
  const std::uint64_t first = argc > 2 ? std::strtoull(argv[2], nullptr, 16) : (cbrt ? 0x00800000ULL : 0);
  const std::uint64_t last =
      argc > 3 ? std::strtoull(argv[3], nullptr, 16) : (cbrt ? 0x7f800000ULL : 0xffffffffULL);
  const unsigned threads = argc > 4 ? static_cast<unsigned>(std::max(1, std::atoi(argv[4]))) : 3;
  std::uint64_t mismatches = 0;
  if (which == "blendif") return checkBlendIfSteps(threads) == 0 ? 0 : 1;
  if (which == "order") return checkEncodeOrder(threads) == 0 ? 0 : 1;
  if (which == "lines") return checkEncodedLines(threads) == 0 ? 0 : 1;
  if (which == "exp") {
    const One exponential = [](float v) { return std::exp(v); };
    return check("exp", expRow, exponential, first, last, threads) == 0 ? 0 : 1;
  }
  if (cbrt) {
    const One cubeRoot = [](float v) { return std::cbrt(v); };
    return check("cbrt", cubeRootRow, cubeRoot, first, last, threads) == 0 ? 0 : 1;
  }
  if (which == "codes" || which == "bytes") {
    using velto::core::srgbCodes16;
    using velto::core::srgbCodes8;
    using velto::core::srgbPixels8;
    mismatches += check("codes 8, host", codesAsRow<std::uint8_t, srgbCodes8>, hostCode<255>, first, last, threads);
    mismatches += check("codes 8, writer", codesAsRow<std::uint8_t, srgbCodes8>, writerCode<255>, first, last, threads);
    if (which == "bytes") {
      mismatches += check("pixels 8, colour", pixelsAsRow<std::uint8_t, srgbPixels8, false>, hostCode<255>, first,
                          last, threads);
      mismatches += check("pixels 8, alpha", pixelsAsRow<std::uint8_t, srgbPixels8, true>, alphaCode<255>, first,
                          last, threads);
      return mismatches == 0 ? 0 : 1;
    }
    mismatches += check("codes 16, host", codesAsRow<std::uint16_t, srgbCodes16>, hostCode<65535>, first, last, threads);
    mismatches +=
        check("codes 16, writer", codesAsRow<std::uint16_t, srgbCodes16>, writerCode<65535>, first, last, threads);
    return mismatches == 0 ? 0 : 1;
  }
  if (which == "pixels") {
    using velto::core::srgbPixels16;
    using velto::core::srgbPixels8;
    mismatches += check("pixels 8, colour", pixelsAsRow<std::uint8_t, srgbPixels8, false>, hostCode<255>, first, last,
                        threads);
    mismatches +=
        check("pixels 8, alpha", pixelsAsRow<std::uint8_t, srgbPixels8, true>, alphaCode<255>, first, last, threads);
    mismatches += check("pixels 16, colour", pixelsAsRow<std::uint16_t, srgbPixels16, false>, hostCode<65535>, first,
                        last, threads);
    mismatches += check("pixels 16, alpha", pixelsAsRow<std::uint16_t, srgbPixels16, true>, alphaCode<65535>, first,
                        last, threads);
    return mismatches == 0 ? 0 : 1;
  }
  if (which == "colour") {
    mismatches += check("encode colour", colourAsRow<encodeSrgbMirroredColourRow>, encodeSrgbMirrored, first, last,
                        threads);
    mismatches += check("decode colour", colourAsRow<decodeSrgbMirroredColourRow>, decodeSrgbMirrored, first, last,
                        threads);
    return mismatches == 0 ? 0 : 1;
  }
  if (which != "decode") mismatches += check("encode", encodeSrgbMirroredRow, encodeSrgbMirrored, first, last, threads);
  if (which != "encode") mismatches += check("decode", decodeSrgbMirroredRow, decodeSrgbMirrored, first, last, threads);
  return mismatches == 0 ? 0 : 1;
}
