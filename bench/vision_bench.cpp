// The Vision layer and nodes on 24 MP (6000 x 4000 RGBA float): the 8-bit
// sRGB picture the service reads against the copy floor; the person mask's
// refinement with a 100-pixel feather against cv::GaussianBlur sigma 50 of
// one float plane (the mask's colour channels are equal, so one plane is
// blurred); the smart crop's 4000 x 4000 cut (with Vision unavailable: the
// centred 1:1 cut, not tile-aligned) against the copy floor of that size.
// Every row carries its goal (see bench/README.md).
#include <benchmark/benchmark.h>

#include <algorithm>
#include <cmath>
#include <functional>
#include <memory>
#include <string>
#include <utility>
#include <vector>

#include "bench/bench_context.h"
#include "bench/ratio_reporter.h"
#include "core/image_buffer.h"
#include "nodes/vision/mask_refinement.h"
#include "runtime/node_register_functions.h"
#include "vision/vision_request.h"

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
constexpr std::size_t kPixels = static_cast<std::size_t>(kWidth) * kHeight;

BenchContext& context() {
  static BenchContext* ctx = [] {
    auto* c = new BenchContext;
    nodes::detail::registerSmartCropNode(c->registry, c->builtin);
    return c;
  }();
  return *ctx;
}

struct Input {
  core::Value tiled;
  core::Value square;       // 4000 x 4000: the floor of the crop
  std::vector<float> mask;  // a soft disc: what a person mask looks like
};

const Input& input() {
  static const Input* in = [] {
    auto* i = new Input;
    BenchContext& ctx = context();
    const std::vector<float> dense = bench::densePixels(ctx, kWidth, kHeight, 4, 11);
    i->tiled = ctx.imageValue(bench::tiledImage(ctx, dense, kWidth, kHeight, 4));
    const std::vector<float> square = bench::densePixels(ctx, 4000, 4000, 4, 12);
    i->square = ctx.imageValue(bench::tiledImage(ctx, square, 4000, 4000, 4));
    i->mask.resize(kPixels);
    for (int y = 0; y < kHeight; ++y) {
      for (int x = 0; x < kWidth; ++x) {
        const double d = std::hypot(x - 3000.0, y - 2000.0);
        i->mask[static_cast<std::size_t>(y) * kWidth + static_cast<std::size_t>(x)] =
            static_cast<float>(std::clamp((1500.0 - d) / 50.0, 0.0, 1.0));
      }
    }
    return i;
  }();
  return *in;
}

const core::ImageBuffer& tiled() { return *input().tiled.getIf<core::ImageBuffer>(); }

void registerRows() {
  BenchContext& ctx = context();
  const core::ParallelForFn parallel = [&ctx](std::size_t count,
                                               const std::function<void(std::size_t, std::size_t)>& body) {
    ctx.parallelFor(count, body);
  };
  comparePair("SrgbPicture/24MP/vsCopy", "copy into a fresh tiled image", 1.5, [parallel] {
    return Pair{{"velto", [parallel] { benchmark::DoNotOptimize(vision::makeSrgbImage(tiled(), parallel)); }},
                {"copy floor", [] { bench::copyToFreshImage(context(), tiled()); }}};
  });
  comparePair("SrgbPicture/24MP/oneThread/vsCopy", "copy into a fresh tiled image", kNoGoal, [] {
    return Pair{{"velto", [] { benchmark::DoNotOptimize(vision::makeSrgbImage(tiled())); }},
                {"copy floor", [] { bench::copyToFreshImage(context(), tiled()); }}};
  });
#ifdef VELTO_BENCH_OPENCV
  comparePair("PersonMask/feather100/vsOpenCV", "cv::GaussianBlur sigma 50 BORDER_REPLICATE on one float plane", 0.15,
              [] {
                auto out = std::make_shared<cv::Mat>(kHeight, kWidth, CV_32FC1);
                return Pair{{"velto",
                             [] {
                               std::vector<float> plane = input().mask;
                               nodes::detail::adjustMaskPlane(context(), plane, kWidth, kHeight, false, true, 0.0f,
                                                              0.0f);
                               benchmark::DoNotOptimize(nodes::detail::featheredMaskFromPlane(
                                   context(), plane, kWidth, kHeight, 100.0f));
                             }},
                            {"opencv", [out] {
                               const cv::Mat src(kHeight, kWidth, CV_32FC1, const_cast<float*>(input().mask.data()));
                               cv::GaussianBlur(src, *out, cv::Size(0, 0), 50.0, 50.0, cv::BORDER_REPLICATE);
                             }}};
              });
#else
  bench::noteResult("OpenCV not built in: the person-mask feather comparison is missing");
#endif
  comparePair("SmartCrop/cut4000/vsCopy", "copy of a 4000 x 4000 image into a fresh tiled image", 1.5, [] {
    auto node = std::make_shared<BenchNode>(context(), "velto.ai.smartcrop");
    node->setInput(0, input().tiled).set("aspect", 1LL);
    return Pair{{"velto", [node] { node->run(); }},
                {"copy floor", [] { bench::copyToFreshImage(context(), *input().square.getIf<core::ImageBuffer>()); }}};
  });
}

}  // namespace

int main(int argc, char** argv) {
  registerRows();
  return velto::bench::runBenchmarks(argc, argv);
}
