// The curve grading and colour warp nodes on a 6000 x 4000 RGBA float image
// (24 MP), nodes end to end as the engine runs them, against OpenCV colour
// conversions of the same pixels: the 2D curves against a power round trip
// (the sRGB encode and decode they pay), the selective colour curves' HSV
// path against an HSV round trip, the nodes that work in a perceptual space
// against a Lab round trip. Informative rows (no goal) for the general OKLCh
// path, the chroma warp and the reference match; fixed costs of the polar
// grid's fold check and the 65-point reference-match LUT. The qualifier masks:
// the mask builder's default HSV hue qualifier against an HSV conversion plus
// inRange, the curve mask's default HSP brightness against the copy floor,
// blend-if with one active range against cv::blendLinear.
#include <benchmark/benchmark.h>

#include <chrono>
#include <memory>
#include <string>
#include <utility>
#include <vector>

#include "bench/bench_context.h"
#include "bench/ratio_reporter.h"
#include "core/color/color_grid.h"
#include "core/curve.h"
#include "core/image_buffer.h"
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
using bench::Pair;

constexpr int kWidth = 6000;
constexpr int kHeight = 4000;
constexpr int kChannels = 4;

BenchContext& context() {
  static BenchContext* ctx = [] {
    auto* c = new BenchContext;
    nodes::detail::registerSelectiveColorCurvesNode(c->registry, c->builtin);
    nodes::detail::registerBwMixerNode(c->registry, c->builtin);
    nodes::detail::registerCurves2dNode(c->registry, c->builtin);
    nodes::detail::registerColorWarpNodes(c->registry, c->builtin);
    nodes::detail::registerRefMatchNode(c->registry, c->builtin);
    nodes::detail::registerHueToneCurveNode(c->registry, c->builtin);
    nodes::detail::registerMaskBuilderNode(c->registry, c->builtin);
    nodes::detail::registerCurveMaskNode(c->registry, c->builtin);
    nodes::detail::registerBlendIfNode(c->registry, c->builtin);
    return c;
  }();
  return *ctx;
}

struct Input {
  std::vector<float> dense;
  core::Value tiled;
  std::vector<float> layerDense;  // a second image, for blend-if's layer
  core::Value layer;
  core::Value pixel;  // 1 x 1, for the fixed costs
};

const Input& input() {
  static const Input* in = [] {
    BenchContext& ctx = context();
    auto* i = new Input;
    i->dense = bench::densePixels(ctx, kWidth, kHeight, kChannels, 0);
    i->tiled = ctx.imageValue(bench::tiledImage(ctx, i->dense, kWidth, kHeight, kChannels));
    i->layerDense = bench::densePixels(ctx, kWidth, kHeight, kChannels, 1);
    i->layer = ctx.imageValue(bench::tiledImage(ctx, i->layerDense, kWidth, kHeight, kChannels));
    i->pixel = ctx.imageValue(bench::tiledImage(ctx, {0.4f, 0.3f, 0.2f, 1.0f}, 1, 1, kChannels));
    return i;
  }();
  return *in;
}

using Params = std::vector<std::pair<std::string, runtime::ParamValue>>;

std::shared_ptr<BenchNode> node(const char* typeId, const Params& params, const core::Value& image) {
  auto n = std::make_shared<BenchNode>(context(), typeId);
  n->setInput(0, image);
  for (const auto& [key, value] : params) n->set(key, value);
  return n;
}

bench::Side nodeSide(const char* typeId, const Params& params = {}) {
  auto n = node(typeId, params, input().tiled);
  return {"velto", [n] { n->run(); }};
}

core::Curve sCurve() { return core::Curve({{0, 0}, {0.25f, 0.18f}, {0.75f, 0.84f}, {1, 1}}); }
core::Curve raised() { return core::Curve({{0, 0.08f}, {0.4f, 0.5f}, {1, 1}}); }

// n colour pairs spread over the sRGB cube, each moved a little.
std::string pairsJson(int n) {
  std::string pairs;
  for (int i = 0; i < n; ++i) {
    const double r = (i * 37 % 64) / 63.0;
    const double g = (i * 11 % 64) / 63.0;
    const double b = (i * 23 % 64) / 63.0;
    const std::string s = std::to_string(r) + "," + std::to_string(g) + "," + std::to_string(b);
    const std::string t = std::to_string(r * 0.9) + "," + std::to_string(g) + "," + std::to_string(b * 0.95 + 0.03);
    pairs += (i ? "," : "") + std::string("{\"s\":[") + s + "],\"t\":[" + t + "]}";
  }
  return "{\"pairs\":[" + pairs + "]}";
}

// A polar grid with nodes of the outer rings dragged, two of them far enough
// to fold the plane.
std::string draggedGrid() {
  return R"({"mode":"polar","pts":[[26,0.3,0.1],[31,-0.2,0.25],[40,2.5,0.4],[45,-0.3,-2.8],[14,0.1,0.1]]})";
}

double milliseconds(const std::function<void()>& body) {
  const auto start = std::chrono::steady_clock::now();
  body();
  return std::chrono::duration<double, std::milli>(std::chrono::steady_clock::now() - start).count();
}

#ifdef VELTO_BENCH_OPENCV
cv::Mat cvImage() { return cv::Mat(kHeight, kWidth, CV_32FC4, const_cast<float*>(input().dense.data())); }

// cv::cvtColor there and back on a three-channel float copy, outputs warm.
bench::Side cvRoundTrip(int forward, int back) {
  auto rgb = std::make_shared<cv::Mat>();
  cv::cvtColor(cvImage(), *rgb, cv::COLOR_RGBA2RGB);
  auto mid = std::make_shared<cv::Mat>(kHeight, kWidth, CV_32FC3);
  auto out = std::make_shared<cv::Mat>(kHeight, kWidth, CV_32FC3);
  return {"opencv", [rgb, mid, out, forward, back] {
            cv::cvtColor(*rgb, *mid, forward);
            cv::cvtColor(*mid, *out, back);
          }};
}

bench::Side cvLab() { return cvRoundTrip(cv::COLOR_RGB2Lab, cv::COLOR_Lab2RGB); }
#endif

void registerRows() {
#ifdef VELTO_BENCH_OPENCV
  const char* lab = "cv::cvtColor RGB -> Lab -> RGB on float";
  comparePair("Curves2d/vsOpenCV", "cv::pow x^(1/2.4), then ^2.4, on the same buffer", 1.0, [] {
    auto buffer = std::make_shared<cv::Mat>(cvImage().clone());
    return Pair{nodeSide("velto.adjust.curves2d", {{"curveRG", raised()}, {"curveBR", sCurve()}}),
                {"opencv", [buffer] {
                   cv::pow(*buffer, 1.0 / 2.4, *buffer);
                   cv::pow(*buffer, 2.4, *buffer);
                 }}};
  });
  comparePair("SelectiveColorCurves/hsv/vsOpenCV", "cv::cvtColor RGB -> HSV -> RGB on float", 1.0, [] {
    return Pair{nodeSide("velto.adjust.selectivecolorcurves",
                         {{"hueVsHue", raised()}, {"hueVsSat", sCurve()}, {"lumVsLum", sCurve()}}),
                cvRoundTrip(cv::COLOR_RGB2HSV, cv::COLOR_HSV2RGB)};
  });
  comparePair("BwMixer/defaults/vsOpenCV", lab, 1.0, [] { return Pair{nodeSide("velto.adjust.bwmixer"), cvLab()}; });
  comparePair("HueToneCurve/oklch/vsOpenCV", lab, 1.0, [] {
    return Pair{nodeSide("velto.adjust.huetonecurve", {{"colorSpace", 4LL}, {"center", 220.0}, {"tone", sCurve()}}),
                cvLab()};
  });
  comparePair("PolarGrid/vsOpenCV", lab, 1.0, [] {
    return Pair{nodeSide("velto.color.polargrid", {{"grid", draggedGrid()}}), cvLab()};
  });
  comparePair("SelectiveColorCurves/oklch/vsOpenCV", lab, bench::kNoGoal, [] {
    return Pair{nodeSide("velto.adjust.selectivecolorcurves",
                         {{"hueVsHue", raised()}, {"satVsLum", sCurve()}, {"colorSpace", 4LL}}),
                cvLab()};
  });
  for (int pairs : {1, 12, 64}) {
    comparePair("ChromaWarp/" + std::to_string(pairs) + "pairs/vsOpenCV", lab, bench::kNoGoal, [pairs] {
      return Pair{nodeSide("velto.color.chromawarp", {{"pairs", pairsJson(pairs)}}), cvLab()};
    });
  }
  comparePair("RefMatch/imagePass/vsOpenCV", lab, bench::kNoGoal, [] {
    auto n = node("velto.color.refmatch", {{"pairs", pairsJson(12)}, {"lutSize", 0LL}}, input().tiled);
    n->setInput(1, input().pixel);
    return Pair{{"velto", [n] { n->run(); }}, cvLab()};
  });
  comparePair("MaskBuilder/defaults/vsOpenCV", "cv::cvtColor RGB -> HSV on float plus cv::inRange", 1.0, [] {
    auto rgb = std::make_shared<cv::Mat>();
    cv::cvtColor(cvImage(), *rgb, cv::COLOR_RGBA2RGB);
    auto hsv = std::make_shared<cv::Mat>(kHeight, kWidth, CV_32FC3);
    auto mask = std::make_shared<cv::Mat>(kHeight, kWidth, CV_8UC1);
    return Pair{nodeSide("velto.filter.maskbuilder"), {"opencv", [rgb, hsv, mask] {
                                                        cv::cvtColor(*rgb, *hsv, cv::COLOR_RGB2HSV);
                                                        cv::inRange(*hsv, cv::Scalar(0.0, 0.02, 0.0),
                                                                    cv::Scalar(360.0, 1.0, 1.0), *mask);
                                                      }}};
  });
  comparePair("BlendIf/oneRange/vsOpenCV", "cv::blendLinear with per-pixel weights on float", 1.0, [] {
    auto n = node("velto.blend.blendif", {{"thisGrayBlack", 40.0}, {"thisGraySplitBlack", 90.0}}, input().tiled);
    n->setInput(1, input().layer);
    auto layer = std::make_shared<cv::Mat>(
        cv::Mat(kHeight, kWidth, CV_32FC4, const_cast<float*>(input().layerDense.data())));
    auto weights = std::make_shared<cv::Mat>(kHeight, kWidth, CV_32FC1, cv::Scalar(0.5));
    auto out = std::make_shared<cv::Mat>(kHeight, kWidth, CV_32FC4);
    return Pair{{"velto", [n] { n->run(); }}, {"opencv", [layer, weights, out] {
                                                 cv::blendLinear(cvImage(), *layer, *weights, *weights, *out);
                                               }}};
  });
#else
  bench::noteResult("OpenCV not built in: its comparisons are missing (scripts/bench installs it)");
#endif
  comparePair("CurveMask/defaults/vsCopy", "copy into a fresh tiled image", 1.5, [] {
    return Pair{nodeSide("velto.filter.curvemask"), {"copy floor", [] {
                                                       bench::copyToFreshImage(
                                                           context(), *input().tiled.getIf<core::ImageBuffer>());
                                                     }}};
  });

  bench::measureGoal("PolarGrid/foldCheck", "ms", 50.0, [] {
    const nodes::detail::ColorGrid grid = nodes::detail::parseColorGrid(draggedGrid(), nodes::detail::kColorGridPolar);
    return bench::Measure{[grid] {
      return milliseconds([&grid] { benchmark::DoNotOptimize(nodes::detail::ColorGridWarp(grid, true, 1.0f, 4.0f)); });
    }};
  });
  bench::measureGoal("RefMatch/lut65", "ms", 50.0, [] {
    auto n = node("velto.color.refmatch", {{"pairs", pairsJson(12)}, {"lutSize", 2LL}}, input().pixel);
    n->setInput(1, input().pixel);
    return bench::Measure{[n] { return milliseconds([&n] { n->run(); }); }};
  });
}

}  // namespace

int main(int argc, char** argv) {
  registerRows();
  return velto::bench::runBenchmarks(argc, argv);
}
