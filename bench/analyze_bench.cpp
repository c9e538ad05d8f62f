// The analyze family on a 6000 x 4000 RGBA float image (24 MP), nodes end to
// end as the engine runs them. Every reduction against the floor every node
// pays (a fresh tiled image filled by copying), and against what an OpenCV or
// libvips user writes for the same figure, each peer given the same sRGB-encode
// step of the pixels first (cvtColor to RGB, pow 1/2.4, scale and offset, and
// to grey where the figure is a luminance): calcHist with 1024 bins for the
// percentile and clipping, meanStdDev and vips_stats for channel statistics and
// RMS contrast, Laplacian and meanStdDev for sharpness, blur, absdiff and
// calcHist for the noise estimate, a 16^3 calcHist for dominant colours, and
// resize (INTER_AREA) to 32 x 32 and dct for the perceptual hash. The
// similarity node's peak memory is measured in a process of its own. The row
// encoder all the sRGB-view measurements run on is timed on one thread against
// the one-sample encode it replaces.
#include <benchmark/benchmark.h>

#include <memory>
#include <stdexcept>
#include <string>
#include <utility>
#include <vector>

#include "bench/bench_context.h"
#include "bench/ratio_reporter.h"
#include "core/color/srgb_row_transfer.h"
#include "core/color/srgb_transfer.h"
#include "core/image_buffer.h"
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

constexpr int kWidth = 6000;
constexpr int kHeight = 4000;
constexpr int kChannels = 4;

BenchContext& context() {
  static BenchContext* ctx = [] {
    auto* c = new BenchContext;
    nodes::detail::registerAnalyzeNodes(c->registry, c->builtin);
    return c;
  }();
  return *ctx;
}

const bench::TestImage& input() {
  static const auto* in = new bench::TestImage(bench::testImage(context(), kWidth, kHeight, kChannels, 0));
  return *in;
}

using Params = std::vector<std::pair<std::string, runtime::ParamValue>>;

std::shared_ptr<BenchNode> node(const char* typeId, const Params& params = {}) {
  auto n = std::make_shared<BenchNode>(context(), typeId);
  n->setInput(0, input().tiled);
  for (const auto& [key, value] : params) n->set(key, value);
  return n;
}

bench::Side nodeSide(const char* typeId, const Params& params = {}) {
  auto n = node(typeId, params);
  return {"velto", [n] { n->run(); }};
}

bench::Side copyFloor() {
  return {"copy floor", [] { bench::copyToFreshImage(context(), *input().tiled.getIf<core::ImageBuffer>()); }};
}

// Child task: MiB the similarity node's evaluation adds to the resident peak.
double similarPeakMiB(const std::vector<std::string>&) {
  auto n = node("velto.analyze.similar");  // the input exists from here on
  bench::resetPeakMemory();
  n->run();
  return bench::peakGrowthMiB();
}

#ifdef VELTO_BENCH_OPENCV
// The peer's buffers, allocated once: the sRGB view of the image in colour and
// grey, and what each figure needs after it.
struct CvPeer {
  cv::Mat rgba{kHeight, kWidth, CV_32FC4, const_cast<float*>(input().dense.data())};
  cv::Mat rgb{kHeight, kWidth, CV_32FC3};
  cv::Mat grey{kHeight, kWidth, CV_32FC1};
  cv::Mat work{kHeight, kWidth, CV_32FC1};
  cv::Mat hist;
  cv::Mat small{32, 32, CV_32FC1};
  cv::Mat coefficients{32, 32, CV_32FC1};

  void encode(bool toGrey) {
    cv::cvtColor(rgba, rgb, cv::COLOR_RGBA2RGB);
    cv::pow(rgb, 1.0 / 2.4, rgb);
    rgb.convertTo(rgb, -1, 1.055, -0.055);
    if (toGrey) cv::cvtColor(rgb, grey, cv::COLOR_RGB2GRAY);
  }
  void histogram1024(const cv::Mat& plane) {
    const int channels[] = {0};
    const int bins[] = {1024};
    const float range[] = {0.0f, 1.0f};
    const float* ranges[] = {range};
    cv::calcHist(&plane, 1, channels, cv::Mat(), hist, 1, bins, ranges);
  }
};

bench::Side cvSide(void (*body)(CvPeer&)) {
  auto peer = std::make_shared<CvPeer>();
  return {"opencv", [peer, body] { body(*peer); }};
}
#endif

void registerRows() {
  const char* floor = "a fresh tiled image filled by copying";
  const std::vector<std::pair<std::string, std::pair<const char*, Params>>> reductions = {
      {"ChannelStats", {"velto.analyze.channelstats", {}}},
      {"Percentile", {"velto.analyze.percentile", {}}},
      {"Clipping", {"velto.analyze.clipping", {}}},
      {"Sharpness", {"velto.analyze.sharpness", {}}},
      {"NoiseEstimate", {"velto.analyze.noiseestimate", {}}},
      {"Contrast/RMS", {"velto.analyze.contrast", {{"metric", 1LL}}}},
      {"DominantColors", {"velto.analyze.dominantcolors", {{"count", 5LL}}}},
      {"Similar/pHash", {"velto.analyze.similar", {}}},
  };
  for (const auto& [name, spec] : reductions) {
    const auto [typeId, params] = spec;
    comparePair(name + "/vsCopyFloor", floor, 1.5, [typeId = typeId, params = params] {
      return Pair{nodeSide(typeId, params), copyFloor()};
    });
  }

  // 16 M samples of the input, one thread; both give the same bits.
  comparePair("SrgbEncodeRow/vsScalarEncode", "encodeSrgbMirrored per sample, one thread", 1.0, [] {
    auto out = std::make_shared<std::vector<float>>(std::size_t{1} << 24);
    const float* in = input().dense.data();
    return Pair{{"velto", [out, in] { nodes::detail::encodeSrgbMirroredRow(in, out->data(), out->size()); }},
                {"scalar", [out, in] {
                   for (std::size_t i = 0; i < out->size(); ++i) (*out)[i] = nodes::detail::encodeSrgbMirrored(in[i]);
                 }}};
  });

#ifdef VELTO_BENCH_OPENCV
  comparePair("ChannelStats/vsOpenCV", "cv::meanStdDev of the RGBA buffer", 1.0, [] {
    return Pair{nodeSide("velto.analyze.channelstats"), cvSide([](CvPeer& p) {
                  cv::Scalar mean, deviation;
                  cv::meanStdDev(p.rgba, mean, deviation);
                })};
  });
  comparePair("Contrast/RMS/vsOpenCV", "sRGB encode, grey, cv::meanStdDev", 1.0, [] {
    return Pair{nodeSide("velto.analyze.contrast", {{"metric", 1LL}}), cvSide([](CvPeer& p) {
                  p.encode(true);
                  cv::Scalar mean, deviation;
                  cv::meanStdDev(p.grey, mean, deviation);
                })};
  });
  for (const char* name : {"Percentile", "Clipping"}) {
    const char* typeId = std::string(name) == "Percentile" ? "velto.analyze.percentile" : "velto.analyze.clipping";
    comparePair(std::string(name) + "/vsOpenCV", "sRGB encode, grey, cv::calcHist 1024 bins", 1.0, [typeId] {
      return Pair{nodeSide(typeId), cvSide([](CvPeer& p) {
                    p.encode(true);
                    p.histogram1024(p.grey);
                  })};
    });
  }
  comparePair("Sharpness/vsOpenCV", "sRGB encode, grey, cv::Laplacian, cv::meanStdDev", 1.0, [] {
    return Pair{nodeSide("velto.analyze.sharpness"), cvSide([](CvPeer& p) {
                  p.encode(true);
                  cv::Laplacian(p.grey, p.work, CV_32F);
                  cv::Scalar mean, deviation;
                  cv::meanStdDev(p.work, mean, deviation);
                })};
  });
  comparePair("NoiseEstimate/vsOpenCV", "sRGB encode, grey, cv::blur 3x3, cv::absdiff, cv::calcHist", 1.0, [] {
    return Pair{nodeSide("velto.analyze.noiseestimate"), cvSide([](CvPeer& p) {
                  p.encode(true);
                  cv::blur(p.grey, p.work, cv::Size(3, 3));
                  cv::absdiff(p.grey, p.work, p.work);
                  p.histogram1024(p.work);
                })};
  });
  comparePair("DominantColors/vsOpenCV", "sRGB encode, cv::calcHist 16x16x16", 1.5, [] {
    return Pair{nodeSide("velto.analyze.dominantcolors", {{"count", 5LL}}), cvSide([](CvPeer& p) {
                  p.encode(false);
                  const int channels[] = {0, 1, 2};
                  const int bins[] = {16, 16, 16};
                  const float range[] = {0.0f, 1.0f};
                  const float* ranges[] = {range, range, range};
                  cv::calcHist(&p.rgb, 1, channels, cv::Mat(), p.hist, 3, bins, ranges);
                })};
  });
  comparePair("Similar/pHash/vsOpenCV", "sRGB encode, grey, cv::resize INTER_AREA to 32x32, cv::dct", 1.5, [] {
    return Pair{nodeSide("velto.analyze.similar"), cvSide([](CvPeer& p) {
                  p.encode(true);
                  cv::resize(p.grey, p.small, cv::Size(32, 32), 0, 0, cv::INTER_AREA);
                  cv::dct(p.small, p.coefficients);
                })};
  });
#else
  bench::noteResult("OpenCV not built in: its comparisons are missing (scripts/bench installs it)");
#endif

#ifdef VELTO_BENCH_VIPS
  comparePair("ChannelStats/vsVips", "vips_stats of the RGBA image", 1.0, [] {
    VipsImage* image = bench::scrgbImageOf(input().dense.data(), kWidth, kHeight, kChannels);
    auto holder = std::shared_ptr<VipsImage>(image, [](VipsImage* i) { g_object_unref(i); });
    return Pair{nodeSide("velto.analyze.channelstats"), {"vips", [holder] {
                                                           VipsImage* stats = nullptr;
                                                           if (vips_stats(holder.get(), &stats, nullptr) != 0) {
                                                             throw std::runtime_error(vips_error_buffer());
                                                           }
                                                           g_object_unref(stats);
                                                         }}};
  });
#else
  bench::noteResult("libvips not built in: its comparisons are missing");
#endif

  // One working image: the RGBA float input's size.
  const double workingImageMiB = static_cast<double>(kWidth) * kHeight * kChannels * sizeof(float) / bench::kMiB;
  bench::measureGoal("Similar/peakMemory", "MiB", 1.1 * workingImageMiB,
                     [] { return bench::Measure{[] { return bench::sampleInChild("similar-peak", {}, 300.0); }}; },
                     {.runs = bench::kRuns, .warmUp = false});
}

}  // namespace

int main(int argc, char** argv) {
#ifdef VELTO_BENCH_VIPS
  const velto::bench::VipsSession vips(argv[0]);
  if (!vips.started()) return 1;
#endif
  velto::bench::registerChildTask("similar-peak", similarPeakMiB);
  registerRows();
  return velto::bench::runBenchmarks(argc, argv);
}
