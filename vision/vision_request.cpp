#include "vision/vision_request.h"

#include <algorithm>
#include <array>
#include <bit>
#include <charconv>
#include <cmath>
#include <cstddef>
#include <cstring>
#include <limits>
#include <system_error>

#if defined(__AVX2__)
#include <immintrin.h>
#endif

#include "core/fresh_vector.h"
#include "core/image_buffer.h"

namespace velto::vision {

std::mutex& visionMutex() {
  static std::mutex mutex;
  return mutex;
}

bool isUsableVisionImage(const core::ImageBuffer& image) noexcept {
  const core::ImageDesc& d = image.desc;
  if (d.width < 1 || d.height < 1 || d.channels < 1 || d.channels > 4 || image.tiles.empty()) return false;
  // Every tile the reads below touch must be there with the image's channel
  // count; a hand-built image with a short tile list is refused like an
  // image without tiles.
  const auto expected = static_cast<std::size_t>(image.tilesAcross()) * static_cast<std::size_t>(image.tilesDown());
  if (image.tiles.size() < expected) return false;
  for (std::size_t i = 0; i < expected; ++i) {
    const core::Tile* t = image.tiles[i].get();
    if (t == nullptr || t->data == nullptr || t->channels != d.channels) return false;
  }
  return true;
}

std::uint8_t srgbByte(float sample) noexcept {
  float v = sample;
  if (v < 0.0f) v = 0.0f;
  if (v > 1.0f) v = 1.0f;
  static const float kExponent = static_cast<float>(1.0 / 2.4);
  float e = v <= 0.0031308f ? 12.92f * v : std::fma(1.055f, std::pow(v, kExponent), -0.055f);
  if (e < 0.0f) e = 0.0f;
  if (e > 1.0f) e = 1.0f;
  const float scaled = e * 255.0f;
  if (!(scaled >= 0.0f)) return 0;  // NaN
  return static_cast<std::uint8_t>(std::round(scaled));
}

namespace {

// srgbByte is non-decreasing in its argument, so on [0, 1] it is fixed by the
// 255 samples at which it first reaches each byte. Those are found once by
// bisection over the float bit patterns (which order non-negative floats as
// their values); a table over the top bits of the pattern then gives the byte
// at the start of each bucket, and at most a step or two past it is found by
// comparing with the thresholds. Where no bucket holds two thresholds (the
// bytes' thresholds lie tens of thousands of patterns apart), eight samples
// at a time read one entry per bucket instead: its start's byte and the place
// of the threshold inside it.
struct SrgbByteTable {
  static constexpr int kShift = 14;
  static constexpr std::uint32_t kBucket = 1u << kShift;
  static constexpr std::uint32_t kOne = 0x3F800000u;  // the pattern of 1.0f
  std::array<std::uint32_t, 257> threshold{};         // threshold[b]: first pattern giving b; [256] past 1
  std::array<std::uint8_t, (kOne >> kShift) + 1> bucketStart{};
  // Per bucket: the byte at its start in the low 8 bits, above them the place
  // of the threshold inside it (from 1; kBucket when none).
  std::array<std::uint32_t, (kOne >> kShift) + 1> bucketEntry{};
  bool entriesExact = true;  // no bucket holds two thresholds

  SrgbByteTable() {
    threshold[0] = 0;
    for (int b = 1; b <= 255; ++b) {
      std::uint32_t lo = 0;
      std::uint32_t hi = kOne;  // srgbByte(1) = 255 >= b
      while (lo < hi) {
        const std::uint32_t mid = lo + (hi - lo) / 2;
        if (srgbByte(std::bit_cast<float>(mid)) >= b) {
          hi = mid;
        } else {
          lo = mid + 1;
        }
      }
      threshold[static_cast<std::size_t>(b)] = lo;
    }
    threshold[256] = kOne + 1;
    int b = 0;
    for (std::uint32_t i = 0; i < bucketStart.size(); ++i) {
      const std::uint32_t first = i << kShift;
      while (b < 255 && threshold[static_cast<std::size_t>(b) + 1] <= first) ++b;
      bucketStart[i] = static_cast<std::uint8_t>(b);
      std::uint32_t place = kBucket;
      if (b < 255 && threshold[static_cast<std::size_t>(b) + 1] - first < kBucket) {
        place = threshold[static_cast<std::size_t>(b) + 1] - first;
        if (b + 1 < 255 && threshold[static_cast<std::size_t>(b) + 2] - first < kBucket) entriesExact = false;
      }
      bucketEntry[i] = place << 8 | static_cast<std::uint32_t>(b);
    }
  }

  std::uint8_t lookup(float sample) const noexcept {
    if (!(sample > 0.0f)) return 0;  // NaN, negative, zero
    if (sample >= 1.0f) return 255;
    const std::uint32_t bits = std::bit_cast<std::uint32_t>(sample);
    std::uint32_t b = bucketStart[bits >> kShift];
    while (bits >= threshold[b + 1]) ++b;
    return static_cast<std::uint8_t>(b);
  }
};

const SrgbByteTable& srgbByteTable() {
  static const SrgbByteTable table;
  return table;
}

// out[i] = table.lookup(in[i]) for i < count; with kOpaque, 255 for every
// fourth (i mod 4 = 3) instead, so that four-channel pixels come out as the
// picture's R, G, B, X.
template <bool kOpaque>
void sampleBytes(const SrgbByteTable& table, const float* in, std::uint8_t* out, std::size_t count) {
  std::size_t i = 0;
#if defined(__AVX2__)
  if (table.entriesExact) {
    const __m256 zero = _mm256_setzero_ps();
    const __m256 one = _mm256_set1_ps(1.0f);
    const __m256i low = _mm256_set1_epi32(0xFF);
    const __m256i inBucket = _mm256_set1_epi32(static_cast<int>(SrgbByteTable::kBucket - 1));
    const __m256i first = _mm256_set1_epi32(1);
    const __m256i fourth = kOpaque ? _mm256_setr_epi32(0, 0, 0, 0xFF, 0, 0, 0, 0xFF) : _mm256_setzero_si256();
    const std::uint32_t* entries = table.bucketEntry.data();
    for (; count - i >= 8; i += 8) {
      // NaN, negatives and zeros become +0 (max passes its second operand
      // on a NaN), 1 and above 1, whose buckets give 0 and 255.
      const __m256 clamped = _mm256_min_ps(_mm256_max_ps(_mm256_loadu_ps(in + i), zero), one);
      const __m256i bits = _mm256_castps_si256(clamped);
      alignas(32) std::uint32_t bucket[8];
      _mm256_store_si256(reinterpret_cast<__m256i*>(bucket), _mm256_srli_epi32(bits, SrgbByteTable::kShift));
      const __m256i entry = _mm256_setr_epi32(
          static_cast<int>(entries[bucket[0]]), static_cast<int>(entries[bucket[1]]),
          static_cast<int>(entries[bucket[2]]), static_cast<int>(entries[bucket[3]]),
          static_cast<int>(entries[bucket[4]]), static_cast<int>(entries[bucket[5]]),
          static_cast<int>(entries[bucket[6]]), static_cast<int>(entries[bucket[7]]));
      // -1 where the place in the bucket reaches the threshold's place.
      const __m256i past = _mm256_cmpgt_epi32(_mm256_and_si256(bits, inBucket),
                                              _mm256_sub_epi32(_mm256_srli_epi32(entry, 8), first));
      const __m256i code = _mm256_or_si256(_mm256_sub_epi32(_mm256_and_si256(entry, low), past), fourth);
      const __m256i words = _mm256_packus_epi32(code, code);
      const __m256i bytes = _mm256_packus_epi16(words, words);  // codes 0-3 and 4-7 each at a half's start
      _mm_storel_epi64(reinterpret_cast<__m128i*>(out + i),
                       _mm_unpacklo_epi32(_mm256_castsi256_si128(bytes), _mm256_extracti128_si256(bytes, 1)));
    }
  }
#endif
  for (; i < count; ++i) out[i] = kOpaque && i % 4 == 3 ? 255 : table.lookup(in[i]);
}

// One tile row of N-channel pixels into R, G, B, X bytes: grey from one
// channel, channel 1 into green and channel 0 into red and blue for two, the
// first three channels otherwise. Every sample of the row is looked up, the
// unused ones too, so that the lookups run eight at a time; four channels go
// straight into place.
template <int N>
void encodeTileRow(const SrgbByteTable& table, const float* from, std::uint8_t* to, int columns) {
  if constexpr (N == 4) {
    sampleBytes<true>(table, from, to, static_cast<std::size_t>(columns) * 4);
    return;
  }
  std::uint8_t bytes[core::kTileSize * N];
  sampleBytes<false>(table, from, bytes, static_cast<std::size_t>(columns) * N);
  for (std::size_t x = 0; x < static_cast<std::size_t>(columns); ++x) {
    const std::uint8_t* p = bytes + x * N;
    std::uint8_t* q = to + x * 4;
    q[0] = p[0];
    q[1] = p[N == 1 ? 0 : 1];
    q[2] = p[N <= 2 ? 0 : 2];
    q[3] = 255;
  }
}

}  // namespace

std::optional<platform::SrgbImage> makeSrgbImage(const core::ImageBuffer& image) {
  return makeSrgbImage(image, core::ParallelForFn{});
}

std::optional<platform::SrgbImage> makeSrgbImage(const core::ImageBuffer& image, const core::ParallelForFn& parallel) {
  const int width = image.desc.width;
  const int height = image.desc.height;
  const int channels = image.desc.channels;
  if (width < 1 || height < 1) return std::nullopt;
  const auto pixelCount = static_cast<std::uint64_t>(width) * static_cast<std::uint64_t>(height);
  if (pixelCount > std::numeric_limits<std::size_t>::max() / 4) return std::nullopt;
  platform::SrgbImage out;
  out.width = width;
  out.height = height;
  // A 24 MP picture is 96 MB: mapped in large pages at once, or its first
  // write pays a page fault per 4 KiB and costs more than the encoding; with
  // a loop, on its workers, as the system zeroes every page it maps.
  const auto bytes = static_cast<std::size_t>(pixelCount) * 4;
  out.pixels = parallel ? core::freshVector<std::uint8_t>(bytes, parallel) : core::freshVector<std::uint8_t>(bytes);
  const SrgbByteTable& table = srgbByteTable();
  const int across = image.tilesAcross();
  const auto rows = [&](std::size_t begin, std::size_t end) {
    for (std::size_t yy = begin; yy < end; ++yy) {
      const int y = static_cast<int>(yy);
      const int ty = y / core::kTileSize;
      const int row = y % core::kTileSize;
      std::uint8_t* outRow = out.pixels.data() + yy * static_cast<std::size_t>(width) * 4;
      for (int tx = 0; tx < across; ++tx) {
        const int x0 = tx * core::kTileSize;
        const int columns = std::min(core::kTileSize, width - x0);
        const float* from = image.tile(tx, ty)->data + static_cast<std::size_t>(row) * core::kTileSize * channels;
        std::uint8_t* to = outRow + static_cast<std::size_t>(x0) * 4;
        switch (channels) {
          case 1: encodeTileRow<1>(table, from, to, columns); break;
          case 2: encodeTileRow<2>(table, from, to, columns); break;
          case 3: encodeTileRow<3>(table, from, to, columns); break;
          default: encodeTileRow<4>(table, from, to, columns); break;
        }
      }
    }
  };
  if (parallel) {
    parallel(static_cast<std::size_t>(height), rows);
  } else {
    rows(0, static_cast<std::size_t>(height));
  }
  return out;
}

std::vector<float> resampleBilinear(const std::vector<float>& src, int srcWidth, int srcHeight, int dstWidth,
                                    int dstHeight) {
  const std::int64_t count =
      dstWidth < 1 || dstHeight < 1 ? 0 : static_cast<std::int64_t>(dstWidth) * static_cast<std::int64_t>(dstHeight);
  std::vector<float> out(static_cast<std::size_t>(count), 0.0f);
  if (srcWidth < 1 || srcHeight < 1 || dstWidth < 1 || dstHeight < 1) return out;
  if (srcWidth == dstWidth && srcHeight == dstHeight) {
    std::copy_n(src.begin(), static_cast<std::ptrdiff_t>(count), out.begin());
    return out;
  }
  const double yScale = srcHeight == 1 ? 0.0 : static_cast<double>(srcHeight - 1) / (std::max(dstHeight, 2) - 1);
  const double xScale = static_cast<double>(srcWidth - 1) / (std::max(dstWidth, 2) - 1);
  const auto at = [&](int r, int c) {
    return static_cast<double>(src[static_cast<std::size_t>(r) * static_cast<std::size_t>(srcWidth) +
                                   static_cast<std::size_t>(c)]);
  };
  for (int y = 0; y < dstHeight; ++y) {
    const double sy = srcHeight == 1 ? 0.0 : yScale * y;
    const double y0 = std::floor(sy);
    const double fy = sy - y0;
    const int r0 = std::clamp(static_cast<int>(y0), 0, srcHeight - 1);
    const int r1 = std::clamp(static_cast<int>(y0) + 1, 0, srcHeight - 1);
    float* outRow = out.data() + static_cast<std::size_t>(y) * static_cast<std::size_t>(dstWidth);
    for (int x = 0; x < dstWidth; ++x) {
      const double sx = xScale * x;
      const double x0 = std::floor(sx);
      const double fx = sx - x0;
      const int c0 = std::clamp(static_cast<int>(x0), 0, srcWidth - 1);
      const int c1 = std::clamp(static_cast<int>(x0) + 1, 0, srcWidth - 1);
      const double a = at(r0, c0);
      const double top = std::fma(at(r0, c1) - a, fx, a);
      const double c = at(r1, c0);
      const double bottom = std::fma(at(r1, c1) - c, fx, c);
      outRow[x] = static_cast<float>(std::fma(bottom - top, fy, top));
    }
  }
  return out;
}

std::string answerErrorText(const platform::VisionAnswer& answer, std::string_view fallback) {
  if (answer.status == platform::VisionStatus::Unavailable) return std::string(kNotAvailableText);
  if (answer.errorDescription) return "Vision: " + *answer.errorDescription;
  return std::string(fallback);
}

std::string exceptionErrorText(const platform::VisionException& exception) {
  return "Vision: " + exception.reason().value_or("unknown exception");
}

std::optional<std::vector<float>> readPixelPlane(const platform::VisionPixelBuffer& buffer, PlaneReading reading) {
  const int width = buffer.width;
  const int height = buffer.height;
  if (width < 1 || height < 1 || buffer.bytes.empty()) return std::nullopt;
  const bool floats = buffer.pixelFormat == platform::kPixelFormatOneComponent32Float && reading != PlaneReading::Bytes;
  if (reading == PlaneReading::FloatsOrBytes && !floats && buffer.pixelFormat != platform::kPixelFormatOneComponent8) {
    return std::nullopt;
  }
  const std::uint64_t rowBytes = static_cast<std::uint64_t>(width) * (floats ? sizeof(float) : 1u);
  const std::uint64_t stride = buffer.bytesPerRow;
  if (stride < rowBytes) return std::nullopt;
  if (buffer.bytes.size() < rowBytes ||
      static_cast<std::uint64_t>(height - 1) > (buffer.bytes.size() - rowBytes) / stride) {
    return std::nullopt;
  }
  std::vector<float> plane(static_cast<std::size_t>(width) * static_cast<std::size_t>(height));
  for (int y = 0; y < height; ++y) {
    const std::uint8_t* row = buffer.bytes.data() + static_cast<std::size_t>(y) * buffer.bytesPerRow;
    float* out = plane.data() + static_cast<std::size_t>(y) * static_cast<std::size_t>(width);
    if (floats) {
      std::memcpy(out, row, static_cast<std::size_t>(width) * sizeof(float));
      if (reading == PlaneReading::ClampedFloatsOrBytes) {
        for (int x = 0; x < width; ++x) out[x] = clamp01(out[x]);
      }
    } else {
      for (int x = 0; x < width; ++x) out[x] = static_cast<float>(row[x]) / 255.0f;
    }
  }
  return plane;
}

core::ImageBuffer maskImageFromPlane(const std::vector<float>& plane, int planeWidth, int planeHeight, int width,
                                     int height, core::BufferPool& pool) {
  const std::vector<float> sized = planeWidth == width && planeHeight == height
                                       ? plane
                                       : resampleBilinear(plane, planeWidth, planeHeight, width, height);
  core::ImageDesc desc;
  desc.width = width;
  desc.height = height;
  desc.channels = 4;
  core::ImageBuffer image(desc, pool);
  const int across = image.tilesAcross();
  const int down = image.tilesDown();
  for (int ty = 0; ty < down; ++ty) {
    for (int tx = 0; tx < across; ++tx) {
      float* data = image.mutableTile(tx, ty)->mutableData();
      const int columns = std::min(core::kTileSize, width - tx * core::kTileSize);
      const int rows = std::min(core::kTileSize, height - ty * core::kTileSize);
      for (int y = 0; y < rows; ++y) {
        const float* from = sized.data() +
                            static_cast<std::size_t>(ty * core::kTileSize + y) * static_cast<std::size_t>(width) +
                            static_cast<std::size_t>(tx) * core::kTileSize;
        float* to = data + static_cast<std::size_t>(y) * core::kTileSize * 4;
        for (int x = 0; x < columns; ++x) {
          const float v = clamp01(from[x]);
          to[4 * x] = v;
          to[4 * x + 1] = v;
          to[4 * x + 2] = v;
          to[4 * x + 3] = 1.0f;
        }
      }
    }
  }
  return image;
}

}  // namespace velto::vision

namespace velto::nodes::detail {

std::string formatOneDecimal(double value) {
  // to_chars with a precision prints as printf's %.1f does in the C locale,
  // which is what a classic-locale stream in fixed notation writes.
  char buffer[400];
  const std::to_chars_result r = std::to_chars(buffer, buffer + sizeof(buffer), value, std::chars_format::fixed, 1);
  if (r.ec != std::errc()) return std::string();
  return std::string(buffer, r.ptr);
}

}  // namespace velto::nodes::detail
