#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include "core/canvas.h"

// stb_truetype's font record; code that builds its own layouts includes
// <stb/stb_truetype.h> in its .cpp to hold one.
struct stbtt_fontinfo;

namespace velto::nodes::detail {

// One vector of Unicode code points per line.
using TextLines = std::vector<std::vector<std::uint32_t>>;

// A measured text block in pixels.
struct TextMetrics {
  int width = 1;            // max(1, ceil(widest line))
  int height = 1;           // max(1, ceil(lineHeight * number of lines))
  int ascent = 0;           // ceil(scale * font ascent): first baseline below the top
  double lineHeight = 0.0;  // scale * (ascent - descent + line gap)
};

// What drawText reads.
struct TextStyle {
  double size = 24.0;  // pixel height from ascent to descent; below 1 counts as 1
  RgbaColor color{1.0f, 1.0f, 1.0f, 1.0f};
  std::string anchor = "tl";  // t/m/b then l/c/r
  std::string fontFile;       // empty: the system fallback fonts
  double outline = 0.0;       // outline radius in pixels; 0 or less draws none
  bool shadow = false;
};

// A two-letter anchor code: vertical t/m/b (0/1/2), then horizontal l/c/r
// (0/1/2). False for anything else.
bool parseAnchor(std::string const& code, int& vertical, int& horizontal);

// Splits at line feeds (the piece after the last one is a line too) and
// decodes each line's UTF-8 leniently: broken sequences lose their lead byte,
// a truncated tail is dropped, stray bytes are skipped.
TextLines decodeUtf8Lines(std::string const& text);

// The requested path unchanged when not empty; else the first readable font
// of the fallback list (DejaVu Sans, Liberation Sans, then the macOS system
// fonts), or empty when none opens or VELTO_WATERMARK_NO_FALLBACK is "1".
std::string resolveFontPath(std::string const& requested);

// Reads the whole file into `data` and initialises `font` on it (the first
// font of a collection). The file's table directory is checked against the
// file's size before the TrueType reader sees it. False with `error` set.
bool loadFont(std::string const& path, std::vector<unsigned char>& data, stbtt_fontinfo& font,
              std::string& error);

// True when a text block of width x height pixels (margins for outline and
// shadow included) stays within the size the text code draws; otherwise
// false with "Der Textblock ist zu groß, um ihn zu zeichnen." in `error`.
// Sizes that are not numbers are refused.
bool textBlockFits(double width, double height, std::string& error);

// Whether the font has kerning data (a kern or GPOS table).
bool hasKerning(stbtt_fontinfo const& font) noexcept;
// The glyph the character map gives, or the missing-glyph box (0) when the
// map names a glyph the font does not have.
int glyphIndex(stbtt_fontinfo const& font, std::uint32_t codePoint) noexcept;
// The glyph's advance width in font units.
int glyphAdvance(stbtt_fontinfo const& font, int glyph) noexcept;
// Draws the window of width x height pixels whose top-left corner lies at
// (left, top) in the glyph's own pixel grid at `scale` into `pixels` (8-bit
// coverage, row-major), as the reader draws whole glyph bitmaps.
void rasterizeGlyphWindow(stbtt_fontinfo const& font, int glyph, float scale, int left, int top, int width,
                          int height, unsigned char* pixels);

// The font's pixel scale for a text size: max(size, 1) / (ascent - descent).
float fontScaleForSize(stbtt_fontinfo const& font, double size);

TextMetrics measureTextLines(stbtt_fontinfo const& font, TextLines const& lines, float scale);

// Coverage mask of metrics.width x metrics.height: lines start at the left
// edge, baseline l at ascent + l * lineHeight; overlapping glyphs merge by
// maximum so coverage never exceeds 1.
std::vector<float> rasterizeTextLines(stbtt_fontinfo const& font, TextLines const& lines,
                                      TextMetrics const& metrics, float scale);

// The part of that mask inside the window of `width` x `height` pixels whose
// top-left corner lies at (left, top) of it; window pixels outside the mask
// are 0.
std::vector<float> rasterizeTextWindow(stbtt_fontinfo const& font, TextLines const& lines,
                                       TextMetrics const& metrics, float scale, int left, int top, int width,
                                       int height);

// Renders `text` with `style` anchored at (x, y). False with `error` set (and
// the canvas untouched) for a bad anchor, a missing or unreadable font, or a
// text block too large to hold in memory.
bool drawText(RgbaCanvas& canvas, std::string const& text, TextStyle const& style,
              std::string& error, double x, double y);

}  // namespace velto::nodes::detail
