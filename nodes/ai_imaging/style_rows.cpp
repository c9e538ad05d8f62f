#include "nodes/ai_imaging/style_rows.h"

#include <algorithm>
#include <array>
#include <cmath>
#include <cstddef>
#include <vector>

#include "nodes/ai_imaging/lab_lanes.h"
#include "nodes/ai_imaging/style_pixels.h"

#if defined(__AVX2__) && defined(__FMA__)
#include <immintrin.h>
#endif

namespace velto::nodes::detail::styletransfer {

namespace {

// One channel's value carried from the source's quantiles to the
// reference's: linear between neighbouring entries, shifted beyond the ends,
// the middle of the matching reference entries on a run of equal ones.
float mapQuantile(std::vector<float> const& source, std::vector<float> const& reference, float v) {
  const std::size_t n = source.size();
  const std::size_t above = static_cast<std::size_t>(std::upper_bound(source.begin(), source.end(), v) - source.begin());
  const std::size_t atLeast =
      static_cast<std::size_t>(std::lower_bound(source.begin(), source.end(), v) - source.begin());
  if (above == 0) return reference[0] + (v - source[0]);
  if (atLeast == n) return reference[n - 1] + (v - source[n - 1]);
  if (above == atLeast) {
    const std::size_t i = atLeast;
    const float t = source[i] > source[i - 1] ? (v - source[i - 1]) / (source[i] - source[i - 1]) : 0.0f;
    return reference[i - 1] * (1.0f - t) + t * reference[i];
  }
  return (reference[atLeast] + reference[above - 1]) * 0.5f;
}

#if defined(__AVX2__) && defined(__FMA__)
// The linear transfer of transferToLuminance four pixels at a time, from
// channel kFirst on, in double lanes with the same fused steps per channel
// as transferLab. Returns the pixels done.
template <std::size_t kFirst>
std::size_t transferLinearQuads(ColorTransfer const& transfer, float* const (&planes)[3], std::size_t count) {
  __m256d sourceMean[3];
  __m256d referenceMean[3];
  __m256d matrix[3][3];
  for (std::size_t c = 0; c < 3; ++c) {
    sourceMean[c] = _mm256_set1_pd(transfer.sourceMean[c]);
    referenceMean[c] = _mm256_set1_pd(transfer.referenceMean[c]);
    for (std::size_t k = 0; k < 3; ++k) matrix[c][k] = _mm256_set1_pd(transfer.matrix[c][k]);
  }
  float* const lPlane = planes[0];
  float* const aPlane = planes[1];
  float* const bPlane = planes[2];
  std::size_t p = 0;
  for (; p + 4 <= count; p += 4) {
    const __m128 lab[3] = {_mm_loadu_ps(lPlane + p), _mm_loadu_ps(aPlane + p), _mm_loadu_ps(bPlane + p)};
    // Unrolled, so that the channels stay in registers.
    __m256d centred[3];
#pragma GCC unroll 3
    for (std::size_t c = kFirst; c < 3; ++c) centred[c] = _mm256_sub_pd(_mm256_cvtps_pd(lab[c]), sourceMean[c]);
    __m128 moved[3] = {lab[0], lab[1], lab[2]};
#pragma GCC unroll 3
    for (std::size_t c = kFirst; c < 3; ++c) {
      __m256d sum = referenceMean[c];
#pragma GCC unroll 3
      for (std::size_t k = kFirst; k < 3; ++k) sum = _mm256_fmadd_pd(matrix[c][k], centred[k], sum);
      moved[c] = _mm256_cvtpd_ps(sum);
    }
    // luminanceOfLightness, lane by lane.
    const __m128 fy = _mm_div_ps(_mm_add_ps(moved[0], _mm_set1_ps(16.0f)), _mm_set1_ps(116.0f));
    const __m128 cube = _mm_mul_ps(_mm_mul_ps(fy, fy), fy);
    const __m128 line = _mm_mul_ps(_mm_sub_ps(fy, _mm_set1_ps(kLabOffset)), _mm_set1_ps(kLabSlope));
    const __m128 y = _mm_blendv_ps(line, cube, _mm_cmp_ps(fy, _mm_set1_ps(kLabKnee), _CMP_GT_OQ));
    _mm_storeu_ps(lPlane + p, _mm_and_ps(y, _mm_cmp_ps(y, _mm_setzero_ps(), _CMP_GT_OQ)));
    _mm_storeu_ps(aPlane + p, moved[1]);
    _mm_storeu_ps(bPlane + p, moved[2]);
  }
  return p;
}
#endif

// In place: `count` pixels of the planes L, a and b carried through
// `transfer`, then L replaced by its luminance.
void transferToLuminance(ColorTransfer const& transfer, float* const (&planes)[3], std::size_t count) {
  std::size_t p = 0;
#if defined(__AVX2__) && defined(__FMA__)
  if (transfer.mode == 0) {
    p = transfer.keepLuminance ? transferLinearQuads<1>(transfer, planes, count)
                               : transferLinearQuads<0>(transfer, planes, count);
  }
#endif
  for (; p < count; ++p) {
    const std::array<float, 3> lab = transferLab(transfer, {planes[0][p], planes[1][p], planes[2][p]});
    planes[0][p] = luminanceOfLightness(lab[0]);
    planes[1][p] = lab[1];
    planes[2][p] = lab[2];
  }
}

}  // namespace

std::array<float, 3> transferLab(ColorTransfer const& transfer, std::array<float, 3> const& lab) {
  std::array<float, 3> result = lab;
  const int first = transfer.keepLuminance ? 1 : 0;
  if (transfer.mode == 0) {
    for (int c = first; c < 3; ++c) {
      double sum = transfer.referenceMean[static_cast<std::size_t>(c)];
      for (int k = first; k < 3; ++k) {
        sum = std::fma(transfer.matrix[static_cast<std::size_t>(c)][static_cast<std::size_t>(k)],
                       static_cast<double>(lab[static_cast<std::size_t>(k)]) -
                           transfer.sourceMean[static_cast<std::size_t>(k)],
                       sum);
      }
      result[static_cast<std::size_t>(c)] = static_cast<float>(sum);
    }
    return result;
  }
  for (int c = first; c < 3; ++c) {
    const auto i = static_cast<std::size_t>(c);
    std::vector<float> const& source = transfer.sourceQuantiles[i];
    std::vector<float> const& reference = transfer.referenceQuantiles[i];
    if (source.empty() || reference.size() != source.size()) continue;
    result[i] = mapQuantile(source, reference, lab[i]);
  }
  return result;
}

RowSource workImageRows(core::ImageBuffer const& image) {
  core::ImageBuffer const* source = &image;
  const int colourChannels = colourChannelCount(image.desc.channels);
  return [source, colourChannels](int y, float* out) {
    readRgbRow(*source, colourChannels, y, out);
    const std::size_t n = static_cast<std::size_t>(source->desc.width) * 3;
    for (std::size_t i = 0; i < n; ++i) {
      const float v = out[i] > 0.0f ? out[i] : 0.0f;  // NaN and −0 give +0
      const float e = v <= 0.0031308f ? 12.92f * v : std::fma(std::pow(v, 0.41666666f), 1.055f, -0.055f);
      out[i] = e > 0.0f ? (e < 1.0f ? e : 1.0f) : 0.0f;
    }
  };
}

RowSource transferredRows(core::ImageBuffer const& image, ColorTransfer const& transfer) {
  core::ImageBuffer const* source = &image;
  ColorTransfer const* carried = &transfer;
  const int width = image.desc.width;
  const int colourChannels = colourChannelCount(image.desc.channels);
  return [source, carried, width, colourChannels](int y, float* out) {
    const auto count = static_cast<std::size_t>(width);
    readRgbRow(*source, colourChannels, y, out);
    for (std::size_t i = 0; i < count * 3; ++i) out[i] = out[i] < 0.0f ? 0.0f : out[i];  // a NaN stays
    // Lab as planes, which each step loads and stores in lanes directly,
    // kept per thread: rows come one after another on each.
    thread_local std::vector<float> lab;
    lab.resize(count * 3);
    float* const planes[3] = {lab.data(), lab.data() + count, lab.data() + 2 * count};
    linearRgbToLabPlanes(out, planes[0], planes[1], planes[2], count);
    transferToLuminance(*carried, planes, count);
    colorize::labChromaToLinearRgbInGamutRow(planes[0], planes[1], planes[2], out, count);
  };
}

}  // namespace velto::nodes::detail::styletransfer
