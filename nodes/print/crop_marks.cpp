// velto.gen.cropmarks: a final format placed in a canvas widened by bleed and
// slug, with printer's marks drawn into the slug (crop, bleed, centre and
// registration marks, fold lines, a colour control strip and a job label), the
// motif extended over bleed and slug, and a size report.
#include <algorithm>
#include <charconv>
#include <cmath>
#include <cstdint>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "core/canvas.h"
#include "core/guide_script.h"
#include "core/messages.h"
#include "core/text_format.h"
#include "core/text_kit.h"
#include "core/tile_loop.h"
#include "nodes/common/context_params.h"
#include "nodes/common/image_node.h"
#include "nodes/common/node_checks.h"
#include "nodes/common/value_output.h"
#include "nodes/print/crop_marks.h"
#include "nodes/print/print_layer.h"
#include "runtime/node.h"
#include "runtime/node_register_functions.h"

namespace velto::nodes::detail {

namespace {

// Points are stored as millimetres at 0.3528 mm per point.
constexpr double kMillimetresPerPoint = 0.3528;

// A colour parameter as straight-alpha RGBA.
RgbaColor colorParam(const runtime::EvalContext& ctx, std::string_view key, RgbaColor fallback) {
  const runtime::ParamValue v = ctx.param(key);
  const core::Color* c = std::get_if<core::Color>(&v);
  return c != nullptr ? RgbaColor{c->r, c->g, c->b, c->a} : fallback;
}

// Reads one length parameter; on failure sets the length error.
bool readLengthParam(runtime::EvalContext& ctx, const char* key, GuideLength& out) {
  const std::string text = stringParam(ctx, key);
  if (parsePrintLength(text, out)) return true;
  ctx.setError(core::localizedMessage(
      std::string("Ungültige Länge beim Parameter „") + key + "“: „" + text +
          "“ (erwartet z. B. „3mm“, „12px“, „0.25pt“ oder „5%“)",
      std::string("Invalid length for parameter \"") + key + "\": \"" + text +
          "\" (expected e.g. \"3mm\", \"12px\", \"0.25pt\" or \"5%\")"));
  return false;
}

// Pixels at the dpi (before the render scale); `reference` is 100 percent.
double pixelsAtDpi(const GuideLength& length, double dpi, double reference) {
  switch (length.unit) {
    case LengthUnit::mm: return dpi * (length.value / 25.4);
    case LengthUnit::percent: return length.value / 100.0 * reference;
    default: return length.value;
  }
}

// round(v), halves away from zero, as a double; at least `floor`.
double roundedAtLeast(double v, double floor) {
  const double r = std::round(v);
  return r >= floor ? r : floor;
}

void drawCornerMarks(RgbaCanvas& canvas, const RgbaColor& colour, double left, double right, double top,
                     double bottom, double limitLeft, double limitRight, double limitTop, double limitBottom,
                     double offset, double length, double lineWidth) {
  if (!(length > 0.0) || !(lineWidth > 0.0)) return;
  const double o = offset;
  const double l = length;
  const auto line = [&](double x1, double y1, double x2, double y2) {
    strokeLine(canvas, colour, x1, y1, x2, y2, lineWidth, 0.0, 0.0);
  };
  line(left, limitTop - o - l, left, limitTop - o);
  line(left, limitBottom + o, left, limitBottom + o + l);
  line(right, limitTop - o - l, right, limitTop - o);
  line(right, limitBottom + o, right, limitBottom + o + l);
  line(limitLeft - o - l, top, limitLeft - o, top);
  line(limitRight + o, top, limitRight + o + l, top);
  line(limitLeft - o - l, bottom, limitLeft - o, bottom);
  line(limitRight + o, bottom, limitRight + o + l, bottom);
}

void drawCenterMarks(RgbaCanvas& canvas, const RgbaColor& colour, double cx, double cy, double limitLeft,
                     double limitRight, double limitTop, double limitBottom, double offset, double length,
                     double lineWidth) {
  if (!(length > 0.0) || !(lineWidth > 0.0)) return;
  const double o = offset;
  const double l = length;
  strokeLine(canvas, colour, cx, limitTop - o - l, cx, limitTop - o, lineWidth, 0.0, 0.0);
  strokeLine(canvas, colour, cx, limitBottom + o, cx, limitBottom + o + l, lineWidth, 0.0, 0.0);
  strokeLine(canvas, colour, limitLeft - o - l, cy, limitLeft - o, cy, lineWidth, 0.0, 0.0);
  strokeLine(canvas, colour, limitRight + o, cy, limitRight + o + l, cy, lineWidth, 0.0, 0.0);
}

void drawRegistrationMark(RgbaCanvas& canvas, const RgbaColor& colour, double x, double y, double size,
                          double lineWidth) {
  if (!(size > 0.0) || !(lineWidth > 0.0)) return;
  strokeCircle(canvas, colour, x, y, size / 2.0, lineWidth);
  drawCrosshair(canvas, colour, x, y, size, lineWidth);
}

float srgbToLinear(float c) {
  return c <= 0.04045f ? c / 12.92f : std::pow((c + 0.055f) / 1.055f, 2.4f);
}

void drawColorBar(RgbaCanvas& canvas, double x, double width, double slug) {
  const double pw = width * 0.6 * 0.0625;
  const double x0 = width * 0.2 + x;
  constexpr float kTints[4] = {1.0f, 0.75f, 0.5f, 0.25f};
  for (int i = 0; i < 16; ++i) {
    const float t = kTints[i % 4];
    float r = 1.0f, g = 1.0f, b = 1.0f;
    switch (i / 4) {
      case 0: r = 1.0f - t; break;
      case 1: g = 1.0f - t; break;
      case 2: b = 1.0f - t; break;
      default: r = g = b = 1.0f - t; break;
    }
    fillRect(canvas, {srgbToLinear(r), srgbToLinear(g), srgbToLinear(b), 1.0f}, x0 + i * pw, slug * 0.25, pw,
             slug * 0.5);
  }
}

// mirror(u, n): the edge pixel repeated at each reflection, period 2n.
int mirrorIndex(std::int64_t u, std::int64_t n) {
  if (n < 2) return 0;
  std::int64_t r = u % (2 * n);
  if (r < 0) r += 2 * n;
  return static_cast<int>(r < n ? r : 2 * n - 1 - r);
}

std::string formatRoundedMillimeters(double v) {
  const double r = std::round(v * 10.0) / 10.0;
  if (!std::isfinite(r)) return "0";
  const int decimals = std::abs(r - std::round(r)) < 1e-6 ? 0 : 1;
  char buffer[400];
  const auto result = std::to_chars(buffer, buffer + sizeof(buffer), r + 0.0, std::chars_format::fixed, decimals);
  return result.ec == std::errc() ? std::string(buffer, result.ptr) : std::string("0");
}

struct PageGeometry {
  int w = 1, h = 1;  // final format
  int b = 0, g = 0;  // bleed, slug
  int m = 0;         // b + g
  int W = 1, H = 1;  // canvas
  double L = 0.0, O = 0.0, T = 0.05;
};

}  // namespace

void fillExpandedImage(core::ComputeContext& ctx, core::ImageBuffer& out, const core::ImageBuffer* image, int margin,
                       int width, int height, long long fill, const RgbaColor& bleedColor) {
  struct {
    int m, w, h, W;
  } const p{margin, width, height, out.desc.width};
  const int C = out.desc.channels;
  const bool mirror = image != nullptr && fill != 1 && fill != 2;
  const bool colour = fill == 1;
  if (image == nullptr && !colour) return;  // the fresh tiles are transparent already
  std::vector<int> columns(static_cast<std::size_t>(p.W));
  for (int x = 0; x < p.W; ++x) {
    columns[static_cast<std::size_t>(x)] = mirrorIndex(static_cast<std::int64_t>(x) - p.m, p.w);
  }
  const int across = image != nullptr ? image->tilesAcross() : 0;
  forEachOutputTile(ctx, out, [&](const TileSpan& tile) {
    for (int y = 0; y < tile.rows; ++y) {
      const int py = tile.y0 + y;
      const int v = py - p.m;
      const bool rowInside = v >= 0 && v < p.h;
      const int sy = mirror || rowInside ? mirrorIndex(v, p.h) : 0;
      float* to = tile.out + tileOffset(0, y, C);
      for (int x = 0; x < tile.columns; ++x) {
        const int px = tile.x0 + x;
        const int u = px - p.m;
        const bool inside = rowInside && u >= 0 && u < p.w;
        float* pixel = to + static_cast<std::size_t>(x) * C;
        if (image != nullptr && (inside || mirror)) {
          const int sx = columns[static_cast<std::size_t>(px)];
          const core::Tile* source = image->tiles[static_cast<std::size_t>(sy / core::kTileSize) * across +
                                                  static_cast<std::size_t>(sx / core::kTileSize)]
                                         .get();
          const float* from = source->data + tileOffset(sx % core::kTileSize, sy % core::kTileSize, C);
          for (int c = 0; c < C; ++c) pixel[c] = from[c];
        } else if (colour && !inside) {
          for (int c = 0; c < C && c < 4; ++c) pixel[c] = bleedColor[static_cast<std::size_t>(c)];
        }
      }
    }
  });
}

namespace {

class CropMarksNode final : public runtime::INode {
 public:
  using INode::INode;

  void evaluate(runtime::EvalContext& ctx) override {
    const core::ImageBuffer* image = usableImageInput(ctx, 0);
    const double s = ctx.renderScale();
    const double D = std::max(doubleParam(ctx, "dpi"), 1.0);

    double wPixels = 0.0;
    double hPixels = 0.0;
    if (image != nullptr) {
      wPixels = image->desc.width;
      hPixels = image->desc.height;
    } else {
      GuideLength width;
      GuideLength height;
      if (!readLengthParam(ctx, "width", width) || !readLengthParam(ctx, "height", height)) return;
      wPixels = roundedAtLeast(pixelsAtDpi(width, D, 0.0) * s, 1.0);
      hPixels = roundedAtLeast(pixelsAtDpi(height, D, 0.0) * s, 1.0);
    }
    GuideLength bleed, slug, markLength, markOffset, lineWidth;
    if (!readLengthParam(ctx, "bleed", bleed) || !readLengthParam(ctx, "slug", slug) ||
        !readLengthParam(ctx, "markLength", markLength) || !readLengthParam(ctx, "markOffset", markOffset) ||
        !readLengthParam(ctx, "lineWidth", lineWidth)) {
      return;
    }
    const double R = std::min(wPixels, hPixels);
    const double bPixels = roundedAtLeast(pixelsAtDpi(bleed, D, R) * s, 0.0);
    const double gPixels = roundedAtLeast(pixelsAtDpi(slug, D, R) * s, 0.0);
    const double Wd = wPixels + 2.0 * (bPixels + gPixels);
    const double Hd = hPixels + 2.0 * (bPixels + gPixels);
    const int channels = image != nullptr ? image->desc.channels : 4;
    // The page is sized in 64 bits and checked against memory before anything
    // is made: canvas and overlay 16 bytes a pixel, mask 4, expanded 4 a channel.
    const auto side = [](double v) { return v < 9.0e18 ? static_cast<std::int64_t>(v) : INT64_MAX; };
    if (!layerFitsMemory(ctx, descriptor(), side(Wd), side(Hd), channels,
                         36 + 4 * static_cast<std::uint64_t>(channels))) {
      return;
    }
    PageGeometry p;
    p.w = static_cast<int>(wPixels);
    p.h = static_cast<int>(hPixels);
    p.b = static_cast<int>(bPixels);
    p.g = static_cast<int>(gPixels);
    p.m = p.b + p.g;
    p.W = static_cast<int>(Wd);
    p.H = static_cast<int>(Hd);
    p.L = std::max(pixelsAtDpi(markLength, D, R) * s, 0.0);
    p.O = std::max(pixelsAtDpi(markOffset, D, R) * s, 0.0);
    p.T = std::max(pixelsAtDpi(lineWidth, D, R) * s, 0.05);

    const RgbaColor color = colorParam(ctx, "color", {0.0f, 0.0f, 0.0f, 1.0f});
    const RgbaColor bleedColor = colorParam(ctx, "bleedColor", {1.0f, 1.0f, 1.0f, 1.0f});
    const std::string foldLines = stringParam(ctx, "foldLines");
    const long long bleedFill = intParam(ctx, "bleedFill");
    std::string label = stringParam(ctx, "label");
    if (const std::string* text = ctx.input(1).getString(); text != nullptr && !text->empty()) label = *text;

    std::optional<RgbaCanvas> canvas = makeLayerCanvas(ctx, descriptor(), p.W, p.H);
    if (!canvas) return;
    const double left = p.m, right = p.m + p.w, top = p.m, bottom = p.m + p.h;
    const double limitLeft = p.g, limitRight = p.W - p.g, limitTop = p.g, limitBottom = p.H - p.g;
    if (boolParam(ctx, "cropMarks", true)) {
      drawCornerMarks(*canvas, color, left, right, top, bottom, limitLeft, limitRight, limitTop, limitBottom, p.O, p.L,
                      p.T);
    }
    if (boolParam(ctx, "bleedMarks")) {
      drawCornerMarks(*canvas, color, limitLeft, limitRight, limitTop, limitBottom, limitLeft, limitRight, limitTop,
                      limitBottom, p.O, p.L, p.T);
    }
    const double cx = (p.m + (p.m + p.w)) / 2.0;
    const double cy = (p.m + (p.m + p.h)) / 2.0;
    if (boolParam(ctx, "centerMarks")) {
      drawCenterMarks(*canvas, color, cx, cy, limitLeft, limitRight, limitTop, limitBottom, p.O, p.L, p.T);
    }
    if (boolParam(ctx, "registrationMarks", true) && p.g >= 1) {
      const double Z = D * 0.2362204724409449 * s;
      const double half = p.g / 2.0;
      drawRegistrationMark(*canvas, color, cx, half, Z, p.T);
      drawRegistrationMark(*canvas, color, cx, (p.H - p.g) + half, Z, p.T);
      drawRegistrationMark(*canvas, color, half, cy, Z, p.T);
      drawRegistrationMark(*canvas, color, (p.W - p.g) + half, cy, Z, p.T);
    }
    if (!foldLines.empty()) {
      const double dash = D * 0.07874015748031496 * s;
      const double gap = D * 0.03937007874015748 * s;
      for (const FoldLine& fold : parseFoldLines(foldLines)) {
        const double position = fold.position.unit == LengthUnit::percent ? fold.position.value / 100.0 * R * s
                                : fold.position.unit == LengthUnit::mm    ? D * (fold.position.value / 25.4) * s
                                                                          : fold.position.value * s;
        if (fold.axis == 'x') {
          strokeLine(*canvas, color, p.m + position, 0.0, p.m + position, p.H, p.T, dash, gap);
        } else {
          strokeLine(*canvas, color, 0.0, p.m + position, p.W, p.m + position, p.T, dash, gap);
        }
      }
    }
    if (boolParam(ctx, "colorBar") && p.g >= 1) drawColorBar(*canvas, p.m, p.w, p.g);
    if (!label.empty() && p.g >= 1) {
      TextStyle style;
      style.size = std::max(0.4 * p.g, 4.0);
      style.color = color;
      style.anchor = "bl";
      std::string ignored;  // a label without a usable font is left out silently
      drawText(*canvas, label, style, ignored, p.m + p.O, p.H);
    }

    core::ImageDesc desc;
    if (image != nullptr) desc = image->desc;
    desc.channels = channels;
    desc.width = p.W;
    desc.height = p.H;
    std::optional<core::ImageBuffer> expanded = makeOutputImage(ctx, descriptor(), desc);
    if (!expanded) return;
    expanded->desc.originPath = desc.originPath;
    expanded->desc.placement = desc.placement;
    fillExpandedImage(ctx, *expanded, image, p.m, p.w, p.h, bleedFill, bleedColor);

    const auto F = [&](double x) { return formatRoundedMillimeters(x / s / D * 25.4); };
    const std::string sizes = F(p.w) + " × " + F(p.h) + " mm (" + std::to_string(p.w) + " × " + std::to_string(p.h);
    const std::string total = F(p.W) + " × " + F(p.H) + " mm (" + std::to_string(p.W) + " × " + std::to_string(p.H) +
                              " px)";
    const std::string info = core::localizedMessage(
        "Endformat: " + sizes + " px)\nAnschnitt: " + F(p.b) + " mm\nGesamtgröße: " + total,
        "Final size: " + sizes + " px)\nBleed: " + F(p.b) + " mm\nTotal size: " + total);

    setImageOutput(ctx, descriptor(), 0, canvasToImage(*canvas, ctx.bufferPool()));
    setImageOutput(ctx, descriptor(), 1, canvasAlphaToMask(*canvas, ctx.bufferPool()));
    setImageOutput(ctx, descriptor(), 2, std::move(*expanded));
    setTypedOutput(ctx, descriptor(), 3, info);
  }
};

runtime::ParamSpec lengthSpec(const char* key, const char* label, const char* value) {
  return {.key = key, .label = label, .kind = runtime::ParamKind::String, .defaultValue = std::string(value)};
}

runtime::ParamSpec checkbox(const char* key, const char* label, bool value) {
  return {.key = key, .label = label, .kind = runtime::ParamKind::Bool, .defaultValue = value, .uiHint = "checkbox"};
}

}  // namespace

bool parsePrintLength(const std::string& text, GuideLength& out) {
  if (text.size() >= 2 && text.compare(text.size() - 2, 2, "pt") == 0) {
    const std::string number = text.substr(0, text.size() - 2);
    double value = 0.0;
    if (number.empty() || !parsePlainNumber(number, value) || !std::isfinite(value)) return false;
    out = {value * kMillimetresPerPoint, LengthUnit::mm};
    return true;
  }
  return parseFiniteLength(text, out);
}

std::vector<FoldLine> parseFoldLines(const std::string& text) {
  std::vector<FoldLine> lines;
  std::size_t start = 0;
  while (start <= text.size()) {
    std::size_t end = text.find(';', start);
    if (end == std::string::npos) end = text.size();
    std::size_t b = start;
    std::size_t e = end;
    const auto blank = [](char c) { return c == ' ' || c == '\t' || c == '\r' || c == '\n'; };
    while (b < e && blank(text[b])) ++b;
    while (e > b && blank(text[e - 1])) --e;
    start = end + 1;
    if (e - b < 3 || (text[b] != 'x' && text[b] != 'y') || text[b + 1] != '=') continue;
    FoldLine line;
    line.axis = text[b];
    if (parsePrintLength(text.substr(b + 2, e - b - 2), line.position)) lines.push_back(line);
  }
  return lines;
}

bool registerCropMarksNode(runtime::NodeRegistry& registry, const core::BuiltinTypes& types) {
  runtime::NodeDescriptor d;
  d.typeId = "velto.gen.cropmarks";
  d.displayName = "Beschnittmarken";
  d.category = "Generate";
  d.description =
      "Zeichnet Beschnittmarken für den Druck: Schnitt- und Anschnittmarken, Passkreuze, Mittenmarken, Falzlinien, "
      "Kontrollstreifen und Jobbeschriftung, alles im Steg außerhalb des Motivs.";
  d.version = {0, 1, 0};
  d.flags = runtime::NodeFlags::NeedsWholeImage;
  d.inputs = {{"image", types.image.id, true}, {"labelText", types.text.id, true}};
  d.outputs = {{"overlay", types.image.id, false},
               {"mask", types.image.id, false},
               {"expanded", types.image.id, false},
               {"info", types.text.id, false}};
  d.params = {
      lengthSpec("width", "Breite", "210mm"),
      lengthSpec("height", "Höhe", "297mm"),
      {.key = "dpi", .label = "Dpi", .kind = runtime::ParamKind::Float, .defaultValue = 300.0, .min = 1.0,
       .max = 2400.0, .uiHint = "spinbox"},
      lengthSpec("bleed", "Anschnitt", "3mm"),
      lengthSpec("slug", "Steg", "8mm"),
      lengthSpec("markLength", "Markenlänge", "5mm"),
      lengthSpec("markOffset", "Markenabstand", "2mm"),
      lengthSpec("lineWidth", "Linienstärke", "0.25pt"),
      {.key = "color", .label = "Farbe", .kind = runtime::ParamKind::Color,
       .defaultValue = core::Color{0.0f, 0.0f, 0.0f, 1.0f}, .uiHint = "colorpicker"},
      checkbox("cropMarks", "Schnittmarken", true),
      checkbox("bleedMarks", "Anschnittmarken", false),
      checkbox("registrationMarks", "Passkreuze", true),
      checkbox("centerMarks", "Mittenmarken", false),
      lengthSpec("foldLines", "Falzlinien", ""),
      checkbox("colorBar", "Kontrollstreifen", false),
      lengthSpec("label", "Jobbeschriftung", ""),
      {.key = "bleedFill", .label = "Randfläche (expanded)", .kind = runtime::ParamKind::Enum, .defaultValue = 0LL,
       .enumLabels = {"Spiegeln", "Farbe", "Transparent"}},
      {.key = "bleedColor", .label = "Randfarbe", .kind = runtime::ParamKind::Color,
       .defaultValue = core::Color{1.0f, 1.0f, 1.0f, 1.0f}, .uiHint = "colorpicker"},
  };
  return registry.registerNode(d, runtime::makeNodeFactory<CropMarksNode>(d));
}

}  // namespace velto::nodes::detail
