// The print and file families on 6000 x 4000 RGBA float (24 MP): the shape
// mask and the drawing canvas's conversion to tiles against the floor every
// node pays (a fresh tiled image filled by copying); the crop marks' mirrored
// bleed against OpenCV's copyMakeBorder; the SVG load node against libvips'
// svgload (the same librsvg) cast to float; the hot folder's area reduction
// to half size against OpenCV's INTER_AREA resize; the guide script's lines
// at any angle against lines along the rows (whose bounding box is the
// stroke itself), so that a line costs its length times its width.
#include <benchmark/benchmark.h>

#include <cstdint>
#include <filesystem>
#include <fstream>
#include <memory>
#include <string>
#include <vector>

#include "bench/bench_context.h"
#include "bench/ratio_reporter.h"
#include "core/canvas.h"
#include "core/guide_script.h"
#include "core/value.h"
#include "engine/area_downsample.h"
#include "nodes/print/crop_marks.h"
#include "platform/isolated_svg_drawing.h"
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
constexpr int kBorder = 129;  // the default page's bleed and slug at 300 dpi

BenchContext& context() {
  static BenchContext* ctx = [] {
    auto* c = new BenchContext;
    nodes::detail::registerShapeMaskNode(c->registry, c->builtin);
    nodes::detail::registerSvgLoadNode(c->registry, c->builtin);
    // The SVG node draws in its helper, started here from the build tree.
    platform::setSvgHelperSettings({.program = VELTO_SVG_HELPER});
    return c;
  }();
  return *ctx;
}

const bench::TestImage& input() {
  static const auto* in = new bench::TestImage(bench::testImage(context(), kWidth, kHeight, kChannels, 7));
  return *in;
}

const core::ImageBuffer& tiled() { return input().image(); }

bench::Side copyFloor() {
  return {"copy floor", [] { bench::copyToFreshImage(context(), tiled()); }};
}

// A drawing of 6000 x 4000 px: gradients, strokes and shapes over the page.
[[maybe_unused]] std::string svgFile() {
  static const std::string path = [] {
    const std::string p = (std::filesystem::temp_directory_path() / "velto_print_file_bench.svg").string();
    std::ofstream out(p);
    out << "<svg xmlns=\"http://www.w3.org/2000/svg\" width=\"6000\" height=\"4000\">"
           "<defs><linearGradient id=\"g\"><stop offset=\"0\" stop-color=\"#204080\"/>"
           "<stop offset=\"1\" stop-color=\"#f0c040\"/></linearGradient></defs>"
           "<rect width=\"6000\" height=\"3000\" fill=\"url(#g)\"/>";
    for (int i = 0; i < 40; ++i) {
      out << "<circle cx=\"" << 150 * i + 75 << "\" cy=\"" << 500 + 70 * i << "\" r=\"" << 60 + 5 * i
          << "\" fill=\"#c02030\" fill-opacity=\"0.6\" stroke=\"#000\" stroke-width=\"6\"/>";
    }
    out << "</svg>";
    return p;
  }();
  return path;
}

// A guide script drawn on a square canvas of `side` pixels, one canvas kept
// for the row (a line costs the same over what is there already).
bench::Side guideScriptSide(const char* label, int side, const std::string& script) {
  auto canvas = std::make_shared<nodes::detail::RgbaCanvas>(side, side);
  auto commands = std::make_shared<nodes::detail::GuideCommandList>(nodes::detail::parseGuideCommands(script));
  return {label, [canvas, commands] {
            std::vector<std::string> errors;
            nodes::detail::renderGuideCommands(*canvas, commands->commands, errors, 300.0);
          }};
}

// `count` lines corner to corner (alternating the two diagonals), and the
// same number along the rows, each across the whole width.
std::string diagonalLines(int count) {
  std::string script;
  for (int i = 0; i < count; ++i) script += i % 2 == 0 ? "line 0 0 100% 100%\n" : "line 100% 0 0 100%\n";
  return script;
}

std::string rowLines(int count, int side) {
  std::string script;
  for (int i = 0; i < count; ++i) {
    const std::string y = std::to_string(i % (side - 2) + 1);
    script += "line 0 " + y + " 100% " + y + "\n";
  }
  return script;
}

void registerGuideScriptRows() {
  // A row line one pixel wide on a pixel border touches two rows; a diagonal
  // is 1.41 times as long and touches about four pixels of every row it
  // crosses, so it costs about 3 times as much; probed over its bounding box
  // it costs 30 (64 px) to 1000 (2000 px) times as much.
  const char* rows = "the same number of lines along the rows, as wide as the canvas";
  comparePair("GuideScript/40Diagonals2000px/vsRowLines", rows, 5.0, [] {
    return Pair{guideScriptSide("velto", 2000, diagonalLines(40)), guideScriptSide("row lines", 2000, rowLines(40, 2000))};
  });
  comparePair("GuideScript/16000Diagonals64px/vsRowLines", rows, 5.0, [] {
    return Pair{guideScriptSide("velto", 64, diagonalLines(16000)), guideScriptSide("row lines", 64, rowLines(16000, 64))};
  });
}

void registerRows() {
  registerGuideScriptRows();
  const char* floor = "a fresh tiled image filled by copying";
  comparePair("ShapeMask/vsCopyFloor", floor, 1.5, [] {
    auto node = std::make_shared<BenchNode>(context(), "velto.gen.shapemask");
    node->setInput(0, input().tiled);
    return Pair{{"velto", [node] { node->run(); }}, copyFloor()};
  });
  comparePair("CanvasToImage/vsCopyFloor", floor, 1.5, [] {
    auto canvas = std::make_shared<nodes::detail::RgbaCanvas>();
    canvas->width = kWidth;
    canvas->height = kHeight;
    canvas->pixels = input().dense;
    return Pair{{"velto", [canvas] { (void)nodes::detail::canvasToImage(*canvas, context().pool); }}, copyFloor()};
  });
#ifdef VELTO_BENCH_OPENCV
  comparePair("CropMarksExpandedMirror/vsOpenCV", "cv::copyMakeBorder BORDER_REFLECT", 1.0, [] {
    auto out = std::make_shared<cv::Mat>(kHeight + 2 * kBorder, kWidth + 2 * kBorder, CV_32FC4);
    const cv::Mat src(kHeight, kWidth, CV_32FC4, const_cast<float*>(input().dense.data()));
    return Pair{{"velto",
                 [] {
                   core::ImageDesc desc = tiled().desc;
                   desc.width += 2 * kBorder;
                   desc.height += 2 * kBorder;
                   core::ImageBuffer expanded(desc, context().pool);
                   nodes::detail::fillExpandedImage(context(), expanded, &tiled(), kBorder, kWidth, kHeight, 0, {});
                 }},
                {"opencv", [out, src] { cv::copyMakeBorder(src, *out, kBorder, kBorder, kBorder, kBorder,
                                                           cv::BORDER_REFLECT); }}};
  });
  comparePair("HotFolderAreaHalf/vsOpenCV", "cv::resize INTER_AREA", 1.0, [] {
    auto out = std::make_shared<cv::Mat>(kHeight / 2, kWidth / 2, CV_32FC4);
    const cv::Mat src(kHeight, kWidth, CV_32FC4, const_cast<float*>(input().dense.data()));
    return Pair{{"velto",
                 [] {
                   (void)engine::areaDownsample<core::UninitVector<float>>(context(), input().dense, kWidth, kHeight,
                                                                           kWidth / 2, kHeight / 2, kChannels);
                 }},
                {"opencv", [out, src] { cv::resize(src, *out, out->size(), 0, 0, cv::INTER_AREA); }}};
  });
#else
  bench::noteResult("OpenCV not built in: its comparisons are missing");
#endif
#ifdef VELTO_BENCH_VIPS
  comparePair("SvgLoad/6000px/vsVips", "vips_svgload + cast to float", 1.2, [] {
    auto node = std::make_shared<BenchNode>(context(), "velto.io.svgload");
    node->set("file", svgFile()).set("width", 6000LL);
    auto out = std::make_shared<std::vector<float>>(static_cast<std::size_t>(kWidth) * kHeight * 4, 0.5f);
    return Pair{{"velto", [node] { node->run(); }},
                {"vips", [out] {
                   VipsImage* loaded = nullptr;
                   VipsImage* floats = nullptr;
                   if (vips_svgload(svgFile().c_str(), &loaded, nullptr) == 0 &&
                       vips_cast(loaded, &floats, VIPS_FORMAT_FLOAT, nullptr) == 0) {
                     bench::writeInto(floats, out->data(), out->size() * sizeof(float));
                   }
                   if (loaded != nullptr) g_object_unref(loaded);
                 }}};
  });
#else
  bench::noteResult("libvips not built in: its comparisons are missing");
#endif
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
