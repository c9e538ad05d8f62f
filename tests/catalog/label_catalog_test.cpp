// The catalog key and the English parameter labels: the lookup's language and
// fallback rules and the rows of every node family.
#include "catalog/label_catalog.h"

#include <gtest/gtest.h>

#include <cstdint>
#include <map>
#include <set>
#include <string>
#include <string_view>
#include <unordered_set>

#include "catalog/label_rows.h"
#include "tests/catalog/utf8_code_points.h"

namespace velto::catalog {
namespace {

TEST(MakeKey, JoinsIdAndKeyWithOneUnitSeparator) {
  const std::string key = makeKey("velto.filter.gaussianblur", "radius");
  ASSERT_EQ(key.size(), 32u);
  EXPECT_EQ(key[25], '\x1F');
  EXPECT_EQ(key, std::string("velto.filter.gaussianblur") + '\x1F' + "radius");
  EXPECT_EQ(makeKey("", ""), std::string(1, '\x1F'));
  EXPECT_EQ(makeKey(" a", "b "), std::string(" a") + '\x1F' + "b ");
}

struct LookupCase {
  Locale locale;
  std::string typeId;
  std::string paramKey;
  std::string fallback;
  std::string expected;
};

TEST(ParamLabel, PicksRowOrFallbackByLanguage) {
  const Locale english = Locale::English;
  const Locale german = Locale::German;
  const auto seven = static_cast<Locale>(7);
  const LookupCase cases[] = {
      // A row wins whatever the fallback says.
      {english, "velto.blend.mix", "mix", "Deckkraft", "Opacity"},
      {english, "velto.blend.mix", "mix", "", "Opacity"},
      {english, "velto.blend.mix", "mix", "Farbraum", "Opacity"},
      {english, "velto.adjust.huesat", "colorSpace", "Farbraum", "Color Space"},
      {english, "velto.control.xypad", "mix", "Mischung", "Mix"},
      // German, and any value that is not English, never looks at the rows.
      {german, "velto.blend.mix", "mix", "Deckkraft", "Deckkraft"},
      {seven, "velto.blend.mix", "mix", "Deckkraft", "Deckkraft"},
      {german, "velto.test.unlisted", "colorSpace", "Farbraum", "Farbraum"},
      {seven, "velto.test.unlisted", "colorSpace", "Farbraum", "Farbraum"},
      // Without a row only exactly "Farbraum" is translated.
      {english, "velto.test.unlisted", "colorSpace", "Farbraum", "Color Space"},
      {english, "velto.test.unlisted", "colorSpace", "Farbraum ", "Farbraum "},
      {english, "velto.test.unlisted", "colorSpace", "farbraum", "farbraum"},
      {english, "velto.test.unlisted", "colorSpace", "Farbraum:", "Farbraum:"},
      {english, "velto.test.unlisted", "colorSpace", "", ""},
      {english, "velto.test.unlisted", "colorSpace", "Größe", "Größe"},
      // Keys match whole and case-sensitively.
      {english, "velto.blend.mix", "Mix", "Deckkraft", "Deckkraft"},
      {english, "velto.blend.mix ", "mix", "Deckkraft", "Deckkraft"},
      {english, "velto.math.lerp", "T", "Faktor", "Faktor"},
      {english, "velto.adjust.saturation", "colorSpace", "Raum", "Raum"},
      {english, "velto.struct.subpatch", "patchFiles", "Dateien", "Dateien"},
      // Hidden state parameters have no row and keep their German label.
      {english, "velto.control.smooth", "engaged", "engaged", "engaged"},
      {english, "velto.filter.convolve", "k22", "K22", "K22"},
  };
  for (const LookupCase& c : cases) {
    EXPECT_EQ(paramLabel(c.locale, c.typeId, c.paramKey, c.fallback), c.expected)
        << static_cast<int>(c.locale) << " " << c.typeId << " " << c.paramKey << " \"" << c.fallback << "\"";
  }
}

TEST(ParamLabel, ReturnsLabelsByteForByte) {
  const struct {
    std::string typeId;
    std::string paramKey;
    std::string expected;
  } cases[] = {
      {"velto.analyze.bounds", "darkFactor", "Surely Content Below (\xC3\x97 brightest spot)"},
      {"velto.stack.halves", "lineMinBrightness", "Lines: Minimum Brightness (\xC3\x97 surroundings)"},
      {"velto.stack.hdrmerge", "ev1", "EV 1"},
      {"velto.adjust.autothreshold", "k", "k"},
      {"velto.adjust.colorbalance", "shadowsCyanRed", "Shadows Cyan\xE2\x80\x93Red"},
      {"velto.adjust.bwmixer", "range", "Range \xC2\xB1"},
      {"velto.gen.cropmarks", "dpi", "Dpi"},
      {"velto.gen.textlayer", "dpi", "DPI"},
      {"velto.filter.depthfog", "nearIsBright", "Near is Bright"},
      {"velto.filter.normalmap", "nearIsBright", "Near Is Bright"},
      {"velto.lut.save", "preset", ".cube Variant"},
      {"velto.adjust.density", "blackPercentile", "Black Point (percentile, 0 = base)"},
      {"velto.ai.restore", "noise", "Noise Level % (0 = automatic)"},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(paramLabel(Locale::English, c.typeId, c.paramKey, "-"), c.expected) << c.typeId << " " << c.paramKey;
  }
  EXPECT_EQ(paramLabel(Locale::English, "velto.analyze.bounds", "darkFactor", "-").size(), 40u);
  EXPECT_EQ(paramLabel(Locale::English, "velto.stack.halves", "lineMinBrightness", "-").size(), 43u);
}

// Which group a type's rows stand in is the tables' own choice; what holds is
// that one type's rows stand together in one group, so that a new parameter's
// row goes where its type's other rows are.
TEST(ParamLabelRows, EachTypeHasItsRowsInOneGroup) {
  std::set<std::string_view> names;
  std::map<std::string_view, std::string_view> groupOf;
  for (const ParamLabelFamily& family : paramLabelFamilies()) {
    EXPECT_TRUE(names.insert(family.name).second) << "two groups are called " << family.name;
    EXPECT_FALSE(family.rows.empty()) << family.name;
    for (const ParamLabelRow& row : family.rows) {
      const auto at = groupOf.emplace(row.typeId, family.name).first;
      EXPECT_EQ(at->second, family.name) << row.typeId << " \"" << row.paramKey << "\" stands in group \""
                                         << family.name << "\", its type's other rows in \"" << at->second << "\"";
    }
  }
}

TEST(ParamLabelRows, TableHoldsEveryRowWithItsLabel) {
  const auto& table = buildParamLabelTable();
  std::size_t rows = 0;
  for (const ParamLabelFamily& family : paramLabelFamilies()) {
    for (const ParamLabelRow& row : family.rows) {
      const auto entry = table.find(makeKey(row.typeId, row.paramKey));
      ASSERT_NE(entry, table.end()) << row.typeId << " " << row.paramKey;
      EXPECT_EQ(entry->second, row.label) << row.typeId << " " << row.paramKey;
    }
    rows += family.rows.size();
  }
  EXPECT_EQ(table.size(), rows);
}

TEST(ParamLabelRows, KeysAreUniqueAndLabelsNonEmptyUtf8) {
  // An English label stays within ASCII but for the en dash, the plus-minus and
  // the multiplication sign: anything else beyond it is most likely German text
  // left in an English row.
  const std::set<char32_t> beyondAsciiAllowed = {0x2013, 0x00B1, 0x00D7};
  std::unordered_set<std::string> keys;
  for (const ParamLabelFamily& family : paramLabelFamilies()) {
    for (const ParamLabelRow& row : family.rows) {
      EXPECT_TRUE(keys.insert(makeKey(row.typeId, row.paramKey)).second)
          << row.typeId << " \"" << row.paramKey << "\" has two rows";
      EXPECT_FALSE(row.label.empty()) << row.typeId << " " << row.paramKey;
      const auto points = testing::utf8CodePoints(row.label);
      ASSERT_TRUE(points.has_value()) << row.typeId << " " << row.paramKey;
      for (char32_t point : *points) {
        if (point <= 0x7F) continue;
        EXPECT_TRUE(beyondAsciiAllowed.count(point) != 0)
            << row.typeId << " \"" << row.paramKey << "\" \"" << row.label << "\" holds U+" << std::hex
            << std::uppercase << static_cast<std::uint32_t>(point) << std::dec
            << ", which is neither ASCII nor one of \u2013, \u00B1, \u00D7";
      }
    }
  }
}

}  // namespace
}  // namespace velto::catalog
