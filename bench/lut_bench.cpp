// The LUT family on a 6000 x 4000 RGBA float image (24 MP): lut.apply with 33
// and 65 points, on linear values against the floor every node pays (a fresh
// tiled image filled by copying) and on sRGB-encoded values against OpenCV's
// pow round trip of the same buffer; colour transfer next to the Lab mean and
// spread match an OpenCV user writes (cvtColor to Lab and back, meanStdDev,
// convertTo per channel), ratio printed; colour separation into five inks,
// time printed (no peer does the same).
#include <benchmark/benchmark.h>

#include <chrono>
#include <cstdint>
#include <memory>
#include <string>
#include <vector>

#include "bench/bench_context.h"
#include "bench/ratio_reporter.h"
#include "core/lut3d.h"
#include "core/value.h"
#include "runtime/node_register_functions.h"

#ifdef VELTO_BENCH_OPENCV
#include <opencv2/core.hpp>
#include <opencv2/imgproc.hpp>
#endif

namespace {

using namespace velto;
using bench::BenchContext;
using bench::BenchNode;
using bench::comparePair;
using bench::kNoGoal;
using bench::Pair;

constexpr int kWidth = 6000;
constexpr int kHeight = 4000;
constexpr int kChannels = 4;

BenchContext& context() {
  static BenchContext* ctx = [] {
    auto* c = new BenchContext;
    nodes::detail::registerLutApplyNode(c->registry, c->builtin);
    nodes::detail::registerColorTransferNode(c->registry, c->builtin);
    nodes::detail::registerColorSeparationNode(c->registry, c->builtin);
    return c;
  }();
  return *ctx;
}

// Image 0 is the working image, image 1 the reference of the colour transfer.
struct Inputs {
  std::vector<float> dense[2];
  core::Value tiled[2];
};

const Inputs& inputs() {
  static const Inputs* in = [] {
    BenchContext& ctx = context();
    auto* i = new Inputs;
    for (std::uint32_t seed : {0u, 1u}) {
      i->dense[seed] = bench::densePixels(ctx, kWidth, kHeight, kChannels, seed);
      i->tiled[seed] = ctx.imageValue(bench::tiledImage(ctx, i->dense[seed], kWidth, kHeight, kChannels));
    }
    return i;
  }();
  return *in;
}

// A look that is no identity: each channel bent and mixed with the others.
core::Value lookValue(int size) {
  core::Lut3d lut;
  lut.size = size;
  const float step = static_cast<float>(size - 1);
  for (int b = 0; b < size; ++b) {
    for (int g = 0; g < size; ++g) {
      for (int r = 0; r < size; ++r) {
        const float x = static_cast<float>(r) / step, y = static_cast<float>(g) / step, z = static_cast<float>(b) / step;
        lut.data.insert(lut.data.end(), {0.8f * x * x + 0.2f * y, 0.9f * y + 0.1f * z * x, 0.7f * z + 0.3f * x * y});
      }
    }
  }
  return core::makeValue<core::Lut3d>(context().builtin.lut, std::move(lut));
}

bench::Side nodeSide(std::shared_ptr<BenchNode> node) {
  return {"velto", [node] { node->run(); }};
}

std::shared_ptr<BenchNode> applyNode(int size, long long domain) {
  auto node = std::make_shared<BenchNode>(context(), "velto.lut.apply");
  node->setInput(0, inputs().tiled[0]).setInput(1, lookValue(size));
  node->set("domain", domain);
  return node;
}

bench::Side copyFloor() {
  return {"copy floor", [] { bench::copyToFreshImage(context(), *inputs().tiled[0].getIf<core::ImageBuffer>()); }};
}

#ifdef VELTO_BENCH_OPENCV
cv::Mat cvImage(int seed) {
  return cv::Mat(kHeight, kWidth, CV_32FC4, const_cast<float*>(inputs().dense[seed].data()));
}

// The colour images of the transfer's peer, three channels as cvtColor wants them.
std::shared_ptr<cv::Mat> cvColour(int seed) {
  auto m = std::make_shared<cv::Mat>();
  cv::cvtColor(cvImage(seed), *m, cv::COLOR_RGBA2RGB);
  return m;
}

// What an OpenCV user writes for a Lab mean and spread match, every buffer
// allocated once and reused.
struct CvTransfer {
  std::shared_ptr<cv::Mat> target = cvColour(0);
  std::shared_ptr<cv::Mat> reference = cvColour(1);
  cv::Mat targetLab{kHeight, kWidth, CV_32FC3};
  cv::Mat referenceLab{kHeight, kWidth, CV_32FC3};
  std::vector<cv::Mat> planes{3};
  cv::Mat out{kHeight, kWidth, CV_32FC3};

  void run() {
    cv::cvtColor(*target, targetLab, cv::COLOR_RGB2Lab);
    cv::cvtColor(*reference, referenceLab, cv::COLOR_RGB2Lab);
    cv::Scalar targetMean, targetStd, referenceMean, referenceStd;
    cv::meanStdDev(targetLab, targetMean, targetStd);
    cv::meanStdDev(referenceLab, referenceMean, referenceStd);
    cv::split(targetLab, planes);
    for (int c = 0; c < 3; ++c) {
      const double scale = targetStd[c] < 1e-6 ? 1.0 : referenceStd[c] / targetStd[c];
      planes[static_cast<std::size_t>(c)].convertTo(planes[static_cast<std::size_t>(c)], CV_32F, scale,
                                                    referenceMean[c] - scale * targetMean[c]);
    }
    cv::merge(planes, targetLab);
    cv::cvtColor(targetLab, out, cv::COLOR_Lab2RGB);
  }
};
#endif

void registerRows() {
  for (const int size : {33, 65}) {
    const std::string points = std::to_string(size);
    comparePair("LutApply/" + points + "/Linear/vsCopyFloor", "a fresh tiled image filled by copying", 1.5,
                [size] { return Pair{nodeSide(applyNode(size, 1)), copyFloor()}; });
#ifdef VELTO_BENCH_OPENCV
    comparePair("LutApply/" + points + "/Srgb/vsOpenCV", "cv::pow x^(1/2.4), then ^2.4, on the same buffer", 1.0,
                [size] {
                  auto buffer = std::make_shared<cv::Mat>(cvImage(0).clone());
                  return Pair{nodeSide(applyNode(size, 0)), {"opencv", [buffer] {
                                                               cv::pow(*buffer, 1.0 / 2.4, *buffer);
                                                               cv::pow(*buffer, 2.4, *buffer);
                                                             }}};
                });
#endif
  }

#ifdef VELTO_BENCH_OPENCV
  comparePair("ColorTransfer/vsOpenCV", "cvtColor to Lab and back, meanStdDev, convertTo per channel", kNoGoal, [] {
    auto node = std::make_shared<BenchNode>(context(), "velto.color.transfer");
    node->setInput(0, inputs().tiled[0]).setInput(1, inputs().tiled[1]);
    auto peer = std::make_shared<CvTransfer>();
    return Pair{nodeSide(node), {"opencv", [peer] { peer->run(); }}};
  });
#else
  bench::noteResult("OpenCV not built in: its comparisons are missing (scripts/bench installs it)");
#endif

  bench::measureGoal("ColorSeparation/count5", "s", kNoGoal, [] {
    auto node = std::make_shared<BenchNode>(context(), "velto.color.separation");
    node->setInput(0, inputs().tiled[0]).set("count", 5LL);
    return bench::Measure{[node] {
      const auto start = std::chrono::steady_clock::now();
      node->run();
      return std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
    }};
  });
}

}  // namespace

int main(int argc, char** argv) {
  registerRows();
  return velto::bench::runBenchmarks(argc, argv);
}
