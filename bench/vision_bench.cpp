// The Vision layer and nodes on 24 MP (6000 x 4000 RGBA float): the 8-bit
// sRGB picture the service reads against the copy floor; the person mask's
// refinement with a 100-pixel feather against cv::GaussianBlur sigma 50 of
// one float plane (the mask's colour channels are equal, so one plane is
// blurred); the smart crop's 4000 x 4000 cut (with Vision unavailable: the
// centred 1:1 cut, not tile-aligned) against the copy floor of that size;
// the box mask of 500 text boxes against the copy floor; the registration
// warp against cv::warpPerspective; the flow field brought from 1024 px to
// 24 MP against cv::resize on CV_32FC2; the contour line drawing of 2,000
// contours (time only). Every row carries its goal (see bench/README.md).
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
#include "nodes/vision/contour_paths.h"
#include "nodes/vision/mask_refinement.h"
#include "nodes/vision/quad_mask.h"
#include "nodes/vision/registration_warp.h"
#include "vision/contours.h"
#include "vision/motion.h"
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
  std::vector<float> dense;  // the tiled image's pixels, interleaved RGBA
  core::Value tiled;
  core::Value square;       // 4000 x 4000: the floor of the crop
  std::vector<float> mask;  // a soft disc: what a person mask looks like
};

const Input& input() {
  static const Input* in = [] {
    auto* i = new Input;
    BenchContext& ctx = context();
    i->dense = bench::densePixels(ctx, kWidth, kHeight, 4, 11);
    i->tiled = ctx.imageValue(bench::tiledImage(ctx, i->dense, kWidth, kHeight, 4));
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

// 500 text-line boxes spread over the picture, slightly slanted.
std::vector<nodes::detail::PixelPolygon> textBoxes() {
  std::vector<nodes::detail::PixelPolygon> boxes;
  for (int i = 0; i < 500; ++i) {
    const float x = static_cast<float>((i * 733) % 5700);
    const float y = static_cast<float>((i * 389) % 3900);
    const float w = 60.0f + static_cast<float>((i * 37) % 240);
    const float h = 18.0f + static_cast<float>((i * 13) % 30);
    boxes.push_back({x, y + h, x + w, y + h + 3.0f, x + w, y + 3.0f, x, y});
  }
  return boxes;
}

// A mild perspective: what the registration node warps with.
const vision::Matrix3 kWarp = {{{1.01, 0.02, -30.0}, {-0.015, 0.99, 25.0}, {2e-6, -1e-6, 1.0}}};

// 2,000 closed contours of 40 points each (small rings over the picture).
std::vector<nodes::detail::Contour> contours() {
  std::vector<nodes::detail::Contour> list;
  for (int i = 0; i < 2000; ++i) {
    const double cx = 0.02 + 0.96 * ((i * 0.618034) - std::floor(i * 0.618034));
    const double cy = 0.02 + 0.96 * ((i * 0.414214) - std::floor(i * 0.414214));
    const double r = 0.003 + 0.01 * ((i * 7) % 10) / 10.0;
    nodes::detail::Contour c;
    for (int k = 0; k < 40; ++k) {
      const double a = 6.283185307179586 * k / 40.0;
      c.push_back(static_cast<float>(cx + r * std::cos(a)));
      c.push_back(static_cast<float>(cy + r * std::sin(a) * 1.5));
    }
    list.push_back(std::move(c));
  }
  return list;
}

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
  comparePair("BoxMask/500boxes/24MP/vsCopy", "copy into a fresh tiled image", 3.0, [] {
    auto boxes = std::make_shared<std::vector<nodes::detail::PixelPolygon>>(textBoxes());
    return Pair{{"velto",
                 [boxes] {
                   benchmark::DoNotOptimize(nodes::detail::renderQuadMask(context(), kWidth, kHeight, *boxes,
                                                                          {0.0f, 2.0f, false}));
                 }},
                {"copy floor", [] { bench::copyToFreshImage(context(), tiled()); }}};
  });
  comparePair("ContourDrawing/2000contours/24MP", "copy into a fresh tiled image (time only)", kNoGoal, [] {
    auto list = std::make_shared<std::vector<nodes::detail::Contour>>(contours());
    return Pair{{"velto",
                 [list] {
                   const std::vector<float> coverage = nodes::detail::strokeContours(*list, kWidth, kHeight, 2.0);
                   core::ImageDesc desc;
                   desc.width = kWidth;
                   desc.height = kHeight;
                   desc.channels = 4;
                   core::ImageBuffer drawing(desc, context().bufferPool());
                   const int across = drawing.tilesAcross();
                   context().parallelFor(static_cast<std::size_t>(across) * drawing.tilesDown(),
                                         [&](std::size_t begin, std::size_t end) {
                                           vision::writeLineDrawingTiles(drawing, coverage, kWidth, across, 0, begin,
                                                                         end);
                                         });
                   benchmark::DoNotOptimize(drawing);
                 }},
                {"copy floor", [] { bench::copyToFreshImage(context(), tiled()); }}};
  });
#ifdef VELTO_BENCH_OPENCV
  comparePair("RegistrationWarp/24MP/vsOpenCV", "cv::warpPerspective INTER_LINEAR on CV_32FC4 into a preallocated Mat",
              1.0, [] {
                auto out = std::make_shared<cv::Mat>(kHeight, kWidth, CV_32FC4);
                return Pair{{"velto",
                             [] {
                               benchmark::DoNotOptimize(nodes::detail::warpImage(
                                   context(), tiled(), nodes::detail::invert3x3(kWarp), false));
                             }},
                            {"opencv", [out] {
                               const cv::Mat src(kHeight, kWidth, CV_32FC4, const_cast<float*>(input().dense.data()));
                               const cv::Matx33d m(kWarp[0][0], kWarp[0][1], kWarp[0][2], kWarp[1][0], kWarp[1][1],
                                                   kWarp[1][2], kWarp[2][0], kWarp[2][1], kWarp[2][2]);
                               cv::warpPerspective(src, *out, m, out->size(), cv::INTER_LINEAR, cv::BORDER_CONSTANT);
                             }}};
              });
  comparePair("FlowResample/1024to24MP/vsOpenCV", "cv::resize INTER_LINEAR on CV_32FC2 into a preallocated Mat", 1.0,
              [parallel] {
                constexpr int fw = 1024;
                constexpr int fh = 683;
                auto field = std::make_shared<std::vector<float>>(static_cast<std::size_t>(fw) * fh * 2);
                for (std::size_t i = 0; i < field->size(); ++i) field->at(i) = static_cast<float>((i * 31) % 97) * 0.1f;
                auto out = std::make_shared<cv::Mat>(kHeight, kWidth, CV_32FC2);
                return Pair{{"velto",
                             [field, parallel] {
                               benchmark::DoNotOptimize(
                                   vision::resampleFlowField<core::UninitVector<float>>(*field, fw, fh, kWidth,
                                                                                        kHeight, parallel));
                             }},
                            {"opencv", [field, out] {
                               const cv::Mat src(fh, fw, CV_32FC2, field->data());
                               cv::resize(src, *out, out->size(), 0.0, 0.0, cv::INTER_LINEAR);
                             }}};
              });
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
