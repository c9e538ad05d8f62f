// The film grain and look nodes on 6000 x 4000 RGBA float (24 MP): the
// halation levels and clarity's base against OpenCV's Gaussian blur (the goal
// of the shared Gaussian helper for the blur part, whole-node ratios printed),
// halation with its widest radii in colour mode, film grain and the CineStill
// film look against the OpenCV calls a user would chain for the same effect,
// and the peak memory of film look and halation. See bench/README.md.
#include <benchmark/benchmark.h>

#include <chrono>
#include <cmath>
#include <cstddef>
#include <memory>
#include <optional>
#include <stdexcept>
#include <string>
#include <utility>
#include <vector>

#include "bench/bench_context.h"
#include "bench/ratio_reporter.h"
#include "core/image_buffer.h"
#include "nodes/film/halation_levels.h"
#include "core/gaussian_blur.h"
#include "nodes/film/wide_gaussian.h"
#include "nodes/filter/gaussian_kernel.h"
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
using bench::measureGoal;
using bench::Pair;

// Registers benchmark rows that time film nodes and their blurs at one fixed picture size, then
// hands control to the shared runner. One context and one set of input pictures are built on first
// use and shared by the rows, so both sides of a comparison start from the same pixels. A row's
// setup lambda makes its nodes, kernels and output buffers, and the bodies it returns hold only
// the work to be measured. Peak memory is sampled in a child process, which reaches its task by
// name, so tasks and rows are registered before the runner starts.
constexpr int kWidth = 6000;
constexpr int kHeight = 4000;
constexpr int kChannels = 4;
// The cast comes first so that the product is formed in std::size_t: 6000 * 4000 = 24,000,000
// pixels.
constexpr std::size_t kPixels = static_cast<std::size_t>(kWidth) * kHeight;
// 24,000,000 pixels * 4 channels * 4 bytes is 384,000,000 bytes, about 366 MiB.
constexpr double kImageMiB = static_cast<double>(kPixels * kChannels) * sizeof(float) / bench::kMiB;
// The shared Gaussian helper's goal at sigma 10 against OpenCV.
constexpr double kBlurGoal = 0.15;

// Built on the first call and deliberately not deleted, so nodes and pictures held by registered
// rows can still refer to it while the process exits. A node type has to be registered here before
// node() can create it by its id.
BenchContext& context() {
  static BenchContext* ctx = [] {
    auto* c = new BenchContext;
    nodes::detail::registerFilmGrainNode(c->registry, c->builtin);
    nodes::detail::registerFilmLookNode(c->registry, c->builtin);
    nodes::detail::registerHalationNode(c->registry, c->builtin);
    nodes::detail::registerClarityDetailNode(c->registry, c->builtin);
    return c;
  }();
  return *ctx;
}

// The picture as dense and tiled RGBA, and its luminance as a one-channel
// tiled plane (what the halation levels blur in mono mode).
struct Inputs {
  // cvImage() and cvPlane() point straight into these two vectors, so they must not be resized
  // once inputs() has returned.
  std::vector<float> dense;
  std::vector<float> plane;
  core::Value tiled;
  core::Value mono;
};

// Fills the pictures once, on the first call, and goes through context() first because the tiled
// images are made from it. The tiled values are cut from the same dense floats that OpenCV reads,
// which keeps the two sides comparable.
const Inputs& inputs() {
  static const Inputs* in = [] {
    BenchContext& ctx = context();
    auto* i = new Inputs;
    i->dense = bench::densePixels(ctx, kWidth, kHeight, kChannels, 7, true);
    i->plane.resize(kPixels);
    for (std::size_t p = 0; p < kPixels; ++p) {
      const float* s = i->dense.data() + p * kChannels;
      // The weights add up to 1, so a grey pixel keeps its value: 0.5 in all three channels gives
      // 0.5. Alpha, s[3], is left out.
      i->plane[p] = 0.2126f * s[0] + 0.7152f * s[1] + 0.0722f * s[2];
    }
    i->tiled = ctx.imageValue(bench::tiledImage(ctx, i->dense, kWidth, kHeight, kChannels));
    i->mono = ctx.imageValue(bench::tiledImage(ctx, i->plane, kWidth, kHeight, 1));
    return i;
  }();
  return *in;
}

// The value must hold an ImageBuffer: the pointer from getIf is dereferenced without a test.
const core::ImageBuffer& image(const core::Value& v) { return *v.getIf<core::ImageBuffer>(); }

using Params = std::vector<std::pair<std::string, runtime::ParamValue>>;

// Creates a node with the tiled picture on input 0 and the given parameters set; those not named
// stay at the node's defaults. The first call also builds the shared inputs, which is why callers
// create the node before they start a clock or reset a memory peak.
std::shared_ptr<BenchNode> node(const char* typeId, const Params& params = {}) {
  auto n = std::make_shared<BenchNode>(context(), typeId);
  n->setInput(0, inputs().tiled);
  for (const auto& [key, value] : params) n->set(key, value);
  return n;
}

// The lambda shares ownership of the node, so the node lives as long as the side that runs it.
bench::Side nodeSide(std::shared_ptr<BenchNode> n) {
  return {"velto", [n] { n->run(); }};
}

// Stands in for a real node's descriptor where the blur helpers are called directly; only the type
// id is filled in. Being static, it outlives the references handed out.
const runtime::NodeDescriptor& halationDescriptor() {
  static const runtime::NodeDescriptor d = [] {
    runtime::NodeDescriptor x;
    x.typeId = "velto.filter.halation";
    return x;
  }();
  return d;
}

// Our side of a blur: the film family's Gaussian of `radius` (sigma = radius / 2).
bench::Side levelBlurs(const core::Value& src, std::vector<double> radii) {
  // src is captured by reference and must outlive the returned side, while radii is copied. Each
  // radius blurs the source afresh, not the result of the previous level.
  return {"velto", [&src, radii] {
            for (const double r : radii) {
              std::optional<core::ImageBuffer> out =
                  nodes::detail::blurHalationLevel(context(), halationDescriptor(), image(src), r);
              // An empty optional means there is no result, and the run stops here instead of
              // being timed as a blur.
              if (!out) throw std::runtime_error("blur failed");
              benchmark::DoNotOptimize(out->tiles.data());
            }
          }};
}

// A radius of 500 gives the first level sigma 250, the one that the level1 row sets against
// OpenCV.
const Params kHalationColourWide = {{"radius", 500.0}, {"spread", 4.0}, {"tintMix", 0.5}};

// Child task: the peak resident growth in MiB of one run of film look
// (CineStill) or halation in colour mode (args[0] names it).
double peakMiB(const std::vector<std::string>& args) {
  // Stays null unless the single argument is one of the two known names, so a mistyped or missing
  // name ends in the exception below.
  std::shared_ptr<BenchNode> n;
  if (args.size() == 1 && args[0] == "filmlook") n = node("velto.filter.filmlook", {{"filmType", 8LL}});
  if (args.size() == 1 && args[0] == "halation") n = node("velto.filter.halation", {{"tintMix", 0.5}});
  if (!n) throw std::invalid_argument("expected filmlook or halation");
  // The reset comes after node() has built the input pictures and before the run, so the growth
  // reported is the run's own and not that of the inputs.
  bench::resetPeakMemory();
  n->run();
  return bench::peakGrowthMiB();
}

#ifdef VELTO_BENCH_OPENCV
// A header over the dense floats without a copy. The const_cast is there because cv::Mat takes a
// mutable pointer; use the result as a source only, since writing to it would change the picture
// for later rows.
cv::Mat cvImage() { return cv::Mat(kHeight, kWidth, CV_32FC4, const_cast<float*>(inputs().dense.data())); }
cv::Mat cvPlane() { return cv::Mat(kHeight, kWidth, CV_32FC1, const_cast<float*>(inputs().plane.data())); }

// Covers three sigma on both sides and is odd, as cv::GaussianBlur requires: sigma 10 gives 2 * 30
// + 1 = 61, sigma 250 gives 1501.
int kernelSize(double sigma) { return 2 * static_cast<int>(std::ceil(3 * sigma)) + 1; }

// The output is allocated once, outside the body, and OpenCV reuses it as long as type matches the
// type of src; otherwise the first blur would have to allocate a new one. Successive sigmas
// overwrite the same output.
bench::Side cvBlurs(cv::Mat src, std::vector<double> sigmas, int type) {
  auto out = std::make_shared<cv::Mat>(kHeight, kWidth, type);
  return {"opencv", [src, sigmas, out] {
            for (const double s : sigmas) {
              cv::GaussianBlur(src, *out, cv::Size(kernelSize(s), kernelSize(s)), s, s, cv::BORDER_REPLICATE);
            }
          }};
}

void registerOpenCvRows() {
  const std::string three = "three cv::GaussianBlur CV_32FC1 sigma 10, 20, 40 BORDER_REPLICATE";
  comparePair("Halation/defaults/levelBlurs/vsOpenCV", three, kBlurGoal, [] {
    // The radii are twice the sigmas on the OpenCV side, because a level's sigma is half its
    // radius: 20, 40, 80 against 10, 20, 40.
    return Pair{levelBlurs(inputs().mono, {20.0, 40.0, 80.0}), cvBlurs(cvPlane(), {10.0, 20.0, 40.0}, CV_32FC1)};
  });
  comparePair("Halation/defaults/node/vsOpenCV", three, kNoGoal, [] {
    return Pair{nodeSide(node("velto.filter.halation")), cvBlurs(cvPlane(), {10.0, 20.0, 40.0}, CV_32FC1)};
  });
  for (const double sigma : {10.0, 20.0, 40.0}) {
    const std::string name = std::to_string(static_cast<int>(sigma));
    // Only sigma 10 is held to the goal, which allows our side 0.15 of OpenCV's time; the wider
    // levels are printed without one.
    comparePair("Halation/level/sigma" + name + "/vsOpenCV", "cv::GaussianBlur CV_32FC1 sigma " + name,
                sigma == 10.0 ? kBlurGoal : kNoGoal, [sigma] {
                  return Pair{levelBlurs(inputs().mono, {2 * sigma}), cvBlurs(cvPlane(), {sigma}, CV_32FC1)};
                });
  }
  const std::string rgba = "cv::GaussianBlur CV_32FC4 sigma 10 BORDER_REPLICATE";
  comparePair("Clarity/r20/baseBlur/vsOpenCV", rgba, kBlurGoal, [] {
    return Pair{levelBlurs(inputs().tiled, {20.0}), cvBlurs(cvImage(), {10.0}, CV_32FC4)};
  });
  comparePair("Clarity/r20/node/vsOpenCV", rgba + " + cv::addWeighted", kNoGoal, [] {
    auto base = std::make_shared<cv::Mat>(kHeight, kWidth, CV_32FC4);
    auto out = std::make_shared<cv::Mat>(kHeight, kWidth, CV_32FC4);
    return Pair{nodeSide(node("velto.filter.claritydetail", {{"amount", 0.5}})), {"opencv", [base, out] {
                  cv::GaussianBlur(cvImage(), *base, cv::Size(61, 61), 10.0, 10.0, cv::BORDER_REPLICATE);
                  // 1.5 * picture - 0.5 * base equals picture + 0.5 * (picture - base), a detail
                  // boost of the same 0.5 that the node gets as its amount.
                  cv::addWeighted(cvImage(), 1.5, *base, -0.5, 0.0, *out);
                }}};
  });
  // The widest setting in colour mode: OpenCV's direct kernel is compared on
  // the first level only (sigma 250, 1501 taps); its wider levels would take
  // minutes per run.
  comparePair("Halation/r500s4/level1/vsOpenCV", "cv::GaussianBlur CV_32FC3 sigma 250 BORDER_REPLICATE", kNoGoal, [] {
    auto colour = std::make_shared<cv::Mat>();
    cv::cvtColor(cvImage(), *colour, cv::COLOR_RGBA2RGB);
    // Kept in a shared pointer because levelBlurs only refers to its source. Copying the floats as
    // one range relies on the rows lying without gaps, which holds for a Mat that cvtColor has
    // just allocated.
    auto src = std::make_shared<core::Value>(context().imageValue(
        bench::tiledImage(context(), std::vector<float>(colour->ptr<float>(), colour->ptr<float>() + kPixels * 3),
                          kWidth, kHeight, 3)));
    bench::Side ours = levelBlurs(*src, {500.0});
    // The wrapper captures src along with ours; returning ours alone would leave it with a
    // reference to a value destroyed at the end of this setup.
    return Pair{{"velto", [src, ours] { ours.body(); }}, cvBlurs(*colour, {250.0}, CV_32FC3)};
  });
  comparePair("FilmGrain/defaults/vsOpenCV", "cv::randu + cv::resize INTER_LINEAR + cv::scaleAdd", kNoGoal, [] {
    // Two thirds of the picture's size in integer arithmetic: 2666 rows by 4000 columns, which the
    // resize stretches to full size to make the grain coarser than a pixel.
    auto coarse = std::make_shared<cv::Mat>(kHeight * 2 / 3, kWidth * 2 / 3, CV_32FC4);
    auto noise = std::make_shared<cv::Mat>(kHeight, kWidth, CV_32FC4);
    auto out = std::make_shared<cv::Mat>(kHeight, kWidth, CV_32FC4);
    return Pair{nodeSide(node("velto.filter.filmgrain")), {"opencv", [coarse, noise, out] {
                  cv::randu(*coarse, -0.5f, 0.5f);
                  cv::resize(*coarse, *noise, noise->size(), 0.0, 0.0, cv::INTER_LINEAR);
                  // Computes noise * 0.0625 + picture, so noise between -0.5 and 0.5 moves a
                  // channel by at most about 0.031.
                  cv::scaleAdd(*noise, 0.0625, cvImage(), *out);
                }}};
  });
  comparePair("FilmLook/cinestill/vsOpenCV", "cv::GaussianBlur sigma 22.5 + cv::randn + two cv::pow", kNoGoal, [] {
    auto a = std::make_shared<cv::Mat>(kHeight, kWidth, CV_32FC4);
    auto b = std::make_shared<cv::Mat>(kHeight, kWidth, CV_32FC4);
    return Pair{nodeSide(node("velto.filter.filmlook", {{"filmType", 8LL}})), {"opencv", [a, b] {
                  cv::pow(cvImage(), 1.0 / 2.4, *a);
                  cv::randn(*b, 0.0, 0.1);
                  cv::pow(*a, 2.4, *a);
                  // 137 is the three-sigma size for 22.5: 3 * 22.5 = 67.5, rounded up to 68, and 2
                  // * 68 + 1 = 137.
                  cv::GaussianBlur(*a, *b, cv::Size(137, 137), 22.5, 22.5, cv::BORDER_REPLICATE);
                }}};
  });
}
#endif

// Where the FFT path starts to pay: both paths on the mono plane.
void registerPathRows() {
  for (const double sigma : {15.0, 25.0, 40.0, 80.0}) {
    // Both paths get the same sigma and the same cut at three sigma, so they compute the same
    // filter: sigma 15 gives radius 45, sigma 80 gives 240.
    const int radius = static_cast<int>(std::ceil(3 * sigma));
    comparePair("WideGaussian/mono/sigma" + std::to_string(static_cast<int>(sigma)) + "/fftVsDirect",
                "the shared direct blur", kNoGoal, [sigma, radius] {
                  // Sampled in the setup, so the direct side is timed without the cost of making
                  // its kernel.
                  const std::vector<float> kernel = nodes::detail::sampledGaussianKernel(sigma, radius);
                  return Pair{{"fft",
                               [sigma, radius] {
                                 auto out = nodes::detail::blurSampledGaussianByFft(
                                     context(), halationDescriptor(), image(inputs().mono), sigma, radius);
                                 benchmark::DoNotOptimize(out->tiles.data());
                               }},
                              {"direct", [kernel, radius] {
                                 core::ImageBuffer out =
                                     nodes::detail::applyGaussianBlur(context(), image(inputs().mono), kernel, radius);
                                 benchmark::DoNotOptimize(out.tiles.data());
                               }}};
                });
  }
}

void registerRows() {
  // The name must match the one passed to sampleInChild below, and peakMiB must know the arguments
  // sent with it.
  bench::registerChildTask("film-peak", peakMiB);
  registerPathRows();
#ifdef VELTO_BENCH_OPENCV
  registerOpenCvRows();
#else
  bench::noteResult("OpenCV not built in: its comparisons are missing");
#endif
  measureGoal(
      "Halation/r500s4/colour/node", "s", kNoGoal,
      [] {
        // Node and inputs are made outside the measured lambda, so the clock covers n->run()
        // alone.
        auto n = node("velto.filter.halation", kHalationColourWide);
        return bench::Measure{[n] {
          const auto t0 = std::chrono::steady_clock::now();
          n->run();
          return std::chrono::duration<double>(std::chrono::steady_clock::now() - t0).count();
        }};
      },
      {.runs = bench::kRuns, .warmUp = false});
  for (const char* name : {"filmlook", "halation"}) {
    measureGoal(
        std::string("PeakMemory/") + name + "/24MP", "MiB", kNoGoal,
        [name = std::string(name)] {
          return bench::Measure{[name] { return bench::sampleInChild("film-peak", {name}, 600.0); }};
        },
        {.runs = bench::kRuns, .warmUp = false});
  }
  bench::noteResult("one working image of 24 MP RGBA float is " + std::to_string(static_cast<int>(kImageMiB)) + " MiB");
}

}  // namespace

// Rows and the child task must be registered before runBenchmarks takes over.
int main(int argc, char** argv) {
  registerRows();
  return velto::bench::runBenchmarks(argc, argv);
}
