// The filter family on a 6000 x 4000 RGBA float image (24 MP), nodes end to
// end as the engine runs them: Gaussian blur, median, the square minimum and
// maximum filter, the morphology node and the rank node's minimum and maximum
// against OpenCV and libvips, the noise and gradient generators and the
// frequency merge against the copy floor, sharpen, glow, frequency split,
// edge detection, Canny and Laplace next to their OpenCV or libvips
// equivalents (informative), the edge-preserving and denoising filters
// (bilateral, guided, Wiener, non-local means) and the kernel blurs
// (variable blur, lens blur, convolve) against OpenCV, the absolute time of
// the vector median, Kuwahara, shock, diffusion and prism filters, and the
// peak memory of one run of each node.
// Every row carries its goal (see bench/README.md).
#include <benchmark/benchmark.h>

#include <chrono>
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
#include "nodes/filter/bilateral_grid.h"
#include "nodes/filter/min_max_filter.h"
#include "runtime/node_register_functions.h"

#ifdef VELTO_BENCH_OPENCV
#include <opencv2/core.hpp>
#include <opencv2/imgproc.hpp>
#endif
#ifdef VELTO_BENCH_XIMGPROC
#include <opencv2/photo.hpp>
#include <opencv2/ximgproc.hpp>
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
    nodes::detail::registerFreqSplitNode(c->registry, c->builtin);
    nodes::detail::registerFreqMergeNode(c->registry, c->builtin);
    nodes::detail::registerRankNode(c->registry, c->builtin);
    nodes::detail::registerKuwaharaNode(c->registry, c->builtin);
    nodes::detail::registerEdgeDetectNode(c->registry, c->builtin);
    nodes::detail::registerCannyNode(c->registry, c->builtin);
    nodes::detail::registerLaplaceNode(c->registry, c->builtin);
    nodes::detail::registerDogNode(c->registry, c->builtin);
    nodes::detail::registerShockNode(c->registry, c->builtin);
    nodes::detail::registerBilateralNode(c->registry, c->builtin);
    nodes::detail::registerGuidedNode(c->registry, c->builtin);
    nodes::detail::registerWienerNode(c->registry, c->builtin);
    nodes::detail::registerNlMeansNode(c->registry, c->builtin);
    nodes::detail::registerDiffusionNode(c->registry, c->builtin);
    nodes::detail::registerVariBlurNode(c->registry, c->builtin);
    nodes::detail::registerLensBlurNode(c->registry, c->builtin);
    nodes::detail::registerConvolveNode(c->registry, c->builtin);
    nodes::detail::registerPrismBlurNode(c->registry, c->builtin);
    return c;
  }();
  return *ctx;
}

const bench::TestImage& input() {
  static const auto* in = new bench::TestImage(bench::testImage(context(), kWidth, kHeight, kChannels, 0));
  return *in;
}

const core::ImageBuffer& tiled() { return input().image(); }

// A node on the input (generators ignore it) with the given parameters.
using Params = std::vector<std::pair<std::string, runtime::ParamValue>>;
std::shared_ptr<BenchNode> node(const char* typeId, const Params& params = {}) {
  auto n = std::make_shared<BenchNode>(context(), typeId);
  if (std::string_view(typeId).rfind("velto.gen.", 0) != 0) n->setInput(0, input().tiled);
  for (const auto& [key, value] : params) n->set(key, value);
  return n;
}

// The frequency merge with the input as both bands.
std::shared_ptr<BenchNode> mergeNode() {
  std::shared_ptr<BenchNode> n = node("velto.freq.merge");
  n->setInput(1, input().tiled);
  return n;
}

// The blur map of the variable blur: a ramp from 0 at the left to 1 at the
// right, so every level and radius takes part.
const core::Value& blurMap() {
  static const core::Value* map = [] {
    BenchContext& ctx = context();
    std::vector<float> dense(static_cast<std::size_t>(kWidth) * kHeight);
    for (int y = 0; y < kHeight; ++y) {
      for (int x = 0; x < kWidth; ++x) dense[static_cast<std::size_t>(y) * kWidth + x] = static_cast<float>(x) / (kWidth - 1);
    }
    return new core::Value(ctx.imageValue(bench::tiledImage(ctx, dense, kWidth, kHeight, 1)));
  }();
  return *map;
}

std::shared_ptr<BenchNode> variBlurNode(long long quality) {
  std::shared_ptr<BenchNode> n = node("velto.filter.variblur", {{"quality", quality}});
  n->setInput(1, blurMap());
  return n;
}

// A user kernel of the given size with every entry set (the convolve node
// normalises it to a sum of 1).
Params userKernel(long long size) {
  Params p = {{"size", size}};
  const int lo = size == 1 ? 0 : 1;
  const int hi = size == 1 ? 4 : 3;
  for (int r = lo; r <= hi; ++r) {
    for (int c = lo; c <= hi; ++c) p.push_back({"k" + std::to_string(r) + std::to_string(c), 1.0 + ((r * 5 + c) % 3)});
  }
  return p;
}

// The worst case of the Canny hysteresis: black with one faint line of 6,000
// pixels across the middle whose first pixels alone are strong, so one weak
// chain 6,000 pixels long hangs on them.
const core::Value& weakChainImage() {
  static const core::Value* image = [] {
    BenchContext& ctx = context();
    std::vector<float> dense(kSamples, 0.0f);
    for (int x = 0; x < kWidth; ++x) {
      for (int c = 0; c < 3; ++c) dense[(static_cast<std::size_t>(kHeight / 2) * kWidth + x) * kChannels + c] = x < 8 ? 1.0f : 0.2f;
    }
    for (std::size_t i = 3; i < kSamples; i += kChannels) dense[i] = 1.0f;
    return new core::Value(ctx.imageValue(bench::tiledImage(ctx, dense, kWidth, kHeight, kChannels)));
  }();
  return *image;
}

Params weakChainCanny() { return {{"radius", 1.0}, {"lowThreshold", 0.02}, {"highThreshold", 0.3}}; }

bench::Side nodeSide(std::shared_ptr<BenchNode> n) {
  return {"velto", [n] { n->run(); }};
}

bench::Side squareFilterSide(int radius) {
  return {"velto", [radius] {
            const core::UninitVector<float> out = nodes::detail::squareMinMaxFilter<core::UninitVector<float>>(
                context(), input().dense, kWidth, kHeight, kChannels, radius, nodes::detail::MinMax::Min);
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
  double goalImages = 3.0;  // working images of 24 MP the run may hold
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
      {"freq-split-r20", "velto.freq.split", {{"radius", 20.0}}},
      {"freq-merge", "velto.freq.merge", {}},
      {"rank-min-r2", "velto.filter.rank", {}},
      {"rank-vector-median-r2", "velto.filter.rank", {{"mode", 3LL}}},
      {"kuwahara-r3", "velto.filter.kuwahara", {}},
      {"edge-sobel", "velto.filter.edgedetect", {}},
      {"edge-dizenzo", "velto.filter.edgedetect", {{"operator", 6LL}}},
      {"canny", "velto.filter.canny", {}},
      {"laplace-3x3", "velto.filter.laplace", {}},
      {"dog", "velto.filter.dog", {}},
      {"shock-10", "velto.filter.shock", {}},
      // The two double grids come on top of the images (noted with the results).
      {"bilateral", "velto.filter.bilateral", {}, 3.0 + 2.0 * 0.5},
      {"guided-r8", "velto.filter.guided", {}},
      {"wiener-r2", "velto.filter.wiener", {}},
      {"nlmeans", "velto.filter.nlmeans", {}},
      {"diffusion", "velto.filter.diffusion", {}},
      // Four levels and the result are held at once.
      {"variblur-fast-r20", "velto.filter.variblur", {}, 5.5},
      {"variblur-precise-r20", "velto.filter.variblur", {{"quality", 1LL}}},
      {"lensblur-r15", "velto.filter.lensblur", {}},
      {"convolve-3x3", "velto.filter.convolve", userKernel(0)},
      {"convolve-5x5", "velto.filter.convolve", userKernel(1)},
      {"prism", "velto.filter.prismblur", {}},
  };
  return nodes;
}

double nodePeakMiB(const std::vector<std::string>& args) {
  for (const PeakNode& p : peakNodes()) {
    if (args.size() != 1 || args[0] != p.name) continue;
    std::shared_ptr<BenchNode> n = node(p.typeId, p.params);
    if (std::string_view(p.typeId) == "velto.freq.merge") n->setInput(1, input().tiled);
    if (std::string_view(p.typeId) == "velto.filter.variblur") n->setInput(1, blurMap());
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
    const auto erode = [](std::shared_ptr<cv::Mat> out, cv::Mat k) {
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
  for (const auto& [mode, morph] : {std::pair{0LL, cv::MORPH_ERODE}, std::pair{1LL, cv::MORPH_DILATE}}) {
    const std::string which = mode == 0 ? "min" : "max";
    comparePair("Rank/" + which + "/r2/vsOpenCV",
                std::string(mode == 0 ? "cv::erode" : "cv::dilate") + " MORPH_RECT 5x5 BORDER_REPLICATE", 0.8,
                [mode = mode, morph = morph] {
                  auto out = cvOutput();
                  cv::Mat k = cv::getStructuringElement(cv::MORPH_RECT, {5, 5});
                  return Pair{nodeSide(node("velto.filter.rank", {{"mode", mode}})), {"opencv", [out, k, morph] {
                                cv::morphologyEx(cvImage(), *out, morph, k, {-1, -1}, 1, cv::BORDER_REPLICATE);
                              }}};
                });
  }
  comparePair("FreqSplit/r20/vsOpenCV", "cv::GaussianBlur sigma 10 + cv::subtract", kNoGoal, [] {
    auto low = cvOutput();
    auto high = cvOutput();
    return Pair{nodeSide(node("velto.freq.split", {{"radius", 20.0}})), {"opencv", [low, high] {
                  cv::GaussianBlur(cvImage(), *low, cv::Size(0, 0), 10.0, 10.0, cv::BORDER_REPLICATE);
                  cv::subtract(cvImage(), *low, *high);
                }}};
  });
  // The peers run on a luminance plane made once beforehand; the node makes
  // its own in every run.
  static const cv::Mat luminance = [] {
    cv::Mat l;
    cv::transform(cvImage(), l, cv::Matx14f(0.2126f, 0.7152f, 0.0722f, 0.0f));
    return l;
  }();
  comparePair("EdgeDetect/sobel/vsOpenCV", "2 x cv::Sobel 3x3 scale 0.25 + cv::magnitude on a luminance plane",
              kNoGoal, [] {
                auto gx = std::make_shared<cv::Mat>(kHeight, kWidth, CV_32F);
                auto gy = std::make_shared<cv::Mat>(kHeight, kWidth, CV_32F);
                auto mag = std::make_shared<cv::Mat>(kHeight, kWidth, CV_32F);
                return Pair{nodeSide(node("velto.filter.edgedetect")), {"opencv", [gx, gy, mag] {
                              cv::Sobel(luminance, *gx, CV_32F, 1, 0, 3, 0.25, 0, cv::BORDER_REPLICATE);
                              cv::Sobel(luminance, *gy, CV_32F, 0, 1, 3, 0.25, 0, cv::BORDER_REPLICATE);
                              cv::magnitude(*gx, *gy, *mag);
                            }}};
              });
  // cv::Canny on 16-bit Sobel derivatives of the 8-bit luminance, thresholds
  // at the node's defaults on that scale (a step of 255 gives 1020).
  static const std::pair<cv::Mat, cv::Mat> derivatives = [] {
    cv::Mat l8, dx, dy;
    luminance.convertTo(l8, CV_8U, 255.0);
    cv::Sobel(l8, dx, CV_16S, 1, 0, 3, 1, 0, cv::BORDER_REPLICATE);
    cv::Sobel(l8, dy, CV_16S, 0, 1, 3, 1, 0, cv::BORDER_REPLICATE);
    return std::pair{dx, dy};
  }();
  comparePair("Canny/defaults/vsOpenCV", "cv::Canny(dx16S, dy16S, edges, 102, 306)", kNoGoal, [] {
    auto edges = std::make_shared<cv::Mat>(kHeight, kWidth, CV_8U);
    return Pair{nodeSide(node("velto.filter.canny")), {"opencv", [edges] {
                  cv::Canny(derivatives.first, derivatives.second, *edges, 102, 306);
                }}};
  });
  comparePair("Canny/weakChain6000/vsOpenCV", "cv::Canny(dx16S, dy16S, edges, 102, 306) on the test image", kNoGoal,
              [] {
                auto edges = std::make_shared<cv::Mat>(kHeight, kWidth, CV_8U);
                auto n = std::make_shared<BenchNode>(context(), "velto.filter.canny");
                n->setInput(0, weakChainImage());
                for (const auto& [key, value] : weakChainCanny()) n->set(key, value);
                return Pair{nodeSide(n), {"opencv", [edges] {
                              cv::Canny(derivatives.first, derivatives.second, *edges, 102, 306);
                            }}};
              });
  comparePair("Laplace/3x3/vsOpenCV", "cv::Laplacian CV_32F ksize 1 BORDER_REPLICATE", kNoGoal, [] {
    auto out = cvOutput();
    return Pair{nodeSide(node("velto.filter.laplace")), {"opencv", [out] {
                  cv::Laplacian(cvImage(), *out, CV_32F, 1, 1, 0, cv::BORDER_REPLICATE);
                }}};
  });
  // The bilateral grid against OpenCV's exact filter on three channels (it
  // takes no four-channel float image): a different result, a goal all the same.
  comparePair("Bilateral/defaults/vsOpenCV", "cv::bilateralFilter(src32FC3, dst, -1, 0.1, 2.5, BORDER_REPLICATE)", 1.0,
              [] {
                auto out = std::make_shared<cv::Mat>(kHeight, kWidth, CV_32FC3);
                auto bgr = std::make_shared<cv::Mat>();
                cv::cvtColor(cvImage(), *bgr, cv::COLOR_BGRA2BGR);
                return Pair{nodeSide(node("velto.filter.bilateral")), {"opencv", [out, bgr] {
                              cv::bilateralFilter(*bgr, *out, -1, 0.1, 2.5, cv::BORDER_REPLICATE);
                            }}};
              });
  comparePair("Wiener/r2/vsOpenCV", "cv::boxFilter + cv::sqrBoxFilter 5x5 normalised BORDER_REPLICATE", kNoGoal, [] {
    auto mean = cvOutput();
    auto squares = cvOutput();
    return Pair{nodeSide(node("velto.filter.wiener")), {"opencv", [mean, squares] {
                  cv::boxFilter(cvImage(), *mean, CV_32F, {5, 5}, {-1, -1}, true, cv::BORDER_REPLICATE);
                  cv::sqrBoxFilter(cvImage(), *squares, CV_32F, {5, 5}, {-1, -1}, true, cv::BORDER_REPLICATE);
                }}};
  });
  comparePair("VariBlur/fast/r20/vsOpenCV", "3 x cv::GaussianBlur sigma 2.5, 5, 10 BORDER_REPLICATE", kNoGoal, [] {
    auto out = cvOutput();
    return Pair{nodeSide(variBlurNode(0)), {"opencv", [out] {
                  for (double sigma : {2.5, 5.0, 10.0}) {
                    cv::GaussianBlur(cvImage(), *out, cv::Size(0, 0), sigma, sigma, cv::BORDER_REPLICATE);
                  }
                }}};
  });
  comparePair("VariBlur/precise/r20/vsOpenCV", "3 x cv::GaussianBlur sigma 2.5, 5, 10 BORDER_REPLICATE", kNoGoal, [] {
    auto out = cvOutput();
    return Pair{nodeSide(variBlurNode(1)), {"opencv", [out] {
                  for (double sigma : {2.5, 5.0, 10.0}) {
                    cv::GaussianBlur(cvImage(), *out, cv::Size(0, 0), sigma, sigma, cv::BORDER_REPLICATE);
                  }
                }}};
  });
  comparePair("LensBlur/r15/vsOpenCV", "cv::filter2D disc 31x31 / 709 BORDER_REPLICATE", kNoGoal, [] {
    auto out = cvOutput();
    cv::Mat disc;
    discElement(15).convertTo(disc, CV_32F, 1.0 / 709.0);
    return Pair{nodeSide(node("velto.filter.lensblur")), {"opencv", [out, disc] {
                  cv::filter2D(cvImage(), *out, CV_32F, disc, {-1, -1}, 0, cv::BORDER_REPLICATE);
                }}};
  });
  for (long long size : {0LL, 1LL}) {
    const int side = size == 1 ? 5 : 3;
    const std::string name = std::to_string(side) + "x" + std::to_string(side);
    comparePair("Convolve/user" + name + "/vsOpenCV", "cv::filter2D " + name + " BORDER_REPLICATE", kNoGoal,
                [size, side] {
                  auto out = cvOutput();
                  cv::Mat k(side, side, CV_32F);
                  const int lo = size == 1 ? 0 : 1;
                  float sum = 0.0f;
                  for (int r = 0; r < side; ++r) {
                    for (int c = 0; c < side; ++c) sum += k.at<float>(r, c) = 1.0f + ((r + lo) * 5 + c + lo) % 3;
                  }
                  k /= sum;
                  return Pair{nodeSide(node("velto.filter.convolve", userKernel(size))), {"opencv", [out, k] {
                                cv::filter2D(cvImage(), *out, CV_32F, k, {-1, -1}, 0, cv::BORDER_REPLICATE);
                              }}};
                });
  }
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

#ifdef VELTO_BENCH_XIMGPROC
// The peers' inputs are made when their comparison starts, never at
// registration (child processes of the memory rows register too).
void registerContribRows() {
  comparePair("Guided/r8/vsOpenCV", "cv::ximgproc::guidedFilter(luminance, src, dst, 8, 0.01)", kNoGoal, [] {
    auto out = cvOutput();
    auto guide = std::make_shared<cv::Mat>();
    cv::transform(cvImage(), *guide, cv::Matx14f(0.2126f, 0.7152f, 0.0722f, 0.0f));
    return Pair{nodeSide(node("velto.filter.guided")), {"opencv", [out, guide] {
                  cv::ximgproc::guidedFilter(*guide, cvImage(), *out, 8, 0.01);
                }}};
  });
  // On 8 bits, search 11 x 11 and patches 3 x 3 as the node's defaults: a
  // yardstick, not the same filter.
  comparePair("NlMeans/defaults/vsOpenCV", "cv::fastNlMeansDenoisingColored 8-bit, h 10, template 3, search 11",
              kNoGoal, [] {
                auto out = std::make_shared<cv::Mat>(kHeight, kWidth, CV_8UC3);
                auto bgr8 = std::make_shared<cv::Mat>();
                cv::Mat bgr;
                cv::cvtColor(cvImage(), bgr, cv::COLOR_BGRA2BGR);
                bgr.convertTo(*bgr8, CV_8UC3, 255.0);
                return Pair{nodeSide(node("velto.filter.nlmeans")), {"opencv", [out, bgr8] {
                              cv::fastNlMeansDenoisingColored(*bgr8, *out, 10.0f, 10.0f, 3, 11);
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
  for (const auto& [mode, index] : {std::pair{0LL, 0}, std::pair{1LL, 24}}) {
    comparePair(std::string("Rank/") + (mode == 0 ? "min" : "max") + "/r2/vsVips",
                "vips_rank 5x5 index " + std::to_string(index), 0.8, [mode = mode, index = index] {
                  return Pair{nodeSide(node("velto.filter.rank", {{"mode", mode}})),
                              vipsSide(warmBuffer(), [index](VipsImage** out) {
                                return vips_rank(vipsImage(), out, 5, 5, index, nullptr);
                              })};
                });
  }
  comparePair("EdgeDetect/sobel/vsVips", "vips_sobel", kNoGoal, [] {
    return Pair{nodeSide(node("velto.filter.edgedetect")),
                vipsSide(warmBuffer(), [](VipsImage** out) { return vips_sobel(vipsImage(), out, nullptr); })};
  });
}
#endif

void registerRows() {
  bench::registerChildTask("node-peak", nodePeakMiB);
#ifdef VELTO_BENCH_OPENCV
  registerOpenCvRows();
#else
  bench::noteResult("OpenCV not built in: its comparisons are missing");
#endif
#ifdef VELTO_BENCH_XIMGPROC
  registerContribRows();
#else
  bench::noteResult("OpenCV ximgproc and photo not built in: the guided filter and non-local means comparisons are missing");
#endif
  {
    // The bilateral grid's two double grids at the defaults (data in [0, 1]).
    const nodes::detail::BilateralGridLayout g = nodes::detail::bilateralGridLayout(kWidth, kHeight, 0.0, 1.0, 2.5, 0.1);
    const double grids = 2.0 * g.width * g.height * g.depth * (kChannels + 1) * sizeof(double) / bench::kMiB;
    bench::noteResult("Bilateral/defaults: grid " + std::to_string(g.width) + " x " + std::to_string(g.height) + " x " +
                      std::to_string(g.depth) + " cells, the two double grids " + std::to_string(static_cast<int>(grids)) +
                      " MiB beyond the images");
  }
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
  comparePair("FreqMerge/vsCopyFloor", "a fresh tiled image filled by copying", 1.5, [] {
    return Pair{nodeSide(mergeNode()), {"copy floor", [] { bench::copyToFreshImage(context(), tiled()); }}};
  });
  // Absolute times, no peer and no goal. The vector median at r 8 weighs 288
  // distances for each of 289 window pixels of every pixel: it takes minutes.
  struct Timed {
    const char* name;
    const char* typeId;
    Params params;
  };
  for (const Timed& t : {Timed{"VectorMedian/r2", "velto.filter.rank", {{"mode", 3LL}, {"radius", 2LL}}},
                         Timed{"VectorMedian/r8", "velto.filter.rank", {{"mode", 3LL}, {"radius", 8LL}}},
                         Timed{"Kuwahara/r3", "velto.filter.kuwahara", {{"radius", 3LL}}},
                         Timed{"Kuwahara/r12", "velto.filter.kuwahara", {{"radius", 12LL}}},
                         Timed{"Shock/10iterations", "velto.filter.shock", {{"iterations", 10LL}}},
                         Timed{"Diffusion/defaults", "velto.filter.diffusion", {}},
                         Timed{"PrismBlur/defaults", "velto.filter.prismblur", {}},
                         Timed{"Canny/weakChain6000", "velto.filter.canny", weakChainCanny()}}) {
    measureGoal(
        std::string(t.name) + "/seconds", "s", kNoGoal,
        [t] {
          auto n = std::make_shared<BenchNode>(context(), t.typeId);
          n->setInput(0, std::string_view(t.name).starts_with("Canny") ? weakChainImage() : input().tiled);
          for (const auto& [key, value] : t.params) n->set(key, value);
          return bench::Measure{[n] {
            const auto start = std::chrono::steady_clock::now();
            n->run();
            return std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
          }};
        },
        {.runs = bench::kRuns, .warmUp = false});
  }
  // About three working images of 24 MP at most, the output among them,
  // unless the row says otherwise.
  for (const PeakNode& p : peakNodes()) {
    measureGoal(
        std::string("PeakMemory/") + p.name, "MiB", p.goalImages * kImageMiB,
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
