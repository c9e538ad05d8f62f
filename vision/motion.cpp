#include "vision/motion.h"

#include <algorithm>
#include <cmath>
#include <cstdint>
#include <cstring>
#include <functional>
#include <limits>
#include <type_traits>

#if defined(__AVX2__)
#include <immintrin.h>
#endif

#include "core/fresh_vector.h"
#include "platform/fresh_memory.h"

namespace velto::vision {

namespace {

constexpr std::uint8_t kMidGrey = 128;  // 0.5 on the 8-bit sRGB canvas

// Resampled flow fields above this size are written past the caches.
constexpr std::size_t kStreamedFlowBytes = std::size_t{32} << 20;

// Source intervals of an area reduction along one axis: for each target
// index, the first source index and the weights of the source pixels its
// interval [i·s, (i + 1)·s) covers, normalised to a sum of 1.
struct AreaAxis {
  std::vector<int> first;
  std::vector<int> count;
  std::vector<float> weights;  // count[i] weights per target index, in order
  std::vector<std::size_t> offset;
};

AreaAxis areaAxis(int source, int target) {
  AreaAxis axis;
  axis.first.resize(static_cast<std::size_t>(target));
  axis.count.resize(static_cast<std::size_t>(target));
  axis.offset.resize(static_cast<std::size_t>(target));
  const double scale = static_cast<double>(source) / target;
  for (int i = 0; i < target; ++i) {
    const double begin = i * scale;
    const double end = std::min((i + 1) * scale, static_cast<double>(source));
    const int lo = std::clamp(static_cast<int>(std::floor(begin)), 0, source - 1);
    const int hi = std::clamp(static_cast<int>(std::ceil(end)) - 1, lo, source - 1);
    axis.first[static_cast<std::size_t>(i)] = lo;
    axis.count[static_cast<std::size_t>(i)] = hi - lo + 1;
    axis.offset[static_cast<std::size_t>(i)] = axis.weights.size();
    double total = 0.0;
    for (int s = lo; s <= hi; ++s) {
      const double w = std::max(0.0, std::min(end, s + 1.0) - std::max(begin, static_cast<double>(s)));
      axis.weights.push_back(static_cast<float>(w));
      total += w;
    }
    for (int k = 0; k < hi - lo + 1; ++k) {
      float& w = axis.weights[axis.offset[static_cast<std::size_t>(i)] + static_cast<std::size_t>(k)];
      w = total > 0.0 ? static_cast<float>(w / total) : 1.0f / static_cast<float>(hi - lo + 1);
    }
  }
  return axis;
}

// Whether none of n floats is an infinity or NaN (all exponent bits set).
bool allFinite(const float* v, std::size_t n) {
  std::size_t i = 0;
  std::uint32_t special = 0;
#if defined(__AVX2__)
  const __m256i exponent = _mm256_set1_epi32(0x7f800000);
  __m256i any = _mm256_setzero_si256();
  for (; i + 8 <= n; i += 8) {
    const __m256i bits = _mm256_and_si256(_mm256_loadu_si256(reinterpret_cast<const __m256i*>(v + i)), exponent);
    any = _mm256_or_si256(any, _mm256_cmpeq_epi32(bits, exponent));
  }
  special = static_cast<std::uint32_t>(_mm256_movemask_epi8(any));
#endif
  for (; i < n; ++i) special |= std::isfinite(v[i]) ? 0u : 1u;
  return special == 0;
}

}  // namespace

std::pair<int, int> opticalFlowComputeSize(int width, int height, int maxSide) noexcept {
  const int longer = std::max(width, height);
  if (maxSide < 1 || longer <= maxSide) return {width, height};
  const double scale = static_cast<double>(maxSide) / longer;
  const auto side = [scale](int v) { return std::max(static_cast<int>(std::round(scale * v)), 8); };
  return {side(width), side(height)};
}

std::optional<platform::SrgbImage> scaleSrgbImage(const platform::SrgbImage& image, int width, int height) {
  if (width < 1 || height < 1 || image.width < 1 || image.height < 1) return std::nullopt;
  const AreaAxis xs = areaAxis(image.width, width);
  const AreaAxis ys = areaAxis(image.height, height);
  // Rows first (horizontal pass into floats), then columns.
  std::vector<float> rows(static_cast<std::size_t>(image.height) * static_cast<std::size_t>(width) * 3);
  for (int y = 0; y < image.height; ++y) {
    const std::uint8_t* src = image.pixels.data() + static_cast<std::size_t>(y) * image.width * 4;
    float* dst = rows.data() + static_cast<std::size_t>(y) * width * 3;
    for (int x = 0; x < width; ++x) {
      const std::size_t o = xs.offset[static_cast<std::size_t>(x)];
      float r = 0.0f, g = 0.0f, b = 0.0f;
      for (int k = 0; k < xs.count[static_cast<std::size_t>(x)]; ++k) {
        const std::uint8_t* p = src + static_cast<std::size_t>(xs.first[static_cast<std::size_t>(x)] + k) * 4;
        const float w = xs.weights[o + static_cast<std::size_t>(k)];
        r += w * p[0];
        g += w * p[1];
        b += w * p[2];
      }
      dst[3 * x] = r;
      dst[3 * x + 1] = g;
      dst[3 * x + 2] = b;
    }
  }
  platform::SrgbImage out;
  out.width = width;
  out.height = height;
  out.pixels.resize(static_cast<std::size_t>(width) * static_cast<std::size_t>(height) * 4);
  for (int y = 0; y < height; ++y) {
    const std::size_t o = ys.offset[static_cast<std::size_t>(y)];
    std::uint8_t* dst = out.pixels.data() + static_cast<std::size_t>(y) * width * 4;
    for (int x = 0; x < width; ++x) {
      float sum[3] = {0.0f, 0.0f, 0.0f};
      for (int k = 0; k < ys.count[static_cast<std::size_t>(y)]; ++k) {
        const float w = ys.weights[o + static_cast<std::size_t>(k)];
        const float* p =
            rows.data() + (static_cast<std::size_t>(ys.first[static_cast<std::size_t>(y)] + k) * width + x) * 3;
        for (int c = 0; c < 3; ++c) sum[c] += w * p[c];
      }
      for (int c = 0; c < 3; ++c) dst[4 * x + c] = static_cast<std::uint8_t>(std::clamp(sum[c] + 0.5f, 0.0f, 255.0f));
      dst[4 * x + 3] = 255;
    }
  }
  return out;
}

platform::SrgbImage shiftSrgbImage(const platform::SrgbImage& image, int dx, int dy) {
  platform::SrgbImage out;
  out.width = image.width;
  out.height = image.height;
  out.pixels.assign(image.pixels.size(), kMidGrey);
  for (std::size_t i = 3; i < out.pixels.size(); i += 4) out.pixels[i] = 255;
  const long long w = image.width;
  const long long h = image.height;
  const long long x0 = std::clamp<long long>(dx, 0, w);
  const long long x1 = std::clamp<long long>(w + static_cast<long long>(dx), 0, w);
  if (x1 <= x0) return out;
  for (long long y = 0; y < h; ++y) {
    const long long sy = y - dy;
    if (sy < 0 || sy >= h) continue;
    std::memcpy(out.pixels.data() + (y * w + x0) * 4, image.pixels.data() + (sy * w + (x0 - dx)) * 4,
                static_cast<std::size_t>((x1 - x0) * 4));
  }
  return out;
}

bool readFlowPixelBuffer(const platform::VisionPixelBuffer& buffer, std::vector<float>& field, int& fieldWidth,
                         int& fieldHeight) {
  fieldWidth = buffer.width;
  fieldHeight = buffer.height;
  if (buffer.bytes.empty() || buffer.width < 1 || buffer.height < 1 ||
      buffer.pixelFormat != platform::kPixelFormatTwoComponent32Float) {
    return false;
  }
  const std::uint64_t rowBytes = static_cast<std::uint64_t>(buffer.width) * 2 * sizeof(float);
  const std::uint64_t stride = buffer.bytesPerRow;
  if (stride < rowBytes || buffer.bytes.size() < rowBytes ||
      static_cast<std::uint64_t>(buffer.height - 1) > (buffer.bytes.size() - rowBytes) / stride) {
    return false;
  }
  field.resize(static_cast<std::size_t>(buffer.width) * static_cast<std::size_t>(buffer.height) * 2);
  for (int y = 0; y < buffer.height; ++y) {
    std::memcpy(field.data() + static_cast<std::size_t>(y) * buffer.width * 2,
                buffer.bytes.data() + static_cast<std::size_t>(y) * stride, static_cast<std::size_t>(rowBytes));
  }
  return true;
}

template <typename Samples>
Samples resampleFlowField(const std::vector<float>& field, int fieldWidth, int fieldHeight, int width, int height,
                          const core::ParallelForFn& parallel) {
  const std::size_t count = static_cast<std::size_t>(width) * static_cast<std::size_t>(height) * 2;
  // Every row writes all of its samples, so the result can be left unwritten
  // until then, except where rows are left out below.
  constexpr bool unwritten = !std::is_same_v<Samples, std::vector<float>>;
  Samples out = [&] {
    if constexpr (unwritten) {
      return Samples(count);
    } else {
      // The pages of a result this size cost more to map than to fill:
      // mapped on the workers when there are any.
      return parallel ? core::freshVector<float>(count, parallel) : core::freshVector<float>(count);
    }
  }();
  // Only huge pages are asked for: each row's first writes map its pages on
  // its own thread, side by side with the others, while they are still in
  // cache for the samples that follow.
  const platform::LargeBufferPieces advice(unwritten ? out.data() : nullptr, unwritten ? count * sizeof(float) : 0);
  if (fieldWidth < 1 || fieldHeight < 1 || width < 1 || height < 1) {
    if constexpr (unwritten) std::fill(out.begin(), out.end(), 0.0f);
    return out;
  }
  struct Tap {
    int i0, i1;
    double t;
  };
  const auto taps = [](int field, int full) {
    std::vector<Tap> list(static_cast<std::size_t>(full));
    for (int i = 0; i < full; ++i) {
      double s = i;
      if (field != full) s = std::clamp((i + 0.5) * field / full - 0.5, 0.0, static_cast<double>(field - 1));
      const double f = std::floor(s);
      const int i0 = static_cast<int>(f);
      list[static_cast<std::size_t>(i)] = {i0, std::min(i0 + 1, field - 1), s - f};
    }
    return list;
  };
  const std::vector<Tap> xs = taps(fieldWidth, width);
  const std::vector<Tap> ys = taps(fieldHeight, height);
  const double scale[2] = {static_cast<double>(width) / fieldWidth, static_cast<double>(height) / fieldHeight};
  const auto samples = static_cast<std::size_t>(width) * 2;
  const auto fieldSamples = static_cast<std::size_t>(fieldWidth) * 2;
#if defined(__AVX2__)
  // The columns' taps as the vector loop below reads them: where each pixel's
  // two samples lie in a field row, and the fractions.
  std::vector<std::size_t> leftAt(xs.size());
  std::vector<std::size_t> rightAt(xs.size());
  std::vector<double> fractionAt(xs.size());
  for (std::size_t x = 0; x < xs.size(); ++x) {
    leftAt[x] = static_cast<std::size_t>(xs[x].i0) * 2;
    rightAt[x] = static_cast<std::size_t>(xs[x].i1) * 2;
    fractionAt[x] = xs[x].t;
  }
#endif
  // Field row i blended across at every target column, both components: the
  // target rows between two field rows share the two blends. True when every
  // component of the field row is finite: then so is every blend and every
  // sample made from two such rows, as each blend lies between two floats
  // and the scale is below 2^31.
  const auto across = [&](int i, double* blended) {
    const float* row = field.data() + static_cast<std::size_t>(i) * fieldSamples;
    const std::size_t n = samples / 2;
    std::size_t x = 0;
#if defined(__AVX2__)
    // Two pixels a register, each lane with the operations of the loop below.
    const std::size_t* const left = leftAt.data();
    const std::size_t* const right = rightAt.data();
    const double* const fraction = fractionAt.data();
    const __m256d one = _mm256_set1_pd(1.0);
    const auto pair = [row](std::size_t first, std::size_t second) {
      const __m128d two = _mm_loadh_pd(_mm_load_sd(reinterpret_cast<const double*>(row + first)),
                                       reinterpret_cast<const double*>(row + second));
      return _mm256_cvtps_pd(_mm_castpd_ps(two));
    };
    for (; x + 4 <= n; x += 4) {
      const __m256d four = _mm256_loadu_pd(fraction + x);
      const __m256d t[2] = {_mm256_permute4x64_pd(four, 0x50), _mm256_permute4x64_pd(four, 0xfa)};
#pragma GCC unroll 2
      for (std::size_t h = 0; h < 2; ++h) {
        const std::size_t a = x + 2 * h;
        _mm256_storeu_pd(blended + 2 * a,
                         _mm256_add_pd(_mm256_mul_pd(pair(left[a], left[a + 1]), _mm256_sub_pd(one, t[h])),
                                       _mm256_mul_pd(t[h], pair(right[a], right[a + 1]))));
      }
    }
#endif
    for (; x < n; ++x) {
      const Tap tx = xs[x];
      const float* left = row + static_cast<std::size_t>(tx.i0) * 2;
      const float* right = row + static_cast<std::size_t>(tx.i1) * 2;
      for (std::size_t c = 0; c < 2; ++c) {
        blended[2 * x + c] =
            static_cast<double>(left[c]) * (1.0 - tx.t) + tx.t * static_cast<double>(right[c]);
      }
    }
    return allFinite(row, fieldSamples);
  };
  const auto rows = [&](std::size_t begin, std::size_t end) {
    // Held here, where the stores below cannot change them.
    const std::size_t samples = static_cast<std::size_t>(width) * 2;
    const bool streamed = count * sizeof(float) > kStreamedFlowBytes;
    std::vector<double> held(2 * samples);
    double* blends[2] = {held.data(), held.data() + samples};
    int heldRow[2] = {-1, -1};
    bool heldFinite[2] = {false, false};
    // The blend of field row i, from the two held unless neither is it; the
    // one not also wanted as `keep` makes way. `finite` as across gives it.
    const auto blendOf = [&](int i, int keep, bool& finite) {
      for (int k = 0; k < 2; ++k) {
        if (heldRow[k] == i) {
          finite = heldFinite[k];
          return static_cast<const double*>(blends[k]);
        }
      }
      const int k = heldRow[0] == keep ? 1 : 0;
      heldFinite[k] = finite = across(i, blends[k]);
      heldRow[k] = i;
      return static_cast<const double*>(blends[k]);
    };
    for (std::size_t y = begin; y < end; ++y) {
      const Tap ty = ys[y];
      bool finiteTop = false;
      bool finiteBottom = false;
      const double* top = blendOf(ty.i0, ty.i1, finiteTop);
      const double* bottom = blendOf(ty.i1, ty.i0, finiteBottom);
      float* row = out.data() + y * samples;
      std::size_t i = 0;
      // One pixel's two samples: the rule each lane of the loops below follows.
      const auto pixel = [&](std::size_t at) {
        for (std::size_t c = 0; c < 2; ++c) {
          const double v = (top[at + c] * (1.0 - ty.t) + ty.t * bottom[at + c]) * scale[c];
          row[at + c] = std::isfinite(v) ? static_cast<float>(v) : 0.0f;
        }
      };
#if defined(__AVX2__)
      // Four pixels a step, two a register, each lane with pixel's
      // operations; a lane that is not finite is cleared to +0 before it
      // narrows, unless both field rows are finite throughout.
      const __m256d above = _mm256_set1_pd(1.0 - ty.t);
      const __m256d below = _mm256_set1_pd(ty.t);
      const __m256d scales = _mm256_setr_pd(scale[0], scale[1], scale[0], scale[1]);
      const auto blend = [&](std::size_t at) {
        return _mm256_mul_pd(_mm256_add_pd(_mm256_mul_pd(_mm256_loadu_pd(top + at), above),
                                           _mm256_mul_pd(below, _mm256_loadu_pd(bottom + at))),
                             scales);
      };
      const auto narrow = [](__m256d v) {
        const __m256d magnitude = _mm256_castsi256_pd(_mm256_set1_epi64x(0x7fffffffffffffff));
        const __m256d infinity = _mm256_set1_pd(std::numeric_limits<double>::infinity());
        return _mm256_cvtpd_ps(_mm256_and_pd(v, _mm256_cmp_pd(_mm256_and_pd(v, magnitude), infinity, _CMP_LT_OQ)));
      };
      if (finiteTop && finiteBottom) {
        // A result too large for the caches is written past them: it is not
        // read before it is written.
        if (streamed) {
          // Pixel by pixel up to a 32-byte boundary (the samples are 8-byte aligned).
          for (; i < samples && reinterpret_cast<std::uintptr_t>(row + i) % 32 != 0; i += 2) pixel(i);
          for (; i + 8 <= samples; i += 8) {
            _mm256_stream_ps(row + i, _mm256_set_m128(_mm256_cvtpd_ps(blend(i + 4)), _mm256_cvtpd_ps(blend(i))));
          }
        } else {
          for (; i + 8 <= samples; i += 8) {
            _mm256_storeu_ps(row + i, _mm256_set_m128(_mm256_cvtpd_ps(blend(i + 4)), _mm256_cvtpd_ps(blend(i))));
          }
        }
      } else {
        for (; i + 4 <= samples; i += 4) _mm_storeu_ps(row + i, narrow(blend(i)));
      }
#endif
      for (; i < samples; i += 2) pixel(i);
    }
#if defined(__AVX2__)
    // The streamed stores are seen by other threads before the rows count as done.
    if (streamed) _mm_sfence();
#endif
  };
  if (!parallel) {
    rows(0, static_cast<std::size_t>(height));
  } else if constexpr (unwritten) {
    // The rows a cancelled loop left out are zeros, as in a zeroed result.
    std::vector<std::uint8_t> ran(static_cast<std::size_t>(height));
    parallel(static_cast<std::size_t>(height), [&](std::size_t begin, std::size_t end) {
      rows(begin, end);
      std::fill(ran.begin() + static_cast<std::ptrdiff_t>(begin), ran.begin() + static_cast<std::ptrdiff_t>(end),
                std::uint8_t{1});
    });
    for (std::size_t y = 0; y < ran.size(); ++y) {
      if (ran[y] == 0) std::fill_n(out.data() + y * samples, samples, 0.0f);
    }
  } else {
    parallel(static_cast<std::size_t>(height), rows);
  }
  return out;
}

template std::vector<float> resampleFlowField(const std::vector<float>&, int, int, int, int,
                                              const core::ParallelForFn&);
template core::UninitVector<float> resampleFlowField(const std::vector<float>&, int, int, int, int,
                                                     const core::ParallelForFn&);

Matrix3 multiply3x3(const Matrix3& a, const Matrix3& b) noexcept {
  Matrix3 m{};
  for (int r = 0; r < 3; ++r) {
    for (int c = 0; c < 3; ++c) {
      double s = 0.0;
      for (int k = 0; k < 3; ++k) s += a[r][k] * b[k][c];
      m[r][c] = s;
    }
  }
  return m;
}

Matrix3 flipMatrixY(const Matrix3& m, double height) noexcept {
  const Matrix3 f = {{{1.0, 0.0, 0.0}, {0.0, -1.0, height}, {0.0, 0.0, 1.0}}};
  return multiply3x3(multiply3x3(f, m), f);
}

OpticalFlowResult computeOpticalFlow(const core::ImageBuffer& before, const core::ImageBuffer& after,
                                     std::uint32_t accuracy, bool useRevision1, int maxSide,
                                     const core::ParallelForFn& parallel) {
  const auto [sw, sh] = opticalFlowComputeSize(before.desc.width, before.desc.height, maxSide);
  platform::OpticalFlowRequest request;
  if (accuracy < 4) request.computationAccuracy = accuracy;
  request.revision = useRevision1 ? 1 : 2;
  std::vector<float> field;
  int fw = 0;
  int fh = 0;
  OpticalFlowResult result = runVisionPairRequest<OpticalFlowResult>(
      before, after,
      [&, sw = sw, sh = sh](platform::VisionBackend& backend, const platform::SrgbImage& first,
                            const platform::SrgbImage& second, OpticalFlowResult& out) {
        std::optional<platform::SrgbImage> a;
        std::optional<platform::SrgbImage> b;
        if (sw != first.width || sh != first.height) {
          a = scaleSrgbImage(first, sw, sh);
          b = a ? scaleSrgbImage(second, sw, sh) : std::nullopt;
          if (!a || !b) {
            out.error = "Vision: could not scale the input images.";
            return;
          }
        }
        const platform::OpticalFlowAnswer answer =
            backend.generateOpticalFlow(a ? *a : first, b ? *b : second, request);
        if (answer.status != platform::VisionStatus::Performed || answer.results.empty()) {
          out.error = answerErrorText(answer, "Vision: optical flow produced no result.");
          return;
        }
        if (!answer.results.front() || !readFlowPixelBuffer(*answer.results.front(), field, fw, fh)) {
          out.error = "Vision: optical flow returned no usable pixel buffer.";
          return;
        }
        out.ok = true;
      });
  if (!result.ok) return result;
  // Outside the Vision lock.
  result.width = before.desc.width;
  result.height = before.desc.height;
  result.flow = resampleFlowField<core::UninitVector<float>>(field, fw, fh, result.width, result.height, parallel);
  result.revision = request.revision;
  return result;
}

RegistrationResult registerImages(const core::ImageBuffer& reference, const core::ImageBuffer& moving,
                                  bool homographic) {
  const auto translation = [](platform::VisionBackend& backend, const platform::SrgbImage& ref,
                              const platform::SrgbImage& mov, platform::AffineTransform& transform,
                              std::string& error) {
    const platform::TranslationalRegistrationAnswer answer = backend.registerTranslation(ref, mov);
    if (answer.status == platform::VisionStatus::Performed && !answer.results.empty()) {
      transform = answer.results.front().value_or(platform::AffineTransform{});
      return true;
    }
    error = answerErrorText(answer, "Vision: registration produced no result.");
    return false;
  };
  return runVisionPairRequest<RegistrationResult>(
      reference, moving,
      [&](platform::VisionBackend& backend, const platform::SrgbImage& ref, const platform::SrgbImage& mov,
          RegistrationResult& result) {
        std::string error;
        platform::AffineTransform t;
        if (!homographic) {
          if (!translation(backend, ref, mov, t, error)) {
            result.error = std::move(error);
            return;
          }
          result.matrix = {{{t.a, -t.c, t.tx}, {-t.b, t.d, -t.ty}, {0.0, 0.0, 1.0}}};
          result.ok = result.valid = true;
          return;
        }
        // Pre-alignment by whole pixels, so the homography starts close.
        int dx = 0;
        int dy = 0;
        std::optional<platform::SrgbImage> shifted;
        if (translation(backend, ref, mov, t, error)) {
          const double rx = std::round(t.tx);
          const double ry = std::round(-t.ty);
          // NaN fails every comparison and leaves the image unshifted.
          if ((rx != 0.0 || ry != 0.0) && std::fabs(rx) < ref.width && std::fabs(ry) < ref.height) {
            dx = static_cast<int>(rx);
            dy = static_cast<int>(ry);
            shifted = shiftSrgbImage(mov, dx, dy);
          }
        }
        const platform::HomographicRegistrationAnswer answer =
            backend.registerHomography(ref, shifted ? *shifted : mov);
        if (answer.status != platform::VisionStatus::Performed || answer.results.empty()) {
          result.error = answerErrorText(answer, "Vision: registration produced no result.");
          return;
        }
        Matrix3 w{};
        for (int r = 0; r < 3; ++r) {
          for (int c = 0; c < 3; ++c) {
            w[r][c] = static_cast<double>(answer.results.front()[static_cast<std::size_t>(c)][static_cast<std::size_t>(r)]);
          }
        }
        const Matrix3 p = {{{1.0, 0.0, static_cast<double>(dx)}, {0.0, 1.0, static_cast<double>(dy)}, {0.0, 0.0, 1.0}}};
        result.matrix = multiply3x3(flipMatrixY(w, static_cast<double>(ref.height)), p);
        result.ok = result.valid = true;
      });
}

}  // namespace velto::vision
