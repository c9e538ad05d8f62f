// The restoration, frequency-domain and stacking nodes on 6000 x 4000 RGBA
// float (24 MP): the pyramid blur against OpenCV's Gaussian blur, tone mapping
// and the homomorphic per-pixel ratio against the copy floor, exposure
// fusion, HDR merge and focus stacking of three shots against OpenCV's photo
// module (with the peak memory of one run), and the Fourier, Wiener and
// Richardson-Lucy filters against OpenCV's transforms and blurs. Every row
// carries its goal (see bench/README.md).
#include <benchmark/benchmark.h>

#include <cmath>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <stdexcept>
#include <string>
#include <utility>
#include <vector>

#include "bench/bench_context.h"
#include "bench/ratio_reporter.h"
#include "core/image_buffer.h"
#include "nodes/restoration/colour_samples.h"
#include "nodes/restoration/pyramid.h"
#include "runtime/node_register_functions.h"

#ifdef VELTO_BENCH_OPENCV
#include <opencv2/core.hpp>
#include <opencv2/imgproc.hpp>
#include <opencv2/photo.hpp>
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
constexpr std::size_t kPixels = static_cast<std::size_t>(kWidth) * kHeight;
constexpr double kImageMiB = static_cast<double>(kPixels * kChannels) * sizeof(float) / bench::kMiB;

BenchContext& context() {
  static BenchContext* ctx = [] {
    auto* c = new BenchContext;
    nodes::detail::registerTonemapNode(c->registry, c->builtin);
    nodes::detail::registerExposureFusionNode(c->registry, c->builtin);
    nodes::detail::registerFourierNode(c->registry, c->builtin);
    nodes::detail::registerHomomorphNode(c->registry, c->builtin);
    nodes::detail::registerDeconvolveNode(c->registry, c->builtin);
    nodes::detail::registerHdrMergeNode(c->registry, c->builtin);
    nodes::detail::registerFocusStackNode(c->registry, c->builtin);
    return c;
  }();
  return *ctx;
}

// Three shots of one scene a stop apart, as dense and tiled RGBA, and one
// channel of the first as a one-channel image.
struct Inputs {
  std::vector<float> dense[3];
  core::Value tiled[3];
  core::Value channel;
};

const Inputs& inputs() {
  static const Inputs* in = [] {
    BenchContext& ctx = context();
    auto* i = new Inputs;
    const std::vector<float> scene = bench::densePixels(ctx, kWidth, kHeight, kChannels, 0, true);
    for (int k = 0; k < 3; ++k) {
      const float gain = 0.5f * static_cast<float>(1 << k);
      i->dense[k] = scene;
      for (std::size_t p = 0; p < kPixels; ++p) {
        for (int c = 0; c < 3; ++c) {
          float& v = i->dense[k][p * kChannels + static_cast<std::size_t>(c)];
          v = std::min(v * gain, 1.0f);
        }
      }
      i->tiled[k] = ctx.imageValue(bench::tiledImage(ctx, i->dense[k], kWidth, kHeight, kChannels));
    }
    std::vector<float> first(kPixels);
    for (std::size_t p = 0; p < kPixels; ++p) first[p] = i->dense[1][p * kChannels];
    i->channel = ctx.imageValue(bench::tiledImage(ctx, first, kWidth, kHeight, 1));
    return i;
  }();
  return *in;
}

const core::ImageBuffer& tiled(int k) { return *inputs().tiled[k].getIf<core::ImageBuffer>(); }

using Params = std::vector<std::pair<std::string, runtime::ParamValue>>;

std::shared_ptr<BenchNode> node(const char* typeId, std::vector<core::Value> in, const Params& params = {}) {
  auto n = std::make_shared<BenchNode>(context(), typeId);
  for (std::size_t k = 0; k < in.size(); ++k) n->setInput(static_cast<int>(k), in[k]);
  for (const auto& [key, value] : params) n->set(key, value);
  return n;
}

bench::Side nodeSide(std::shared_ptr<BenchNode> n) {
  return {"velto", [n] { n->run(); }};
}

bench::Side copyFloor() {
  return {"copy floor", [] { bench::copyToFreshImage(context(), tiled(1)); }};
}

const Params kFocusParams = {{"method", 0LL}};
const Params kHdrParams = {{"align", true}};

// Child task: the peak resident growth in MiB of one run of a stacking node
// over the three shots (args[0] names it), inputs made before the mark is reset.
double stackPeakMiB(const std::vector<std::string>& args) {
  const Inputs& in = inputs();
  const std::vector<core::Value> shots = {in.tiled[0], in.tiled[1], in.tiled[2]};
  std::shared_ptr<BenchNode> n;
  if (args.size() == 1 && args[0] == "exposurefusion") n = node("velto.blend.exposurefusion", shots);
  if (args.size() == 1 && args[0] == "hdrmerge") n = node("velto.stack.hdrmerge", shots, kHdrParams);
  if (args.size() == 1 && args[0] == "focus") n = node("velto.stack.focus", shots, kFocusParams);
  if (!n) throw std::invalid_argument("expected exposurefusion, hdrmerge or focus");
  bench::resetPeakMemory();
  n->run();
  return bench::peakGrowthMiB();
}

#ifdef VELTO_BENCH_OPENCV
cv::Mat cvImage(int k) { return cv::Mat(kHeight, kWidth, CV_32FC4, const_cast<float*>(inputs().dense[k].data())); }

// The shots as OpenCV's photo module takes them: 8-bit BGR for alignment and
// Debevec, float BGR in [0, 1] for Mertens.
struct CvShots {
  std::vector<cv::Mat> bytes;
  std::vector<cv::Mat> floats;
  cv::Mat times;
};

std::shared_ptr<CvShots> cvShots() {
  auto s = std::make_shared<CvShots>();
  for (int k = 0; k < 3; ++k) {
    cv::Mat bgr;
    cv::cvtColor(cvImage(k), bgr, cv::COLOR_RGBA2BGR);
    s->floats.push_back(bgr);
    cv::Mat bytes;
    bgr.convertTo(bytes, CV_8UC3, 255.0);
    s->bytes.push_back(bytes);
  }
  s->times = (cv::Mat_<float>(3, 1) << 0.5f, 1.0f, 2.0f);
  return s;
}

// One channel padded to OpenCV's optimal transform size by reflection, and a
// filter spectrum of that size in its packed real layout.
struct CvSpectrum {
  cv::Mat padded;
  cv::Mat filter;
  cv::Mat spectrum;
  cv::Mat out;
};

std::shared_ptr<CvSpectrum> cvSpectrum() {
  auto s = std::make_shared<CvSpectrum>();
  const int rows = cv::getOptimalDFTSize(kHeight);
  const int cols = cv::getOptimalDFTSize(kWidth);
  cv::Mat channel(kHeight, kWidth, CV_32F);
  const std::vector<float>& d = inputs().dense[1];
  for (int y = 0; y < kHeight; ++y) {
    for (int x = 0; x < kWidth; ++x) channel.at<float>(y, x) = d[(static_cast<std::size_t>(y) * kWidth + x) * kChannels];
  }
  cv::copyMakeBorder(channel, s->padded, 0, rows - kHeight, 0, cols - kWidth, cv::BORDER_REFLECT_101);
  cv::Mat kernel = cv::Mat::zeros(rows, cols, CV_32F);
  kernel.at<float>(0, 0) = 0.5f;
  kernel.at<float>(0, 1) = kernel.at<float>(1, 0) = kernel.at<float>(0, cols - 1) = kernel.at<float>(rows - 1, 0) = 0.125f;
  cv::dft(kernel, s->filter);
  return s;
}

void cvFilterChannel(CvSpectrum& s) {
  cv::dft(s.padded, s.spectrum);
  cv::mulSpectrums(s.spectrum, s.filter, s.spectrum, 0);
  cv::idft(s.spectrum, s.out, cv::DFT_SCALE | cv::DFT_REAL_OUTPUT);
}

void registerOpenCvRows() {
  for (const auto& [sigma, goal] : {std::pair{2.0, 0.3}, std::pair{10.0, 0.15}}) {
    const int r = static_cast<int>(std::ceil(3.0 * sigma));
    comparePair("PyramidBlur/sigma" + std::to_string(static_cast<int>(sigma)) + "/vsOpenCV",
                "cv::GaussianBlur CV_32FC4 " + std::to_string(2 * r + 1) + " taps BORDER_REPLICATE", goal,
                [sigma = sigma, r] {
                  auto out = std::make_shared<cv::Mat>(kHeight, kWidth, CV_32FC4);
                  return Pair{{"velto",
                               [sigma] {
                                 std::vector<float> blurred = nodes::detail::gaussianBlurInterleaved(
                                     context(), inputs().dense[1], kWidth, kHeight, kChannels, sigma);
                                 benchmark::DoNotOptimize(blurred.data());
                               }},
                              {"opencv", [out, sigma, r] {
                                 cv::GaussianBlur(cvImage(1), *out, cv::Size(2 * r + 1, 2 * r + 1), sigma, sigma,
                                                  cv::BORDER_REPLICATE);
                               }}};
                });
  }
  comparePair("ExposureFusion/3shots/vsOpenCV", "cv::createMergeMertens(1, 1, 1) on float BGR", kNoGoal, [] {
    auto shots = cvShots();
    auto out = std::make_shared<cv::Mat>();
    auto merge = cv::createMergeMertens(1.0f, 1.0f, 1.0f);
    const Inputs& in = inputs();
    return Pair{nodeSide(node("velto.blend.exposurefusion", {in.tiled[0], in.tiled[1], in.tiled[2]})),
                {"opencv", [shots, out, merge] { merge->process(shots->floats, *out); }}};
  });
  comparePair("HdrMerge/3shots/align/vsOpenCV", "cv::createAlignMTB + cv::createMergeDebevec on 8-bit BGR", kNoGoal,
              [] {
                auto shots = cvShots();
                auto out = std::make_shared<cv::Mat>();
                auto align = cv::createAlignMTB();
                auto merge = cv::createMergeDebevec();
                const Inputs& in = inputs();
                return Pair{nodeSide(node("velto.stack.hdrmerge", {in.tiled[0], in.tiled[1], in.tiled[2]}, kHdrParams)),
                            {"opencv", [shots, out, align, merge] {
                               std::vector<cv::Mat> aligned;
                               align->process(shots->bytes, aligned);
                               merge->process(aligned, *out, shots->times);
                             }}};
              });
  comparePair("FocusStack/3shots/pyramid/vsMertens", "cv::createMergeMertens(1, 1, 1) (no focus-stacking peer)",
              kNoGoal, [] {
                auto shots = cvShots();
                auto out = std::make_shared<cv::Mat>();
                auto merge = cv::createMergeMertens(1.0f, 1.0f, 1.0f);
                const Inputs& in = inputs();
                return Pair{
                    nodeSide(node("velto.stack.focus", {in.tiled[0], in.tiled[1], in.tiled[2]}, kFocusParams)),
                    {"opencv", [shots, out, merge] { merge->process(shots->floats, *out); }}};
              });
  const std::string transformPeer = "cv::dft + cv::mulSpectrums + cv::idft at cv::getOptimalDFTSize";
  comparePair("Fourier/lowpass/1channel/vsOpenCV", transformPeer, 2.0, [transformPeer] {
    auto s = cvSpectrum();
    return Pair{nodeSide(node("velto.filter.fourier", {inputs().channel})), {"opencv", [s] { cvFilterChannel(*s); }}};
  });
  comparePair("Wiener/gauss/1channel/vsOpenCV", transformPeer, 2.0, [] {
    auto s = cvSpectrum();
    return Pair{nodeSide(node("velto.filter.deconvolve", {inputs().channel}, {{"method", 1LL}})),
                {"opencv", [s] { cvFilterChannel(*s); }}};
  });
  comparePair("RichardsonLucy/20it/gauss-r2/3channels/vsOpenCV",
              "20 x (cv::GaussianBlur 7 taps, cv::divide, cv::GaussianBlur, cv::multiply) on CV_32FC3", 1.0, [] {
                auto observed = std::make_shared<cv::Mat>();
                cv::cvtColor(cvImage(1), *observed, cv::COLOR_RGBA2RGB);
                auto estimate = std::make_shared<cv::Mat>(observed->size(), CV_32FC3);
                auto work = std::make_shared<cv::Mat>(observed->size(), CV_32FC3);
                return Pair{nodeSide(node("velto.filter.deconvolve", {inputs().tiled[1]},
                                          {{"radius", 2.0}, {"iterations", 20LL}})),
                            {"opencv", [observed, estimate, work] {
                               observed->copyTo(*estimate);
                               for (int i = 0; i < 20; ++i) {
                                 cv::GaussianBlur(*estimate, *work, cv::Size(7, 7), 1.0, 1.0, cv::BORDER_REPLICATE);
                                 cv::max(*work, 1e-6, *work);
                                 cv::divide(*observed, *work, *work);
                                 cv::GaussianBlur(*work, *work, cv::Size(7, 7), 1.0, 1.0, cv::BORDER_REPLICATE);
                                 cv::multiply(*estimate, *work, *estimate);
                               }
                             }}};
              });
}
#endif

void registerRows() {
  bench::registerChildTask("stack-peak", stackPeakMiB);
#ifdef VELTO_BENCH_OPENCV
  registerOpenCvRows();
#else
  bench::noteResult("OpenCV not built in: its comparisons are missing");
#endif
  for (long long mode : {0LL, 1LL}) {
    comparePair("Tonemap/mode" + std::to_string(mode) + "/vsCopyFloor", "a fresh tiled image filled by copying", 1.5,
                [mode] {
                  return Pair{nodeSide(node("velto.adjust.tonemap", {inputs().tiled[1]}, {{"mode", mode}})),
                              copyFloor()};
                });
  }
  comparePair("Homomorph/ratio/vsCopyFloor", "a fresh tiled image filled by copying", 1.5, [] {
    auto ratio = std::make_shared<std::vector<float>>(kPixels, 0.75f);
    return Pair{{"velto",
                 [ratio] {
                   core::ImageBuffer out(tiled(1).desc, context().bufferPool());
                   nodes::detail::scaleColourByPlane(context(), tiled(1), out, *ratio);
                   benchmark::DoNotOptimize(out.tiles.data());
                 }},
                copyFloor()};
  });
  // The shots' planes stay alive through the blend: about 4 to 5 working
  // images for three shots. Printed, no goal.
  for (const char* name : {"exposurefusion", "hdrmerge", "focus"}) {
    measureGoal(
        std::string("PeakMemory/") + name + "/3shots", "MiB", kNoGoal,
        [name = std::string(name)] {
          return bench::Measure{[name] { return bench::sampleInChild("stack-peak", {name}, 300.0); }};
        },
        {.runs = bench::kRuns, .warmUp = false});
  }
  bench::noteResult("one working image of 24 MP RGBA float is " + std::to_string(static_cast<int>(kImageMiB)) + " MiB");
}

}  // namespace

int main(int argc, char** argv) {
  registerRows();
  return velto::bench::runBenchmarks(argc, argv);
}
