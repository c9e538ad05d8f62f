#include "nodes/retouch/retouch_planes.h"

#include <algorithm>
#include <cmath>
#include <cstring>
#include <limits>
#include <mutex>
#include <new>
#include <memory>
#include <utility>

#include "core/buffer_pool.h"
#include "core/lanes.h"
#include "platform/fresh_memory.h"

namespace velto::nodes::detail {

namespace {

// Eight floats in one AVX register, read and written at any column.
using Floats8 = core::FloatLanes;
using core::loadLanes;
using core::storeLanes;

std::size_t sampleCount(std::int32_t width, std::int32_t height) {
  if (width <= 0 || height <= 0) return 0;
  return static_cast<std::size_t>(width) * static_cast<std::size_t>(height);
}

// The feedback coefficients of the recursive filter, rounded to single
// precision, and the gain that makes its DC response 1 up to float rounding.
struct Recursion {
  float gain = 1.0f;
  float a1 = 0.0f;
  float a2 = 0.0f;
  float a3 = 0.0f;
};

Recursion recursionFor(double sigma) {
  const double s = std::max(sigma, 0.5);
  const double q = s >= 2.5 ? 0.98711 * s - 0.9633 : 3.97156 - 4.14554 * std::sqrt(1.0 - 0.26891 * s);
  const double q2 = q * q;
  const double q3 = q2 * q;
  const double b0 = 1.57825 + 2.44413 * q + 1.4281 * q2 + 0.422205 * q3;
  const double b1 = 2.44413 * q + 2.85619 * q2 + 1.26661 * q3;
  const double b2 = -(1.4281 * q2 + 1.26661 * q3);
  const double b3 = 0.422205 * q3;
  Recursion r;
  r.a1 = static_cast<float>(b1 / b0);
  r.a2 = static_cast<float>(b2 / b0);
  r.a3 = static_cast<float>(b3 / b0);
  r.gain = 1.0f - (r.a1 + r.a2 + r.a3);
  return r;
}

// One step of the recursion on any lane type (float or eight floats): the
// same operations in the same order, so every lane gets the scalar result.
template <class T>
inline T step(const Recursion& r, T v, T w1, T w2, T w3) {
  return r.gain * v + r.a1 * w1 + r.a2 * w2 + r.a3 * w3;
}

// Both passes over `n` positions of eight interleaved sequences (position i
// of sequence l at data[i * 8 + l]).
void recurseInterleaved8(const Recursion& r, float* data, std::size_t n) {
  Floats8 w1 = loadLanes(data);
  Floats8 w2 = w1;
  Floats8 w3 = w1;
  for (std::size_t i = 0; i < n; ++i) {
    const Floats8 out = step<Floats8>(r, loadLanes(data + i * 8), w1, w2, w3);
    w3 = w2;
    w2 = w1;
    w1 = out;
    storeLanes(data + i * 8, out);
  }
  w1 = loadLanes(data + (n - 1) * 8);
  w2 = w1;
  w3 = w1;
  for (std::size_t i = n; i-- > 0;) {
    const Floats8 out = step<Floats8>(r, loadLanes(data + i * 8), w1, w2, w3);
    w3 = w2;
    w2 = w1;
    w1 = out;
    storeLanes(data + i * 8, out);
  }
}

// Rows in groups of eight: each group is copied into an interleaved buffer so
// the eight recursions run side by side in one register, then copied back.
// A last group with fewer rows repeats its first row in the spare lanes.
void blurRows(core::ComputeContext& ctx, Plane& plane, const Recursion& r) {
  const int width = plane.width;
  const int height = plane.height;
  const auto groups = static_cast<std::size_t>((height + 7) / 8);
  ctx.parallelFor(groups, [&](std::size_t begin, std::size_t end) {
    std::unique_ptr<float[]> buffer = std::make_unique_for_overwrite<float[]>(static_cast<std::size_t>(width) * 8);
    float* buf = buffer.get();
    for (std::size_t g = begin; g < end; ++g) {
      const int y0 = static_cast<int>(g) * 8;
      const int rows = std::min(8, height - y0);
      const float* src[8];
      for (int l = 0; l < 8; ++l) src[l] = plane.row(y0 + (l < rows ? l : 0));
      for (int x = 0; x < width; ++x) {
        float* to = buf + static_cast<std::size_t>(x) * 8;
#pragma GCC unroll 8
        for (int l = 0; l < 8; ++l) to[l] = src[l][x];
      }
      recurseInterleaved8(r, buf, static_cast<std::size_t>(width));
      for (int l = 0; l < rows; ++l) {
        float* dst = plane.row(y0 + l);
        for (int x = 0; x < width; ++x) dst[x] = buf[static_cast<std::size_t>(x) * 8 + static_cast<std::size_t>(l)];
      }
    }
  });
}

// Columns x0 .. x0 + 15 (two registers wide) down all rows and back up. The
// coefficients, the first column and the stride are read once: the compiler
// cannot tell that the stores leave them alone.
void recurseColumns16(const Recursion& coefficients, Plane& plane, int x0) {
  const Recursion r = coefficients;
  const int height = plane.height;
  float* const column = plane.row(0) + x0;
  const auto stride = static_cast<std::size_t>(plane.width);
  const auto rowAt = [column, stride](int y) { return column + static_cast<std::size_t>(y) * stride; };
  Floats8 a1 = loadLanes(column), b1 = loadLanes(column + 8);
  Floats8 a2 = a1, a3 = a1, b2 = b1, b3 = b1;
  for (int y = 0; y < height; ++y) {
    float* p = rowAt(y);
    const Floats8 oa = step<Floats8>(r, loadLanes(p), a1, a2, a3);
    const Floats8 ob = step<Floats8>(r, loadLanes(p + 8), b1, b2, b3);
    a3 = a2, a2 = a1, a1 = oa;
    b3 = b2, b2 = b1, b1 = ob;
    storeLanes(p, oa);
    storeLanes(p + 8, ob);
  }
  a1 = loadLanes(rowAt(height - 1)), b1 = loadLanes(rowAt(height - 1) + 8);
  a2 = a1, a3 = a1, b2 = b1, b3 = b1;
  for (int y = height; y-- > 0;) {
    float* p = rowAt(y);
    const Floats8 oa = step<Floats8>(r, loadLanes(p), a1, a2, a3);
    const Floats8 ob = step<Floats8>(r, loadLanes(p + 8), b1, b2, b3);
    a3 = a2, a2 = a1, a1 = oa;
    b3 = b2, b2 = b1, b1 = ob;
    storeLanes(p, oa);
    storeLanes(p + 8, ob);
  }
}

// One column, scalar: the columns of a block that do not fill sixteen.
void recurseColumn(const Recursion& r, Plane& plane, int x) {
  const int height = plane.height;
  const auto stride = static_cast<std::size_t>(plane.width);
  float* v = plane.values.data() + x;
  float w1 = v[0], w2 = w1, w3 = w1;
  for (int y = 0; y < height; ++y) {
    const float out = step<float>(r, v[static_cast<std::size_t>(y) * stride], w1, w2, w3);
    w3 = w2, w2 = w1, w1 = out;
    v[static_cast<std::size_t>(y) * stride] = out;
  }
  w1 = v[static_cast<std::size_t>(height - 1) * stride], w2 = w1, w3 = w1;
  for (int y = height; y-- > 0;) {
    const float out = step<float>(r, v[static_cast<std::size_t>(y) * stride], w1, w2, w3);
    w3 = w2, w2 = w1, w1 = out;
    v[static_cast<std::size_t>(y) * stride] = out;
  }
}

// Blocks of 64 neighbouring columns, one per parallel index: each row access
// is a contiguous run of up to 256 bytes.
void blurColumns(core::ComputeContext& ctx, Plane& plane, const Recursion& r) {
  const int width = plane.width;
  const auto blocks = static_cast<std::size_t>((width + 63) / 64);
  ctx.parallelFor(blocks, [&](std::size_t begin, std::size_t end) {
    for (std::size_t b = begin; b < end; ++b) {
      const int x0 = static_cast<int>(b) * 64;
      const int x1 = std::min(width, x0 + 64);
      int x = x0;
      for (; x + 16 <= x1; x += 16) recurseColumns16(r, plane, x);
      for (; x < x1; ++x) recurseColumn(r, plane, x);
    }
  });
}

}  // namespace

namespace {

constexpr std::size_t kKeepFrom = std::size_t{4} << 20;
constexpr std::size_t kKeepAtMost = std::size_t{1} << 30;
// Each block starts with its size; the samples follow, 64-byte aligned.
constexpr std::size_t kHeader = 64;

struct KeptBlocks {
  std::mutex mutex;
  int scopes = 0;
  std::size_t bytes = 0;
  std::vector<std::pair<std::size_t, char*>> blocks;  // size, block start
};

KeptBlocks& kept() {
  static KeptBlocks* blocks = new KeptBlocks;
  return *blocks;
}

void freeBlock(char* block) noexcept { ::operator delete(block, std::align_val_t{64}); }

}  // namespace

void* acquirePlaneMemory(std::size_t bytes) {
  if (bytes >= kKeepFrom) {
    KeptBlocks& k = kept();
    std::lock_guard<std::mutex> lock(k.mutex);
    // The smallest kept block that holds the request without wasting more
    // than a quarter of it.
    std::size_t best = k.blocks.size();
    for (std::size_t i = 0; i < k.blocks.size(); ++i) {
      const std::size_t size = k.blocks[i].first;
      if (size >= bytes && size - bytes <= bytes / 4 && (best == k.blocks.size() || size < k.blocks[best].first)) best = i;
    }
    if (best < k.blocks.size()) {
      char* block = k.blocks[best].second;
      k.bytes -= k.blocks[best].first;
      k.blocks.erase(k.blocks.begin() + static_cast<std::ptrdiff_t>(best));
      return block + kHeader;
    }
  }
  if (bytes > std::numeric_limits<std::size_t>::max() - kHeader) throw std::bad_alloc();
  auto* block = static_cast<char*>(::operator new(bytes + kHeader, std::align_val_t{64}));
  std::memcpy(block, &bytes, sizeof bytes);
  platform::prepareLargeBuffer(block + kHeader, bytes);
  return block + kHeader;
}

void releasePlaneMemory(void* data) noexcept {
  if (data == nullptr) return;
  char* block = static_cast<char*>(data) - kHeader;
  std::size_t size = 0;
  std::memcpy(&size, block, sizeof size);
  if (size >= kKeepFrom) {
    KeptBlocks& k = kept();
    std::lock_guard<std::mutex> lock(k.mutex);
    if (k.scopes > 0 && k.bytes + size <= kKeepAtMost) {
      try {
        k.blocks.emplace_back(size, block);
        k.bytes += size;
        return;
      } catch (...) {
      }
    }
  }
  freeBlock(block);
}

PlaneMemoryScope::PlaneMemoryScope() {
  KeptBlocks& k = kept();
  std::lock_guard<std::mutex> lock(k.mutex);
  ++k.scopes;
}

PlaneMemoryScope::~PlaneMemoryScope() {
  KeptBlocks& k = kept();
  std::vector<std::pair<std::size_t, char*>> blocks;
  {
    std::lock_guard<std::mutex> lock(k.mutex);
    if (--k.scopes > 0) return;
    blocks.swap(k.blocks);
    k.bytes = 0;
  }
  for (const auto& [size, block] : blocks) freeBlock(block);
}

Plane::Plane(std::int32_t w, std::int32_t h)
    : width(std::max(w, 0)), height(std::max(h, 0)), values(sampleCount(w, h), 0.0f) {}

Plane downsample(core::ComputeContext& ctx, const Plane& source, int factor) {
  if (factor <= 1 || source.empty()) return source;
  const int sw = source.width;
  const int sh = source.height;
  Plane out((sw + factor - 1) / factor, (sh + factor - 1) / factor);
  const int ow = out.width;
  ctx.parallelFor(static_cast<std::size_t>(out.height), [&](std::size_t begin, std::size_t end) {
    for (std::size_t oy = begin; oy < end; ++oy) {
      const int y0 = static_cast<int>(oy) * factor;
      const int y1 = std::min(sh, y0 + factor);
      float* sum = out.row(static_cast<int>(oy));
      // Full blocks first (every output sample adds `factor` samples of a
      // source row), then the narrower last block; the additions of each
      // output sample run row by row, left to right.
      const int fullBlocks = sw / factor;
      for (int y = y0; y < y1; ++y) {
        const float* in = source.row(y);
        for (int ox = 0; ox < fullBlocks; ++ox) {
          float s = sum[ox];
          for (int j = 0; j < factor; ++j) s += in[ox * factor + j];
          sum[ox] = s;
        }
        for (int ox = fullBlocks; ox < ow; ++ox) {
          float s = sum[ox];
          for (int x = ox * factor; x < sw; ++x) s += in[x];
          sum[ox] = s;
        }
      }
      const auto rows = static_cast<float>(y1 - y0);
      for (int ox = 0; ox < ow; ++ox) {
        const int columns = std::min(sw, ox * factor + factor) - ox * factor;
        sum[ox] /= static_cast<float>(columns) * rows;
      }
    }
  });
  return out;
}

void blurInPlace(core::ComputeContext& ctx, Plane& plane, double sigma) {
  if (!(sigma >= 0.35) || plane.empty()) return;
  const Recursion r = recursionFor(sigma);
  blurRows(ctx, plane, r);
  blurColumns(ctx, plane, r);
}

namespace {

// The reduction factor of blurred's reduced-plane path for sigma (above 8).
int reductionFor(double sigma) { return std::max(2, static_cast<int>(std::floor(sigma * 0.25))); }

// The rest of blurred's reduced-plane path: `small`, a width x height plane
// box-reduced by f, blurred with what remains of sigma and sampled back
// bilinearly to width x height.
Plane blurredFromReduced(core::ComputeContext& ctx, Plane small, int f, double sigma, int width, int height) {
  const double fd = static_cast<double>(f);
  blurInPlace(ctx, small, std::sqrt(std::max(0.25, sigma * sigma - (fd * fd - 1.0) / 12.0)) / fd);

  const int sw = small.width;
  const int sh = small.height;
  // Per output column: the two small columns and the weight of the second.
  std::vector<int> col0(static_cast<std::size_t>(width));
  std::vector<int> col1(static_cast<std::size_t>(width));
  std::vector<float> colT(static_cast<std::size_t>(width));
  const auto ff = static_cast<float>(f);
  for (int x = 0; x < width; ++x) {
    const float sx = std::clamp((static_cast<float>(x) + 0.5f) / ff - 0.5f, 0.0f, static_cast<float>(sw - 1));
    const int x0 = static_cast<int>(std::floor(sx));
    col0[static_cast<std::size_t>(x)] = x0;
    col1[static_cast<std::size_t>(x)] = std::min(x0 + 1, sw - 1);
    colT[static_cast<std::size_t>(x)] = sx - static_cast<float>(x0);
  }
  Plane out(width, height);
  ctx.parallelFor(static_cast<std::size_t>(height), [&](std::size_t begin, std::size_t end) {
    // The horizontal interpolation of a small row serves every output row
    // that reads it; two are kept.
    std::vector<float> cache[2] = {std::vector<float>(static_cast<std::size_t>(width)),
                                   std::vector<float>(static_cast<std::size_t>(width))};
    int cached[2] = {-1, -1};
    const auto horizontal = [&](int sy) -> const float* {
      for (int k = 0; k < 2; ++k) {
        if (cached[k] == sy) return cache[k].data();
      }
      // Replace the entry that is not the other row of this output row.
      const int k = cached[0] < cached[1] ? 0 : 1;
      cached[k] = sy;
      const float* in = small.row(sy);
      float* h = cache[k].data();
      for (int x = 0; x < width; ++x) {
        const float a = in[col0[static_cast<std::size_t>(x)]];
        const float b = in[col1[static_cast<std::size_t>(x)]];
        h[x] = a + colT[static_cast<std::size_t>(x)] * (b - a);
      }
      return h;
    };
    for (std::size_t y = begin; y < end; ++y) {
      const float sy = std::clamp((static_cast<float>(y) + 0.5f) / ff - 0.5f, 0.0f, static_cast<float>(sh - 1));
      const int y0 = static_cast<int>(std::floor(sy));
      const int y1 = std::min(y0 + 1, sh - 1);
      const float ty = sy - static_cast<float>(y0);
      const float* top = horizontal(y0);
      const float* bottom = horizontal(y1);
      float* o = out.row(static_cast<int>(y));
      for (int x = 0; x < width; ++x) o[x] = top[x] + ty * (bottom[x] - top[x]);
    }
  });
  return out;
}

}  // namespace

Plane blurred(core::ComputeContext& ctx, const Plane& source, double sigma) {
  if (!(sigma > 8.0) || source.empty()) {
    Plane copy = source;
    blurInPlace(ctx, copy, sigma);
    return copy;
  }
  const int f = reductionFor(sigma);
  return blurredFromReduced(ctx, downsample(ctx, source, f), f, sigma, source.width, source.height);
}

Plane blurred(core::ComputeContext& ctx, Plane&& source, double sigma) {
  Plane own = std::move(source);
  if (!(sigma > 8.0) || own.empty()) {
    blurInPlace(ctx, own, sigma);
    return own;
  }
  const int f = reductionFor(sigma);
  Plane small = downsample(ctx, own, f);
  const int width = own.width;
  const int height = own.height;
  own = Plane();
  return blurredFromReduced(ctx, std::move(small), f, sigma, width, height);
}

Plane maskedBlur(core::ComputeContext& ctx, const Plane& values, const Plane& weights, double sigma) {
  if (values.empty()) return Plane(values.width, values.height);
  Plane product(values.width, values.height);
  const std::size_t n = values.size();
  for (std::size_t i = 0; i < n; ++i) product.values[i] = values.values[i] * weights.values[i];
  const Plane r = blurred(ctx, product, sigma);
  product = Plane();
  const Plane bw = blurred(ctx, weights, sigma);
  Plane result = blurred(ctx, values, sigma);
  const auto rows = static_cast<std::size_t>(values.height);
  const auto width = static_cast<std::size_t>(values.width);
  ctx.parallelFor(rows, [&](std::size_t begin, std::size_t end) {
    for (std::size_t i = begin * width; i < end * width; ++i) {
      const float w = bw.values[i];
      const float t = std::clamp((w - 0.05f) * 4.0f, 0.0f, 1.0f);
      const float g = t * t * (3.0f - 2.0f * t);
      result.values[i] = g * r.values[i] / std::max(w, 0.0001f) + (1.0f - g) * result.values[i];
    }
  });
  return result;
}

float robustNoiseSigma(const Plane& values, const Plane& mask, int step) {
  if (values.empty() || step < 1) return 0.0f;
  std::vector<float> samples;
  for (int y = 0; y < values.height; y += step) {
    for (int x = 0; x < values.width; x += step) {
      if (mask.at(x, y) > 0.5f) samples.push_back(std::fabs(values.at(x, y)));
    }
  }
  if (samples.size() < 16) return 0.0f;
  const auto middle = samples.begin() + static_cast<std::ptrdiff_t>(samples.size() / 2);
  std::nth_element(samples.begin(), middle, samples.end());
  return 1.4826f * *middle;
}

core::ImageBuffer makeZeroMask(core::ComputeContext& ctx, const core::ImageDesc& desc) {
  // Tiles from the pool come zero-filled and unshared.
  return core::ImageBuffer(desc, ctx.bufferPool());
}

runtime::ParamSpec makeSliderParam(std::string key, std::string label, double defaultValue) {
  return {.key = std::move(key),
          .label = std::move(label),
          .kind = runtime::ParamKind::Float,
          .defaultValue = defaultValue,
          .min = 0.0,
          .max = 1.0,
          .uiHint = "slider"};
}

}  // namespace velto::nodes::detail
