#include "core/text_kit.h"

#include <stb/stb_truetype.h>

#include <algorithm>
#include <cmath>
#include <cstddef>
#include <cstdlib>
#include <cstring>
#include <limits>
#include <optional>

#include "core/byte_order.h"
#include "core/input_file.h"
#include "core/messages.h"

namespace velto::nodes::detail {

namespace {

// The fonts tried when a node names none, in order. The names are what the
// no-font message lists.
struct FallbackFont {
  char const* name;
  char const* path;
};

constexpr FallbackFont kFallbackFonts[] = {
    {"DejaVu Sans", "/usr/share/fonts/truetype/dejavu/DejaVuSans.ttf"},
    {"Liberation Sans", "/usr/share/fonts/truetype/liberation2/LiberationSans-Regular.ttf"},
    {"Liberation Sans", "/usr/share/fonts/truetype/liberation/LiberationSans-Regular.ttf"},
    {"Helvetica", "/System/Library/Fonts/Helvetica.ttc"},
    {"Helvetica", "/System/Library/Fonts/HelveticaNeue.ttc"},
    {"Arial", "/Library/Fonts/Arial.ttf"},
    {"Arial", "/System/Library/Fonts/Supplemental/Arial.ttf"},
};

std::string fallbackFontNames() {
  std::string names;
  char const* last = nullptr;
  for (FallbackFont const& f : kFallbackFonts) {
    if (last != nullptr && std::strcmp(last, f.name) == 0) continue;
    if (!names.empty()) names += '/';
    names += f.name;
    last = f.name;
  }
  return names;
}

// Masks larger than this many pixels are refused rather than allocated: a
// text block this big is far beyond any canvas the nodes draw on.
// The largest font file read: far above real fonts and font collections, and
// below the 2 GiB the TrueType reader's int offsets could address.
constexpr std::uint64_t kMaxFontFileBytes = std::uint64_t{256} << 20;

constexpr double kMaxTextBlockPixels = 67108864.0;  // 2^26
// Glyph bitmaps are bounded the same way.
constexpr long long kMaxGlyphBitmapBytes = 67108864;

// Outline radii beyond this add nothing but cost; the text nodes offer at most 32.
constexpr float kMaxOutlineRadius = 64.0f;

using core::readBigEndianU16;
using core::readBigEndianU32;

std::int32_t readS16(unsigned char const* p) noexcept { return static_cast<std::int16_t>(readBigEndianU16(p)); }

struct TableSpan {
  std::uint64_t offset = 0;
  std::uint64_t length = 0;
  bool present = false;
};

// Whether the reader can lay out every glyph: it builds a compound glyph by
// calling itself for each component, aborts the whole process on a component
// placed by matching points, and multiplies the outlines of nested
// components. So every component record must lie in the glyph table and use
// x/y offsets, components must not refer back to a glyph being built, nesting
// stays shallow and the points a glyph expands to stay bounded. A simple
// glyph's outline data (flags and coordinates), which the reader walks
// unbounded, must lie in the glyph table too.
class GlyphOutlineCheck {
 public:
  GlyphOutlineCheck(unsigned char const* glyf, std::uint64_t glyfLength, unsigned char const* loca,
                    bool longOffsets, std::uint64_t numGlyphs)
      : glyf_(glyf),
        glyfLength_(glyfLength),
        loca_(loca),
        longOffsets_(longOffsets),
        state_(numGlyphs, kUnvisited),
        points_(numGlyphs, 0),
        extents_(numGlyphs, 0.0) {}

  bool allGlyphsSupported() {
    for (std::uint64_t g = 0; g < state_.size(); ++g) {
      if (!visit(g, 0)) return false;
    }
    return true;
  }

 private:
  static constexpr std::uint8_t kUnvisited = 0;
  static constexpr std::uint8_t kVisiting = 1;
  static constexpr std::uint8_t kDone = 2;
  static constexpr int kMaxDepth = 16;
  static constexpr std::uint64_t kMaxPoints = std::uint64_t{1} << 20;
  static constexpr double kLargestCoordinate = 32766.0;

  std::uint64_t glyphStart(std::uint64_t g) const noexcept {
    return longOffsets_ ? readBigEndianU32(loca_ + 4 * g) : 2ULL * readBigEndianU16(loca_ + 2 * g);
  }

  bool visit(std::uint64_t g, int depth) {
    if (state_[g] == kDone) return true;
    if (state_[g] == kVisiting || depth > kMaxDepth) return false;
    state_[g] = kVisiting;
    std::uint64_t const begin = glyphStart(g);
    std::uint64_t points = 0;
    double extent = 0.0;
    if (begin != glyphStart(g + 1)) {  // the reader skips only equal offsets
      if (begin + 10 > glyfLength_) return false;
      std::int32_t const contours = readS16(glyf_ + begin);
      if (contours > 0) {
        std::uint64_t const lastEnd = begin + 10 + 2 * static_cast<std::uint64_t>(contours);
        if (lastEnd > glyfLength_) return false;
        points = readBigEndianU16(glyf_ + lastEnd - 2) + 1ULL;
        bool lastOffCurve = false;
        if (!outlineDataFits(lastEnd, points, lastOffCurve, extent)) return false;
        if (lastOffCurve && contourStartsAtLastPoint(begin + 10, contours, points)) return false;
      } else if (contours < 0 && !visitComponents(begin + 10, depth, points, extent)) {
        return false;
      }
    }
    points_[g] = points;
    extents_[g] = extent;
    state_[g] = kDone;
    return true;
  }

  // Whether a contour of a simple glyph begins at its last point: the first
  // one when the glyph has a single point, or the one after a contour ending
  // on the point before. The reader looks one point past a contour that
  // begins off the curve, which for the last point is past its point array.
  bool contourStartsAtLastPoint(std::uint64_t endPoints, std::int32_t contours, std::uint64_t points) const {
    if (points == 1) return true;
    for (std::int32_t j = 0; j + 1 < contours; ++j) {
      if (readBigEndianU16(glyf_ + endPoints + 2 * static_cast<std::uint64_t>(j)) + 2ULL == points) return true;
    }
    return false;
  }

  // Whether the instructions, flags and coordinates of a simple glyph whose
  // contour end points stop at `at` lie in the glyph table: the reader walks
  // them for `points` points without a bound of its own. `lastOffCurve` tells
  // whether the last point lies off the curve; `extent` receives the largest
  // magnitude of a coordinate as the reader stores it (16 bits).
  bool outlineDataFits(std::uint64_t at, std::uint64_t points, bool& lastOffCurve, double& extent) const {
    constexpr std::uint32_t kOnCurve = 0x01;
    constexpr std::uint32_t kXShort = 0x02;
    constexpr std::uint32_t kYShort = 0x04;
    constexpr std::uint32_t kRepeat = 0x08;
    constexpr std::uint32_t kXSameOrPositive = 0x10;
    constexpr std::uint32_t kYSameOrPositive = 0x20;
    if (at + 2 > glyfLength_) return false;
    at += 2 + readBigEndianU16(glyf_ + at);  // the instructions
    std::uint64_t const flagsAt = at;
    std::uint64_t coordinateBytes = 0;
    for (std::uint64_t point = 0; point < points;) {
      if (at >= glyfLength_) return false;
      std::uint32_t const flags = glyf_[at++];
      std::uint64_t run = 1;
      if ((flags & kRepeat) != 0) {
        if (at >= glyfLength_) return false;
        run += glyf_[at++];
      }
      run = std::min(run, points - point);
      lastOffCurve = (flags & kOnCurve) == 0;
      std::uint64_t const x = (flags & kXShort) != 0 ? 1 : (flags & kXSameOrPositive) != 0 ? 0 : 2;
      std::uint64_t const y = (flags & kYShort) != 0 ? 1 : (flags & kYSameOrPositive) != 0 ? 0 : 2;
      coordinateBytes += run * (x + y);
      point += run;
    }
    if (at + coordinateBytes > glyfLength_) return false;
    extent = coordinateExtent(flagsAt, at, points);
    return true;
  }

  // The largest magnitude of a point coordinate of a simple glyph whose flags
  // start at `flagsAt` and whose coordinates start at `coordinatesAt`, both
  // known to lie in the table. The reader sums the deltas in 32 bits and keeps
  // the low 16 bits of each sum; the curve midpoints it adds lie between points.
  double coordinateExtent(std::uint64_t flagsAt, std::uint64_t coordinatesAt, std::uint64_t points) const {
    constexpr std::uint32_t kRepeat = 0x08;
    std::int32_t largest = 0;
    std::uint64_t at = coordinatesAt;
    for (int axis = 0; axis < 2; ++axis) {
      std::uint32_t const shortBit = axis == 0 ? 0x02 : 0x04;
      std::uint32_t const sameBit = axis == 0 ? 0x10 : 0x20;
      std::int32_t value = 0;
      std::uint64_t flagAt = flagsAt;
      std::uint32_t flags = 0;
      std::uint32_t repeats = 0;
      for (std::uint64_t point = 0; point < points; ++point) {
        if (repeats == 0) {
          flags = glyf_[flagAt++];
          if ((flags & kRepeat) != 0) repeats = glyf_[flagAt++];
        } else {
          --repeats;
        }
        if ((flags & shortBit) != 0) {
          std::int32_t const delta = glyf_[at++];
          value += (flags & sameBit) != 0 ? delta : -delta;
        } else if ((flags & sameBit) == 0) {
          value += readS16(glyf_ + at);
          at += 2;
        }
        largest = std::max(largest, std::abs(static_cast<std::int32_t>(static_cast<std::int16_t>(value))));
      }
    }
    return largest;
  }

  // Each component's points are moved by its matrix (and scaled once more by
  // the length of the matrix's columns) and stored back into 16 bits; a
  // composite whose transformed points could leave that range is refused,
  // since the conversion has no defined result there. `extent` receives a
  // bound on the magnitude of the composite's coordinates.
  bool visitComponents(std::uint64_t at, int depth, std::uint64_t& points, double& extent) {
    constexpr std::uint32_t kArgsAreWords = 0x0001;
    constexpr std::uint32_t kArgsAreXyValues = 0x0002;
    constexpr std::uint32_t kHaveScale = 0x0008;
    constexpr std::uint32_t kMoreComponents = 0x0020;
    constexpr std::uint32_t kHaveXyScale = 0x0040;
    constexpr std::uint32_t kHaveTwoByTwo = 0x0080;
    std::uint32_t flags = kMoreComponents;
    while ((flags & kMoreComponents) != 0) {
      if (at + 4 > glyfLength_) return false;
      flags = readBigEndianU16(glyf_ + at);
      std::uint64_t const component = readBigEndianU16(glyf_ + at + 2);
      if ((flags & kArgsAreXyValues) == 0) return false;
      at += 4;
      bool const words = (flags & kArgsAreWords) != 0;
      std::uint64_t const matrixAt = at + (words ? 4 : 2);
      std::uint64_t const matrixBytes = (flags & kHaveScale) != 0     ? 2
                                        : (flags & kHaveXyScale) != 0 ? 4
                                        : (flags & kHaveTwoByTwo) != 0 ? 8
                                                                        : 0;
      if (matrixAt + matrixBytes > glyfLength_) return false;
      double const dx = words ? readS16(glyf_ + at) : static_cast<std::int8_t>(glyf_[at]);
      double const dy = words ? readS16(glyf_ + at + 2) : static_cast<std::int8_t>(glyf_[at + 1]);
      auto entry = [&](std::uint64_t i) { return readS16(glyf_ + matrixAt + 2 * i) / 16384.0; };
      double a = 1.0, b = 0.0, c = 0.0, d = 1.0;
      if ((flags & kHaveScale) != 0) {
        a = d = entry(0);
      } else if ((flags & kHaveXyScale) != 0) {
        a = entry(0);
        d = entry(1);
      } else if ((flags & kHaveTwoByTwo) != 0) {
        a = entry(0);
        b = entry(1);
        c = entry(2);
        d = entry(3);
      }
      at = matrixAt + matrixBytes;
      // The reader draws nothing for a glyph index beyond the font's count.
      if (component < state_.size()) {
        if (!visit(component, depth + 1)) return false;
        points += points_[component];
        if (points > kMaxPoints) return false;
        double const inner = extents_[component];
        double const m = std::sqrt(a * a + b * b);
        double const n = std::sqrt(c * c + d * d);
        double const x = m * ((std::abs(a) + std::abs(c)) * inner + std::abs(dx));
        double const y = n * ((std::abs(b) + std::abs(d)) * inner + std::abs(dy));
        // A margin below 2^15 covers the reader's single-precision rounding.
        if (std::max(x, y) > kLargestCoordinate) return false;
        extent = std::max({extent, x, y});
      }
    }
    return true;
  }

  unsigned char const* glyf_;
  std::uint64_t glyfLength_;
  unsigned char const* loca_;
  bool longOffsets_;
  std::vector<std::uint8_t> state_;
  std::vector<std::uint64_t> points_;
  std::vector<double> extents_;
};

// Whether the reader can look characters up in the subtable at `at`: a format
// it implements (it aborts the whole process on any other), and every byte
// its lookups can reach inside the file. Lookups may run on into the tables
// after it, as the reader does not know the subtable's end.
bool characterMapInsideFile(unsigned char const* d, std::uint64_t size, std::uint64_t at) noexcept {
  auto fits = [&](std::uint64_t bytes) { return at + bytes <= size; };
  if (!fits(4)) return false;
  switch (readBigEndianU16(d + at)) {
    case 0:  // byte table: as many bytes as its length field says
      return fits(readBigEndianU16(d + at + 2));
    case 6:  // trimmed table
      return fits(10) && fits(10 + 2ULL * readBigEndianU16(d + at + 8));
    case 12:
    case 13:  // groups of three 32-bit values
      return fits(16) && fits(16 + 12ULL * readBigEndianU32(d + at + 12));
    case 4: {
      if (!fits(14)) return false;
      std::uint64_t const segments = readBigEndianU16(d + at + 6) >> 1;
      // The binary search steps by the header's search fields and can land
      // on any segment up to their sum.
      std::uint64_t const reach = std::max<std::uint64_t>(
          segments, (readBigEndianU16(d + at + 8) >> 1) + (readBigEndianU16(d + at + 12) >> 1));
      if (!fits(16 + 6 * segments + 2 * reach + 2)) return false;
      for (std::uint64_t i = 0; i <= reach; ++i) {
        std::uint64_t const last = readBigEndianU16(d + at + 14 + 2 * i);
        std::uint64_t const first = readBigEndianU16(d + at + 16 + 2 * segments + 2 * i);
        std::uint64_t const rangeAt = at + 16 + 6 * segments + 2 * i;
        std::uint64_t const range = readBigEndianU16(d + rangeAt);
        // A segment with a range offset reads one glyph index per character.
        if (range != 0 && first <= last && rangeAt + range + 2 * (last - first) + 2 > size) return false;
      }
      return true;
    }
    default:
      return false;
  }
}

// Checks, before the TrueType reader (which does no bounds checks) sees the
// data, that the font directory and every table it lists lie inside the
// file, and that the fixed fields, index tables and glyph outlines the reader
// walks fit in their tables.
bool fontTablesInsideFile(std::vector<unsigned char> const& data) {
  std::uint64_t const size = data.size();
  unsigned char const* d = data.data();
  if (size < 12) return false;

  std::uint64_t start = 0;
  if (std::memcmp(d, "ttcf", 4) == 0) {
    if (size < 16) return false;
    std::uint32_t const version = readBigEndianU32(d + 4);
    if (version != 0x00010000 && version != 0x00020000) return false;
    if (static_cast<std::int32_t>(readBigEndianU32(d + 8)) < 1) return false;
    start = readBigEndianU32(d + 12);
  }
  if (start > std::numeric_limits<std::int32_t>::max() || start + 12 > size) return false;
  unsigned char const* sfnt = d + start;
  bool const knownVersion = (sfnt[0] == '1' && sfnt[1] == 0 && sfnt[2] == 0 && sfnt[3] == 0) ||
                            std::memcmp(sfnt, "typ1", 4) == 0 ||
                            std::memcmp(sfnt, "OTTO", 4) == 0 ||
                            (sfnt[0] == 0 && sfnt[1] == 1 && sfnt[2] == 0 && sfnt[3] == 0) ||
                            std::memcmp(sfnt, "true", 4) == 0;
  if (!knownVersion) return false;

  std::uint64_t const numTables = readBigEndianU16(sfnt + 4);
  if (start + 12 + 16 * numTables > size) return false;

  // The reader takes the first entry of a tag and treats offset 0 as absent.
  auto find = [&](char const* tag) {
    TableSpan span;
    for (std::uint64_t i = 0; i < numTables; ++i) {
      unsigned char const* entry = sfnt + 12 + 16 * i;
      if (std::memcmp(entry, tag, 4) != 0) continue;
      span.offset = readBigEndianU32(entry + 8);
      span.length = readBigEndianU32(entry + 12);
      span.present = span.offset != 0;
      return span;
    }
    return span;
  };
  for (std::uint64_t i = 0; i < numTables; ++i) {
    unsigned char const* entry = sfnt + 12 + 16 * i;
    if (static_cast<std::uint64_t>(readBigEndianU32(entry + 8)) + readBigEndianU32(entry + 12) > size) return false;
  }

  TableSpan const cmap = find("cmap");
  TableSpan const head = find("head");
  TableSpan const hhea = find("hhea");
  TableSpan const hmtx = find("hmtx");
  TableSpan const maxp = find("maxp");
  TableSpan const loca = find("loca");
  TableSpan const glyf = find("glyf");
  TableSpan const kern = find("kern");
  if (!cmap.present || !head.present || !hhea.present || !hmtx.present) return false;

  if (head.length < 54) return false;  // up to indexToLocFormat
  if (hhea.length < 36) return false;  // up to numberOfHMetrics
  if (readS16(d + hhea.offset + 4) - readS16(d + hhea.offset + 6) == 0) return false;  // no height

  std::uint64_t numGlyphs = 0xffff;
  if (maxp.present) {
    if (maxp.length < 6) return false;
    numGlyphs = readBigEndianU16(d + maxp.offset + 4);
  }

  std::uint64_t const longMetrics = readBigEndianU16(d + hhea.offset + 34);
  if (longMetrics < 1 || 4 * longMetrics > hmtx.length) return false;
  // Glyphs past the long metrics take their advance from the last one and a
  // side bearing each from the array after them.
  if (numGlyphs > longMetrics && 4 * longMetrics + 2 * (numGlyphs - longMetrics) > hmtx.length) return false;

  if (cmap.length < 4) return false;
  std::uint64_t const encodings = readBigEndianU16(d + cmap.offset + 2);
  if (4 + 8 * encodings > cmap.length) return false;
  // The reader maps characters through the last Unicode subtable it lists and
  // aborts the whole process on a subtable format it does not implement.
  std::optional<std::uint64_t> mapping;
  for (std::uint64_t i = 0; i < encodings; ++i) {
    unsigned char const* record = d + cmap.offset + 4 + 8 * i;
    std::uint64_t const sub = readBigEndianU32(record + 4);
    if (sub + 4 > cmap.length) return false;
    std::uint32_t const platform = readBigEndianU16(record);
    std::uint32_t const encoding = readBigEndianU16(record + 2);
    if (platform == 0 || (platform == 3 && (encoding == 1 || encoding == 10))) mapping = sub;
  }
  if (mapping && !characterMapInsideFile(d, size, cmap.offset + *mapping)) return false;

  if (glyf.present) {
    if (!loca.present) return false;
    std::uint32_t const locFormat = readBigEndianU16(d + head.offset + 50);
    if (locFormat > 1) return false;
    std::uint64_t const entrySize = locFormat == 0 ? 2 : 4;
    if ((numGlyphs + 1) * entrySize > loca.length) return false;
    auto glyphAt = [&](std::uint64_t g) {
      unsigned char const* e = d + loca.offset + g * entrySize;
      return locFormat == 0 ? 2ULL * readBigEndianU16(e) : static_cast<std::uint64_t>(readBigEndianU32(e));
    };
    for (std::uint64_t g = 0; g <= numGlyphs; ++g) {
      if (glyphAt(g) > glyf.length) return false;
    }
    GlyphOutlineCheck outlines(d + glyf.offset, glyf.length, d + loca.offset, locFormat == 1, numGlyphs);
    if (!outlines.allGlyphsSupported()) return false;
  }

  if (kern.present) {
    if (kern.length < 4) return false;
    if (readBigEndianU16(d + kern.offset + 2) >= 1) {
      if (kern.length < 18) return false;
      if (18 + 6 * static_cast<std::uint64_t>(readBigEndianU16(d + kern.offset + 10)) > kern.length) {
        return false;
      }
    }
  }
  return true;
}

int clampToInt(double v) noexcept {
  if (!(v < static_cast<double>(std::numeric_limits<int>::max()))) {
    return std::numeric_limits<int>::max();
  }
  return static_cast<int>(v);
}

}  // namespace

bool hasKerning(stbtt_fontinfo const& font) noexcept { return font.kern != 0 || font.gpos != 0; }

// The reader looks the metrics of any index up unchecked.
int glyphIndex(stbtt_fontinfo const& font, std::uint32_t codePoint) noexcept {
  int const glyph = stbtt_FindGlyphIndex(&font, static_cast<int>(codePoint));
  return glyph >= 0 && glyph < font.numGlyphs ? glyph : 0;
}

int glyphAdvance(stbtt_fontinfo const& font, int glyph) noexcept {
  int advance = 0;
  stbtt_GetGlyphHMetrics(&font, glyph, &advance, nullptr);
  return advance;
}

bool textBlockFits(double width, double height, std::string& error) {
  if (width >= 0.0 && height >= 0.0 && width * height <= kMaxTextBlockPixels) return true;
  error = core::localizedMessage("Der Textblock ist zu groß, um ihn zu zeichnen.",
                                 "The text block is too large to draw.");
  return false;
}

bool parseAnchor(std::string const& code, int& vertical, int& horizontal) {
  if (code.size() != 2) return false;
  char const* const verticals = "tmb";
  char const* const horizontals = "lcr";
  char const* v = std::strchr(verticals, code[0]);
  char const* h = std::strchr(horizontals, code[1]);
  if (code[0] == '\0' || code[1] == '\0' || v == nullptr || h == nullptr) return false;
  vertical = static_cast<int>(v - verticals);
  horizontal = static_cast<int>(h - horizontals);
  return true;
}

TextLines decodeUtf8Lines(std::string const& text) {
  TextLines lines;
  std::size_t lineStart = 0;
  while (true) {
    std::size_t const lineEnd = std::min(text.find('\n', lineStart), text.size());
    std::vector<std::uint32_t>& line = lines.emplace_back();
    std::size_t i = lineStart;
    while (i < lineEnd) {
      auto const b = static_cast<unsigned char>(text[i]);
      if (b < 0x80) {
        line.push_back(b);
        ++i;
        continue;
      }
      std::size_t n = 0;
      std::uint32_t cp = 0;
      if ((b & 0xE0) == 0xC0) {
        n = 2;
        cp = b & 0x1F;
      } else if ((b & 0xF0) == 0xE0) {
        n = 3;
        cp = b & 0x0F;
      } else if ((b & 0xF8) == 0xF0) {
        n = 4;
        cp = b & 0x07;
      } else {
        ++i;  // stray continuation byte or 0xF8..0xFF
        continue;
      }
      if (i + n > lineEnd) break;  // the incomplete tail is dropped
      bool valid = true;
      for (std::size_t k = 1; k < n; ++k) {
        auto const c = static_cast<unsigned char>(text[i + k]);
        if ((c & 0xC0) != 0x80) {
          valid = false;
          break;
        }
        cp = (cp << 6) | (c & 0x3F);
      }
      if (!valid) {
        ++i;
        continue;
      }
      line.push_back(cp);
      i += n;
    }
    if (lineEnd >= text.size()) break;
    lineStart = lineEnd + 1;
  }
  return lines;
}

std::string resolveFontPath(std::string const& requested) {
  if (!requested.empty()) return requested;
  char const* noFallback = std::getenv("VELTO_WATERMARK_NO_FALLBACK");
  if (noFallback != nullptr && std::strcmp(noFallback, "1") == 0) return {};
  for (FallbackFont const& f : kFallbackFonts) {
    if (core::isReadableInputFile(f.path)) return f.path;
  }
  return {};
}

bool loadFont(std::string const& path, std::vector<unsigned char>& data, stbtt_fontinfo& font,
              std::string& error) {
  core::InputFile in(path);
  if (!in.isOpen()) {
    error = core::localizedMessage("Schriftdatei konnte nicht geöffnet werden: ",
                                   "Failed to open the font file: ") +
            path;
    return false;
  }
  std::string const invalid = core::localizedMessage(
      "Schriftdatei ist ungültig oder wird nicht unterstützt: ", "Font file is invalid or unsupported: ");
  if (!in.readAll(data, kMaxFontFileBytes)) {
    // Larger files are no font the TrueType reader takes, so they are refused
    // before any allocation.
    error = in.error() == core::InputFileError::TooLarge
                ? invalid + path
                : core::localizedMessage("Schriftdatei konnte nicht gelesen werden: ",
                                         "Failed to read the font file: ") +
                      path;
    return false;
  }
  if (!fontTablesInsideFile(data)) {
    error = invalid + path;
    return false;
  }
  int const offset = stbtt_GetFontOffsetForIndex(data.data(), 0);
  if (offset < 0 || stbtt_InitFont(&font, data.data(), offset) == 0) {
    error = invalid + path;
    return false;
  }
  return true;
}

float fontScaleForSize(stbtt_fontinfo const& font, double size) {
  double const s = size >= 1.0 ? size : 1.0;
  return stbtt_ScaleForPixelHeight(&font, static_cast<float>(s));
}

TextMetrics measureTextLines(stbtt_fontinfo const& font, TextLines const& lines, float scale) {
  int ascent = 0;
  int descent = 0;
  int lineGap = 0;
  stbtt_GetFontVMetrics(&font, &ascent, &descent, &lineGap);
  bool const kerning = hasKerning(font);
  double widest = 0.0;
  for (auto const& line : lines) {
    double width = 0.0;
    int previous = -1;
    for (std::uint32_t cp : line) {
      int const glyph = glyphIndex(font, cp);
      if (previous >= 0 && kerning) {
        width += stbtt_GetGlyphKernAdvance(&font, previous, glyph) * static_cast<double>(scale);
      }
      width += glyphAdvance(font, glyph) * static_cast<double>(scale);
      previous = glyph;
    }
    widest = std::max(widest, width);
  }
  TextMetrics m;
  m.lineHeight = static_cast<double>(scale) * (ascent - descent + lineGap);
  m.width = std::max(1, clampToInt(std::ceil(widest)));
  m.height = std::max(1, clampToInt(std::ceil(m.lineHeight * static_cast<double>(lines.size()))));
  m.ascent = clampToInt(std::ceil(static_cast<double>(scale) * ascent));
  return m;
}

// Curves are flattened to 0.35 pixels, the reader's setting for whole glyph
// bitmaps.
void rasterizeGlyphWindow(stbtt_fontinfo const& font, int glyph, float scale, int left, int top, int width,
                          int height, unsigned char* pixels) {
  stbtt_vertex* vertices = nullptr;
  int const count = stbtt_GetGlyphShape(&font, glyph, &vertices);
  stbtt__bitmap window{width, height, width, pixels};
  if (count > 0) {
    stbtt_Rasterize(&window, 0.35f, vertices, count, scale, scale, 0.0f, 0.0f, left, top, 1, font.userdata);
  }
  stbtt_FreeShape(&font, vertices);
}

std::vector<float> rasterizeTextLines(stbtt_fontinfo const& font, TextLines const& lines,
                                      TextMetrics const& metrics, float scale) {
  return rasterizeTextWindow(font, lines, metrics, scale, 0, 0, std::max(metrics.width, 0),
                             std::max(metrics.height, 0));
}

std::vector<float> rasterizeTextWindow(stbtt_fontinfo const& font, TextLines const& lines,
                                       TextMetrics const& metrics, float scale, int left, int top, int width,
                                       int height) {
  width = std::max(width, 0);
  height = std::max(height, 0);
  std::vector<float> mask(static_cast<std::size_t>(width) * static_cast<std::size_t>(height), 0.0f);
  // Glyph pixels are kept where the window and the whole mask overlap.
  long long const x0Clip = std::max<long long>(left, 0);
  long long const y0Clip = std::max<long long>(top, 0);
  long long const x1Clip = std::min<long long>(static_cast<long long>(left) + width, std::max(metrics.width, 0));
  long long const y1Clip = std::min<long long>(static_cast<long long>(top) + height, std::max(metrics.height, 0));
  if (x1Clip <= x0Clip || y1Clip <= y0Clip) return mask;
  bool const kerning = hasKerning(font);
  std::vector<unsigned char> bitmap;
  for (std::size_t l = 0; l < lines.size(); ++l) {
    auto const& line = lines[l];
    double const baseline = metrics.ascent + static_cast<double>(l) * metrics.lineHeight;
    double const baseRow = std::round(baseline);
    double pen = 0.0;
    for (std::size_t i = 0; i < line.size(); ++i) {
      int const glyph = glyphIndex(font, line[i]);
      int x0 = 0, y0 = 0, x1 = 0, y1 = 0;
      stbtt_GetGlyphBitmapBoxSubpixel(&font, glyph, scale, scale, 0.0f, 0.0f, &x0, &y0, &x1, &y1);
      long long const gw = static_cast<long long>(x1) - x0;
      long long const gh = static_cast<long long>(y1) - y0;
      double const gx = std::round(pen) + x0;
      double const gy = baseRow + y0;
      bool const visible = gx < static_cast<double>(x1Clip) && gx + static_cast<double>(gw) > x0Clip &&
                           gy < static_cast<double>(y1Clip) && gy + static_cast<double>(gh) > y0Clip;
      if (gw >= 1 && gh >= 1 && visible && gw * gh <= kMaxGlyphBitmapBytes) {
        // Only the part of the glyph inside the window is drawn: a damaged
        // font can give a glyph a box far larger than the text it belongs to.
        auto const ox = static_cast<long long>(gx);
        auto const oy = static_cast<long long>(gy);
        long long const k0 = std::max(0LL, x0Clip - ox);
        long long const j0 = std::max(0LL, y0Clip - oy);
        long long const k1 = std::min(gw, x1Clip - ox);
        long long const j1 = std::min(gh, y1Clip - oy);
        if (k1 > k0 && j1 > j0) {
          long long const cw = k1 - k0;
          long long const ch = j1 - j0;
          bitmap.assign(static_cast<std::size_t>(cw * ch), 0);
          rasterizeGlyphWindow(font, glyph, scale, x0 + static_cast<int>(k0), y0 + static_cast<int>(j0),
                               static_cast<int>(cw), static_cast<int>(ch), bitmap.data());
          for (long long j = 0; j < ch; ++j) {
            float* dst = mask.data() + static_cast<std::size_t>(oy + j0 + j - top) * width +
                         static_cast<std::size_t>(ox + k0 - left);
            unsigned char const* src = bitmap.data() + j * cw;
            for (long long k = 0; k < cw; ++k) dst[k] = std::max(dst[k], src[k] / 255.0f);
          }
        }
      }
      pen += glyphAdvance(font, glyph) * static_cast<double>(scale);
      if (i + 1 < line.size() && kerning) {
        int const next = glyphIndex(font, line[i + 1]);
        pen += stbtt_GetGlyphKernAdvance(&font, glyph, next) * static_cast<double>(scale);
      }
    }
  }
  return mask;
}

bool drawText(RgbaCanvas& canvas, std::string const& text, TextStyle const& style,
              std::string& error, double x, double y) {
  int vertical = 0;
  int horizontal = 0;
  if (!parseAnchor(style.anchor, vertical, horizontal)) {
    error = core::localizedMessage(
                "Unbekannter Ankerpunkt (erwartet z. B. „tl“, „mc“, „br“): ",
                "Unknown anchor point (expected e.g. \"tl\", \"mc\", \"br\"): ") +
            style.anchor;
    return false;
  }
  std::string const path = resolveFontPath(style.fontFile);
  if (path.empty()) {
    std::string const names = fallbackFontNames();
    error = core::localizedMessage(
        "Keine Schriftdatei gefunden: weder eine Schriftdatei gesetzt noch einer der "
        "Standard-Systemfonts vorhanden (" +
            names + ").",
        "No font file found: neither a font file is set nor any of the default system fonts is "
        "available (" +
            names + ").");
    return false;
  }
  std::vector<unsigned char> data;
  stbtt_fontinfo font;
  if (!loadFont(path, data, font, error)) return false;

  float const scale = fontScaleForSize(font, style.size);
  TextLines const lines = decodeUtf8Lines(text);
  TextMetrics const metrics = measureTextLines(font, lines, scale);

  float o = static_cast<float>(style.outline);
  if (!(o > 0.0f)) o = 0.0f;
  o = std::min(o, kMaxOutlineRadius);
  int pad = o > 0.0f ? static_cast<int>(std::ceil(o)) : 0;
  if (style.shadow && pad < 5) pad = 4;
  double const blockW = static_cast<double>(metrics.width) + 2.0 * pad;
  double const blockH = static_cast<double>(metrics.height) + 2.0 * pad;
  if (!textBlockFits(blockW, blockH, error)) return false;

  int const PW = static_cast<int>(blockW);
  int const PH = static_cast<int>(blockH);
  double left = x;
  double top = y;
  if (horizontal == 2) left -= PW;
  if (horizontal == 1) left -= PW / 2.0;
  if (vertical == 2) top -= PH;
  if (vertical == 1) top -= PH / 2.0;
  left = std::round(left);
  top = std::round(top);
  // A block that lies wholly outside the canvas (or at a position that is not
  // a number) draws nothing.
  if (!(left < canvas.width && left + PW > 0 && top < canvas.height && top + PH > 0)) return true;
  if (canvas.pixels.size() / 4 < static_cast<std::size_t>(canvas.width) * canvas.height) return true;
  auto const ox = static_cast<long long>(left);
  auto const oy = static_cast<long long>(top);

  // The block is drawn only where it meets the canvas, with a border wide
  // enough for the shadow's shift and blur and the outline's reach; the block
  // itself may be far larger than the canvas.
  long long const reach = pad + 4;
  auto const wx0 = static_cast<int>(std::max(0LL, -ox - reach));
  auto const wy0 = static_cast<int>(std::max(0LL, -oy - reach));
  auto const wx1 = static_cast<int>(std::min<long long>(PW, canvas.width - ox + reach));
  auto const wy1 = static_cast<int>(std::min<long long>(PH, canvas.height - oy + reach));
  int const WW = wx1 - wx0;
  int const WH = wy1 - wy0;
  std::vector<float> const padded =
      rasterizeTextWindow(font, lines, metrics, scale, wx0 - pad, wy0 - pad, WW, WH);
  std::vector<float> shadow;
  if (style.shadow) {
    shadow = boxBlurCoverageMask(shiftCoverageMask(padded, WW, WH, 2, 2), WW, WH, 2);
  }
  std::vector<float> outline;
  if (o > 0.0f) outline = dilateCoverageMask(padded, WW, WH, o);

  RgbaColor const glyphColor = style.color;
  for (int r = 0; r < WH; ++r) {
    long long const cy = oy + wy0 + r;
    if (cy < 0 || cy >= canvas.height) continue;
    for (int c = 0; c < WW; ++c) {
      long long const cx = ox + wx0 + c;
      if (cx < 0 || cx >= canvas.width) continue;
      std::size_t const i = static_cast<std::size_t>(r) * WW + c;
      float* p = canvas.pixels.data() + (static_cast<std::size_t>(cy) * canvas.width + cx) * 4;
      RgbaColor px{p[0], p[1], p[2], p[3]};
      if (!shadow.empty() && shadow[i] > 0.0f) {
        px = blendOver(RgbaColor{0.0f, 0.0f, 0.0f, 0.5f * shadow[i]}, px);
      }
      if (!outline.empty() && outline[i] > 0.0f) {
        px = blendOver(RgbaColor{0.0f, 0.0f, 0.0f, 0.5f * outline[i]}, px);
      }
      if (padded[i] > 0.0f) {
        px = blendOver(
            RgbaColor{glyphColor[0], glyphColor[1], glyphColor[2], padded[i] * glyphColor[3]}, px);
      }
      std::copy(px.begin(), px.end(), p);
    }
  }
  return true;
}

}  // namespace velto::nodes::detail
