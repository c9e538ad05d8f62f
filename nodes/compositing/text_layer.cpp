// velto.gen.textlayer: a block of text as a layer of its own: the text on a
// transparent canvas of the input's size (or 1024 x 1024), that overlay's
// alpha as a mask, and the turned block's bounds as "x,y,w,h". The block can
// be wrapped, aligned, spaced, turned about its anchor and given an outline,
// a drop shadow and a background box; lengths are pixels, millimetres at a
// DPI or percent of the canvas.
#include <stb/stb_truetype.h>

#include <algorithm>
#include <cmath>
#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <utility>
#include <variant>
#include <vector>

#include "core/canvas.h"
#include "core/color.h"
#include "core/guide_script.h"
#include "core/messages.h"
#include "core/paths.h"
#include "core/text_kit.h"
#include "nodes/common/image_node.h"
#include "nodes/common/node_checks.h"
#include "nodes/compositing/text_nodes.h"
#include "nodes/print/print_layer.h"
#include "runtime/node_register_functions.h"

namespace velto::nodes::detail {

namespace {

constexpr double kPi = 3.14159265358979323846;

// Builds the German and the English message around the same quoted key and text, so the user sees
// which parameter was rejected and what it held.
std::string lengthError(char const* key, std::string const& text) {
  const std::string quoted = std::string("\"") + key + "\": \"" + text + "\"";
  return core::localizedMessage("Ungültiger Längenwert für Parameter " + quoted,
                                "Invalid length value for parameter " + quoted);
}

// A length parameter in pixels: "%" of `percentBase`, "mm" at `dpi` and
// pixels, both at the render scale. A text that does not parse, or a value
// that is not finite, sets `error`.
bool resolveLengthParam(runtime::EvalContext& ctx, char const* key, double& pixels, std::string& error, double dpi,
                        double percentBase, float renderScale) {
  const std::string text = std::get<std::string>(ctx.param(key));
  GuideLength length;
  // On failure `pixels` keeps its old value, so the caller has to look at the result before using
  // it.
  if (!parseFiniteLength(text, length)) {
    error = lengthError(key, text);
    return false;
  }
  // Percent takes no render scale, since its base is already a length in canvas pixels: "4%" of
  // 1024 is 40.96.
  if (length.unit == LengthUnit::percent) {
    pixels = percentBase * (length.value / 100.0);
  } else if (length.unit == LengthUnit::mm) {
    // An inch is 25.4 mm, so 25.4 mm at 300 DPI is 300 pixels, or 150 at a render scale of 0.5.
    pixels = dpi * (length.value / 25.4) * renderScale;
  } else {
    pixels = length.value * renderScale;
  }
  // A DPI or render scale that is not a number must not reach a size either.
  if (!std::isfinite(pixels)) {
    error = lengthError(key, text);
    return false;
  }
  return true;
}

// The horizontal metrics of one font at one size. Wrapping, measuring and drawing all go through
// it, so that a line is drawn as wide as it was measured. The font is borrowed and must be set
// before a method is called.
struct LineLayout {
  stbtt_fontinfo const* font = nullptr;
  float scale = 1.0f;
  double letterSpacing = 0.0;
  bool kerning = false;

  // The glyph's advance is in font units and needs the scale; letterSpacing is already in pixels
  // and may be negative.
  double advance(int glyph) const { return letterSpacing + static_cast<double>(scale) * glyphAdvance(*font, glyph); }
  double kern(int glyph, int next) const {
    return kerning ? static_cast<double>(scale) * stbtt_GetGlyphKernAdvance(font, glyph, next) : 0.0;
  }
  // Every glyph's advance and spacing, the last one's included, plus the
  // kerning between neighbours.
  double width(std::vector<std::uint32_t> const& line) const {
    // For two glyphs this is advance(first) + kern(first, second) + advance(second), so a letter
    // spacing of 5 adds 10. An empty line measures 0.
    double w = 0.0;
    for (std::size_t i = 0; i < line.size(); ++i) {
      const int glyph = glyphIndex(*font, line[i]);
      w += advance(glyph);
      if (i + 1 < line.size()) w += kern(glyph, glyphIndex(*font, line[i + 1]));
    }
    return w;
  }
};

// Greedy word wrap at U+0020; a word is never broken.
void wrapLine(std::vector<std::uint32_t> const& line, LineLayout const& layout, double maxWidth, TextLines& out) {
  // Splitting on runs of spaces drops leading, trailing and doubled ones; the words are later
  // joined again with single spaces.
  std::vector<std::vector<std::uint32_t>> words;
  for (std::size_t i = 0; i < line.size();) {
    if (line[i] == 0x20) {
      ++i;
      continue;
    }
    std::size_t j = i;
    while (j < line.size() && line[j] != 0x20) ++j;
    words.emplace_back(line.begin() + static_cast<std::ptrdiff_t>(i), line.begin() + static_cast<std::ptrdiff_t>(j));
    i = j;
  }
  // An empty line, or one of spaces alone, is passed on unchanged, so blank lines in the text keep
  // their height in the block.
  if (words.empty()) {
    out.push_back(line);
    return;
  }
  // Kerning beside the space isn't part of this sum. measureTextBlock measures the joined lines
  // anew, so the block's width doesn't rest on the estimate here.
  const double spaceWidth = layout.advance(glyphIndex(*layout.font, 0x20));
  std::vector<std::uint32_t> current = words[0];
  double currentWidth = layout.width(words[0]);
  for (std::size_t k = 1; k < words.size(); ++k) {
    const double wordWidth = layout.width(words[k]);
    const double candidate = spaceWidth + currentWidth + wordWidth;
    // An exact fit stays on the line. With a limit of 100, a space of 10 and words of 40, 50 and
    // 30, the first two make 100 and stay together; the third would make 140 and starts a new
    // line. A word wider than the limit gets a line to itself.
    if (candidate > maxWidth) {
      out.push_back(std::move(current));
      current = words[k];
      currentWidth = wordWidth;
    } else {
      current.push_back(0x20);
      current.insert(current.end(), words[k].begin(), words[k].end());
      currentWidth = candidate;
    }
  }
  // The loop pushes a line when the next word doesn't fit, so the last one is still pending here.
  out.push_back(std::move(current));
}

// The block's size before it is rounded, checked against the size limit
// before anything is allocated for it.
struct BlockSize {
  // Kept as doubles so that a huge or infinite size can still be compared with the limit; the
  // conversion to int comes after that check.
  double width = 1.0;
  double height = 1.0;
  int ascent = 0;
  double lineHeight = 0.0;
};

// Takes the widest line and the line count times the line height, both rounded up and at least 1
// so that the mask is never empty. Descent is negative in stb_truetype, hence the subtraction.
// With scale 0.0625, ascent 800, descent -200, no gap and a spacing of 1.5, lineHeight is 93.75,
// three lines are 282 high and ascent is 50.
BlockSize measureTextBlock(LineLayout const& layout, TextLines const& lines, double lineSpacing) {
  int ascent = 0, descent = 0, lineGap = 0;
  stbtt_GetFontVMetrics(layout.font, &ascent, &descent, &lineGap);
  double widest = 0.0;
  for (auto const& line : lines) widest = std::max(widest, layout.width(line));
  BlockSize b;
  b.width = std::max(1.0, std::ceil(widest));
  b.lineHeight = lineSpacing * layout.scale * (ascent - descent + lineGap);
  b.height = std::max(1.0, std::ceil(b.lineHeight * static_cast<double>(lines.size())));
  b.ascent = static_cast<int>(std::ceil(static_cast<double>(layout.scale) * ascent));
  return b;
}

// Renders the lines into the w x h block that sits at (offset, offset) of a
// mask `stride` pixels wide; glyph pixels outside the block are dropped.
void renderTextBlock(std::vector<float>& mask, int stride, int offset, LineLayout const& layout,
                     TextLines const& lines, int w, int h, BlockSize const& block, long long align) {
  // One buffer serves all glyphs, so its memory is reused from glyph to glyph.
  std::vector<unsigned char> bitmap;
  for (std::size_t k = 0; k < lines.size(); ++k) {
    auto const& line = lines[k];
    // Rounding starts from the exact multiple for each line, so errors don't add up: with a line
    // height of 93.75 and an ascent of 50 the baselines are 50, 144 and 238.
    const double baseline = std::round(static_cast<double>(k) * block.lineHeight + block.ascent);
    const double lineWidth = layout.width(line);
    // In a block 200 wide, a line of 150 starts at 0, at 25 when centred and at 50 when
    // right-aligned. Other values of `align` count as left.
    double pen = 0.0;
    if (align == 1) pen = (w - lineWidth) * 0.5;
    if (align == 2) pen = w - lineWidth;
    for (std::size_t i = 0; i < line.size(); ++i) {
      const int glyph = glyphIndex(*layout.font, line[i]);
      int ix0 = 0, iy0 = 0, ix1 = 0, iy1 = 0;
      stbtt_GetGlyphBitmapBox(layout.font, glyph, layout.scale, layout.scale, &ix0, &iy0, &ix1, &iy1);
      // The pen itself stays fractional and is rounded just for placing the glyph, so spacing
      // errors don't build up along the line. The box is relative to the pen and the baseline: iy0
      // = -30 on baseline 50 puts the top at row 20.
      const double left = ix0 + std::round(pen);
      const double top = baseline + iy0;
      // The part of the glyph's box inside the block.
      const double c0 = std::max(0.0, -left);
      const double r0 = std::max(0.0, -top);
      const double c1 = std::min(static_cast<double>(ix1 - ix0), w - left);
      const double r1 = std::min(static_cast<double>(iy1 - iy0), h - top);
      // Skips glyphs with an empty box, such as a space, and those wholly outside the block; the
      // pen still moves on below. For a box 10 wide at left = -3, c0 is 3 and c1 is 10, leaving 7
      // columns.
      if (ix1 - ix0 >= 1 && iy1 - iy0 >= 1 && c1 > c0 && r1 > r0) {
        const int cw = static_cast<int>(c1 - c0);
        const int ch = static_cast<int>(r1 - r0);
        // Sized by the visible part, so a glyph far larger than the block can't demand more than w
        // x h bytes.
        bitmap.assign(static_cast<std::size_t>(cw) * static_cast<std::size_t>(ch), 0);
        // The window starts at the glyph's box plus the clipped columns and rows, which keeps the
        // visible part in place.
        rasterizeGlyphWindow(*layout.font, glyph, layout.scale, ix0 + static_cast<int>(c0), iy0 + static_cast<int>(r0),
                             cw, ch, bitmap.data());
        for (int j = 0; j < ch; ++j) {
          float* to = mask.data() +
                      static_cast<std::size_t>(offset + static_cast<int>(top + r0) + j) * static_cast<std::size_t>(stride) +
                      static_cast<std::size_t>(offset + static_cast<int>(left + c0));
          const unsigned char* from = bitmap.data() + static_cast<std::size_t>(j) * static_cast<std::size_t>(cw);
          // Taking the larger coverage instead of the sum keeps overlapping glyphs within 0 .. 1
          // and stops a later glyph's empty pixels from erasing an earlier one.
          for (int c = 0; c < cw; ++c) to[c] = std::max(to[c], from[c] / 255.0f);
        }
      }
      // The same steps as in LineLayout::width; if the two differed, centred and right-aligned
      // lines would be off.
      pen += layout.advance(glyph);
      if (i + 1 < line.size()) pen += layout.kern(glyph, glyphIndex(*layout.font, line[i + 1]));
    }
  }
}

// Bilinear sample of a mask at (u - 0.5, v - 0.5); taps outside read 0.
template <class Tap>
inline float sampleMask(const Tap& tap, double u, double v) {
  // Pixel centres lie at half positions: u = 10.5 reads column 10 alone, u = 11 mixes columns 10
  // and 11 equally.
  const double fu = std::floor(u - 0.5);
  const double fv = std::floor(v - 0.5);
  const auto i = static_cast<long long>(fu);
  const auto j = static_cast<long long>(fv);
  const auto fx = static_cast<float>(u - 0.5 - fu);
  const auto fy = static_cast<float>(v - 0.5 - fv);
  const float t00 = tap(i, j), t10 = tap(i + 1, j), t01 = tap(i, j + 1), t11 = tap(i + 1, j + 1);
  const float a = t00 + fx * (t10 - t00);
  const float b = t01 + fx * (t11 - t01);
  return a + fy * (b - a);
}

// Reads a row-major mask it doesn't own. The zeros beyond its borders let turned edges fade out
// instead of ending in a hard step.
struct MaskTap {
  const std::vector<float>* mask;
  long long width;
  long long height;
  float operator()(long long x, long long y) const {
    if (x < 0 || y < 0 || x >= width || y >= height) return 0.0f;
    return (*mask)[static_cast<std::size_t>(y * width + x)];
  }
};

// The background box as a mask: 1 inside [x0, x1) x [y0, y1), 0 elsewhere.
struct BoxTap {
  long long x0, y0, x1, y1;
  float operator()(long long x, long long y) const { return x >= x0 && x < x1 && y >= y0 && y < y1 ? 1.0f : 0.0f; }
};

// Effect and spacing parameters that are not numbers count as 0; infinite
// ones fail the block size check.
inline double numberOrZero(double v) { return std::isnan(v) ? 0.0 : v; }

// Lays one colour over the pixel collected so far and writes the result back, so calls must run
// from the bottom layer to the top. colour.a isn't read: the caller multiplies it into `alpha`.
inline void layOver(core::Color const& colour, float alpha, float& r, float& g, float& b, float& a) {
  const RgbaColor top{colour.r, colour.g, colour.b, alpha};
  const RgbaColor result = blendOver(top, RgbaColor{r, g, b, a});
  r = result[0];
  g = result[1];
  b = result[2];
  a = result[3];
}

// Draws the text upright into a coverage mask with a margin, derives the shadow and outline masks
// from it, and then walks the canvas pixels, turning each back into mask coordinates to sample and
// stack the layers. Since the masks are made before the rotation, shadow offset and background box
// turn with the text. The resolved font path is the one thing kept between evaluations.
class TextLayerNode final : public runtime::INode {
 public:
  using INode::INode;

  // The stamp of the font this evaluation resolves, as it is now; the LUT
  // bake key, asked without the run's values, takes the font the previous
  // evaluation resolved.
  std::uint64_t cacheSaltFor(const runtime::ParamView& params, const std::vector<core::Value>&) const override {
    return fontFileStamp(params);
  }
  std::uint64_t cacheSalt() const override { return fileStamp(resolvedFontPath_); }

  void evaluate(runtime::EvalContext& ctx) override {
    // The image input is used here for its width and height.
    const core::ImageBuffer* sizing = usableImageInput(ctx, 0);
    const int canvasW = sizing != nullptr ? sizing->desc.width : 1024;
    const int canvasH = sizing != nullptr ? sizing->desc.height : 1024;
    // A connected text wins over the parameter even when it is empty, which then leads to the
    // empty result.
    const std::string* connected = ctx.input(1).getString();
    const std::string text = connected != nullptr ? *connected : std::get<std::string>(ctx.param("text"));
    const double opacity = std::get<double>(ctx.param("opacity"));
    // Written as a negation so that an opacity that is not a number ends here too. No font is
    // loaded on this path, so a font that can't be found raises no error when there is nothing to
    // draw.
    if (text.empty() || !(opacity > 0.0)) {
      emptyResult(ctx, canvasW, canvasH);
      return;
    }

    // stb_truetype keeps a pointer into the font data, so fontBytes must live, unchanged, as long
    // as `font` is used.
    std::vector<unsigned char> fontBytes;
    stbtt_fontinfo font;
    std::string error;
    if (loadNodeFont(std::get<std::string>(ctx.param("fontFile")), resolvedFontPath_, fontBytes, font, error) !=
        FontLoad::Loaded) {
      ctx.setError(std::move(error));
      return;
    }

    const float s = ctx.renderScale();
    const double dpi = std::get<double>(ctx.param("dpi"));
    const double shortSide = std::min(canvasW, canvasH);
    double fontSize = 0, offsetX = 0, offsetY = 0, maxWidth = 0, padding = 0;
    // Percentages refer to the short side for font size and padding, to the width for offsetX and
    // maxWidth, and to the height for offsetY. Evaluation stops at the first bad value, so the
    // error names that parameter.
    if (!resolveLengthParam(ctx, "fontSize", fontSize, error, dpi, shortSide, s) ||
        !resolveLengthParam(ctx, "offsetX", offsetX, error, dpi, canvasW, s) ||
        !resolveLengthParam(ctx, "offsetY", offsetY, error, dpi, canvasH, s) ||
        !resolveLengthParam(ctx, "maxWidth", maxWidth, error, dpi, canvasW, s) ||
        !resolveLengthParam(ctx, "padding", padding, error, dpi, shortSide, s)) {
      ctx.setError(std::move(error));
      return;
    }
    const double fontPx = std::max(fontSize, 1.0);

    const core::Color color = std::get<core::Color>(ctx.param("color"));
    const long long anchor = std::get<long long>(ctx.param("anchor"));
    const long long align = std::get<long long>(ctx.param("align"));
    // The floor of 0.1 keeps the line height from becoming zero or negative; a value that is not a
    // number ends up there as well.
    const double lineSpacing = std::max(numberOrZero(std::get<double>(ctx.param("lineSpacing"))), 0.1);
    const double letterSpacing = numberOrZero(std::get<double>(ctx.param("letterSpacing")));
    double rotation = std::get<double>(ctx.param("rotation"));
    const double outline = numberOrZero(std::get<double>(ctx.param("outline")));
    const core::Color outlineColor = std::get<core::Color>(ctx.param("outlineColor"));
    const bool shadow = std::get<bool>(ctx.param("shadow"));
    const double shadowOffset = numberOrZero(std::get<double>(ctx.param("shadowOffset")));
    const double shadowBlur = numberOrZero(std::get<double>(ctx.param("shadowBlur")));
    const auto shadowOpacity = static_cast<float>(std::clamp(std::get<double>(ctx.param("shadowOpacity")), 0.0, 1.0));
    const bool background = std::get<bool>(ctx.param("background"));
    const core::Color backgroundColor = std::get<core::Color>(ctx.param("backgroundColor"));
    // An infinite angle has no sine or cosine and would turn all the coordinates below into NaN.
    if (!std::isfinite(rotation)) rotation = 0.0;

    LineLayout layout;
    layout.font = &font;
    layout.scale = fontScaleForSize(font, fontPx);
    layout.letterSpacing = letterSpacing * s;
    layout.kerning = hasKerning(font);

    TextLines lines;
    // One decoded line may become several when wrapped. With maxWidth at 0 or below, lines pass
    // through with their spaces untouched.
    for (auto const& line : decodeUtf8Lines(text)) {
      if (maxWidth > 0.0) {
        wrapLine(line, layout, maxWidth, lines);
      } else {
        lines.push_back(line);
      }
    }
    const BlockSize block = measureTextBlock(layout, lines, lineSpacing);

    // Effect sizes, and the margin M they need around the block.
    const double offS = std::round(shadowOffset * s);
    const double blurS = std::max(0.0, std::round(shadowBlur * s));
    const double outlinePx = outline * s;
    const double outlineR = outlinePx > 0.0 ? std::ceil(outlinePx) : 0.0;
    const double padPx = std::max(0.0, std::round(padding));
    // The effects overlap, so the largest need counts, not the sum: an outline of 3, a shadow with
    // offset 4 and blur 6 and a padding of 12 need max(3, 10, 12) = 12 pixels on each side.
    double margin = outlineR;
    if (shadow) margin = std::max(margin, blurS + std::abs(offS));
    if (background) margin = std::max(margin, padPx);
    // This must stay ahead of the casts and allocations below: converting a double that is out of
    // range to int is undefined.
    if (!textBlockFits(block.width + 2.0 * margin, block.height + 2.0 * margin, error)) {
      ctx.setError(std::move(error));
      return;
    }
    const int w = static_cast<int>(block.width);
    const int h = static_cast<int>(block.height);
    const int M = static_cast<int>(margin);
    const int W2 = w + 2 * M;
    const int H2 = h + 2 * M;

    std::vector<float> textMask(static_cast<std::size_t>(W2) * static_cast<std::size_t>(H2), 0.0f);
    renderTextBlock(textMask, W2, M, layout, lines, w, h, block, align);
    std::vector<float> shadowMask;
    // Shifted first, then blurred; the margin of blur plus offset leaves room for both. The source
    // is the plain text mask, so the outline casts no shadow.
    if (shadow) {
      const int shift = static_cast<int>(offS);
      shadowMask = boxBlurCoverageMask(shiftCoverageMask(textMask, W2, H2, shift, shift), W2, H2,
                                       static_cast<int>(blurS));
    }
    std::vector<float> outlineMask;
    // The widened mask covers the glyphs themselves too. The text is laid over it later, so opaque
    // text leaves just the rim visible.
    if (outlinePx > 0.0) outlineMask = dilateCoverageMask(textMask, W2, H2, static_cast<float>(outlinePx));
    const int pad = static_cast<int>(padPx);
    // With the background on, the margin is at least the padding, so the box lies within the mask:
    // M = 12, pad = 10 and w = 200 give columns 2 up to 222.
    const BoxTap box{M - pad, M - pad, std::min<long long>(W2, M + pad + w), std::min<long long>(H2, M + pad + h)};

    // Anchor: the pivot on the block and its target on the canvas.
    long long row = anchor / 3;
    long long column = anchor - 3 * row;
    if (column < 0 || column > 2) column = 0;
    if (row < 0 || row > 2) row = 0;
    // The pivot lies on the text block without its margin, so padding, outline and shadow don't
    // move the text and may reach past the chosen offset.
    const double px = column == 0 ? M : (column == 1 ? M + w / 2.0 : M + w);
    const double py = row == 0 ? M : (row == 1 ? M + h / 2.0 : M + h);
    // Offsets point inwards from the anchored edge and have no effect on a centred axis.
    // Right-aligned on a canvas of 1024 with an offset of 20.48, the pivot lands at 1003.52.
    const double tx = column == 0 ? offsetX : (column == 1 ? canvasW * 0.5 : canvasW - offsetX);
    const double ty = row == 0 ? offsetY : (row == 1 ? canvasH * 0.5 : canvasH - offsetY);
    // With y pointing down, a positive angle turns the block clockwise.
    const double theta = rotation * kPi / 180.0;
    const double cosT = std::cos(theta);
    const double sinT = std::sin(theta);
    struct Extent {
      double minX = 0, maxX = 0, minY = 0, maxY = 0;
    };
    // Turns the four corners about the pivot, moves them to the target and returns the upright box
    // around them; a 100 x 50 rectangle at 90 degrees gives one of 50 x 100. The reversed start
    // values make the first corner set all four limits.
    const auto mapped = [&](double u0, double v0, double u1, double v1) {
      Extent e{1e300, -1e300, 1e300, -1e300};
      for (double u : {u0, u1}) {
        for (double v : {v0, v1}) {
          const double X = cosT * (u - px) - sinT * (v - py) + tx;
          const double Y = sinT * (u - px) + cosT * (v - py) + ty;
          e.minX = std::min(e.minX, X);
          e.maxX = std::max(e.maxX, X);
          e.minY = std::min(e.minY, Y);
          e.maxY = std::max(e.maxY, Y);
        }
      }
      return e;
    };
    const Extent textBox = mapped(M, M, M + w, M + h);
    // Dividing by the render scale reports the bounds in full-size pixels: a box 100 wide at a
    // scale of 0.5 is given as 200. The margin isn't included.
    const std::string bounds = std::to_string(roundToInt64(textBox.minX / s)) + "," +
                               std::to_string(roundToInt64(textBox.minY / s)) + "," +
                               std::to_string(std::max<std::int64_t>(0, roundToInt64((textBox.maxX - textBox.minX) / s))) +
                               "," +
                               std::to_string(std::max<std::int64_t>(0, roundToInt64((textBox.maxY - textBox.minY) / s)));

    std::optional<RgbaCanvas> canvas = makeLayerCanvas(ctx, descriptor(), canvasW, canvasH);
    if (!canvas) return;
    // The whole mask with its margin limits the pixel loop, so a small text on a large canvas
    // costs little.
    const Extent reach = mapped(0, 0, W2, H2);
    // Two pixels of slack cover the bilinear taps and rounding: 10.3 becomes 8 here, and 20.2
    // becomes 23 in `high`. Limiting the value before the cast keeps it in int range, and a block
    // wholly off the canvas gives an empty loop.
    const auto low = [](double v, int size) {
      const double f = std::floor(v);
      return f < 2.0 ? 0 : static_cast<int>(std::min<double>(size, f - 2.0));
    };
    const auto high = [](double v, int size) {
      const double c = std::ceil(v);
      return c < -2.0 ? 0 : static_cast<int>(std::min<double>(size, c + 2.0));
    };
    const int x0 = low(reach.minX, canvasW);
    const int x1 = high(reach.maxX, canvasW);
    const int y0 = low(reach.minY, canvasH);
    const int y1 = high(reach.maxY, canvasH);

    const MaskTap textTap{&textMask, W2, H2};
    // With its effect off, this mask or the next is an empty vector although the tap still carries
    // W2 x H2, so the loop must test `shadow` and `outlinePx` before it samples them.
    const MaskTap shadowTap{&shadowMask, W2, H2};
    const MaskTap outlineTap{&outlineMask, W2, H2};
    const auto finalOpacity = static_cast<float>(opacity);
    for (int y = y0; y < y1; ++y) {
      for (int x = x0; x < x1; ++x) {
        // The inverse of `mapped`: the pixel centre, relative to the target, is turned back and
        // added to the pivot. Unrotated, with px = 12 and tx = 20.48, pixel 20 gives dx = 0.02 and
        // u = 12.02. Going from canvas to mask leaves no holes in turned text.
        const double dx = x + 0.5 - tx;
        const double dy = y + 0.5 - ty;
        const double u = px + cosT * dx + sinT * dy;
        const double v = py - sinT * dx + cosT * dy;
        float r = 0.0f, g = 0.0f, b = 0.0f, a = 0.0f;
        // Layers go from bottom to top: background, shadow, outline, text. Another order would
        // hide the text or cover the outline.
        if (background) {
          const float m = sampleMask(box, u, v);
          if (m > 0.0f) layOver(backgroundColor, m * backgroundColor.a, r, g, b, a);
        }
        if (shadow) {
          const float m = sampleMask(shadowTap, u, v);
          if (m > 0.0f) layOver(core::Color{0.0f, 0.0f, 0.0f, 1.0f}, m * shadowOpacity, r, g, b, a);
        }
        if (outlinePx > 0.0) {
          const float m = sampleMask(outlineTap, u, v);
          if (m > 0.0f) layOver(outlineColor, m * outlineColor.a, r, g, b, a);
        }
        const float m = sampleMask(textTap, u, v);
        if (m > 0.0f) layOver(color, m * color.a, r, g, b, a);
        if (a > 0.0f) {
          float* p = canvas->pixels.data() + (static_cast<std::size_t>(y) * static_cast<std::size_t>(canvasW) + x) * 4;
          // The opacity is applied once to the finished stack; applied to each layer, it would let
          // the outline and box show through the text.
          const RgbaColor result = blendOver(RgbaColor{r, g, b, a * finalOpacity}, RgbaColor{p[0], p[1], p[2], p[3]});
          std::copy(result.begin(), result.end(), p);
        }
      }
    }
    setOutputs(ctx, *canvas, bounds);
  }

 private:
  // Makes both images before setting an output, so a failed allocation leaves none of the three
  // set. The overlay has four channels, the mask one.
  void emptyResult(runtime::EvalContext& ctx, int width, int height) {
    core::ImageDesc desc;
    desc.width = width;
    desc.height = height;
    desc.channels = 4;
    std::optional<core::ImageBuffer> overlay = makeOutputImage(ctx, descriptor(), desc);
    if (!overlay) return;
    desc.channels = 1;
    std::optional<core::ImageBuffer> mask = makeOutputImage(ctx, descriptor(), desc);
    if (!mask) return;
    setImageOutput(ctx, descriptor(), 0, std::move(*overlay));
    setImageOutput(ctx, descriptor(), 1, std::move(*mask));
    setTextOutput(ctx, "0,0,0,0");
  }

  void setOutputs(runtime::EvalContext& ctx, RgbaCanvas const& canvas, std::string const& bounds) {
    // Overlay and mask come from the same finished canvas, so the mask already contains the
    // opacity and all the effects.
    setImageOutput(ctx, descriptor(), 0, canvasToImage(canvas, ctx.bufferPool()));
    setImageOutput(ctx, descriptor(), 1, canvasAlphaToMask(canvas, ctx.bufferPool()));
    setTextOutput(ctx, bounds);
  }

  void setTextOutput(runtime::EvalContext& ctx, std::string text) {
    // Index 2 is the place of "bounds" in the descriptor's outputs; reordering them means changing
    // this method too.
    ctx.setOutput(2, core::makeValue<std::string>(ctx.types().findById(descriptor().outputs[2].type), std::move(text)));
  }

  // Filled by loadNodeFont during evaluate and read by cacheSalt. An evaluation that ends with the
  // empty result leaves the earlier path in place.
  std::string resolvedFontPath_;
};

}  // namespace

// Describes the node to the registry. The keys and kinds must match what evaluate reads: std::get
// throws if a parameter holds another type, such as a double where a string is expected.
bool registerTextLayerNode(runtime::NodeRegistry& registry, const core::BuiltinTypes& types) {
  runtime::NodeDescriptor d;
  d.typeId = "velto.gen.textlayer";
  d.displayName = "Textebene";
  d.category = "Generate";
  d.description =
      "Erzeugt eine frei formatierbare Textebene als eigenen Ausgang (Überlagerung auf transparentem Grund und Maske), "
      "ohne den Text selbst aufs Bild zu legen. Schrift, Farbe, Kontur, Schatten und Hintergrundbox sind einstellbar.";
  d.version = {0, 1, 0};
  // The input's size is taken as the canvas, and anchors and percentages count from it, so a tile
  // would place the text wrongly.
  d.flags = runtime::NodeFlags::NeedsWholeImage;
  // evaluate addresses the inputs by position, 0 for the image and 1 for the text, so their order
  // matters.
  d.inputs = {{"image", types.image.id, true}, {"text", types.text.id, true}};
  d.outputs = {{"overlay", types.image.id, false}, {"mask", types.image.id, false}, {"bounds", types.text.id, false}};
  using K = runtime::ParamKind;
  // Lengths are stored as strings because the unit is part of the value; resolveLengthParam turns
  // them into pixels.
  auto length = [](const char* key, const char* label, const char* value) {
    return runtime::ParamSpec{.key = key, .label = label, .kind = K::String, .defaultValue = std::string(value)};
  };
  auto number = [](const char* key, const char* label, double value, double lo, double hi, const char* hint) {
    return runtime::ParamSpec{.key = key, .label = label, .kind = K::Float, .defaultValue = value, .min = lo, .max = hi,
                              .uiHint = hint};
  };
  auto colour = [](const char* key, const char* label, core::Color value) {
    return runtime::ParamSpec{.key = key, .label = label, .kind = K::Color, .defaultValue = value,
                              .uiHint = "colorpicker"};
  };
  // Enum values are positions in their label lists, so the labels of "align" must stay in the
  // order left, centred, right that renderTextBlock expects. The initial anchor, 8, is the bottom
  // right.
  d.params = {
      {.key = "text", .label = "Text", .kind = K::String, .defaultValue = std::string("Text")},
      fontFileParam(),
      length("fontSize", "Schriftgröße", "4%"),
      colour("color", "Farbe", core::Color{1.0f, 1.0f, 1.0f, 1.0f}),
      number("opacity", "Deckkraft", 1.0, 0.0, 1.0, "slider"),
      {.key = "anchor", .label = "Anker", .kind = K::Enum, .defaultValue = 8LL, .enumLabels = ninePositionLabels()},
      length("offsetX", "Rand X", "2%"),
      length("offsetY", "Rand Y", "2%"),
      {.key = "align", .label = "Ausrichtung", .kind = K::Enum, .defaultValue = 0LL,
       .enumLabels = {"Links", "Zentriert", "Rechts"}},
      number("lineSpacing", "Zeilenabstand", 1.2, 0.5, 4.0, ""),
      number("letterSpacing", "Zeichenabstand (px)", 0.0, -20.0, 200.0, ""),
      number("rotation", "Rotation", 0.0, -180.0, 180.0, "angle"),
      number("outline", "Kontur (px)", 0.0, 0.0, 32.0, ""),
      colour("outlineColor", "Konturfarbe", core::Color{0.0f, 0.0f, 0.0f, 1.0f}),
      {.key = "shadow", .label = "Schatten", .kind = K::Bool, .defaultValue = false, .uiHint = "checkbox"},
      number("shadowOffset", "Schattenversatz (px)", 2.0, 0.0, 64.0, ""),
      number("shadowBlur", "Schattenweichzeichnung (px)", 2.0, 0.0, 64.0, ""),
      number("shadowOpacity", "Schattendeckkraft", 0.5, 0.0, 1.0, "slider"),
      {.key = "background", .label = "Hintergrundbox", .kind = K::Bool, .defaultValue = false, .uiHint = "checkbox"},
      colour("backgroundColor", "Hintergrundfarbe", core::Color{0.0f, 0.0f, 0.0f, 0.5f}),
      length("padding", "Innenabstand", "1%"),
      length("maxWidth", "Max. Breite (0 = aus)", "0px"),
      number("dpi", "DPI", 300.0, 36.0, 1200.0, ""),
  };
  return registry.registerNode(d, runtime::makeNodeFactory<TextLayerNode>(d));
}

}  // namespace velto::nodes::detail
