// The AI mask nodes' plane procedures on 24 MP single-channel planes (6000 x
// 4000 floats), against OpenCV on preallocated outputs: the frame's clamped
// box mean and the matte planes' clipped box mean at radius 8 against
// cv::boxFilter (normalised, BORDER_REPLICATE); the matte planes' dilation at
// radius 16 against cv::dilate with a 33 x 33 MORPH_RECT; the click mask's
// post-processing with a 100-pixel feather against cv::GaussianBlur sigma 50
// of one float plane (the mask's colour channels are equal, so one plane is
// blurred and copied into them). The hair chain's full-resolution passes on
// 24 MP four-channel masks (the composition's hair and rest passes, the
// separation of hair from skin, the band write-back) against a plain pass
// over the same images: fresh outputs whose samples are the sums of the
// inputs' samples. Every row carries its goal (bench/README.md); the face
// composition row is timed only.
#include <benchmark/benchmark.h>

#include <algorithm>
#include <array>
#include <chrono>
#include <cmath>
#include <cstddef>
#include <memory>
#include <vector>

#include "bench/bench_context.h"
#include "bench/ratio_reporter.h"
#include "nodes/ai_masks/ai_node_frame.h"
#include "nodes/ai_masks/face_parsing.h"
#include "nodes/ai_masks/hair_band_matting.h"
#include "nodes/ai_masks/hair_compose.h"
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

using nodes::detail::hair_detail::Plane;

Plane filled(int w, int h, float v) { return nodes::detail::matte_detail::filledPlane(w, h, v); }

core::ImageDesc maskDesc() {
  core::ImageDesc d;
  d.width = kWidth;
  d.height = kHeight;
  d.channels = 4;
  return d;
}

// The mask plane as a four-channel mask, and a second one shifted and
// softened: a person and a hair mask.
const core::ImageBuffer& personMask() {
  static const core::ImageBuffer* image = [] {
    std::vector<float> dense(kPixels * 4);
    for (std::size_t i = 0; i < kPixels; ++i) {
      const float v = maskPlane().values[i];
      dense[4 * i] = dense[4 * i + 1] = dense[4 * i + 2] = v;
      dense[4 * i + 3] = 1.0f;
    }
    return new core::ImageBuffer(bench::tiledImage(context(), dense, kWidth, kHeight, 4));
  }();
  return *image;
}
const core::ImageBuffer& hairMask() {
  static const core::ImageBuffer* image = [] {
    std::vector<float> dense(kPixels * 4);
    for (std::size_t i = 0; i < kPixels; ++i) {
      const float v = maskPlane().values[(i + 700 * kWidth + 300) % kPixels] * 0.8f;
      dense[4 * i] = dense[4 * i + 1] = dense[4 * i + 2] = v;
      dense[4 * i + 3] = 1.0f;
    }
    return new core::ImageBuffer(bench::tiledImage(context(), dense, kWidth, kHeight, 4));
  }();
  return *image;
}
const core::ImageBuffer& colourImage() {
  static const bench::TestImage* image = new bench::TestImage(bench::testImage(context(), kWidth, kHeight, 3, 61));
  return image->image();
}

// The floor: fresh outputs (or `inPlace` rewritten), each tile the sum of
// the input masks' tiles plus the colour image's samples, in parallel; the
// rows of `planes` (dense working planes) are read alongside, a share per tile.
void plainPass(const std::vector<const core::ImageBuffer*>& masks, const core::ImageBuffer* colour, int outputs,
               core::ImageBuffer* inPlace = nullptr, const std::vector<const Plane*>& planes = {}) {
  std::vector<core::ImageBuffer> outs;
  for (int o = 0; o < outputs; ++o) outs.emplace_back(maskDesc(), context().pool);
  const std::size_t count = masks[0]->tiles.size();
  context().parallelFor(count, [&](std::size_t begin, std::size_t end) {
    for (std::size_t t = begin; t < end; ++t) {
      const std::size_t n = core::kTilePixels * 4;
      float colourSum = 0.0f;
      for (const Plane* p : planes) {
        const std::size_t share = (p->values.size() + count - 1) / count;
        const std::size_t from = std::min(p->values.size(), t * share);
        const std::size_t to = std::min(p->values.size(), from + share);
        for (std::size_t i = from; i < to; ++i) colourSum += p->values[i];
      }
      if (colour != nullptr) {
        const float* c = colour->tiles[t]->data;
        for (std::size_t i = 0; i < core::kTilePixels * 3; ++i) colourSum += c[i];
      }
      const auto fill = [&](float* to) {
        const float* a = masks[0]->tiles[t]->data;
        for (std::size_t i = 0; i < n; ++i) to[i] = a[i];
        for (std::size_t k = 1; k < masks.size(); ++k) {
          const float* b = masks[k]->tiles[t]->data;
          for (std::size_t i = 0; i < n; ++i) to[i] += b[i];
        }
        to[3] += colourSum;
      };
      for (core::ImageBuffer& out : outs) fill(out.tiles[t]->mutableData());
      if (inPlace != nullptr) fill(inPlace->tiles[t]->mutableData());
    }
  });
  benchmark::DoNotOptimize(outs);
}

void registerHairPasses() {
  comparePair("HairCompose/HairPass/24MP/vsPlainPass", "a plain pass: one fresh mask from two", 1.5, [] {
    return Pair{{"velto",
                 [] {
                   core::ImageBuffer out(maskDesc(), context().pool);
                   nodes::detail::hair_detail::writeHairMask(context(), personMask(), hairMask(), out);
                   benchmark::DoNotOptimize(out);
                 }},
                {"plain", [] { plainPass({&personMask(), &hairMask()}, nullptr, 1); }}};
  });
  comparePair("HairCompose/RestPass/24MP/vsPlainPass", "a plain pass: three fresh masks from three", 1.5, [] {
    auto shares = std::make_shared<std::array<Plane, 3>>(
        std::array<Plane, 3>{filled(512, 512, 0.5f), filled(512, 512, 0.3f), filled(512, 512, 0.2f)});
    auto composed = std::make_shared<core::ImageBuffer>(maskDesc(), context().pool);
    nodes::detail::hair_detail::writeHairMask(context(), personMask(), hairMask(), *composed);
    return Pair{{"velto",
                 [shares, composed] {
                   core::ImageBuffer face(maskDesc(), context().pool);
                   core::ImageBuffer body(maskDesc(), context().pool);
                   core::ImageBuffer clothes(maskDesc(), context().pool);
                   nodes::detail::hair_detail::writeRestMasks(context(), personMask(), hairMask(), *composed,
                                                              (*shares)[0], (*shares)[1], (*shares)[2], face, body,
                                                              clothes);
                   benchmark::DoNotOptimize(face);
                 }},
                {"plain", [composed] { plainPass({&personMask(), &hairMask(), composed.get()}, nullptr, 3); }}};
  });
  comparePair("HairAgainstSkin/SeparationPass/24MP/vsPlainPass",
              "a plain pass: one fresh mask from two and the colour image", 1.5, [] {
                // Confident skin and hair colours everywhere: every pixel of
                // the person takes the whole separation.
                auto models = std::make_shared<nodes::detail::hair_detail::SkinSeparation>();
                const int step = 7;
                const int gw = (kWidth + step - 1) / step;
                const int gh = (kHeight + step - 1) / step;
                models->step = step;
                models->skin = {filled(gw, gh, 1.0f), filled(gw, gh, 0.8f), filled(gw, gh, 0.55f),
                                filled(gw, gh, 0.45f)};
                models->hair = {filled(gw, gh, 1.0f), filled(gw, gh, 0.1f), filled(gw, gh, 0.08f),
                                filled(gw, gh, 0.05f)};
                models->coverage = filled(gw, gh, 0.5f);
                models->gaps = filled(gw, gh, 0.0f);
                auto shares = std::make_shared<std::array<Plane, 2>>(
                    std::array<Plane, 2>{filled(512, 512, 0.1f), filled(512, 512, 0.6f)});
                return Pair{{"velto",
                             [models, shares] {
                               benchmark::DoNotOptimize(nodes::detail::hair_detail::separateHairPixels(
                                   context(), colourImage(), personMask(), hairMask(), *models, (*shares)[0],
                                   (*shares)[1], 0.3f));
                             }},
                            {"plain", [] { plainPass({&personMask(), &hairMask()}, &colourImage(), 1); }}};
              });
  comparePair("HairBand/WriteBack/24MP/vsPlainPass",
              "a plain pass rewriting the mask in place, reading the three working planes", 1.5, [] {
    // Working planes at 4096 on the long side, as standard matting makes them.
    const int wW = 4096;
    const int wH = 2731;
    auto planes = std::make_shared<std::array<Plane, 4>>(std::array<Plane, 4>{
        filled(wW, wH, 0.0f), filled(wW, wH, 0.0f), filled(wW, wH, 0.7f), filled(512, 512, 0.2f)});
    for (int y = 0; y < wH; ++y) {
      for (int x = 0; x < wW; ++x) {
        const std::size_t i = static_cast<std::size_t>(y) * wW + static_cast<std::size_t>(x);
        const int band = (x / 64 + y / 64) % 3;
        (*planes)[0].values[i] = band == 0 ? 1.0f : 0.0f;
        (*planes)[1].values[i] = band == 1 ? 1.0f : 0.0f;
      }
    }
    auto mask = std::make_shared<core::ImageBuffer>(maskDesc(), context().pool);
    nodes::detail::hair_detail::writeHairMask(context(), personMask(), hairMask(), *mask);
    return Pair{{"velto",
                 [planes, mask] {
                   nodes::detail::hair_detail::writeBandBack(context(), *mask, (*planes)[0], (*planes)[1],
                                                             (*planes)[2], (*planes)[3]);
                 }},
                {"plain", [planes, mask] {
                   plainPass({mask.get()}, nullptr, 0, mask.get(), {&(*planes)[0], &(*planes)[1], &(*planes)[2]});
                 }}};
  });
}

// composeInto of four faces whose crops are 2048 pixels across (turned by 0,
// 10, 20 and 30 degrees) into a fresh 24 MP mask: time only, no peer.
void registerFaceComposition() {
  bench::measureGoal("ComposeInto/4faces2048/24MP", "ms", bench::kNoGoal, [] {
    auto plane = std::make_shared<nodes::detail::matte_detail::Plane>(
        nodes::detail::matte_detail::filledPlane(2048, 2048, 0.0f));
    for (int y = 0; y < 2048; ++y) {
      for (int x = 0; x < 2048; ++x) {
        plane->values[static_cast<std::size_t>(y) * 2048 + static_cast<std::size_t>(x)] =
            static_cast<float>(std::clamp(1.0 - std::hypot(x - 1024.0, y - 1024.0) / 900.0, 0.0, 1.0));
      }
    }
    return bench::Measure{[plane] {
      core::ImageBuffer mask = nodes::detail::face_parsing::makeBlankMask(
          context(), nodes::detail::greyImageDesc(kWidth, kHeight));
      std::vector<nodes::detail::face_parsing::CropFrame> frames;
      for (int k = 0; k < 4; ++k) {
        const double a = k * 10.0 * 3.14159265358979 / 180.0;
        frames.push_back({1500.0f + 3000.0f * static_cast<float>(k % 2), 1100.0f + 1800.0f * static_cast<float>(k / 2),
                          2048.0f, static_cast<float>(std::cos(a)), static_cast<float>(std::sin(a))});
      }
      const std::vector<const nodes::detail::matte_detail::Plane*> planes(4, plane.get());
      const auto start = std::chrono::steady_clock::now();
      nodes::detail::face_parsing::composeInto(context(), mask, frames, planes);
      const std::chrono::duration<double, std::milli> took = std::chrono::steady_clock::now() - start;
      benchmark::DoNotOptimize(mask.tiles.data());
      return took.count();
    }};
  });
}

void registerComparisons() {
  registerHairPasses();
  registerFaceComposition();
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
                       nodes::detail::boxMeanClamped(context(), maskPlane().values, kWidth, kHeight, 8));
                 }},
                boxPeer(std::make_shared<cv::Mat>(kHeight, kWidth, CV_32FC1))};
  });
  comparePair("BoxMeanPlane/r8/24MP/vsOpenCV", "cv::boxFilter 17x17 normalised BORDER_REPLICATE", 0.8, [boxPeer] {
    return Pair{{"velto",
                 [] { benchmark::DoNotOptimize(nodes::detail::matte_detail::boxMeanPlane(context(), maskPlane(), 8)); }},
                boxPeer(std::make_shared<cv::Mat>(kHeight, kWidth, CV_32FC1))};
  });
  comparePair("DilatePlane/r16/24MP/vsOpenCV", "cv::dilate MORPH_RECT 33x33", 0.8, [] {
    auto out = std::make_shared<cv::Mat>(kHeight, kWidth, CV_32FC1);
    auto element = std::make_shared<cv::Mat>(cv::getStructuringElement(cv::MORPH_RECT, cv::Size(33, 33)));
    return Pair{{"velto",
                 [] { benchmark::DoNotOptimize(nodes::detail::matte_detail::dilatePlane(context(), maskPlane(), 16)); }},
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
