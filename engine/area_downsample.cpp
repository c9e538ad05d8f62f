#include "engine/area_downsample.h"

#include "engine/job_system.h"

#include <algorithm>
#include <cmath>
#include <cstdint>
#include <functional>
#include <future>
#include <limits>
#include <new>
#include <system_error>
#include <thread>

#include "core/compute_context.h"
#include "core/dense_image.h"
#include "core/fresh_vector.h"
#include "core/resample.h"
#include "core/scratch_buffer.h"

namespace velto::engine {

namespace {

using Floats4 = float __attribute__((vector_size(16)));
using UnalignedFloats4 = float __attribute__((vector_size(16), aligned(4)));
using Floats8 = float __attribute__((vector_size(32)));
using UnalignedFloats8 = float __attribute__((vector_size(32), aligned(4)));

// Output rows per band when the bands run on the caller's workers.
constexpr int kRowsPerJobBand = 16;

// One output index along an axis: the source indices it covers and where its
// weights start in the axis' weight list.
struct Span {
  std::int32_t first = 0;
  std::int32_t count = 0;
  std::uint64_t offset = 0;
};

struct AxisTable {
  std::vector<Span> spans;
  std::vector<double> weights;
};

AxisTable buildAxisTable(int srcLen, int dstLen) {
  AxisTable table;
  if (dstLen < 1) return table;
  const double scale = static_cast<double>(srcLen) / static_cast<double>(dstLen);
  table.spans.resize(static_cast<std::size_t>(dstLen));
  // Each span covers about scale + 2 source indices.
  table.weights.reserve(static_cast<std::size_t>(dstLen) * (static_cast<std::size_t>(scale) + 2));
  for (int i = 0; i < dstLen; ++i) {
    const double a = scale * i;
    // The last span ends exactly at the source edge, whatever the rounding.
    const double b = i == dstLen - 1 ? static_cast<double>(srcLen) : scale * (i + 1);
    const std::int64_t first = std::min<std::int64_t>(srcLen - 1, static_cast<std::int64_t>(a));
    const std::int64_t end = std::min<std::int64_t>(
        std::max<std::int64_t>(static_cast<std::int64_t>(std::ceil(b)), first + 1), srcLen);
    Span& span = table.spans[static_cast<std::size_t>(i)];
    span.first = static_cast<std::int32_t>(first);
    span.count = static_cast<std::int32_t>(end - first);
    span.offset = table.weights.size();
    const double length = b - a;
    for (std::int64_t j = first; j < end; ++j) {
      const double lo = std::max(static_cast<double>(j), a);
      const double hi = std::min(static_cast<double>(j + 1), b);
      double w = std::max(hi - lo, 0.0) / length;
      if (w == 0.0) w = 0.0;  // no negative zero
      table.weights.push_back(w);
    }
  }
  return table;
}

std::size_t sampleCount(int w, int h, int channels) {
  if (w < 1 || h < 1 || channels < 1) return 0;
  const std::uint64_t pixels = static_cast<std::uint64_t>(w) * static_cast<std::uint64_t>(h);
  const std::uint64_t limit =
      static_cast<std::uint64_t>(std::numeric_limits<std::ptrdiff_t>::max()) / sizeof(float);
  if (pixels > limit / static_cast<std::uint64_t>(channels)) throw std::bad_alloc();
  return static_cast<std::size_t>(pixels * static_cast<std::uint64_t>(channels));
}

// Everything the bands share, read-only.
struct Job {
  const float* src = nullptr;                             // the dense source, or null when rows are read
  const nodes::detail::SourceRowReader* reader = nullptr;  // else what reads each source row
  int srcW = 0;
  int dstW = 0;
  AxisTable horizontal;
  AxisTable vertical;
  std::vector<float> horizontalWeights;  // the horizontal weights in single precision
  float* dst = nullptr;                                   // the result, when rows are not handed on
  const nodes::detail::ResampledRowSink* sink = nullptr;  // else where each finished row goes
  std::size_t windowRows = 0;                             // the most source rows one output row reads
};

// The source rows of one band: rows of the dense source in place, or rows
// read into a window of job.windowRows lines, row r in line r mod windowRows.
// An output row reads consecutive rows, at most windowRows of them, so the
// rows it reads stay in the window together, and the row it shares with the
// next output row is read once.
class SourceRows {
 public:
  SourceRows(const Job& job, int channels, float* lines)
      : job_(job),
        rowLength_(static_cast<std::size_t>(job.srcW) * static_cast<std::size_t>(channels)),
        lines_(lines),
        held_(job.src != nullptr ? 0 : job.windowRows, -1) {}

  const float* operator()(int r) {
    if (job_.src != nullptr) return job_.src + static_cast<std::size_t>(r) * rowLength_;
    const std::size_t slot = static_cast<std::size_t>(r) % held_.size();
    float* line = lines_ + slot * rowLength_;
    if (held_[slot] != r) {
      (*job_.reader)(r, line);
      held_[slot] = r;
    }
    return line;
  }

 private:
  const Job& job_;
  std::size_t rowLength_;
  float* lines_;
  std::vector<int> held_;
};

// Filters one source row horizontally into dstW pixels of (C + 1) sums, or of
// five sums for colour plus alpha: alpha-weighted colour, alpha weight, weight.
template <int C>
void filterRow(const Job& job, const float* line, float* out) {
  constexpr int kSlots = C + 1;
  const float* weights = job.horizontalWeights.data();
  for (int x = 0; x < job.dstW; ++x) {
    const Span& span = job.horizontal.spans[static_cast<std::size_t>(x)];
    const float* p = line + static_cast<std::size_t>(span.first) * C;
    const float* w = weights + span.offset;
    float* o = out + static_cast<std::size_t>(x) * kSlots;
    if constexpr (C == 4) {
      // Colour and the alpha weight as one vector: lane c adds p[c] * wa,
      // lane 3 adds 1 * wa, which is wa itself.
      Floats4 sums = {};
      float weight = 0.0f;
      for (int k = 0; k < span.count; ++k, p += C) {
        const float wk = w[k];
        Floats4 v = *reinterpret_cast<const UnalignedFloats4*>(p);
        v[3] = 1.0f;
        sums += v * (wk * p[3]);
        weight += wk;
      }
      *reinterpret_cast<UnalignedFloats4*>(o) = sums;
      o[4] = weight;
    } else {
      float sums[kSlots] = {};
      for (int k = 0; k < span.count; ++k, p += C) {
        const float wk = w[k];
        for (int c = 0; c < C; ++c) sums[c] += wk * p[c];
        sums[C] += wk;
      }
      for (int s = 0; s < kSlots; ++s) o[s] = sums[s];
    }
  }
}

// Colour of one output pixel whose source area is fully transparent: the plain
// weighted mean of the source colours, in double precision.
void transparentColour(const Job& job, SourceRows& rows, int x, const Span& vspan, float* out) {
  double sums[3] = {0.0, 0.0, 0.0};
  const Span& hspan = job.horizontal.spans[static_cast<std::size_t>(x)];
  for (int r = 0; r < vspan.count; ++r) {
    const double wv = job.vertical.weights[vspan.offset + static_cast<std::size_t>(r)];
    const float* line = rows(vspan.first + r) + static_cast<std::size_t>(hspan.first) * 4;
    for (int k = 0; k < hspan.count; ++k) {
      const double w = wv * job.horizontal.weights[hspan.offset + static_cast<std::size_t>(k)];
      for (int c = 0; c < 3; ++c) sums[c] += w * static_cast<double>(line[static_cast<std::size_t>(k) * 4 + c]);
    }
  }
  for (int c = 0; c < 3; ++c) out[c] = static_cast<float>(sums[c]);
}

// acc[i] += filtered[i] * wv over a row of sums, eight at a time; `first`
// adds to 0 instead of to acc (the same sums as zeroing acc first).
void accumulate(float* __restrict acc, const float* __restrict filtered, std::size_t count, float wv,
                bool first) {
  const Floats8 zero = {};
  std::size_t i = 0;
  if (first) {
    for (; i + 8 <= count; i += 8) {
      *reinterpret_cast<UnalignedFloats8*>(acc + i) = zero + *reinterpret_cast<const UnalignedFloats8*>(filtered + i) * wv;
    }
    for (; i < count; ++i) acc[i] = 0.0f + filtered[i] * wv;
    return;
  }
  for (; i + 8 <= count; i += 8) {
    *reinterpret_cast<UnalignedFloats8*>(acc + i) += *reinterpret_cast<const UnalignedFloats8*>(filtered + i) * wv;
  }
  for (; i < count; ++i) acc[i] += filtered[i] * wv;
}

template <int C>
void runRows(const Job& job, int y0, int y1) {
  constexpr int kSlots = C + 1;
  const std::size_t rowSums = static_cast<std::size_t>(job.dstW) * kSlots;
  const std::size_t rowSamples = static_cast<std::size_t>(job.dstW) * C;
  const std::size_t windowSamples =
      job.src != nullptr ? 0 : job.windowRows * static_cast<std::size_t>(job.srcW) * C;
  // Two filtered rows and the accumulator row, then the window of source
  // rows and the finished row when rows are read and handed on.
  const core::ScratchBuffer buffers(3 * rowSums + windowSamples + (job.sink != nullptr ? rowSamples : 0));
  float* cached = buffers.data();
  float* scratch = cached + rowSums;
  float* const acc = scratch + rowSums;
  float* const finished = acc + rowSums + windowSamples;
  SourceRows rows(job, C, acc + rowSums);
  int cachedRow = -1;

  for (int y = y0; y < y1; ++y) {
    const Span& vspan = job.vertical.spans[static_cast<std::size_t>(y)];
    for (int k = 0; k < vspan.count; ++k) {
      const int r = vspan.first + k;
      const float* filtered = cached;
      if (r != cachedRow) {
        filterRow<C>(job, rows(r), scratch);
        filtered = scratch;
        // The last row of a span is usually the first of the next one.
        if (k == vspan.count - 1) {
          std::swap(cached, scratch);
          cachedRow = r;
          filtered = cached;
        }
      }
      const float wv = static_cast<float>(job.vertical.weights[vspan.offset + static_cast<std::size_t>(k)]);
      // The accumulator starts at zero: the first row adds to 0 as well.
      accumulate(acc, filtered, rowSums, wv, k == 0);
    }

    float* out = job.sink != nullptr ? finished : job.dst + static_cast<std::size_t>(y) * rowSamples;
    for (int x = 0; x < job.dstW; ++x) {
      const float* s = acc + static_cast<std::size_t>(x) * kSlots;
      float* o = out + static_cast<std::size_t>(x) * C;
      if constexpr (C == 4) {
        const float alphaWeight = s[3];
        const float weight = s[4];
        if (alphaWeight > 1e-12f) {
          const float inv = 1.0f / alphaWeight;
          o[0] = s[0] * inv;
          o[1] = s[1] * inv;
          o[2] = s[2] * inv;
        } else {
          transparentColour(job, rows, x, vspan, o);
        }
        o[3] = weight > 1e-12f ? alphaWeight / weight : 0.0f;
      } else {
        const float weight = s[C];
        if (weight > 1e-12f) {
          const float inv = 1.0f / weight;
          for (int c = 0; c < C; ++c) o[c] = s[c] * inv;
        } else {
          for (int c = 0; c < C; ++c) o[c] = 0.0f;
        }
      }
    }
    if (job.sink != nullptr) (*job.sink)(y, finished);
  }
}

void runBand(const Job& job, int channels, int y0, int y1) {
  switch (channels) {
    case 1: runRows<1>(job, y0, y1); break;
    case 2: runRows<2>(job, y0, y1); break;
    case 3: runRows<3>(job, y0, y1); break;
    default: runRows<4>(job, y0, y1); break;
  }
}

// Runs bands(begin, end) over ranges that together cover [0, count); the
// bands split the output rows evenly, and a range of neighbouring bands runs
// as one stretch of rows with one set of row buffers.
using BandRunner = std::function<void(unsigned count, const std::function<void(unsigned, unsigned)>& bands)>;

// The reduction of a srcW x srcH source (both at least 1) to dstW x dstH
// with rows read from `src` or, when it is null, through `reader`, and
// written to `dst` or, when it is null, handed to `sink`; `bands` split the
// output rows evenly.
void runJob(const float* src, const nodes::detail::SourceRowReader* reader, int srcW, int srcH, int dstW, int dstH,
            int channels, float* dst, const nodes::detail::ResampledRowSink* sink, unsigned bands,
            const BandRunner& runBands) {
  Job job;
  job.src = src;
  job.reader = reader;
  job.srcW = srcW;
  job.dstW = dstW;
  job.horizontal = buildAxisTable(srcW, dstW);
  job.vertical = buildAxisTable(srcH, dstH);
  job.horizontalWeights.assign(job.horizontal.weights.begin(), job.horizontal.weights.end());
  job.dst = dst;
  job.sink = sink;
  for (const Span& span : job.vertical.spans) {
    job.windowRows = std::max(job.windowRows, static_cast<std::size_t>(span.count));
  }

  if (bands <= 1) {
    runBand(job, channels, 0, dstH);
    return;
  }
  runBands(bands, [&](unsigned begin, unsigned end) {
    const auto h = static_cast<std::uint64_t>(dstH);
    const int y0 = static_cast<int>(begin * h / bands);
    const int y1 = static_cast<int>(end * h / bands);
    runBand(job, channels, y0, y1);
  });
}

std::vector<float> downsample(const std::vector<float>& source, int srcW, int srcH, int dstW,
                              int dstH, int channels, unsigned bands, const BandRunner& runBands,
                              const platform::PageLoop& pages = {}) {
  if (dstW == srcW && dstH == srcH) return source;
  std::vector<float> result = pages ? core::freshVector<float>(sampleCount(dstW, dstH, channels), pages)
                                    : nodes::detail::freshSampleVector(sampleCount(dstW, dstH, channels));
  if (result.empty() || channels > 4) return result;
  const std::size_t needed = sampleCount(srcW, srcH, channels);
  if (needed == 0 || source.size() < needed) return result;
  runJob(source.data(), nullptr, srcW, srcH, dstW, dstH, channels, result.data(), nullptr, bands, runBands);
  return result;
}

// Output rows per band of the row form: a band's window and filtered rows
// stay small, and the workers stay busy to the end whatever their number.
constexpr int kRowsPerRowBand = 8;

}  // namespace

unsigned areaDownsampleBandCount(int srcW, int srcH, int dstH, unsigned hardwareThreads) noexcept {
  const unsigned threads = hardwareThreads == 0 ? 1u : hardwareThreads;
  if (dstH < 8 || srcW < 1 || srcH < 1 || threads < 2) return 1;
  if (static_cast<std::uint64_t>(srcW) * static_cast<std::uint64_t>(srcH) < 1048576u) return 1;
  const unsigned bands = std::min({static_cast<unsigned>(dstH / 4), threads, 8u});
  return std::max(bands, 2u);
}

std::vector<float> areaDownsample(const std::vector<float>& source, int srcW, int srcH, int dstW,
                                  int dstH, int channels) {
  const unsigned bands = areaDownsampleBandCount(srcW, srcH, dstH, std::thread::hardware_concurrency());
  return downsample(source, srcW, srcH, dstW, dstH, channels, bands,
                    [](unsigned bands, const std::function<void(unsigned, unsigned)>& run) {
                      const auto band = [&run](unsigned i) { run(i, i + 1); };
                      if (JobSystem::onWorkerThread()) {
                        // Already one of many parallel tasks: more threads would only
                        // multiply the machine's load.
                        run(0, bands);
                        return;
                      }
                      std::vector<std::future<void>> running;
                      running.reserve(bands);
                      unsigned started = 0;
                      try {
                        for (; started < bands; ++started) {
                          running.push_back(std::async(std::launch::async, band, started));
                        }
                      } catch (const std::system_error&) {
                        // No more threads to be had: the caller does the rest itself.
                      }
                      for (unsigned i = started; i < bands; ++i) band(i);
                      // In band order; a band's exception reaches the caller here,
                      // after which the remaining futures still wait for their threads.
                      for (std::future<void>& f : running) f.get();
                    });
}

std::vector<float> areaDownsample(core::ComputeContext& ctx, const std::vector<float>& source,
                                  int srcW, int srcH, int dstW, int dstH, int channels) {
  // The caller's workers take bands of a few rows each, so they stay busy to
  // the end whatever their number. A band gives the same rows as any other
  // split: a row kept for the next output row is the one filtering gives.
  const bool large = areaDownsampleBandCount(srcW, srcH, dstH, 2) > 1;
  const unsigned bands = large ? static_cast<unsigned>(std::max(2, dstH / kRowsPerJobBand)) : 1u;
  return downsample(source, srcW, srcH, dstW, dstH, channels, bands,
                    [&ctx](unsigned bands, const std::function<void(unsigned, unsigned)>& run) {
                      ctx.parallelFor(bands, [&run](std::size_t begin, std::size_t end) {
                        run(static_cast<unsigned>(begin), static_cast<unsigned>(end));
                      });
                    },
                    [&ctx](std::size_t count, const std::function<void(std::size_t, std::size_t)>& body) {
                      ctx.parallelFor(count, body);
                    });
}

bool areaDownsampleRows(const core::ParallelForFn& parallelFor, const nodes::detail::SourceRowReader& reader,
                        int srcW, int srcH, int dstW, int dstH, int channels,
                        const nodes::detail::ResampledRowSink& sink) {
  if (sampleCount(dstW, dstH, channels) == 0 || sampleCount(srcW, srcH, channels) == 0 || channels > 4 || !reader ||
      !sink) {
    return false;
  }
  const auto bands = static_cast<unsigned>((dstH + kRowsPerRowBand - 1) / kRowsPerRowBand);
  const BandRunner runBands = [&parallelFor](unsigned count, const std::function<void(unsigned, unsigned)>& run) {
    const auto body = [&run](std::size_t begin, std::size_t end) {
      run(static_cast<unsigned>(begin), static_cast<unsigned>(end));
    };
    if (parallelFor) {
      parallelFor(count, body);
    } else {
      body(0, count);
    }
  };
  if (dstW == srcW && dstH == srcH) {
    // A copy, as areaDownsample gives at equal sizes: each row as read.
    runBands(bands, [&](unsigned begin, unsigned end) {
      const core::ScratchBuffer line(sampleCount(srcW, 1, channels));
      const int y1 = static_cast<int>(std::min<std::uint64_t>(std::uint64_t{end} * kRowsPerRowBand, dstH));
      for (int y = static_cast<int>(begin) * kRowsPerRowBand; y < y1; ++y) {
        reader(y, line.data());
        sink(y, line.data());
      }
    });
    return true;
  }
  runJob(nullptr, &reader, srcW, srcH, dstW, dstH, channels, nullptr, &sink, bands, runBands);
  return true;
}

}  // namespace velto::engine
