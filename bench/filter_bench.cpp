// The filter family on a 6000 x 4000 RGBA float image (24 MP), nodes end to
// end as the engine runs them: Gaussian blur, median, the square minimum and
// maximum filter and the morphology node against OpenCV and libvips, the
// noise and gradient generators against the copy floor, sharpen and glow next
// to OpenCV's blur-and-weight equivalent (informative), and the peak memory of
// one run of each node. Every row carries its goal (see bench/README.md).
#include <benchmark/benchmark.h>

#include <cmath>
#include <cstdint>
#include <memory>
#include <stdexcept>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "bench/bench_context.h"
#include "bench/ratio_reporter.h"
#include "core/image_buffer.h"
#include "nodes/filter/min_max_filter.h"
#include "runtime/node_register_functions.h"

#ifdef VELTO_BENCH_OPENCV
#include <opencv2/core.hpp>
#include <opencv2/imgproc.hpp>
#endif
#ifdef VELTO_BENCH_VIPS
#include "bench/vips_peer.h"
#endif

namespace {

using namespace velto;
using bench::BenchContext;
using bench::BenchNode;
using bench::comparePair;
using bench::kNoGoal;
using bench::measureGoal;
using bench::Pair;

constexpr int kWidth = 6000;
constexpr int kHeight = 4000;
constexpr int kChannels = 4;
constexpr std::size_t kSamples = static_cast<std::size_t>(kWidth) * kHeight * kChannels;
constexpr double kImageMiB = static_cast<double>(kSamples) * sizeof(float) / bench::kMiB;

BenchContext& context() {
  static BenchContext* ctx = [] {
    auto* c = new BenchContext;
    nodes::detail::registerGaussianBlurNode(c->registry, c->builtin);
    nodes::detail::registerSharpenNode(c->registry, c->builtin);
    nodes::detail::registerGlowNode(c->registry, c->builtin);
    nodes::detail::registerNoiseNode(c->registry, c->builtin);
    nodes::detail::registerGradientNode(c->registry, c->builtin);
    nodes::detail::registerMedianNode(c->registry, c->builtin);
    nodes::detail::registerMorphologyNode(c->registry, c->builtin);
    return c;
  }();
  return *ctx;
}

struct Input {
  std::vector<float> dense;
  core::Value tiled;
};

const Input& input() {
  static const Input* in = [] {
    BenchContext& ctx = context();
    auto* i = new Input;
    i->dense = bench::densePixels(ctx, kWidth, kHeight, kChannels, 0);
    i->tiled = ctx.imageValue(bench::tiledImage(ctx, i->dense, kWidth, kHeight, kChannels));
    return i;
  }();
  return *in;
}

const core::ImageBuffer& tiled() { return *input().tiled.getIf<core::ImageBuffer>(); }

// A node on the input (generators ignore it) with the given parameters.
using Params = std::vector<std::pair<std::string, runtime::ParamValue>>;
std::shared_ptr<BenchNode> node(const char* typeId, const Params& params = {}) {
  auto n = std::make_shared<BenchNode>(context(), typeId);
  if (std::string_view(typeId).rfind("velto.gen.", 0) != 0) n->setInput(0, input().tiled);
  for (const auto& [key, value] : params) n->set(key, value);
  return n;
}

bench::Side nodeSide(std::shared_ptr<BenchNode> n) {
  return {"velto", [n] { n->run(); }};
}

bench::Side squareFilterSide(int radius) {
  return {"velto", [radius] {
            std::vector<float> out = nodes::detail::squareMinMaxFilter(context(), input().dense, kWidth, kHeight,
                                                                       kChannels, radius, nodes::detail::MinMax::Min);
            benchmark::DoNotOptimize(out.data());
          }};
}

Params gaussianParams(double sigma) { return {{"radius", 2.0 * sigma}}; }
Params erosionParams(long long radius, long long shape) {
  return {{"operation", 0LL}, {"radius", radius}, {"shape", shape}};
}

// Child task: the peak resident growth in MiB of one run of the node named by
// args[0] (a row of peakNodes()), input made before the mark is reset.
struct PeakNode {
  const char* name;
  const char* typeId;
  Params params;
};

const std::vector<PeakNode>& peakNodes() {
  static const std::vector<PeakNode> nodes = {
      {"gaussian-r20", "velto.filter.gaussianblur", gaussianParams(10.0)},
      {"sharpen", "velto.filter.sharpen", {}},
      {"glow", "velto.filter.glow", {}},
      {"median-r2", "velto.filter.median", {}},
      {"erosion-square-r8", "velto.filter.morphology", erosionParams(8, 0)},
      {"gradient-disc-r8", "velto.filter.morphology", {{"operation", 6LL}, {"radius", 8LL}, {"shape", 1LL}}},
      {"noise", "velto.gen.noise", {{"width", 6000LL}, {"height", 4000LL}}},
  };
  return nodes;
}

double nodePeakMiB(const std::vector<std::string>& args) {
  for (const PeakNode& p : peakNodes()) {
    if (args.size() != 1 || args[0] != p.name) continue;
    std::shared_ptr<BenchNode> n = node(p.typeId, p.params);
    input();
    bench::resetPeakMemory();
    n->run();
    return bench::peakGrowthMiB();
  }
  throw std::invalid_argument("expected the name of a node row");
}

#ifdef VELTO_BENCH_OPENCV
cv::Mat cvImage() { return cv::Mat(kHeight, kWidth, CV_32FC4, const_cast<float*>(input().dense.data())); }

std::shared_ptr<cv::Mat> cvOutput() { return std::make_shared<cv::Mat>(kHeight, kWidth, CV_32FC4); }

cv::Mat discElement(int r) {
  cv::Mat k(2 * r + 1, 2 * r + 1, CV_8U);
  for (int dy = -r; dy <= r; ++dy) {
    for (int dx = -r; dx <= r; ++dx) k.at<std::uint8_t>(dy + r, dx + r) = dx * dx + dy * dy <= r * r ? 1 : 0;
  }
  return k;
}

void registerOpenCvRows() {
  for (const auto& [sigma, goal] : {std::pair{10.0, 0.15}, std::pair{2.0, 0.3}}) {
    comparePair("Gaussian/r" + std::to_string(static_cast<int>(2 * sigma)) + "/vsOpenCV",
                "cv::GaussianBlur sigma " + std::to_string(static_cast<int>(sigma)) + " BORDER_REPLICATE", goal,
                [sigma = sigma] {
                  auto out = cvOutput();
                  return Pair{nodeSide(node("velto.filter.gaussianblur", gaussianParams(sigma))),
                              {"opencv", [out, sigma] {
                                 cv::GaussianBlur(cvImage(), *out, cv::Size(0, 0), sigma, sigma, cv::BORDER_REPLICATE);
                               }}};
                });
  }
  comparePair("Median/r2/vsOpenCV", "cv::medianBlur 5", 0.8, [] {
    auto out = cvOutput();
    return Pair{nodeSide(node("velto.filter.median")), {"opencv", [out] { cv::medianBlur(cvImage(), *out, 5); }}};
  });
  for (int r : {2, 8}) {
    const std::string side = std::to_string(2 * r + 1);
    const std::string peer = "cv::erode MORPH_RECT " + side + "x" + side + " BORDER_REPLICATE";
    const auto erode = [r](std::shared_ptr<cv::Mat> out, cv::Mat k) {
      return bench::Side{"opencv", [out, k] {
                           cv::erode(cvImage(), *out, k, {-1, -1}, 1, cv::BORDER_REPLICATE);
                         }};
    };
    comparePair("SquareMinMax/r" + std::to_string(r) + "/vsOpenCV", peer, 0.8, [r, erode] {
      return Pair{squareFilterSide(r), erode(cvOutput(), cv::getStructuringElement(cv::MORPH_RECT, {2 * r + 1, 2 * r + 1}))};
    });
    comparePair("Erosion/square/r" + std::to_string(r) + "/vsOpenCV", peer, 0.8, [r, erode] {
      return Pair{nodeSide(node("velto.filter.morphology", erosionParams(r, 0))),
                  erode(cvOutput(), cv::getStructuringElement(cv::MORPH_RECT, {2 * r + 1, 2 * r + 1}))};
    });
  }
  comparePair("Erosion/disc/r8/vsOpenCV", "cv::erode disc 17x17 (dx2 + dy2 <= 64) BORDER_REPLICATE", 0.8, [] {
    auto out = cvOutput();
    cv::Mat k = discElement(8);
    return Pair{nodeSide(node("velto.filter.morphology", erosionParams(8, 1))), {"opencv", [out, k] {
                                                                                   cv::erode(cvImage(), *out, k, {-1, -1}, 1,
                                                                                             cv::BORDER_REPLICATE);
                                                                                 }}};
  });
  // Unsharp masking and a bright-pass glow as OpenCV users write them: no goal.
  comparePair("Sharpen/r2/vsOpenCV", "cv::GaussianBlur sigma 1 + cv::addWeighted", kNoGoal, [] {
    auto out = cvOutput();
    auto blur = cvOutput();
    return Pair{nodeSide(node("velto.filter.sharpen")), {"opencv", [out, blur] {
                                                           cv::GaussianBlur(cvImage(), *blur, cv::Size(0, 0), 1.0, 1.0,
                                                                            cv::BORDER_REPLICATE);
                                                           cv::addWeighted(cvImage(), 2.0, *blur, -1.0, 0.0, *out);
                                                         }}};
  });
  comparePair("Glow/defaults/vsOpenCV", "cv::threshold + cv::GaussianBlur sigma 10 + cv::addWeighted", kNoGoal, [] {
    auto out = cvOutput();
    auto bright = cvOutput();
    return Pair{nodeSide(node("velto.filter.glow")), {"opencv", [out, bright] {
                                                        cv::threshold(cvImage(), *bright, 0.8, 0.0, cv::THRESH_TOZERO);
                                                        cv::GaussianBlur(*bright, *bright, cv::Size(0, 0), 10.0, 10.0,
                                                                         cv::BORDER_REPLICATE);
                                                        cv::addWeighted(cvImage(), 1.0, *bright, 0.5, 0.0, *out);
                                                      }}};
  });
}
#endif

#ifdef VELTO_BENCH_VIPS
VipsImage* vipsImage() {
  static VipsImage* image = bench::scrgbImageOf(input().dense.data(), kWidth, kHeight, kChannels);
  return image;
}

using bench::vipsSide;

std::shared_ptr<std::vector<float>> warmBuffer() { return std::make_shared<std::vector<float>>(kSamples, 0.5f); }

void registerVipsRows() {
  for (const auto& [sigma, goal] : {std::pair{10.0, 0.15}, std::pair{2.0, 0.3}}) {
    comparePair("Gaussian/r" + std::to_string(static_cast<int>(2 * sigma)) + "/vsVips",
                "vips_gaussblur sigma " + std::to_string(static_cast<int>(sigma)) + " precision float", goal,
                [sigma = sigma] {
                  return Pair{nodeSide(node("velto.filter.gaussianblur", gaussianParams(sigma))),
                              vipsSide(warmBuffer(), [sigma](VipsImage** out) {
                                return vips_gaussblur(vipsImage(), out, sigma, "precision", VIPS_PRECISION_FLOAT,
                                                      nullptr);
                              })};
                });
  }
  comparePair("Median/r2/vsVips", "vips_median 5", 0.8, [] {
    return Pair{nodeSide(node("velto.filter.median")),
                vipsSide(warmBuffer(), [](VipsImage** out) { return vips_median(vipsImage(), out, 5, nullptr); })};
  });
  for (int r : {2, 8}) {
    const std::string peer = "vips_rank " + std::to_string(2 * r + 1) + "x" + std::to_string(2 * r + 1) + " index 0";
    const auto rank = [r](VipsImage** out) { return vips_rank(vipsImage(), out, 2 * r + 1, 2 * r + 1, 0, nullptr); };
    comparePair("SquareMinMax/r" + std::to_string(r) + "/vsVips", peer, 0.8,
                [r, rank] { return Pair{squareFilterSide(r), vipsSide(warmBuffer(), rank)}; });
    comparePair("Erosion/square/r" + std::to_string(r) + "/vsVips", peer, 0.8, [r, rank] {
      return Pair{nodeSide(node("velto.filter.morphology", erosionParams(r, 0))), vipsSide(warmBuffer(), rank)};
    });
  }
}
#endif

void registerRows() {
  bench::registerChildTask("node-peak", nodePeakMiB);
#ifdef VELTO_BENCH_OPENCV
  registerOpenCvRows();
#else
  bench::noteResult("OpenCV not built in: its comparisons are missing");
#endif
#ifdef VELTO_BENCH_VIPS
  registerVipsRows();
#else
  bench::noteResult("libvips not built in: its comparisons are missing");
#endif
  comparePair("Noise/vsCopyFloor", "a fresh tiled image filled by copying", 1.5, [] {
    return Pair{nodeSide(node("velto.gen.noise", {{"mode", 1LL}, {"width", 6000LL}, {"height", 4000LL}})),
                {"copy floor", [] { bench::copyToFreshImage(context(), tiled()); }}};
  });
  comparePair("Gradient/radial/vsCopyFloor", "a fresh tiled image filled by copying", 1.5, [] {
    return Pair{nodeSide(node("velto.gen.gradient", {{"type", 2LL}, {"width", 6000LL}, {"height", 4000LL}})),
                {"copy floor", [] { bench::copyToFreshImage(context(), tiled()); }}};
  });
  // About three working images of 24 MP at most, the output among them.
  for (const PeakNode& p : peakNodes()) {
    measureGoal(
        std::string("PeakMemory/") + p.name, "MiB", 3.0 * kImageMiB,
        [name = std::string(p.name)] {
          return bench::Measure{[name] { return bench::sampleInChild("node-peak", {name}, 120.0); }};
        },
        {.runs = bench::kRuns, .warmUp = false});
  }
}

}  // namespace

int main(int argc, char** argv) {
#ifdef VELTO_BENCH_VIPS
  const velto::bench::VipsSession vips(argv[0]);
  if (!vips.started()) return 1;
#endif
  registerRows();
  return velto::bench::runBenchmarks(argc, argv);
}
