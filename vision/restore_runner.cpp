#include "vision/restore_runner.h"

#include <algorithm>
#include <array>
#include <atomic>
#include <chrono>
#include <climits>
#include <cmath>
#include <condition_variable>
#include <cstdio>
#include <cstdlib>
#include <exception>
#include <optional>
#include <system_error>
#include <thread>
#include <utility>

#include "core/color/srgb_row_transfer.h"
#include "core/messages.h"
#include "core/text_format.h"
#include "vision/family_model.h"
#include "vision/family_runner.h"
#include "vision/model_tiles.h"
#include "vision/multi_array.h"
#include "vision/vision_request.h"

namespace velto::vision {

namespace {

using Clock = std::chrono::steady_clock;

constexpr std::array<std::int64_t, 3> kOutputDims{3, kRestoreTile, kRestoreTile};
constexpr int kEstimateTiles = 5;
constexpr int kVarianceGrid = 64;  // samples per tile side, every fourth pixel
constexpr int kDefaultWorkers = 2;

FamilyModelCache<RestoreModelInstance>& restoreCache() {
  static FamilyModelCache<RestoreModelInstance> cache;
  return cache;
}

std::mutex& traceMutex() {
  static std::mutex mutex;
  return mutex;
}

RestoreTraceTimes& traceSums() {
  static RestoreTraceTimes sums;
  return sums;
}

bool restoreTraceEnabled() {
  static const bool enabled = std::getenv("VELTO_RESTORE_TRACE") != nullptr;
  return enabled;
}

double secondsSince(Clock::time_point start) {
  return std::chrono::duration<double>(Clock::now() - start).count();
}

std::string restoreText(std::string_view german, std::string_view english) {
  return core::localizedMessage(german, english);
}

std::string noQualityEstimateText() {
  return restoreText("CoreML: Modell lieferte keine Qualitaetsschaetzung.",
                     "CoreML: the model returned no quality estimate.");
}

// Tiles along one side: one up to 256 pixels, else enough 240-pixel steps
// for the last tile to reach the edge.
int tilesAlong(int size) noexcept { return size <= kRestoreTile ? 1 : (size - 17) / kRestoreTileStep + 1; }

// Runs body over [0, count) through the caller's loop, or on this thread.
void runBands(const core::ParallelForFn& parallelFor, std::size_t count,
              const std::function<void(std::size_t, std::size_t)>& body) {
  if (parallelFor) {
    parallelFor(count, body);
  } else {
    body(0, count);
  }
}

// The weight of tile row or column i: ramps of 16 at both ends, so two
// overlapping tiles add up to 1 across their shared pixels.
std::array<float, kRestoreTile> tileBlendWeight() {
  std::array<float, kRestoreTile> w;
  for (int i = 0; i < kRestoreTile; ++i) {
    float v = 1.0f;
    if (i < 16) v = (static_cast<float>(i) + 0.5f) / 16.0f;
    if (i >= 240) v = (255.5f - static_cast<float>(i)) / 16.0f;
    w[static_cast<std::size_t>(i)] = v;
  }
  return w;
}

// Saturating: digits beyond the int range give its end; no digits give 0.
int parseWorkerSetting(const char* text) noexcept {
  const long long value = nodes::detail::parseLeadingInteger(text).value_or(0);
  return static_cast<int>(std::clamp<long long>(value, INT_MIN, INT_MAX));
}

struct TileVariance {
  double variance = 0.0;
  std::int32_t tileIndex = 0;
};

// A tile's luma variance over a 64 x 64 grid of every fourth pixel.
double tileLumaVariance(const std::vector<float>& srgbPixels, int width, int height, int tx, int ty) {
  double sum = 0.0;
  double sumSquares = 0.0;
  for (int j = 0; j < kVarianceGrid; ++j) {
    const std::size_t row = static_cast<std::size_t>(reflectIndex(kRestoreTileStep * ty + 4 * j, height)) *
                            static_cast<std::size_t>(width);
    for (int k = 0; k < kVarianceGrid; ++k) {
      const float* p = srgbPixels.data() +
                       (row + static_cast<std::size_t>(reflectIndex(kRestoreTileStep * tx + 4 * k, width))) * 3;
      // A NaN counts as 0, so the ordering below always sees numbers.
      const double y = 0.299 * clampUnit(p[0]) + 0.587 * clampUnit(p[1]) + 0.114 * clampUnit(p[2]);
      sum += y;
      sumSquares += y * y;
    }
  }
  const double n = kVarianceGrid * kVarianceGrid;
  const double mean = sum / n;
  return sumSquares / n - mean * mean;
}

struct RestoreTileResult {
  std::vector<float> packedTile;
  std::vector<float> restoredTile;
  bool ready = false;
};

// What the workers and the merging thread share; everything but nextTile
// under the mutex.
struct WorkerCoordination {
  std::mutex mutex;
  std::condition_variable wake;
  std::atomic<int> nextTile{0};
  bool stopRequested = false;
  int mergedCount = 0;
  int mergeWindow = 0;
  std::string firstError;
  std::exception_ptr thrown;  // an exception a worker met, rethrown on the caller's thread
  std::vector<RestoreTileResult> records;
};

struct TileJob {
  const RestoreModelInstance& instance;
  const std::vector<float>& srgbPixels;
  int width;
  int height;
  int tilesX;
  int tileCount;
  float qfInput;
  const std::function<bool()>& isCancelled;
};

void requestStop(WorkerCoordination& co) {
  {
    std::lock_guard<std::mutex> lock(co.mutex);
    co.stopRequested = true;
  }
  co.wake.notify_all();
}

void tileWorker(const TileJob& job, WorkerCoordination& co) {
  try {
    std::vector<float> buffer(kRestoreTileValues);
    for (;;) {
      const int i = co.nextTile.fetch_add(1);
      if (i >= job.tileCount) return;
      {
        std::unique_lock<std::mutex> lock(co.mutex);
        co.wake.wait(lock, [&] { return co.stopRequested || i < co.mergedCount + co.mergeWindow; });
        if (co.stopRequested) return;
      }
      if (job.isCancelled && job.isCancelled()) {
        requestStop(co);
        return;
      }
      packRestoreTile(job.height, job.width, job.srgbPixels.data(), i % job.tilesX, i / job.tilesX, buffer.data());
      std::vector<float> restored;
      std::string error;
      float predicted = 0.0f;
      const bool ok = predictQualityFactor(job.instance, buffer, &restored, &predicted, &error, job.qfInput);
      {
        std::lock_guard<std::mutex> lock(co.mutex);
        RestoreTileResult& record = co.records[static_cast<std::size_t>(i)];
        if (ok) {
          record.packedTile = buffer;
          record.restoredTile = std::move(restored);
          record.ready = true;
        } else {
          if (co.firstError.empty()) co.firstError = std::move(error);
          co.stopRequested = true;
        }
      }
      co.wake.notify_all();
    }
  } catch (...) {
    {
      std::lock_guard<std::mutex> lock(co.mutex);
      if (!co.thrown) co.thrown = std::current_exception();
      co.stopRequested = true;
    }
    co.wake.notify_all();
  }
}

void mergeTile(const RestoreTileResult& record, int tx, int ty, int width, int height,
               const std::array<float, kRestoreTile>& blend, std::vector<float>& residualSum,
               std::vector<float>& weightSum) {
  const int x0 = kRestoreTileStep * tx;
  const int y0 = kRestoreTileStep * ty;
  const int rw = std::min(width - x0, kRestoreTile);
  const int rh = std::min(height - y0, kRestoreTile);
  for (int r = 0; r < rh; ++r) {
    const float wr = blend[static_cast<std::size_t>(r)];
    const std::size_t p0 = static_cast<std::size_t>(y0 + r) * static_cast<std::size_t>(width) +
                           static_cast<std::size_t>(x0);
    const std::size_t t0 = static_cast<std::size_t>(r) * kRestoreTile * 3;
    for (int c = 0; c < rw; ++c) {
      const float w = wr * blend[static_cast<std::size_t>(c)];
      const std::size_t p = p0 + static_cast<std::size_t>(c);
      const std::size_t t = t0 + static_cast<std::size_t>(c) * 3;
      for (std::size_t k = 0; k < 3; ++k) {
        residualSum[p * 3 + k] += (record.restoredTile[t + k] - record.packedTile[t + k]) * w;
      }
      weightSum[p] += w;
    }
  }
}

}  // namespace

void addTraceSeconds(RestoreTraceSum which, double seconds) {
  std::lock_guard<std::mutex> lock(traceMutex());
  RestoreTraceTimes& sums = traceSums();
  switch (which) {
    case RestoreTraceSum::Pack:
      sums.packSeconds += seconds;
      break;
    case RestoreTraceSum::Predict:
      sums.predictSeconds += seconds;
      break;
    case RestoreTraceSum::Unpack:
      sums.unpackSeconds += seconds;
      break;
  }
}

RestoreTraceTimes restoreTraceTimes() {
  std::lock_guard<std::mutex> lock(traceMutex());
  return traceSums();
}

void resetRestoreTraceTimes() {
  std::lock_guard<std::mutex> lock(traceMutex());
  traceSums() = RestoreTraceTimes{};
}

void packRestoreTile(int height, int width, const float* srgbPixels, int tx, int ty, float* tile) {
  std::array<std::size_t, kRestoreTile> columns;
  for (int c = 0; c < kRestoreTile; ++c) {
    columns[static_cast<std::size_t>(c)] = static_cast<std::size_t>(reflectIndex(kRestoreTileStep * tx + c, width));
  }
  float* to = tile;
  for (int r = 0; r < kRestoreTile; ++r) {
    const float* row = srgbPixels + static_cast<std::size_t>(reflectIndex(kRestoreTileStep * ty + r, height)) *
                                        static_cast<std::size_t>(width) * 3;
    for (int c = 0; c < kRestoreTile; ++c, to += 3) {
      const float* from = row + columns[static_cast<std::size_t>(c)] * 3;
      to[0] = clampUnitKeepingNaN(from[0]);
      to[1] = clampUnitKeepingNaN(from[1]);
      to[2] = clampUnitKeepingNaN(from[2]);
    }
  }
}

bool predictQualityFactor(const RestoreModelInstance& instance, const std::vector<float>& tile,
                          std::vector<float>* restored, float* predictedQf, std::string* error, float qfInput) {
  std::string ownError;
  std::string& text = error != nullptr ? *error : ownError;
  platform::MultiArray input = makeInputArray({1, 3, kRestoreTile, kRestoreTile});
  platform::MultiArray qf = makeInputArray({1, 1});

  const Clock::time_point packStart = Clock::now();
  interleavedToPlanar(tile.data(), kRestoreTile, floatElements(input));
  floatElements(qf)[0] = qfInput;
  platform::NamedFeatures features;
  features.emplace_back("input", multiArrayFeature(std::move(input)));
  features.emplace_back("qf", multiArrayFeature(std::move(qf)));
  addTraceSeconds(RestoreTraceSum::Pack, secondsSince(packStart));

  // No instance lock: the tile workers share the model.
  const Clock::time_point predictStart = Clock::now();
  std::optional<platform::FeatureMap> outputs = predictFamily(*instance.model, features, text);
  addTraceSeconds(RestoreTraceSum::Predict, secondsSince(predictStart));
  if (!outputs) return false;

  const Clock::time_point unpackStart = Clock::now();
  const auto estimate = outputs->find("qf_pred");
  if (estimate == outputs->end() || estimate->second.kind != platform::FeatureKind::MultiArray ||
      readableElementCount(estimate->second.array) < 1) {
    text = noQualityEstimateText();
    return false;
  }
  const float value = readOutputElement(estimate->second.array, 0);
  if (predictedQf != nullptr) *predictedQf = value;
  if (restored == nullptr) return true;

  const platform::MultiArray* output = checkedFamilyOutput(*outputs, "output", kOutputDims, text);
  if (output == nullptr) return false;
  restored->resize(kRestoreTileValues);
  readInterleavedRgb(*output, kRestoreTile, restored->data());
  addTraceSeconds(RestoreTraceSum::Unpack, secondsSince(unpackStart));
  return true;
}

int restoreWorkerCount(int tileCount) {
  const char* setting = std::getenv("VELTO_RESTORE_PARALLEL");
  int workers = setting == nullptr ? kDefaultWorkers : parseWorkerSetting(setting);
  if (workers < 2) workers = 1;
  return std::min(workers, std::max(tileCount, 1));
}

RestoreResult restoreImage(const core::ImageBuffer& image, const std::string& modelPath, ComputeUnits computeUnits,
                           core::BufferPool& pool, const std::function<bool()>& isCancelled, float quality,
                           float strength, const core::ParallelForFn& parallelFor) {
  RestoreResult result;
  if (!isUsableVisionImage(image)) {
    result.error = restoreText("KI-Restaurieren: ungueltiges Eingangsbild.", "AI Restore: invalid input image.");
    return result;
  }
  if (modelPath.empty()) {
    result.error = restoreText("KI-Restaurieren: Modell nicht gefunden.", "AI Restore: model not found.");
    return result;
  }
  strength = clampUnit(strength);
  const std::shared_ptr<RestoreModelInstance> loaded =
      loadRunnerModel(restoreCache(), "restore-", modelPath, computeUnits, "KI-Restaurieren: Modell nicht verfuegbar.",
                      "AI Restore: model unavailable.", result.error, result.prepareSeconds);
  if (!loaded) return result;
  const RestoreModelInstance& instance = *loaded;

  const Clock::time_point t0 = Clock::now();
  resetRestoreTraceTimes();
  const int width = image.desc.width;
  const int height = image.desc.height;
  const std::size_t rowValues = static_cast<std::size_t>(width) * 3;
  const std::size_t pixels = static_cast<std::size_t>(width) * static_cast<std::size_t>(height);
  const auto bands = static_cast<std::size_t>(image.tilesDown());

  // The working image: sign-kept sRGB encoding, nothing clamped.
  std::vector<float> srgbPixels(pixels * 3);
  runBands(parallelFor, bands, [&](std::size_t begin, std::size_t end) {
    for (std::size_t band = begin; band < end; ++band) {
      const int y1 = std::min(height, static_cast<int>(band + 1) * core::kTileSize);
      for (int y = static_cast<int>(band) * core::kTileSize; y < y1; ++y) {
        float* row = srgbPixels.data() + static_cast<std::size_t>(y) * rowValues;
        readRgbRow(image, y, row);
        nodes::detail::encodeSrgbMirroredRow(row, row, rowValues);
      }
    }
  });

  const int tilesX = tilesAlong(width);
  const int tilesY = tilesAlong(height);
  const int tileCount = tilesX * tilesY;
  std::vector<float> tileBuffer(kRestoreTileValues);
  const Clock::time_point t1 = Clock::now();

  float qfInput = 0.0f;
  if (quality > 0.0f) {
    const float q = std::clamp(quality, 1.0f, 100.0f);
    qfInput = 1.0f - q / 100.0f;
    result.estimatedQuality = q;
  } else {
    std::vector<TileVariance> variances(static_cast<std::size_t>(tileCount));
    for (int i = 0; i < tileCount; ++i) {
      variances[static_cast<std::size_t>(i)] = {tileLumaVariance(srgbPixels, width, height, i % tilesX, i / tilesX),
                                                i};
    }
    std::stable_sort(variances.begin(), variances.end(),
                     [](const TileVariance& a, const TileVariance& b) { return a.variance > b.variance; });
    std::vector<float> predicted;
    for (int n = 0; n < std::min(kEstimateTiles, tileCount); ++n) {
      if (isCancelled && isCancelled()) {
        result.cancelled = true;
        return result;
      }
      const int i = variances[static_cast<std::size_t>(n)].tileIndex;
      packRestoreTile(height, width, srgbPixels.data(), i % tilesX, i / tilesX, tileBuffer.data());
      float value = 0.0f;
      if (!predictQualityFactor(instance, tileBuffer, nullptr, &value, &result.error, 0.5f)) return result;
      predicted.push_back(value);
    }
    // NaN estimates sort last; a median that is still NaN is no estimate.
    std::sort(predicted.begin(), predicted.end(),
              [](float a, float b) { return std::isnan(b) ? !std::isnan(a) : a < b; });
    const float median = predicted[predicted.size() / 2];
    if (std::isnan(median)) {
      result.error = noQualityEstimateText();
      return result;
    }
    qfInput = std::clamp(median, 0.0f, 1.0f);
    result.estimatedQuality = std::clamp((1.0f - qfInput) * 100.0f, 1.0f, 100.0f);
  }
  const Clock::time_point t2 = Clock::now();

  // The tile workers restore; this thread merges in tile order.
  const std::array<float, kRestoreTile> blend = tileBlendWeight();
  std::vector<float> residualSum(pixels * 3);
  std::vector<float> weightSum(pixels);
  const int workerCount = restoreWorkerCount(tileCount);
  WorkerCoordination co;
  co.mergeWindow = 3 * workerCount;
  co.records.resize(static_cast<std::size_t>(tileCount));
  const TileJob job{instance, srgbPixels, width, height, tilesX, tileCount, qfInput, isCancelled};
  std::vector<std::thread> workers;
  workers.reserve(static_cast<std::size_t>(workerCount));
  const auto joinWorkers = [&workers] {
    for (std::thread& worker : workers) worker.join();
  };
  try {
    for (int w = 0; w < workerCount; ++w) workers.emplace_back(tileWorker, std::cref(job), std::ref(co));
  } catch (const std::system_error& failure) {
    requestStop(co);
    joinWorkers();
    result.error = restoreText("KI-Restaurieren: ", "AI Restore: ") + failure.code().message();
    return result;
  }

  bool mergedAll = true;
  for (int i = 0; i < tileCount; ++i) {
    RestoreTileResult& record = co.records[static_cast<std::size_t>(i)];
    bool ready = false;
    {
      std::unique_lock<std::mutex> lock(co.mutex);
      co.wake.wait(lock, [&] { return co.stopRequested || record.ready; });
      ready = record.ready;
    }
    if (!ready) {
      mergedAll = false;
      break;
    }
    mergeTile(record, i % tilesX, i / tilesX, width, height, blend, residualSum, weightSum);
    record.packedTile = {};
    record.restoredTile = {};
    {
      std::lock_guard<std::mutex> lock(co.mutex);
      co.mergedCount = i + 1;
    }
    co.wake.notify_all();
  }
  if (!mergedAll) requestStop(co);
  co.wake.notify_all();
  joinWorkers();
  if (co.thrown) std::rethrow_exception(co.thrown);
  if (!mergedAll || !co.firstError.empty() || co.mergedCount != tileCount) {
    if (co.firstError.empty()) {
      result.cancelled = true;
    } else {
      result.error = std::move(co.firstError);
    }
    return result;
  }

  // Compose: the encoded image plus the blended correction, decoded.
  const Clock::time_point t3 = Clock::now();
  core::ImageBuffer out(image.desc, pool);
  out.desc = image.desc;
  const int channels = image.desc.channels;
  const int colorChannels = std::min(channels, 3);
  runBands(parallelFor, bands, [&](std::size_t begin, std::size_t end) {
    std::vector<float> row(rowValues);
    for (std::size_t band = begin; band < end; ++band) {
      const int ty = static_cast<int>(band);
      const int y0 = ty * core::kTileSize;
      const int y1 = std::min(height, y0 + core::kTileSize);
      for (int y = y0; y < y1; ++y) {
        const std::size_t p0 = static_cast<std::size_t>(y) * static_cast<std::size_t>(width);
        for (std::size_t x = 0; x < static_cast<std::size_t>(width); ++x) {
          const float w = std::max(weightSum[p0 + x], 0.000001f);
          for (std::size_t k = 0; k < 3; ++k) {
            const std::size_t i = (p0 + x) * 3 + k;
            row[x * 3 + k] = srgbPixels[i] + strength * residualSum[i] / w;
          }
        }
        nodes::detail::decodeSrgbMirroredRow(row.data(), row.data(), rowValues);
        for (int tx = 0; tx < out.tilesAcross(); ++tx) {
          const int x0 = tx * core::kTileSize;
          const int count = std::min(core::kTileSize, width - x0);
          const std::size_t inTile = static_cast<std::size_t>(y - y0) * core::kTileSize * static_cast<std::size_t>(channels);
          float* to = out.mutableTile(tx, ty)->mutableData() + inTile;
          const float* from = image.tile(tx, ty)->data + inTile;
          const float* decoded = row.data() + static_cast<std::size_t>(x0) * 3;
          for (int x = 0; x < count; ++x, to += channels, from += channels, decoded += 3) {
            for (int k = 0; k < colorChannels; ++k) to[k] = decoded[k];
            for (int k = colorChannels; k < channels; ++k) to[k] = from[k];
          }
        }
      }
    }
  });

  if (restoreTraceEnabled()) {
    const Clock::time_point t4 = Clock::now();
    const Clock::time_point t5 = Clock::now();
    const auto s = [](double seconds) { return nodes::detail::formatFixedDecimals(seconds, 2) + "s"; };
    const auto span = [](Clock::time_point a, Clock::time_point b) { return std::chrono::duration<double>(b - a).count(); };
    const RestoreTraceTimes sums = restoreTraceTimes();
    const std::string line = "[restore-trace] " + std::to_string(width) + "x" + std::to_string(height) + " tiles " +
                             std::to_string(tilesX) + "x" + std::to_string(tilesY) + " pre " + s(span(t0, t1)) +
                             " quality-est " + s(span(t1, t2)) + " tiles " + s(span(t2, t3)) + " post " +
                             s(span(t3, t4)) + " total " + s(span(t0, t5)) + " | (thread-sum) pack " +
                             s(sums.packSeconds) + " predict " + s(sums.predictSeconds) + " unpack " +
                             s(sums.unpackSeconds) + "\n";
    std::fputs(line.c_str(), stderr);
  }
  result.image = std::move(out);
  result.ok = true;
  return result;
}

}  // namespace velto::vision
