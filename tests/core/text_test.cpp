#include "core/text_kit.h"

#include <stb/stb_truetype.h>

#include <gtest/gtest.h>

#include <cmath>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <string>
#include <vector>

#include "core/messages.h"
#include "tests/support/env_guard.h"
#include "tests/support/message_locale_guard.h"

using namespace velto::nodes::detail;
namespace fs = std::filesystem;

namespace {

constexpr char kDejaVu[] = "/usr/share/fonts/truetype/dejavu/DejaVuSans.ttf";

using velto::testing::EnvGuard;
using velto::testing::MessageLocaleGuard;

std::vector<unsigned char> readFile(char const* path) {
  std::ifstream in(path, std::ios::binary);
  return {std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>()};
}

fs::path writeTemp(std::string const& name, std::vector<unsigned char> const& bytes) {
  fs::path const p = fs::path(::testing::TempDir()) / ("velto_text_" + name);
  std::ofstream out(p, std::ios::binary | std::ios::trunc);
  out.write(reinterpret_cast<char const*>(bytes.data()), static_cast<std::streamsize>(bytes.size()));
  return p;
}

std::uint32_t u32At(std::vector<unsigned char> const& d, std::size_t at) {
  return (std::uint32_t{d[at]} << 24) | (std::uint32_t{d[at + 1]} << 16) |
         (std::uint32_t{d[at + 2]} << 8) | d[at + 3];
}
void putU32(std::vector<unsigned char>& d, std::size_t at, std::uint32_t v) {
  d[at] = static_cast<unsigned char>(v >> 24);
  d[at + 1] = static_cast<unsigned char>(v >> 16);
  d[at + 2] = static_cast<unsigned char>(v >> 8);
  d[at + 3] = static_cast<unsigned char>(v);
}
void putU16(std::vector<unsigned char>& d, std::size_t at, std::uint32_t v) {
  d[at] = static_cast<unsigned char>(v >> 8);
  d[at + 1] = static_cast<unsigned char>(v);
}
// Byte position of a table's directory entry.
std::size_t directoryEntry(std::vector<unsigned char> const& d, char const* tag) {
  std::size_t const n = (std::size_t{d[4]} << 8) | d[5];
  for (std::size_t i = 0; i < n; ++i) {
    if (std::equal(tag, tag + 4, d.begin() + static_cast<std::ptrdiff_t>(12 + 16 * i))) {
      return 12 + 16 * i;
    }
  }
  ADD_FAILURE() << "no table " << tag;
  return 12;
}

class DejaVuTest : public ::testing::Test {
 protected:
  void SetUp() override {
    ASSERT_TRUE(fs::exists(kDejaVu)) << "fonts-dejavu-core is part of the set-up";
    std::string error;
    ASSERT_TRUE(loadFont(kDejaVu, data_, font_, error)) << error;
  }
  std::vector<unsigned char> data_;
  stbtt_fontinfo font_{};
};

TEST(DecodeUtf8Lines, LinesAndLenientDecoding) {
  using Lines = TextLines;
  struct Case {
    std::string text;
    Lines expected;
  };
  Case const cases[] = {
      {"a\nb", {{'a'}, {'b'}}},
      {"a\n", {{'a'}, {}}},
      {"", {{}}},
      {"x\r\ny", {{'x', 13}, {'y'}}},
      {"\xC3\xA9", {{0xE9}}},
      {"\xC3\x41", {{0x41}}},                 // broken sequence: lead byte skipped
      {"ab\xE2", {{'a', 'b'}}},               // truncated tail dropped
      {"ab\xE2\x82\nc", {{'a', 'b'}, {'c'}}}, // per line
      {"\xFF" "a\x80", {{'a'}}},
      {"\xE2\x82\xAC\xF0\x9F\x98\x80", {{0x20AC, 0x1F600}}},
  };
  for (Case const& c : cases) EXPECT_EQ(decodeUtf8Lines(c.text), c.expected) << c.text;
}

TEST(ParseAnchor, TwoLetterCodes) {
  int v = -1;
  int h = -1;
  EXPECT_TRUE(parseAnchor("tl", v, h));
  EXPECT_EQ(v, 0);
  EXPECT_EQ(h, 0);
  EXPECT_TRUE(parseAnchor("br", v, h));
  EXPECT_EQ(v, 2);
  EXPECT_EQ(h, 2);
  EXPECT_TRUE(parseAnchor("mc", v, h));
  EXPECT_EQ(v, 1);
  EXPECT_EQ(h, 1);
  for (char const* bad : {"xx", "t", "tlx", "", "lt", "TL"}) {
    EXPECT_FALSE(parseAnchor(bad, v, h)) << bad;
  }
  EXPECT_FALSE(parseAnchor(std::string("t\0", 2), v, h));
}

TEST(ResolveFontPath, RequestedPathThenFallbackList) {
  EXPECT_EQ(resolveFontPath("/no/such/font.ttf"), "/no/such/font.ttf");
  {
    EnvGuard env("VELTO_WATERMARK_NO_FALLBACK", "1");
    EXPECT_EQ(resolveFontPath(""), "");
  }
  {
    EnvGuard env("VELTO_WATERMARK_NO_FALLBACK", "0");
    EXPECT_EQ(resolveFontPath(""), kDejaVu);  // DejaVu Sans comes first
  }
  EnvGuard env("VELTO_WATERMARK_NO_FALLBACK", "yes");
  EXPECT_EQ(resolveFontPath(""), kDejaVu);
}

// Writes the bytes as a font file and expects loadFont (English messages) to
// refuse it as invalid.
void expectRefused(std::string const& name, std::vector<unsigned char> const& bytes) {
  fs::path const p = writeTemp(name, bytes);
  std::string err;
  std::vector<unsigned char> d;
  stbtt_fontinfo f{};
  EXPECT_FALSE(loadFont(p.string(), d, f, err)) << name;
  EXPECT_EQ(err, "Font file is invalid or unsupported: " + p.string()) << name;
  fs::remove(p);
}

TEST(LoadFont, RefusesMissingAndMalformedFiles) {
  MessageLocaleGuard english(velto::core::MessageLocale::English);
  std::vector<unsigned char> const good = readFile(kDejaVu);
  ASSERT_GT(good.size(), 1000u);

  std::vector<unsigned char> data;
  stbtt_fontinfo font{};
  std::string error;
  EXPECT_FALSE(loadFont("/no/such/font.ttf", data, font, error));
  EXPECT_EQ(error, "Failed to open the font file: /no/such/font.ttf");

  std::string const text = "This is not a font, just some words.\n";
  expectRefused("text.ttf", std::vector<unsigned char>(text.begin(), text.end()));
  expectRefused("empty.ttf", {});
  expectRefused("short.ttf", {0, 1, 0});
  expectRefused("truncated.ttf", std::vector<unsigned char>(good.begin(), good.begin() + 4096));
  expectRefused("halved.ttf",
                std::vector<unsigned char>(good.begin(), good.begin() + good.size() / 2));
  std::vector<unsigned char> garbage(4096);
  for (std::size_t i = 0; i < garbage.size(); ++i) garbage[i] = static_cast<unsigned char>(i * 131 + 7);
  garbage[0] = 0, garbage[1] = 1, garbage[2] = 0, garbage[3] = 0;  // a plausible version tag
  expectRefused("garbage.ttf", garbage);

  {  // a table directory entry pointing past the end of the file
    std::vector<unsigned char> bad = good;
    putU32(bad, directoryEntry(bad, "glyf") + 8, 0x7ffffff0u);
    expectRefused("far_table.ttf", bad);
  }
  {  // a length that runs past the end
    std::vector<unsigned char> bad = good;
    std::size_t const e = directoryEntry(bad, "name");
    putU32(bad, e + 12, static_cast<std::uint32_t>(bad.size()));
    expectRefused("long_table.ttf", bad);
  }
  {  // more horizontal metrics than the hmtx table holds
    std::vector<unsigned char> bad = good;
    std::size_t const hhea = u32At(bad, directoryEntry(bad, "hhea") + 8);
    putU16(bad, hhea + 34, 0xffff);
    expectRefused("hmtx.ttf", bad);
  }
  {  // side bearings of the glyphs after the long metrics past the hmtx table
    std::vector<unsigned char> bad = good;
    std::size_t const hhea = u32At(bad, directoryEntry(bad, "hhea") + 8);
    putU16(bad, hhea + 34, 1);
    putU32(bad, directoryEntry(bad, "hmtx") + 12, 6);
    expectRefused("side_bearings.ttf", bad);
  }
  {  // a glyph location past the glyph table
    std::vector<unsigned char> bad = good;
    std::size_t const head = u32At(bad, directoryEntry(bad, "head") + 8);
    std::size_t const loca = u32At(bad, directoryEntry(bad, "loca") + 8);
    ASSERT_EQ(bad[head + 51], 1) << "DejaVu Sans uses long glyph locations";
    putU32(bad, loca + 4 * 5, 0xfffffff0u);
    expectRefused("loca.ttf", bad);
  }
  {  // a TrueType collection whose first font lies outside the file
    std::vector<unsigned char> ttc{'t', 't', 'c', 'f', 0, 1, 0, 0, 0, 0, 0, 1, 0, 0x10, 0, 0};
    expectRefused("collection.ttc", ttc);
  }

  EXPECT_TRUE(loadFont(kDejaVu, data, font, error)) << error;
}

// Fonts whose tables lie inside the file but that the TrueType reader would
// abort on (unimplemented formats), loop on or read past the file with.
TEST(LoadFont, RefusesFontsTheReaderCannotLayOut) {
  MessageLocaleGuard english(velto::core::MessageLocale::English);
  std::vector<unsigned char> const good = readFile(kDejaVu);
  ASSERT_GT(good.size(), 1000u);
  std::size_t const cmap = u32At(good, directoryEntry(good, "cmap") + 8);
  std::size_t const glyf = u32At(good, directoryEntry(good, "glyf") + 8);
  std::size_t const loca = u32At(good, directoryEntry(good, "loca") + 8);
  // DejaVu Sans maps characters through its last record, (3, 10), a format 12
  // subtable; glyph 126 is built from components.
  std::size_t const records = (std::size_t{good[cmap + 2]} << 8) | good[cmap + 3];
  std::size_t const last = cmap + 4 + 8 * (records - 1);
  ASSERT_EQ(good[last + 1], 3);
  ASSERT_EQ(good[last + 3], 10);
  std::size_t const subtable = cmap + u32At(good, last + 4);
  ASSERT_EQ(good[subtable + 1], 12);
  std::size_t const compound = glyf + u32At(good, loca + 4 * 126);
  ASSERT_EQ(good[compound], 0xff) << "a negative contour count";

  {  // a character map format the reader does not implement
    std::vector<unsigned char> bad = good;
    putU16(bad, subtable, 2);
    expectRefused("cmap_format.ttf", bad);
  }
  {  // more character groups than the file holds
    std::vector<unsigned char> bad = good;
    putU32(bad, subtable + 12, 0x10000000u);
    expectRefused("cmap_groups.ttf", bad);
  }
  {  // a component placed by matching points rather than by an offset
    std::vector<unsigned char> bad = good;
    bad[compound + 11] = static_cast<unsigned char>(bad[compound + 11] & ~0x02);
    expectRefused("match_points.ttf", bad);
  }
  {  // a compound glyph that contains itself
    std::vector<unsigned char> bad = good;
    putU16(bad, compound + 12, 126);
    expectRefused("self_compound.ttf", bad);
  }
  {  // the last simple glyph of the table claiming more points than the table has bytes left
    std::vector<unsigned char> bad = good;
    std::size_t const maxp = u32At(good, directoryEntry(good, "maxp") + 8);
    std::size_t const glyphs = (std::size_t{good[maxp + 4]} << 8) | good[maxp + 5];
    std::size_t last = 0;
    for (std::size_t g = 0; g < glyphs; ++g) {
      std::size_t const start = u32At(good, loca + 4 * g);
      bool const simple = u32At(good, loca + 4 * (g + 1)) > start && good[glyf + start] < 0x80;
      if (simple && start > last) last = start;
    }
    std::size_t const at = glyf + last;
    std::size_t const contours = (std::size_t{good[at]} << 8) | good[at + 1];
    ASSERT_GT(contours, 0u);
    putU16(bad, at + 10 + 2 * (contours - 1), 0xfffe);
    expectRefused("many_points.ttf", bad);
  }
  {  // a simple glyph of one point, off the curve: the reader looks at the point after it
    std::vector<unsigned char> bad = good;
    std::size_t g = 1;
    while (u32At(good, loca + 4 * (g + 1)) < u32At(good, loca + 4 * g) + 32 ||
           good[glyf + u32At(good, loca + 4 * g)] >= 0x80) {
      ++g;
    }
    std::size_t const at = glyf + u32At(good, loca + 4 * g);
    putU16(bad, at, 1);       // one contour
    putU16(bad, at + 10, 0);  // ending on point 0
    putU16(bad, at + 12, 0);  // no instructions
    bad[at + 14] = 0x00;      // off the curve, both coordinates as words
    expectRefused("lone_off_curve_point.ttf", bad);
  }
  {  // a component moved so far that its points leave the 16 bits the reader stores them in
    std::vector<unsigned char> bad = good;
    ASSERT_EQ(bad[compound + 17] & 0x01, 1) << "the second component's offsets are words";
    putU16(bad, compound + 20, 0x7fff);
    expectRefused("component_past_16_bits.ttf", bad);
  }
  {  // the unedited font still loads
    std::vector<unsigned char> d;
    stbtt_fontinfo f{};
    std::string err;
    EXPECT_TRUE(loadFont(kDejaVu, d, f, err)) << err;
  }
}

// A character map may name glyphs beyond the font's glyph count; the reader
// would look their metrics up past its tables. They draw as the missing glyph.
TEST(LoadFont, GlyphsBeyondTheCountDrawAsTheMissingGlyph) {
  std::vector<unsigned char> font = readFile(kDejaVu);
  ASSERT_GT(font.size(), 1000u);
  std::size_t const maxp = u32At(font, directoryEntry(font, "maxp") + 8);
  putU16(font, maxp + 4, 40);  // 'A' is glyph 36 in DejaVu Sans, 'W' one far above
  fs::path const p = writeTemp("few_glyphs.ttf", font);
  std::vector<unsigned char> data;
  stbtt_fontinfo info{};
  std::string error;
  ASSERT_TRUE(loadFont(p.string(), data, info, error)) << error;
  float const scale = fontScaleForSize(info, 40.0);
  auto width = [&](std::string const& text) { return measureTextLines(info, decodeUtf8Lines(text), scale).width; };
  EXPECT_EQ(width("W"), width("\xF4\x8F\xBF\xBF"));  // U+10FFFF, which no font maps
  EXPECT_NE(width("A"), width("W"));
  RgbaCanvas canvas(80, 60);
  TextStyle style;
  style.fontFile = p.string();
  style.size = 40.0;
  EXPECT_TRUE(drawText(canvas, "AWA", style, error, 2.0, 2.0)) << error;
  fs::remove(p);
}

// A glyph location moved into the middle of another glyph's data: the font
// passes every table check, and its outline of 'o' is whatever bytes follow.
// Laying such an outline out must neither fail an assertion of the reader nor
// touch memory outside its buffers.
TEST(LoadFont, GarbledOutlinesRasteriseWithoutAborting) {
  std::vector<unsigned char> bad = readFile(kDejaVu);
  ASSERT_GT(bad.size(), 1000u);
  std::size_t const loca = u32At(bad, directoryEntry(bad, "loca") + 8);
  std::size_t const o = 82;  // the glyph of 'o'
  ASSERT_EQ(bad[loca + 4 * o + 2], 49);
  bad[loca + 4 * o + 2] = 166;
  fs::path const p = writeTemp("garbled.ttf", bad);
  std::vector<unsigned char> data;
  stbtt_fontinfo font{};
  std::string error;
  ASSERT_TRUE(loadFont(p.string(), data, font, error)) << error;
  ASSERT_EQ(stbtt_FindGlyphIndex(&font, 'o'), static_cast<int>(o));
  float const scale = fontScaleForSize(font, 20.0);
  TextLines const lines = decodeUtf8Lines("Hello world");
  TextMetrics const metrics = measureTextLines(font, lines, scale);
  std::vector<float> const mask = rasterizeTextLines(font, lines, metrics, scale);
  EXPECT_EQ(mask.size(), static_cast<std::size_t>(metrics.width) * static_cast<std::size_t>(metrics.height));
  for (float v : mask) ASSERT_TRUE(v >= 0.0f && v <= 1.0f);
  fs::remove(p);
}

TEST(LoadFont, FirstFontOfACollection) {
  // DejaVu Sans wrapped as the only font of a collection; table offsets count
  // from the start of the file, so each moves by the 16-byte header.
  std::vector<unsigned char> const single = readFile(kDejaVu);
  std::vector<unsigned char> ttc{'t', 't', 'c', 'f', 0, 1, 0, 0, 0, 0, 0, 1, 0, 0, 0, 16};
  ttc.insert(ttc.end(), single.begin(), single.end());
  std::size_t const tables = (std::size_t{single[4]} << 8) | single[5];
  for (std::size_t i = 0; i < tables; ++i) {
    std::size_t const at = 16 + 12 + 16 * i + 8;
    putU32(ttc, at, u32At(ttc, at) + 16);
  }
  fs::path const p = writeTemp("wrapped.ttc", ttc);
  std::vector<unsigned char> data;
  stbtt_fontinfo font{};
  std::string error;
  ASSERT_TRUE(loadFont(p.string(), data, font, error)) << error;
  EXPECT_EQ(font.fontstart, 16);
  EXPECT_NE(stbtt_FindGlyphIndex(&font, 'A'), 0);
  fs::remove(p);
}

TEST(LoadFont, GermanMessages) {
  std::vector<unsigned char> data;
  stbtt_fontinfo font{};
  std::string error;
  EXPECT_FALSE(loadFont("/no/such/font.ttf", data, font, error));
  EXPECT_EQ(error, "Schriftdatei konnte nicht geöffnet werden: /no/such/font.ttf");
}

TEST_F(DejaVuTest, MetricsFollowTheFontTables) {
  float const scale = fontScaleForSize(font_, 32.0);
  int ascent = 0, descent = 0, gap = 0;
  stbtt_GetFontVMetrics(&font_, &ascent, &descent, &gap);
  EXPECT_FLOAT_EQ(scale, 32.0f / static_cast<float>(ascent - descent));

  TextLines const lines = decodeUtf8Lines("Hello\nWo");
  TextMetrics const m = measureTextLines(font_, lines, scale);
  double const lineHeight = static_cast<double>(scale) * (ascent - descent + gap);
  EXPECT_DOUBLE_EQ(m.lineHeight, lineHeight);
  EXPECT_EQ(m.height, static_cast<int>(std::ceil(2 * lineHeight)));
  EXPECT_EQ(m.ascent, static_cast<int>(std::ceil(static_cast<double>(scale) * ascent)));

  // Reference width of the first (wider) line: advances plus kerning.
  double width = 0.0;
  std::string const hello = "Hello";
  for (std::size_t i = 0; i < hello.size(); ++i) {
    int const g = stbtt_FindGlyphIndex(&font_, hello[i]);
    int adv = 0, lsb = 0;
    stbtt_GetGlyphHMetrics(&font_, g, &adv, &lsb);
    width += adv * static_cast<double>(scale);
    if (i + 1 < hello.size()) {
      width += stbtt_GetGlyphKernAdvance(&font_, g, stbtt_FindGlyphIndex(&font_, hello[i + 1])) *
               static_cast<double>(scale);
    }
  }
  EXPECT_EQ(m.width, static_cast<int>(std::ceil(width)));

  // An empty text still measures one line of at least 1 x 1.
  TextMetrics const empty = measureTextLines(font_, decodeUtf8Lines(""), scale);
  EXPECT_EQ(empty.width, 1);
  EXPECT_EQ(empty.height, static_cast<int>(std::ceil(lineHeight)));
}

TEST_F(DejaVuTest, RasterisedGlyphsStayWithinTheBlock) {
  float const scale = fontScaleForSize(font_, 40.0);
  TextLines const lines = decodeUtf8Lines("AVATAR\nl");
  TextMetrics const m = measureTextLines(font_, lines, scale);
  std::vector<float> const mask = rasterizeTextLines(font_, lines, m, scale);
  ASSERT_EQ(mask.size(), static_cast<std::size_t>(m.width) * m.height);
  float maxValue = 0.0f;
  for (float v : mask) {
    EXPECT_GE(v, 0.0f);
    EXPECT_LE(v, 1.0f);  // kerned glyphs overlap; coverage merges by maximum
    maxValue = std::max(maxValue, v);
  }
  EXPECT_EQ(maxValue, 1.0f);
  // The second line's "l" is a full-height stem below the first baseline.
  int const secondTop = static_cast<int>(std::round(m.ascent + m.lineHeight)) - m.ascent / 2;
  bool inkOnSecondLine = false;
  for (int x = 0; x < m.width / 3; ++x) inkOnSecondLine |= mask[secondTop * m.width + x] > 0.5f;
  EXPECT_TRUE(inkOnSecondLine);
}

TEST_F(DejaVuTest, SizesBelowOneRenderAsOne) {
  EXPECT_EQ(fontScaleForSize(font_, 0.2), fontScaleForSize(font_, 1.0));
  EXPECT_EQ(fontScaleForSize(font_, std::nan("")), fontScaleForSize(font_, 1.0));
}

RgbaColor const kRed{1.0f, 0.0f, 0.0f, 1.0f};

TextStyle styleWith(char const* anchor, double size = 20.0) {
  TextStyle s;
  s.size = size;
  s.color = kRed;
  s.anchor = anchor;
  s.fontFile = kDejaVu;
  return s;
}

TEST_F(DejaVuTest, AnchorTopLeftPlacesTheMaskAtThePoint) {
  TextStyle const style = styleWith("tl");
  float const scale = fontScaleForSize(font_, style.size);
  TextLines const lines = decodeUtf8Lines("Hg");
  TextMetrics const m = measureTextLines(font_, lines, scale);
  std::vector<float> const mask = rasterizeTextLines(font_, lines, m, scale);

  RgbaCanvas canvas(80, 60);
  std::string error;
  ASSERT_TRUE(drawText(canvas, "Hg", style, error, 10.4, 7.6)) << error;  // rounds to (10, 8)
  for (int y = 0; y < canvas.height; ++y) {
    for (int x = 0; x < canvas.width; ++x) {
      int const mx = x - 10;
      int const my = y - 8;
      float const expected = (mx >= 0 && my >= 0 && mx < m.width && my < m.height)
                                 ? mask[static_cast<std::size_t>(my) * m.width + mx]
                                 : 0.0f;
      ASSERT_FLOAT_EQ(canvasPixel(canvas, x, y)[3], expected) << x << "," << y;
      if (expected > 0.0f) {
        ASSERT_FLOAT_EQ(canvasPixel(canvas, x, y)[0], 1.0f);
      }
    }
  }
}

TEST_F(DejaVuTest, AnchorsReferToTheBlockCorners) {
  TextStyle const tl = styleWith("tl");
  TextLines const lines = decodeUtf8Lines("Mix");
  TextMetrics const m = measureTextLines(font_, lines, fontScaleForSize(font_, tl.size));
  std::string error;
  RgbaCanvas ref(90, 60);
  ASSERT_TRUE(drawText(ref, "Mix", tl, error, 20, 15));

  struct Case {
    char const* anchor;
    double x, y;
  };
  Case const cases[] = {
      {"br", 20.0 + m.width, 15.0 + m.height},
      {"tr", 20.0 + m.width, 15.0},
      {"bl", 20.0, 15.0 + m.height},
      {"mc", 20.0 + m.width / 2.0, 15.0 + m.height / 2.0},
      {"ml", 20.0, 15.0 + m.height / 2.0},
      {"tc", 20.0 + m.width / 2.0, 15.0},
  };
  for (Case const& c : cases) {
    RgbaCanvas canvas(90, 60);
    ASSERT_TRUE(drawText(canvas, "Mix", styleWith(c.anchor), error, c.x, c.y)) << error;
    EXPECT_EQ(canvas.pixels, ref.pixels) << c.anchor;
  }
}

TEST_F(DejaVuTest, ShadowPadsTheBlockByFour) {
  TextStyle style = styleWith("tl");
  style.color = RgbaColor{1.0f, 1.0f, 1.0f, 1.0f};
  RgbaCanvas plain(80, 50);
  RgbaCanvas shadowed(80, 50);
  std::string error;
  ASSERT_TRUE(drawText(plain, "T", style, error, 10, 10));
  style.shadow = true;
  ASSERT_TRUE(drawText(shadowed, "T", style, error, 6, 6));  // the glyphs land 4 px in

  bool sawShadow = false;
  for (int y = 0; y < 50; ++y) {
    for (int x = 0; x < 80; ++x) {
      RgbaColor const p = canvasPixel(plain, x, y);
      RgbaColor const s = canvasPixel(shadowed, x, y);
      if (p[3] == 1.0f) {
        ASSERT_EQ(s, p) << x << "," << y;  // opaque glyph pixels cover the shadow
      }
      if (p[3] == 0.0f && s[3] > 0.0f) {
        sawShadow = true;
        ASSERT_EQ(s[0], 0.0f);  // black
        ASSERT_LE(s[3], 0.5f);
      }
    }
  }
  EXPECT_TRUE(sawShadow);
  // The shadow is offset down and right: the pixel just below-right of the
  // T's bar end is dark while the one above-left of the bar stays clear.
  EXPECT_EQ(canvasPixel(shadowed, 9, 9)[3], 0.0f);
}

TEST_F(DejaVuTest, OutlineDarkensAroundTheGlyphs) {
  TextStyle style = styleWith("tl", 24.0);
  style.outline = 2.0;
  style.color = RgbaColor{1.0f, 1.0f, 1.0f, 1.0f};
  RgbaCanvas canvas(80, 50);
  std::string error;
  ASSERT_TRUE(drawText(canvas, "I", style, error, 0, 0));
  // The padded block starts 2 px in; the stem has black ink 1 px to its left.
  int stemLeft = -1;
  int const row = 20;
  for (int x = 0; x < 80 && stemLeft < 0; ++x) {
    if (canvasPixel(canvas, x, row)[0] == 1.0f && canvasPixel(canvas, x, row)[3] == 1.0f) stemLeft = x;
  }
  ASSERT_GT(stemLeft, 1);
  RgbaColor const ring = canvasPixel(canvas, stemLeft - 2, row);
  EXPECT_FLOAT_EQ(ring[3], 0.5f);
  EXPECT_EQ(ring[0], 0.0f);
}

// A block hanging over the canvas edges is drawn only where it meets the
// canvas; shadow and outline there are the same as on a canvas holding all of it.
TEST_F(DejaVuTest, BlockCutByTheCanvasMatchesTheWholeBlock) {
  TextStyle style = styleWith("tl", 40.0);
  style.color = RgbaColor{1.0f, 0.8f, 0.2f, 1.0f};
  struct Case {
    double outline;
    bool shadow;
  };
  for (Case c : {Case{0.0, false}, Case{0.0, true}, Case{3.0, false}, Case{7.5, true}}) {
    SCOPED_TRACE(testing::Message() << "outline " << c.outline << " shadow " << c.shadow);
    style.outline = c.outline;
    style.shadow = c.shadow;
    RgbaCanvas whole(400, 160);
    RgbaCanvas cut(60, 30);
    std::string error;
    ASSERT_TRUE(drawText(whole, "Wgy\nAQ", style, error, 20, 10)) << error;
    ASSERT_TRUE(drawText(cut, "Wgy\nAQ", style, error, 20 - 55, 10 - 37)) << error;
    int inked = 0;
    for (int y = 0; y < cut.height; ++y) {
      for (int x = 0; x < cut.width; ++x) {
        ASSERT_EQ(canvasPixel(cut, x, y), canvasPixel(whole, x + 55, y + 37)) << x << "," << y;
        inked += canvasPixel(cut, x, y)[3] > 0.0f ? 1 : 0;
      }
    }
    EXPECT_GT(inked, 0);
  }
}

TEST(DrawText, FailuresComeInOrderAndDrawNothing) {
  MessageLocaleGuard english(velto::core::MessageLocale::English);
  RgbaCanvas canvas(20, 20);
  std::string error;
  TextStyle style;
  {
    EnvGuard env("VELTO_WATERMARK_NO_FALLBACK", "1");
    for (char const* bad : {"xx", "t", "tlx"}) {
      style.anchor = bad;
      EXPECT_FALSE(drawText(canvas, "a", style, error, 0, 0));
      EXPECT_EQ(error, std::string("Unknown anchor point (expected e.g. \"tl\", \"mc\", \"br\"): ") + bad);
    }
    style.anchor = "tl";
    EXPECT_FALSE(drawText(canvas, "a", style, error, 0, 0));
    EXPECT_EQ(error,
              "No font file found: neither a font file is set nor any of the default system "
              "fonts is available (DejaVu Sans/Liberation Sans/Helvetica/Arial).");
    velto::core::setMessageLocale(velto::core::MessageLocale::German);
    EXPECT_FALSE(drawText(canvas, "a", style, error, 0, 0));
    EXPECT_EQ(error,
              "Keine Schriftdatei gefunden: weder eine Schriftdatei gesetzt noch einer der "
              "Standard-Systemfonts vorhanden (DejaVu Sans/Liberation Sans/Helvetica/Arial).");
    velto::core::setMessageLocale(velto::core::MessageLocale::English);
  }
  style.fontFile = "/no/such/font.ttf";
  EXPECT_FALSE(drawText(canvas, "a", style, error, 0, 0));
  EXPECT_EQ(error, "Failed to open the font file: /no/such/font.ttf");

  fs::path const notFont = writeTemp("words.ttf", {'h', 'e', 'l', 'l', 'o'});
  style.fontFile = notFont.string();
  EXPECT_FALSE(drawText(canvas, "a", style, error, 0, 0));
  EXPECT_EQ(error, "Font file is invalid or unsupported: " + notFont.string());
  fs::remove(notFont);

  // A block far too large to hold is refused rather than allocated.
  style.fontFile = kDejaVu;
  style.size = 1e9;
  EXPECT_FALSE(drawText(canvas, "a", style, error, 0, 0));
  EXPECT_EQ(error, "The text block is too large to draw.");

  for (float v : canvas.pixels) ASSERT_EQ(v, 0.0f);
}

TEST(DrawText, FallbackFontAndBlankText) {
  EnvGuard env("VELTO_WATERMARK_NO_FALLBACK", "0");
  RgbaCanvas canvas(40, 40);
  std::string error;
  TextStyle style;  // no font file: the fallback list
  EXPECT_TRUE(drawText(canvas, " \n ", style, error, 0, 0)) << error;
  for (float v : canvas.pixels) ASSERT_EQ(v, 0.0f);
  EXPECT_TRUE(drawText(canvas, "W", style, error, 0, 0)) << error;
  float ink = 0.0f;
  for (std::size_t i = 3; i < canvas.pixels.size(); i += 4) ink += canvas.pixels[i];
  EXPECT_GT(ink, 10.0f);
  // Positions far outside or not numbers draw nothing and still succeed.
  RgbaCanvas other(40, 40);
  EXPECT_TRUE(drawText(other, "W", style, error, 1e300, 0));
  EXPECT_TRUE(drawText(other, "W", style, error, std::nan(""), 0));
  for (float v : other.pixels) ASSERT_EQ(v, 0.0f);
}

}  // namespace
