// velto.gen.guides: composition and layout guides (presets, grids, free lines,
// margins, a drawing script and position labels) on a transparent layer of
// their own, with a mask and a report. Problems become lines of the report.
#include <algorithm>
#include <charconv>
#include <cmath>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "core/canvas.h"
#include "core/guide_script.h"
#include "core/messages.h"
#include "core/text_format.h"
#include "core/text_kit.h"
#include "nodes/common/context_params.h"
#include "nodes/common/generator_size.h"
#include "nodes/common/image_node.h"
#include "nodes/common/node_checks.h"
#include "nodes/common/value_output.h"
#include "nodes/print/print_layer.h"
#include "runtime/node.h"
#include "runtime/node_register_functions.h"

namespace velto::nodes::detail {

namespace {

// One horizontal or vertical line kept for the labels and the report. The position is in canvas
// pixels and may lie outside the canvas, because free lines are not range checked.
struct Guide {
  bool vertical = true;
  double position = 0.0;
};

std::string localized(const char* german, const char* english) { return core::localizedMessage(german, english); }

// Strips exactly these four blank characters from both ends; a text made only of blanks gives an
// empty string.
std::string trimmed(std::string_view text) {
  const auto blank = [](char c) { return c == ' ' || c == '\t' || c == '\r' || c == '\n'; };
  std::size_t b = 0;
  std::size_t e = text.size();
  while (b < e && blank(text[b])) ++b;
  while (e > b && blank(text[e - 1])) --e;
  return std::string(text.substr(b, e - b));
}

// Cuts the text at runs of white space, so an empty or blank text gives an empty list and no entry
// is ever empty.
std::vector<std::string> words(const std::string& text) {
  std::vector<std::string> out;
  std::size_t i = 0;
  while (i < text.size()) {
    while (i < text.size() && isCSpace(text[i])) ++i;
    const std::size_t start = i;
    while (i < text.size() && !isCSpace(text[i])) ++i;
    // Trailing white space leaves an empty run at the end of the text, which must not become a
    // word.
    if (i > start) out.push_back(text.substr(start, i - start));
  }
  return out;
}

// Pixels of a length; `reference` is what 100 percent is.
double toPixels(const GuideLength& length, double dpi, double reference) {
  switch (length.unit) {
    // 25.4 mm are one inch: 10 mm at 300 dpi give 10 / 25.4 * 300 = 118.1 pixels.
    case LengthUnit::mm: return length.value / 25.4 * dpi;
    // Percentages ignore the dpi; 25 percent of a reference of 800 is 200 pixels.
    case LengthUnit::percent: return length.value / 100.0 * reference;
    // Other units count as canvas pixels already and pass through unchanged.
    default: return length.value;
  }
}

class GuidesNode final : public runtime::INode {
 public:
  using INode::INode;

  // Settles the canvas size, then draws in a fixed order: preset, grid, free lines, margin
  // rectangle, script, labels. Whatever comes later lies on top of what came before. The three
  // outputs are set only at the end, so both early returns leave them unset.
  void evaluate(runtime::EvalContext& ctx) override {
    // Only the size of the image is used, never its pixels. Without a usable image the width and
    // height parameters decide.
    const core::ImageBuffer* image = usableImageInput(ctx, 0);
    const std::string* spec = ctx.input(1).getString();
    const double s = ctx.renderScale();
    int W = 0;
    int H = 0;
    if (image != nullptr) {
      W = image->desc.width;
      H = image->desc.height;
    } else {
      W = scaledSide(intParam(ctx, "width"), ctx.renderScale());
      H = scaledSide(intParam(ctx, "height"), ctx.renderScale());
    }
    // Canvas, overlay (16 bytes each) and mask (4) per pixel.
    if (!layerFitsMemory(ctx, descriptor(), W, H, 4, 36)) return;
    // Memory can still run out after the budget check; makeLayerCanvas has then set the error
    // already.
    std::optional<RgbaCanvas> canvas = makeLayerCanvas(ctx, descriptor(), W, H);
    if (!canvas) return;

    const double dpiParam = doubleParam(ctx, "dpi");
    // The dpi shrinks with the render scale as the parameter sizes do: 300 dpi at scale 0.5 become
    // 150, so 10 mm cover 59 pixels instead of 118 and keep their share of the canvas.
    const double D = dpiParam * s;
    // What 100 percent means for the line width and the grid spacing, and the base of the label
    // size.
    const double shorter = std::min(W, H);
    // Bad parameters do not stop the node: each adds a line here, the drawing goes on, and the
    // lines end up in the info output.
    std::vector<std::string> messages;
    std::vector<Guide> guides;

    double width = 1.0;
    // Scratch value shared by several parses below. parseFiniteLength writes it only on success,
    // so read it only after a true result.
    GuideLength length;
    const std::string lineWidthText = stringParam(ctx, "lineWidth");
    if (!parseFiniteLength(lineWidthText, length)) {
      messages.push_back(localized("ungültige lineWidth, verwende 1px: ", "invalid lineWidth, using 1px: ") +
                         lineWidthText);
    } else {
      // A zero or negative width is raised to 0.1 pixel without a message.
      width = std::max(toPixels(length, D, shorter), 0.1);
    }
    // Both stay 0 for style 0, the solid line.
    double dash = 0.0;
    double gap = 0.0;
    const long long style = intParam(ctx, "style");
    if (style == 1) {
      // Dash and gap grow with the line: a width of 2 gives 16 on and 10 off. The floor of 2
      // pixels takes over for thin lines, where a width of 0.1 would give a dash of 0.8.
      dash = std::max(8.0 * width, 2.0);
      gap = std::max(5.0 * width, 2.0);
    } else if (style == 2) {
      dash = std::max(width, 1.0);
      // A dot is as long as the line is wide, with three widths between dots: a width of 2 gives 2
      // on and 6 off.
      gap = std::max(3.0 * width, 1.0);
    }
    const runtime::ParamValue colorParam = ctx.param("color");
    RgbaColor color{0.0f, 1.0f, 1.0f, 0.5f};
    if (const auto* c = std::get_if<core::Color>(&colorParam)) color = {c->r, c->g, c->b, c->a};

    // Draws at once and records the position; only lines that go through this lambda or its
    // horizontal twin get a label and a report line. Both capture by reference, so width, dash,
    // gap and color must be final before the first call.
    const auto vertical = [&](double x) {
      strokeLine(*canvas, color, x, 0.0, x, H, width, dash, gap);
      guides.push_back({true, x});
    };
    const auto horizontal = [&](double y) {
      strokeLine(*canvas, color, 0.0, y, W, y, width, dash, gap);
      guides.push_back({false, y});
    };

    // The case numbers follow the order of the enum labels in registerGuidesNode; 0 draws nothing.
    switch (intParam(ctx, "preset")) {
      case 1:
        vertical(W / 3.0), vertical(2.0 * W / 3.0), horizontal(H / 3.0), horizontal(2.0 * H / 3.0);
        break;
      case 2:
        // The golden section measured from either edge: a width of 1000 puts the lines at about
        // 382 and 618.
        vertical(W * 0.3819660112501051), vertical(W * 0.6180339887498949);
        horizontal(H * 0.3819660112501051), horizontal(H * 0.6180339887498949);
        break;
      case 3:
        // Diagonals are stroked directly because a Guide can hold only an axis and one position,
        // so they appear in neither the labels nor the report.
        strokeLine(*canvas, color, 0.0, 0.0, W, H, width, dash, gap);
        strokeLine(*canvas, color, 0.0, H, W, 0.0, width, dash, gap);
        break;
      case 4:
        vertical(W / 2.0), horizontal(H / 2.0);
        break;
      default:
        break;
    }

    // Grid: by spacing when one is given and usable, else by counts.
    enum class Grid { none, spacing, count } grid = Grid::none;
    double spacing = 0.0;
    const std::string spacingText = stringParam(ctx, "gridSpacing");
    // Stays true when the spacing is empty, unreadable, below one pixel, zero or negative, so the
    // counts then get their turn.
    bool useCounts = true;
    if (!spacingText.empty()) {
      const auto spacingMessage = [&] {
        messages.push_back(localized("ungültige gridSpacing: ", "invalid gridSpacing: ") + spacingText);
      };
      if (!parseFiniteLength(spacingText, length)) {
        spacingMessage();
      } else {
        // Both axes use the shorter side as reference, so a percentage gives square cells: 10
        // percent on 1000 x 500 is 50 pixels each way.
        spacing = toPixels(length, D, shorter);
        // Below one canvas pixel the spacing would ask for more guides than
        // pixels, and below the spacing of doubles the loop would never end.
        if (spacing > 0.0 && spacing < 1.0) {
          spacingMessage();
        } else if (spacing > 0.0) {
          useCounts = false;
          grid = Grid::spacing;
          // Starts one step in and stops before the far edge, so no line falls on the border. A
          // width of 1000 with a spacing of 300 gives 300, 600 and 900, and the last cell is only
          // 100 wide.
          for (double x = spacing; x < W; x += spacing) vertical(x);
          for (double y = spacing; y < H; y += spacing) horizontal(y);
        }
      }
    }
    long long rows = 1;
    long long cols = 1;
    double cellW = 0.0;
    double cellH = 0.0;
    const long long gridRows = intParam(ctx, "gridRows");
    const long long gridCols = intParam(ctx, "gridCols");
    // One count is enough; the other is raised to 1. Four rows and zero columns give a grid of 1 x
    // 4 cells.
    if (useCounts && (gridRows >= 1 || gridCols >= 1)) {
      grid = Grid::count;
      rows = std::max(gridRows, 1LL);
      cols = std::max(gridCols, 1LL);
      cellW = static_cast<double>(W) / static_cast<double>(cols);
      cellH = static_cast<double>(H) / static_cast<double>(rows);
      // Three columns need two lines: 1000 / 3 puts them at 333.3 and 666.7. Multiplying by the
      // index keeps rounding errors from adding up from line to line.
      for (long long i = 1; i < cols; ++i) vertical(static_cast<double>(i) * cellW);
      for (long long i = 1; i < rows; ++i) horizontal(static_cast<double>(i) * cellH);
    }

    // Free lines: read all, then draw.
    struct FreeLine {
      bool vertical;
      GuideLength length;
    };
    std::vector<FreeLine> freeLines;
    const std::string linesText = stringParam(ctx, "lines");
    std::size_t start = 0;
    // The last piece ends at the text's end, after which start is size + 1 and the loop stops. An
    // empty text makes one pass with an empty piece.
    while (start <= linesText.size()) {
      std::size_t end = linesText.find(';', start);
      if (end == std::string::npos) end = linesText.size();
      const std::string piece = trimmed(std::string_view(linesText).substr(start, end - start));
      // Must move on before the continue statements below, or a skipped piece would be read again
      // forever.
      start = end + 1;
      // Doubled or trailing semicolons are accepted without a message.
      if (piece.empty()) continue;
      const char letter = piece[0];
      // The equals sign must follow the letter directly: "x=5mm" passes, "x =5mm" is reported.
      // Blanks after the sign are removed below.
      if (piece.size() < 2 || (letter != 'x' && letter != 'X' && letter != 'y' && letter != 'Y') || piece[1] != '=') {
        messages.push_back(localized("ungültiger Eintrag in lines (erwartet x=... oder y=...): ",
                                   "invalid entry in lines (expected x=... or y=...): ") +
                           piece);
        continue;
      }
      std::string value = piece.substr(2);
      std::size_t lead = 0;
      while (lead < value.size() && isCSpace(value[lead])) ++lead;
      value.erase(0, lead);
      if (!parseFiniteLength(value, length)) {
        // A bad number drops only its own entry; the pieces after it are still read.
        messages.push_back(localized("ungültiger Zahlenwert in lines: ", "invalid number in lines: ") + piece);
        continue;
      }
      freeLines.push_back({letter == 'x' || letter == 'X', length});
    }
    for (const FreeLine& line : freeLines) {
      if (line.vertical) {
        // Here a percentage refers to the line's own axis, unlike the grid spacing: x=25% on a
        // width of 800 is 200.
        vertical(toPixels(line.length, D, W));
      } else {
        horizontal(toPixels(line.length, D, H));
      }
    }

    // Margin rectangle.
    const std::string marginsText = stringParam(ctx, "margins");
    const std::vector<std::string> marginWords = words(marginsText);
    // Put together here but added to the report later, after the grid line; it stays empty when no
    // rectangle is drawn.
    std::string marginLine;
    if (marginWords.size() >= 3) {
      messages.push_back(localized("ungültige margins (erwartet 1 oder 2 Längen): ",
                                 "invalid margins (expected 1 or 2 lengths): ") +
                         marginsText);
    } else if (!marginWords.empty()) {
      // The first length is for top and bottom, the second for left and right.
      GuideLength first;
      GuideLength second;
      bool ok = true;
      // Stops at the first unreadable word, so at most one such message appears and no rectangle
      // is drawn.
      for (std::size_t i = 0; i < marginWords.size() && ok; ++i) {
        if (!parseFiniteLength(marginWords[i], i == 0 ? first : second)) {
          messages.push_back(localized("ungültiger Zahlenwert in margins: ", "invalid number in margins: ") +
                             marginWords[i]);
          ok = false;
        }
      }
      if (ok) {
        // The length is copied, not its pixels, so a single "10%" still means 10 percent of the
        // height for top and bottom and 10 percent of the width for left and right.
        if (marginWords.size() == 1) second = first;
        const double t = toPixels(first, D, H);
        const double l = toPixels(second, D, W);
        // On 1000 x 800 a margin of 10% gives l = 100, t = 80 and a rectangle of 800 x 640.
        // Margins beyond half the canvas would make a side negative, so it is held at 0.
        const double rw = std::max(W - 2.0 * l, 0.0);
        const double rh = std::max(H - 2.0 * t, 0.0);
        strokeRect(*canvas, color, l, t, rw, rh, width, dash, gap);
        marginLine = "Rand: oben/unten " + formatRoundedPixels(t) + "px, links/rechts " + formatRoundedPixels(l) +
                     "px -> Rechteck " + formatRoundedPixels(rw) + " x " + formatRoundedPixels(rh) + " px bei (" +
                     formatRoundedPixels(l) + ", " + formatRoundedPixels(t) + ")\n";
      }
    }

    // Script from the spec input.
    if (spec != nullptr && !spec->empty()) {
      // Parse errors do not discard the script: the commands that were read are still drawn, and
      // drawing may add messages of its own. Script lines are not recorded as guides, so they get
      // no labels.
      GuideCommandList script = parseGuideCommands(*spec);
      for (std::string& message : script.errors) messages.push_back("spec: " + message);
      renderGuideCommands(*canvas, script.commands, messages, D);
    }

    if (boolParam(ctx, "labels")) {
      TextStyle labelStyle;
      // Two percent of the shorter side: 1000 gives 20, and below 450 the minimum of 9 applies.
      labelStyle.size = std::max(0.02 * shorter, 9.0);
      // The text takes the line colour but is fully opaque, even when the lines are translucent.
      labelStyle.color = {color[0], color[1], color[2], 1.0f};
      labelStyle.anchor = "tl";
      for (const Guide& guide : guides) {
        // Position and D carry the same render scale, so the millimetres hold at every scale: 300
        // pixels at 300 dpi and 150 at 150 dpi both give 25.4mm.
        const std::string text =
            formatRoundedPixels(guide.position) + "px / " + formatMillimetres(guide.position, D) + "mm";
        std::string error;
        const bool drawn = guide.vertical ? drawText(*canvas, text, labelStyle, error, guide.position + 2.0, 2.0)
                                          : drawText(*canvas, text, labelStyle, error, 2.0, guide.position + 2.0);
        if (!drawn) messages.push_back(std::move(error));
      }
    }

    // The size is that of the canvas as rendered, but the dpi is the parameter before scaling.
    std::string info = "Raster: " + std::to_string(W) + " x " + std::to_string(H) + " px, " +
                       generalNumber(dpiParam) + " dpi\n";
    if (grid == Grid::spacing) {
      info += "Gitter: Abstand " + formatRoundedPixels(spacing) + "px\n";
    } else if (grid == Grid::count) {
      info += "Gitter: " + std::to_string(cols) + " x " + std::to_string(rows) + " Zellen (Zellgröße " +
              formatRoundedPixels(cellW) + " x " + formatRoundedPixels(cellH) + " px)\n";
    }
    info += marginLine;
    if (!guides.empty()) {
      info += "Linien:\n";
      for (const Guide& guide : guides) {
        info += std::string("  ") + (guide.vertical ? "x=" : "y=") + formatRoundedPixels(guide.position) + "px (" +
                formatMillimetres(guide.position, D) + "mm)\n";
      }
    }
    // Comes last because the script and the labels can still add messages.
    if (!messages.empty()) {
      info += "Fehler:\n";
      for (const std::string& message : messages) info += "  " + message + "\n";
    }

    // The output indices follow the order of d.outputs. The mask is taken from the alpha of the
    // same canvas, so it matches the overlay exactly.
    setImageOutput(ctx, descriptor(), 0, canvasToImage(*canvas, ctx.bufferPool()));
    setImageOutput(ctx, descriptor(), 1, canvasAlphaToMask(*canvas, ctx.bufferPool()));
    setTypedOutput(ctx, descriptor(), 2, std::move(info));
  }

 private:
  // At most six significant digits, no trailing zeros, as a text stream writes it.
  static std::string generalNumber(double value) {
    char buffer[64];
    const auto result = std::to_chars(buffer, buffer + sizeof(buffer), value, std::chars_format::general, 6);
    // to_chars writes no terminating zero, so the text is built from its end pointer: 300.0
    // becomes "300" and 72.5 stays "72.5".
    return result.ec == std::errc() ? std::string(buffer, result.ptr) : std::string("0");
  }
};

runtime::ParamSpec stringSpec(const char* key, const char* label, const char* value) {
  return {.key = key, .label = label, .kind = runtime::ParamKind::String, .defaultValue = std::string(value)};
}

runtime::ParamSpec intSpec(const char* key, const char* label, long long value, long long min, long long max) {
  return {.key = key, .label = label, .kind = runtime::ParamKind::Int, .defaultValue = value, .min = min, .max = max,
          .uiHint = "spinbox"};
}

}  // namespace

// The parameter keys here must match the strings evaluate asks for, and the order of inputs and
// outputs must match its indices. Both inputs are optional, since evaluate handles a null image
// and a null spec.
bool registerGuidesNode(runtime::NodeRegistry& registry, const core::BuiltinTypes& types) {
  runtime::NodeDescriptor d;
  d.typeId = "velto.gen.guides";
  d.displayName = "Hilfslinien";
  d.category = "Generate";
  d.description =
      "Zeichnet Hilfslinien als eigene transparente Ebene: Drittelregel, Goldener Schnitt, Diagonalen, Mittellinien, "
      "Raster, Trennlinien und Rand. Die Größe kommt vom Bild oder aus Breite, Höhe und Dpi.";
  d.version = {0, 1, 0};
  d.flags = runtime::NodeFlags::NeedsWholeImage;
  d.inputs = {{"image", types.image.id, true}, {"spec", types.text.id, true}};
  d.outputs = {{"overlay", types.image.id, false}, {"mask", types.image.id, false}, {"info", types.text.id, false}};
  d.params = {
      {.key = "preset", .label = "Vorlage", .kind = runtime::ParamKind::Enum, .defaultValue = 0LL,
       .enumLabels = {"Keine", "Drittelregel", "Goldener Schnitt", "Diagonalen", "Mittellinien"}},
      intSpec("gridRows", "Rasterzeilen", 0, 0, 64),
      intSpec("gridCols", "Rasterspalten", 0, 0, 64),
      stringSpec("gridSpacing", "Rasterabstand", ""),
      stringSpec("margins", "Rand", ""),
      stringSpec("lines", "Trennlinien", ""),
      {.key = "style", .label = "Linienart", .kind = runtime::ParamKind::Enum, .defaultValue = 0LL,
       .enumLabels = {"Durchgezogen", "Gestrichelt", "Gepunktet"}},
      stringSpec("lineWidth", "Linienstärke", "1px"),
      {.key = "color", .label = "Farbe", .kind = runtime::ParamKind::Color,
       .defaultValue = core::Color{0.0f, 1.0f, 1.0f, 0.5f}},
      {.key = "labels", .label = "Positionsbeschriftung", .kind = runtime::ParamKind::Bool, .defaultValue = false,
       .uiHint = "checkbox"},
      {.key = "dpi", .label = "Dpi", .kind = runtime::ParamKind::Float, .defaultValue = 300.0, .min = 1.0,
       .max = 2400.0, .uiHint = "spinbox"},
      intSpec("width", "Breite", 1000, 1, 16384),
      intSpec("height", "Höhe", 1000, 1, 16384),
  };
  return registry.registerNode(d, runtime::makeNodeFactory<GuidesNode>(d));
}

}  // namespace velto::nodes::detail
