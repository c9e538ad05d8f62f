// The AI mask nodes' plane procedures on 24 MP single-channel planes (6000 x
// 4000 floats), against OpenCV on preallocated outputs: the frame's clamped
// box mean and the matte planes' clipped box mean at radius 8 against
// cv::boxFilter (normalised, BORDER_REPLICATE); the matte planes' dilation at
// radius 16 against cv::dilate with a 33 x 33 MORPH_RECT; the click mask's
// post-processing with a 100-pixel feather against cv::GaussianBlur sigma 50
// of one float plane (the mask's colour channels are equal, so one plane is
// blurred and copied into them). Every row carries its goal (bench/README.md).
#include <benchmark/benchmark.h>

#include <algorithm>
#include <cmath>
#include <cstddef>
#include <memory>
#include <vector>

#include "bench/bench_context.h"
#include "bench/ratio_reporter.h"
#include "nodes/ai_masks/ai_node_frame.h"
#include "nodes/ai_masks/matte_planes.h"
#include "nodes/vision/mask_refinement.h"

#ifdef VELTO_BENCH_OPENCV
#include <opencv2/core.hpp>
#include <opencv2/imgproc.hpp>
#endif

namespace {

using namespace velto;
using bench::BenchContext;
using bench::comparePair;
using bench::Pair;

constexpr int kWidth = 6000;
constexpr int kHeight = 4000;
constexpr std::size_t kPixels = static_cast<std::size_t>(kWidth) * kHeight;

BenchContext& context() {
  static BenchContext* ctx = new BenchContext;
  return *ctx;
}

// A soft disc with some texture: what a model mask brought to full size
// looks like.
const nodes::detail::matte_detail::Plane& maskPlane() {
  static const nodes::detail::matte_detail::Plane* plane = [] {
    auto* p = new nodes::detail::matte_detail::Plane;
    p->width = kWidth;
    p->height = kHeight;
    p->values.resize(kPixels);
    for (int y = 0; y < kHeight; ++y) {
      for (int x = 0; x < kWidth; ++x) {
        const double d = std::hypot(x - 3000.0, y - 2000.0) + 20.0 * std::sin(x * 0.05) * std::cos(y * 0.07);
        p->values[static_cast<std::size_t>(y) * kWidth + static_cast<std::size_t>(x)] =
            static_cast<float>(std::clamp((1500.0 - d) / 50.0, 0.0, 1.0));
      }
    }
    return p;
  }();
  return *plane;
}

void registerComparisons() {
#ifdef VELTO_BENCH_OPENCV
  const auto boxPeer = [](std::shared_ptr<cv::Mat> out) {
    return bench::Side{"opencv", [out] {
                         const cv::Mat src(kHeight, kWidth, CV_32FC1, const_cast<float*>(maskPlane().values.data()));
                         cv::boxFilter(src, *out, -1, cv::Size(17, 17), cv::Point(-1, -1), true, cv::BORDER_REPLICATE);
                       }};
  };
  comparePair("BoxMeanClamped/r8/24MP/vsOpenCV", "cv::boxFilter 17x17 normalised BORDER_REPLICATE", 0.8, [boxPeer] {
    return Pair{{"velto",
                 [] {
                   benchmark::DoNotOptimize(
                       nodes::detail::boxMeanClamped(maskPlane().values, kWidth, kHeight, 8));
                 }},
                boxPeer(std::make_shared<cv::Mat>(kHeight, kWidth, CV_32FC1))};
  });
  comparePair("BoxMeanPlane/r8/24MP/vsOpenCV", "cv::boxFilter 17x17 normalised BORDER_REPLICATE", 0.8, [boxPeer] {
    return Pair{{"velto",
                 [] { benchmark::DoNotOptimize(nodes::detail::matte_detail::boxMeanPlane(maskPlane(), 8)); }},
                boxPeer(std::make_shared<cv::Mat>(kHeight, kWidth, CV_32FC1))};
  });
  comparePair("DilatePlane/r16/24MP/vsOpenCV", "cv::dilate MORPH_RECT 33x33", 0.8, [] {
    auto out = std::make_shared<cv::Mat>(kHeight, kWidth, CV_32FC1);
    auto element = std::make_shared<cv::Mat>(cv::getStructuringElement(cv::MORPH_RECT, cv::Size(33, 33)));
    return Pair{{"velto",
                 [] { benchmark::DoNotOptimize(nodes::detail::matte_detail::dilatePlane(maskPlane(), 16)); }},
                {"opencv", [out, element] {
                   const cv::Mat src(kHeight, kWidth, CV_32FC1, const_cast<float*>(maskPlane().values.data()));
                   cv::dilate(src, *out, *element);
                 }}};
  });
  comparePair("ClickMask/feather100/24MP/vsOpenCV", "cv::GaussianBlur sigma 50 BORDER_REPLICATE on one float plane",
              0.15, [] {
                auto out = std::make_shared<cv::Mat>(kHeight, kWidth, CV_32FC1);
                return Pair{{"velto",
                             [] {
                               std::vector<float> plane = maskPlane().values;
                               nodes::detail::adjustMaskPlane(context(), plane, kWidth, kHeight, false, true, 0.0f,
                                                              0.5f);
                               benchmark::DoNotOptimize(nodes::detail::featheredMaskFromPlane(
                                   context(), plane, kWidth, kHeight, 100.0f));
                             }},
                            {"opencv", [out] {
                               const cv::Mat src(kHeight, kWidth, CV_32FC1,
                                                 const_cast<float*>(maskPlane().values.data()));
                               cv::GaussianBlur(src, *out, cv::Size(0, 0), 50.0, 50.0, cv::BORDER_REPLICATE);
                             }}};
              });
#else
  bench::noteResult("OpenCV not built in: the AI mask plane comparisons are missing");
#endif
}

}  // namespace

int main(int argc, char** argv) {
  registerComparisons();
  return bench::runBenchmarks(argc, argv);
}
