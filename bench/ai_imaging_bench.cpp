// The classic algorithms behind the AI imaging nodes on 6000 x 4000 RGBA
// float (24 MP): non-local means denoising against OpenCV's
// fastNlMeansDenoising on 8-bit colour with the same patch and window,
// JPEG deblocking against the copy floor (no packaged peer; its time per run
// has a goal of its own), and the distance transform of inpainting a
// 2000 x 2000 hole against OpenCV's exact L2 distance transform, one thread
// each; and the reference-colour and colorize compositions (Lab out and back
// per pixel, gamut-safe) against OpenCV's float Lab round trip with an affine
// transform between, all cores. Every row carries its goal (see
// bench/README.md).
#include <benchmark/benchmark.h>

#include <chrono>
#include <cmath>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <memory>
#include <vector>

#include "bench/bench_context.h"
#include "bench/ratio_reporter.h"
#include "core/image_buffer.h"
#include "nodes/ai_imaging/classic_restore.h"
#include "nodes/ai_imaging/color_transfer.h"
#include "nodes/ai_imaging/colorize_compose.h"
#include "nodes/ai_imaging/pull_push.h"
#include "nodes/ai_imaging/style_rows.h"

#ifdef VELTO_BENCH_OPENCV
#include <opencv2/core.hpp>
#include <opencv2/imgproc.hpp>
#include <opencv2/photo.hpp>
#endif

namespace {

using namespace velto;
using bench::BenchContext;
using bench::comparePair;
using bench::kNoGoal;
using bench::measureGoal;
using bench::Pair;

constexpr int kWidth = 6000;
constexpr int kHeight = 4000;
constexpr int kChannels = 4;
constexpr std::size_t kPixels = static_cast<std::size_t>(kWidth) * kHeight;
constexpr float kNoiseLevel = 0.02f;  // 3 x 3 patches, an 11 x 11 window at full resolution
constexpr int kHole = 2000;
constexpr int kHoleWork = kHole + 2 * 15;  // the work rectangle around it at grow 6, feather 3

BenchContext& context() {
  static BenchContext* ctx = new BenchContext;
  return *ctx;
}

core::ParallelForFn parallel() {
  return [](std::size_t count, const std::function<void(std::size_t, std::size_t)>& body) {
    context().parallelFor(count, body);
  };
}

// The test scene, and the same scene with 8 x 8 blocks flattened to their
// first sample (a strongly compressed JPEG's look).
const std::vector<float>& dense() {
  static const std::vector<float>* pixels =
      new std::vector<float>(bench::densePixels(context(), kWidth, kHeight, kChannels, 0, true));
  return *pixels;
}

const core::ImageBuffer& noisy() {
  static const core::ImageBuffer* image =
      new core::ImageBuffer(bench::tiledImage(context(), dense(), kWidth, kHeight, kChannels));
  return *image;
}

const core::ImageBuffer& blocky() {
  static const core::ImageBuffer* image = [] {
    std::vector<float> blocks = dense();
    for (int y = 0; y < kHeight; ++y) {
      for (int x = 0; x < kWidth; ++x) {
        const std::size_t from = (static_cast<std::size_t>(y & ~7) * kWidth + static_cast<std::size_t>(x & ~7)) * kChannels;
        const std::size_t to = (static_cast<std::size_t>(y) * kWidth + static_cast<std::size_t>(x)) * kChannels;
        for (int c = 0; c < 3; ++c) blocks[to + static_cast<std::size_t>(c)] = dense()[from + static_cast<std::size_t>(c)];
      }
    }
    return new core::ImageBuffer(bench::tiledImage(context(), blocks, kWidth, kHeight, kChannels));
  }();
  return *image;
}

bench::Side copyFloor(const core::ImageBuffer& image) {
  return {"copy", [&image] { bench::copyToFreshImage(context(), image); }};
}

#ifdef VELTO_BENCH_OPENCV
// The peer of both compositions: linear RGB to Lab, an affine map in Lab,
// Lab back to linear RGB, on CV_32FC3 into preallocated outputs.
struct LabRoundTrip {
  cv::Mat source = cv::Mat(kHeight, kWidth, CV_32FC3);
  cv::Mat lab = cv::Mat(kHeight, kWidth, CV_32FC3);
  cv::Mat moved = cv::Mat(kHeight, kWidth, CV_32FC3);
  cv::Mat out = cv::Mat(kHeight, kWidth, CV_32FC3);
  cv::Mat affine = cv::Mat(3, 4, CV_32F);  // (braces would make a list of three ints)

  explicit LabRoundTrip(const nodes::detail::styletransfer::ColorTransfer& transfer) {
    context().parallelFor(static_cast<std::size_t>(kHeight), [this](std::size_t begin, std::size_t end) {
      for (std::size_t y = begin; y < end; ++y) {
        auto* row = source.ptr<float>(static_cast<int>(y));
        for (std::size_t x = 0; x < kWidth; ++x) {
          for (std::size_t c = 0; c < 3; ++c) row[x * 3 + c] = dense()[(y * kWidth + x) * kChannels + c];
        }
      }
    });
    for (int i = 0; i < 3; ++i) {
      double offset = transfer.referenceMean[static_cast<std::size_t>(i)];
      for (int j = 0; j < 3; ++j) {
        const double m = transfer.matrix[static_cast<std::size_t>(i)][static_cast<std::size_t>(j)];
        affine.at<float>(i, j) = static_cast<float>(m);
        offset -= m * transfer.sourceMean[static_cast<std::size_t>(j)];
      }
      affine.at<float>(i, 3) = static_cast<float>(offset);
    }
  }
  void run() {
    cv::cvtColor(source, lab, cv::COLOR_LRGB2Lab);
    cv::transform(lab, moved, affine);
    cv::cvtColor(moved, out, cv::COLOR_Lab2LRGB);
  }
};

// A linear transfer from the test scene towards a warm, darker version of it.
const nodes::detail::styletransfer::ColorTransfer& warmTransfer() {
  static const auto* transfer = [] {
    std::vector<float> warm = dense();
    for (std::size_t i = 0; i < warm.size(); i += kChannels) {
      warm[i + 1] *= 0.7f;
      warm[i + 2] *= 0.4f;
    }
    const core::ImageBuffer reference = bench::tiledImage(context(), warm, kWidth, kHeight, kChannels);
    using nodes::detail::styletransfer::sampleLab;
    return new nodes::detail::styletransfer::ColorTransfer(
        nodes::detail::styletransfer::buildColorTransfer(0, false, sampleLab(noisy(), 65536), sampleLab(reference, 65536)));
  }();
  return *transfer;
}

// A smooth 512 × 512 chroma prediction reaching well out of the gamut.
const std::vector<float>& prediction() {
  static const auto* ab = [] {
    auto* grid = new std::vector<float>;
    for (int v = 0; v < 512; ++v) {
      for (int u = 0; u < 512; ++u) {
        grid->push_back(80.0f * std::sin(static_cast<float>(u) * 0.02f));
        grid->push_back(80.0f * std::cos(static_cast<float>(v) * 0.015f));
      }
    }
    return grid;
  }();
  return *ab;
}

void registerCompositionRows() {
  comparePair("ReferenceColors/24MP/vsOpenCVLab", "cv::cvtColor LRGB2Lab, cv::transform, Lab2LRGB on CV_32FC3", 1.0,
              [] {
                cv::setNumThreads(cv::getNumberOfCPUs());
                auto peer = std::make_shared<LabRoundTrip>(warmTransfer());
                return Pair{{"velto",
                             [] {
                               core::ImageBuffer result = nodes::detail::styletransfer::composeStyled(
                                   noisy(), nodes::detail::styletransfer::transferredRows(noisy(), warmTransfer()),
                                   1.0f, false, context().bufferPool(), parallel());
                               benchmark::DoNotOptimize(result.tiles.data());
                             }},
                            {"opencv", [peer] { peer->run(); }}};
              });
  comparePair("ColorizeCompose/24MP/vsOpenCVLab", "cv::cvtColor LRGB2Lab, cv::transform, Lab2LRGB on CV_32FC3", 1.0,
              [] {
                cv::setNumThreads(cv::getNumberOfCPUs());
                auto peer = std::make_shared<LabRoundTrip>(warmTransfer());
                return Pair{{"velto",
                             [] {
                               core::ImageBuffer result = nodes::detail::colorize::composeColorized(
                                   noisy(), prediction(), 512, 1.0f, context().bufferPool(), parallel());
                               benchmark::DoNotOptimize(result.tiles.data());
                             }},
                            {"opencv", [peer] { peer->run(); }}};
              });
  // What a fresh 24 MP image costs alone (both compositions build one): the
  // part of the above the peer, writing into warm matrices, does not pay.
  comparePair("ColorizeCompose/24MP/vsCopyFloor", "a fresh tiled image filled by copying", kNoGoal, [] {
    return Pair{{"velto",
                 [] {
                   core::ImageBuffer result = nodes::detail::colorize::composeColorized(
                       noisy(), prediction(), 512, 1.0f, context().bufferPool(), parallel());
                   benchmark::DoNotOptimize(result.tiles.data());
                 }},
                copyFloor(noisy())};
  });
}
#endif

void registerRows() {
#ifdef VELTO_BENCH_OPENCV
  registerCompositionRows();  // before the one-thread rows below
  comparePair("NonLocalMeans/24MP/vsFastNlMeans", "cv::fastNlMeansDenoising CV_8UC3, patch 3, window 11", 1.0, [] {
    auto source = std::make_shared<cv::Mat>(kHeight, kWidth, CV_8UC3);
    for (std::size_t i = 0; i < kPixels; ++i) {
      for (int c = 0; c < 3; ++c) {
        source->data[i * 3 + static_cast<std::size_t>(c)] =
            static_cast<std::uint8_t>(dense()[i * kChannels + static_cast<std::size_t>(c)] * 255.0f + 0.5f);
      }
    }
    auto out = std::make_shared<cv::Mat>(kHeight, kWidth, CV_8UC3);
    return Pair{{"velto",
                 [] {
                   core::ImageBuffer result = nodes::detail::restore::classicDenoise(
                       noisy(), context().bufferPool(), parallel(), nullptr, kNoiseLevel, 1.0f, 1.0f);
                   benchmark::DoNotOptimize(result.tiles.data());
                 }},
                {"opencv", [source, out] { cv::fastNlMeansDenoising(*source, *out, kNoiseLevel * 255.0f, 3, 11); }}};
  });
#else
  bench::noteResult("OpenCV not built in: the non-local means and distance transform comparisons are missing");
#endif
  comparePair("Deblock/24MP/vsCopyFloor", "a fresh tiled image filled by copying", kNoGoal, [] {
    return Pair{{"velto",
                 [] {
                   core::ImageBuffer result = nodes::detail::restore::classicDeblock(
                       blocky(), context().bufferPool(), parallel(), nullptr, 1.0f);
                   benchmark::DoNotOptimize(result.tiles.data());
                 }},
                copyFloor(blocky())};
  });
  measureGoal("Deblock/24MP/seconds", "s", 2.0, [] {
    return bench::Measure{[] {
      const auto start = std::chrono::steady_clock::now();
      core::ImageBuffer result =
          nodes::detail::restore::classicDeblock(blocky(), context().bufferPool(), parallel(), nullptr, 1.0f);
      benchmark::DoNotOptimize(result.tiles.data());
      return std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
    }};
  });
#ifdef VELTO_BENCH_OPENCV
  comparePair("DistanceTransform/hole2000/vsOpenCV", "cv::distanceTransform DIST_L2 DIST_MASK_PRECISE, one thread",
              1.0, [] {
                const int margin = (kHoleWork - kHole) / 2;
                auto seeds = std::make_shared<std::vector<float>>(static_cast<std::size_t>(kHoleWork) * kHoleWork,
                                                                  nodes::detail::inpaint::kFarDistance);
                auto source = std::make_shared<cv::Mat>(kHoleWork, kHoleWork, CV_8UC1, cv::Scalar(255));
                for (int y = margin; y < margin + kHole; ++y) {
                  for (int x = margin; x < margin + kHole; ++x) {
                    (*seeds)[static_cast<std::size_t>(y) * kHoleWork + static_cast<std::size_t>(x)] = 0.0f;
                    source->at<std::uint8_t>(y, x) = 0;
                  }
                }
                auto grid = std::make_shared<std::vector<float>>();
                auto out = std::make_shared<cv::Mat>(kHoleWork, kHoleWork, CV_32FC1);
                cv::setNumThreads(1);
                return Pair{{"velto",
                             [grid] { nodes::detail::inpaint::squaredDistanceTransform(*grid, kHoleWork, kHoleWork); }},
                            {"opencv",
                             [source, out] { cv::distanceTransform(*source, *out, cv::DIST_L2, cv::DIST_MASK_PRECISE); }},
                            [seeds, grid] { *grid = *seeds; }};
              });
#endif
}

}  // namespace

int main(int argc, char** argv) {
  registerRows();
  return velto::bench::runBenchmarks(argc, argv);
}
