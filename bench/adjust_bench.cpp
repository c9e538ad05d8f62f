// The colour adjustment nodes on a 6000 x 4000 RGBA float image (24 MP): the
// linear gains against the floor every node pays (a fresh tiled image filled
// by copying); the nodes that encode and decode sRGB per value against
// OpenCV's pow round trip of the same buffer; hue/saturation against
// cvtColor RGB -> HSV -> RGB on float; and the cost of neutral settings.
// The analysing nodes against the core of what they do: CLAHE against
// OpenCV's CLAHE on a 16-bit lightness plane, multi-scale retinex against
// OpenCV's three blurs and logarithms of a lightness plane, selective colour
// against the pow round trip, the colour key against libvips' scRGB to Lab;
// and retinex's peak memory. The tone nodes: the point operations against
// the pow round trip, the automatic threshold's window passes against
// OpenCV's erosion and dilation or box filters on a luminance plane,
// shadow/highlight against a one-channel Gaussian blur plus the pow round
// trip, the flat field's time with the bytes it touches, and the automatic
// threshold's peak memory.
#include <benchmark/benchmark.h>

#include <chrono>
#include <cstdint>
#include <memory>
#include <string>
#include <utility>
#include <vector>

#include "bench/bench_context.h"
#include "bench/ratio_reporter.h"
#include "core/value.h"
#include "core/lab_planes.h"
#include "nodes/adjust/tone_node.h"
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
using bench::Pair;
using Params = std::vector<std::pair<std::string, runtime::ParamValue>>;

constexpr int kWidth = 6000;
constexpr int kHeight = 4000;
constexpr int kChannels = 4;
constexpr std::size_t kSamples = static_cast<std::size_t>(kWidth) * kHeight * kChannels;
constexpr double kImageMiB = static_cast<double>(kSamples * sizeof(float)) / bench::kMiB;

BenchContext& context() {
  static BenchContext* ctx = [] {
    auto* c = new BenchContext;
    nodes::detail::registerAdjustNodes(c->registry, c->builtin);
    nodes::detail::registerColorKeyNode(c->registry, c->builtin);
    nodes::detail::registerToneNodes(c->registry, c->builtin);
    nodes::detail::registerLocalToneNodes(c->registry, c->builtin);
    return c;
  }();
  return *ctx;
}

const bench::TestImage& inputs() {
  static const auto* in = new bench::TestImage(bench::testImage(context(), kWidth, kHeight, kChannels, 0));
  return *in;
}

std::shared_ptr<BenchNode> node(const std::string& typeId, const Params& params) {
  auto n = std::make_shared<BenchNode>(context(), typeId);
  n->setInput(0, inputs().tiled);
  for (const auto& [key, value] : params) n->set(key, value);
  return n;
}

bench::Side nodeSide(std::shared_ptr<BenchNode> n) {
  return {"velto", [n] { n->run(); }};
}

bench::Side copyFloor() {
  return {"copy floor", [] { bench::copyToFreshImage(context(), *inputs().tiled.getIf<core::ImageBuffer>()); }};
}

struct Row {
  std::string name;
  std::string typeId;
  Params params;
};

#ifdef VELTO_BENCH_OPENCV
cv::Mat cvImage() { return cv::Mat(kHeight, kWidth, CV_32FC4, const_cast<float*>(inputs().dense.data())); }

// The normalised CIE Lab lightness (L* / 100) of the input, one float per pixel.
cv::Mat lightnessPlane() {
  cv::Mat plane(kHeight, kWidth, CV_32FC1);
  const float* p = inputs().dense.data();
  auto* l = plane.ptr<float>();
  for (std::size_t i = 0; i < static_cast<std::size_t>(kWidth) * kHeight; ++i, p += kChannels) {
    float lab[3];
    nodes::detail::linearRgbToNormalizedLab(p[0], p[1], p[2], lab);
    l[i] = lab[0];
  }
  return plane;
}

// The luminance of the sRGB-encoded colour, one float per pixel, as the
// automatic threshold compares it.
cv::Mat encodedLuminancePlane() {
  cv::Mat plane(kHeight, kWidth, CV_32FC1);
  const float* p = inputs().dense.data();
  auto* l = plane.ptr<float>();
  for (std::size_t i = 0; i < static_cast<std::size_t>(kWidth) * kHeight; ++i, p += kChannels) {
    l[i] = nodes::detail::encodedLuminance<3>(p);
  }
  return plane;
}

// The pow round trip every sRGB-view node is held against.
bench::Side cvPowRoundTrip() {
  auto buffer = std::make_shared<cv::Mat>(cvImage().clone());
  return {"opencv", [buffer] {
            cv::pow(*buffer, 1.0 / 2.4, *buffer);
            cv::pow(*buffer, 2.4, *buffer);
          }};
}
#endif

#ifdef VELTO_BENCH_VIPS
VipsImage* vipsImage() {
  static VipsImage* image = bench::scrgbImageOf(inputs().dense.data(), kWidth, kHeight, kChannels);
  return image;
}
#endif

// Child task: how far resident memory rises (MiB) while multi-scale retinex
// runs once on the input with its default radii.
double retinexPeakMiB(const std::vector<std::string>&) {
  auto n = node("velto.adjust.retinex", {{"mode", 1LL}});
  bench::resetPeakMemory();
  n->run();
  return bench::peakGrowthMiB();
}

// Child task: how far resident memory rises (MiB) while the automatic
// threshold runs once on the input with the method named by args[0].
double autoThresholdPeakMiB(const std::vector<std::string>& args) {
  auto n = node("velto.adjust.autothreshold", {{"method", std::stoll(args.at(0))}});
  bench::resetPeakMemory();
  n->run();
  return bench::peakGrowthMiB();
}

void registerToneRows() {
#ifdef VELTO_BENCH_OPENCV
  for (const Row& row : std::vector<Row>{{"Brightness", "velto.adjust.brightness", {{"brightness", 0.2}}},
                                         {"Levels", "velto.adjust.levels", {{"inBlack", 0.05}, {"gamma", 1.2}}},
                                         {"Posterize", "velto.adjust.posterize", {}},
                                         {"Threshold", "velto.adjust.threshold", {}}}) {
    comparePair(row.name + "/vsOpenCV", "cv::pow x^(1/2.4), then ^2.4, on the same buffer", 1.0,
                [row] { return Pair{nodeSide(node(row.typeId, row.params)), cvPowRoundTrip()}; });
  }
  comparePair("AutoThresholdBernsen/vsOpenCV", "cv::erode + cv::dilate, 31 x 31 rectangle, one float plane", 0.8, [] {
    auto plane = std::make_shared<cv::Mat>(encodedLuminancePlane());
    auto low = std::make_shared<cv::Mat>(kHeight, kWidth, CV_32FC1);
    auto high = std::make_shared<cv::Mat>(kHeight, kWidth, CV_32FC1);
    const cv::Mat window = cv::getStructuringElement(cv::MORPH_RECT, cv::Size(31, 31));
    return Pair{nodeSide(node("velto.adjust.autothreshold", {{"method", 3LL}})),
                {"opencv", [plane, low, high, window] {
                   cv::erode(*plane, *low, window);
                   cv::dilate(*plane, *high, window);
                 }}};
  });
  for (const Row& row : std::vector<Row>{{"AutoThresholdNiblack", "velto.adjust.autothreshold", {{"method", 1LL}}},
                                         {"AutoThresholdSauvola", "velto.adjust.autothreshold", {{"method", 2LL}}}}) {
    comparePair(row.name + "/vsOpenCV", "cv::boxFilter 31 x 31 of L and of L², one float plane each", 0.8, [row] {
      auto plane = std::make_shared<cv::Mat>(encodedLuminancePlane());
      auto squares = std::make_shared<cv::Mat>(plane->mul(*plane));
      auto sum = std::make_shared<cv::Mat>(kHeight, kWidth, CV_32FC1);
      auto sumOfSquares = std::make_shared<cv::Mat>(kHeight, kWidth, CV_32FC1);
      return Pair{nodeSide(node(row.typeId, row.params)), {"opencv", [plane, squares, sum, sumOfSquares] {
                                                             cv::boxFilter(*plane, *sum, -1, cv::Size(31, 31));
                                                             cv::boxFilter(*squares, *sumOfSquares, -1, cv::Size(31, 31));
                                                           }}};
    });
  }
  comparePair("ShadowHighlight/vsOpenCV", "cv::GaussianBlur sigma 15 on one float plane + the cv::pow round trip", 1.0,
              [] {
                auto plane = std::make_shared<cv::Mat>(encodedLuminancePlane());
                auto blurred = std::make_shared<cv::Mat>(kHeight, kWidth, CV_32FC1);
                auto buffer = std::make_shared<cv::Mat>(cvImage().clone());
                return Pair{nodeSide(node("velto.adjust.shadowhighlight", {})),
                            {"opencv", [plane, blurred, buffer] {
                               cv::GaussianBlur(*plane, *blurred, cv::Size(0, 0), 15.0);
                               cv::pow(*buffer, 1.0 / 2.4, *buffer);
                               cv::pow(*buffer, 2.4, *buffer);
                             }}};
              });
#endif
  // Two passes over the input (fit, correction) and one written output.
  const double touchedMiB = 3.0 * kImageMiB;
  bench::noteResult("FlatField/quadratic touches about " + std::to_string(static_cast<int>(touchedMiB)) +
                    " MiB per run (input read twice, output written once)");
  bench::measureGoal("FlatField/quadratic", "ms", bench::kNoGoal, [] {
    auto n = node("velto.adjust.flatfield", {{"degree", 1LL}});
    return bench::Measure{[n] {
      const auto start = std::chrono::steady_clock::now();
      n->run();
      return std::chrono::duration<double, std::milli>(std::chrono::steady_clock::now() - start).count();
    }};
  });
  // The one-channel planes, a quarter image each, and the output beside the
  // input: under about four working images in all, so three above the input.
  bench::registerChildTask("autothreshold-peak", autoThresholdPeakMiB);
  for (const auto& [name, method] : {std::pair{"Bernsen", "3"}, std::pair{"Sauvola", "2"}}) {
    bench::measureGoal(std::string("AutoThreshold") + name + "/PeakMemory", "MiB", 3.0 * kImageMiB,
                       [method = std::string(method)] {
                         return bench::Measure{
                             [method] { return bench::sampleInChild("autothreshold-peak", {method}, 300.0); }};
                       });
  }
}

void registerRows() {
  registerToneRows();
  for (const Row& row : std::vector<Row>{{"Exposure", "velto.adjust.exposure", {{"exposure", 0.7}}},
                                         {"Saturation", "velto.adjust.saturation", {{"saturation", 1.4}}},
                                         {"WhiteBalance", "velto.adjust.whitebalance", {{"temperature", 0.3}}}}) {
    comparePair(row.name + "/vsCopyFloor", "a fresh tiled image filled by copying", 1.5,
                [row] { return Pair{nodeSide(node(row.typeId, row.params)), copyFloor()}; });
  }

#ifdef VELTO_BENCH_OPENCV
  for (const Row& row : std::vector<Row>{{"Contrast", "velto.adjust.contrast", {{"contrast", 0.3}}},
                                         {"ColorBalance", "velto.adjust.colorbalance", {{"midsCyanRed", 0.3}}},
                                         {"PhotoFilter", "velto.adjust.photofilter", {}},
                                         {"ChannelMixer", "velto.adjust.channelmixer", {{"redFromGreen", 0.2}}},
                                         {"BlackWhite", "velto.adjust.blackwhite", {}},
                                         {"SelectiveColor", "velto.adjust.selectivecolor",
                                          {{"redCyan", 0.3}, {"blueYellow", -0.2}, {"neutralBlack", 0.1}}}}) {
    comparePair(row.name + "/vsOpenCV", "cv::pow x^(1/2.4), then ^2.4, on the same buffer", 1.0,
                [row] { return Pair{nodeSide(node(row.typeId, row.params)), cvPowRoundTrip()}; });
  }
  comparePair("HistEqClahe/vsOpenCV", "cv::CLAHE (8 x 8, clip 2.5) on a 16-bit lightness plane", 1.0, [] {
    auto source = std::make_shared<cv::Mat>();
    lightnessPlane().convertTo(*source, CV_16UC1, 65535.0);
    auto out = std::make_shared<cv::Mat>(kHeight, kWidth, CV_16UC1);
    cv::Ptr<cv::CLAHE> clahe = cv::createCLAHE(2.5, cv::Size(8, 8));
    return Pair{nodeSide(node("velto.adjust.histeq", {{"mode", 1LL}})),
                {"opencv", [source, out, clahe] { clahe->apply(*source, *out); }}};
  });
  // CLAHE of a colour photo as OpenCV's users run it: the lightness taken
  // from Lab and put back, the same round trip the node makes exactly.
  comparePair("HistEqClahe/vsOpenCVLab",
              "cv::cvtColor LRGB2Lab, cv::CLAHE (8 x 8, clip 2.5) on its 16-bit L, Lab2LRGB on CV_32FC3", 1.0, [] {
                struct Peer {
                  cv::Mat rgb{kHeight, kWidth, CV_32FC3}, lab{kHeight, kWidth, CV_32FC3};
                  cv::Mat lightness{kHeight, kWidth, CV_32FC1}, coded{kHeight, kWidth, CV_16UC1};
                  cv::Mat equalised{kHeight, kWidth, CV_16UC1}, out{kHeight, kWidth, CV_32FC3};
                  cv::Ptr<cv::CLAHE> clahe = cv::createCLAHE(2.5, cv::Size(8, 8));
                  void run() {
                    cv::cvtColor(cvImage(), rgb, cv::COLOR_RGBA2RGB);
                    cv::cvtColor(rgb, lab, cv::COLOR_LRGB2Lab);
                    cv::extractChannel(lab, lightness, 0);
                    lightness.convertTo(coded, CV_16UC1, 65535.0 / 100.0);
                    clahe->apply(coded, equalised);
                    equalised.convertTo(lightness, CV_32FC1, 100.0 / 65535.0);
                    cv::insertChannel(lightness, lab, 0);
                    cv::cvtColor(lab, out, cv::COLOR_Lab2LRGB);
                  }
                };
                auto peer = std::make_shared<Peer>();
                return Pair{nodeSide(node("velto.adjust.histeq", {{"mode", 1LL}})),
                            {"opencv", [peer] { peer->run(); }}};
              });
  comparePair("RetinexMultiScale/vsOpenCV", "3 x cv::GaussianBlur (sigma 15, 80, 250) + cv::log on a float plane", 1.0,
              [] {
                auto plane = std::make_shared<cv::Mat>(lightnessPlane());
                auto blurred = std::make_shared<cv::Mat>(kHeight, kWidth, CV_32FC1);
                auto logged = std::make_shared<cv::Mat>(kHeight, kWidth, CV_32FC1);
                return Pair{nodeSide(node("velto.adjust.retinex", {{"mode", 1LL}})),
                            {"opencv", [plane, blurred, logged] {
                               for (const double sigma : {15.0, 80.0, 250.0}) {
                                 cv::GaussianBlur(*plane, *blurred, cv::Size(0, 0), sigma);
                                 cv::log(*blurred, *logged);
                               }
                             }}};
              });
  comparePair("HueSat/vsOpenCV", "cv::cvtColor RGB -> HSV -> RGB on float", 1.0, [] {
    auto rgb = std::make_shared<cv::Mat>();
    cv::cvtColor(cvImage(), *rgb, cv::COLOR_RGBA2RGB);
    auto hsv = std::make_shared<cv::Mat>(kHeight, kWidth, CV_32FC3);
    auto out = std::make_shared<cv::Mat>(kHeight, kWidth, CV_32FC3);
    return Pair{nodeSide(node("velto.adjust.huesat", {{"hue", 30.0}, {"saturation", 0.2}})), {"opencv", [rgb, hsv, out] {
                                                                                    cv::cvtColor(*rgb, *hsv, cv::COLOR_RGB2HSV);
                                                                                    cv::cvtColor(*hsv, *out, cv::COLOR_HSV2RGB);
                                                                                  }}};
  });
#else
  bench::noteResult("OpenCV not built in: its comparisons are missing (scripts/bench installs it)");
#endif
#ifdef VELTO_BENCH_VIPS
  comparePair("ColorKey/vsVips", "vips_colourspace scRGB to Lab", 1.0, [] {
    auto out = std::make_shared<std::vector<float>>(kSamples, 0.5f);  // Lab and alpha, warm
    return Pair{nodeSide(node("velto.filter.colorkey", {})),
                {"vips", [out] { bench::labInto(vipsImage(), out->data(), out->size() * sizeof(float)); }}};
  });
#else
  bench::noteResult("libvips not built in: its comparisons are missing");
#endif

  // Lab planes, the lightness, one blurred plane at a time and the output:
  // about three working images.
  bench::registerChildTask("retinex-peak", retinexPeakMiB);
  bench::measureGoal("RetinexMultiScale/PeakMemory", "MiB", 3.0 * kImageMiB, [] {
    return bench::Measure{[] { return bench::sampleInChild("retinex-peak", {}, 300.0); }};
  });

  // Neutral settings hand on the input value: no pixel is touched.
  bench::measureGoal("Exposure/neutral", "us", 1000.0, [] {
    auto n = node("velto.adjust.exposure", {});
    return bench::Measure{[n] {
      const auto start = std::chrono::steady_clock::now();
      n->run();
      return std::chrono::duration<double, std::micro>(std::chrono::steady_clock::now() - start).count();
    }};
  });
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
