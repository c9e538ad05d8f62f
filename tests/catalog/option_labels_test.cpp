// The option-label lookup: language, the fit of a row to the descriptor's list,
// empty labels in a row, and the colour-model fallback.
#include "catalog/option_labels.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "tests/catalog/german_option_labels.h"

namespace velto::catalog {
namespace {

using Labels = std::vector<std::string>;

// Filled before main runs, which works because the recorded table is a function-local static built
// on the first call. If the blend row were missing, the exception would end the program before any
// test started.
const Labels kBlendModesDe = testing::germanOptionLabels("velto.blend.mix", "mode");
// Only the middle name differs between the two lists, so a comparison shows both that it is
// translated and that its neighbours are left alone.
const Labels kColorModelsDe = {"RGB (linear)", "HSP (wahrgenommene Helligkeit)", "OKLab"};
const Labels kColorModelsEn = {"RGB (linear)", "HSP (perceived brightness)", "OKLab"};

TEST(OptionLabels, EnglishRowReplacesAFittingGermanList) {
  const Labels english = optionLabels(Locale::English, "velto.blend.mix", "mode", kBlendModesDe);
  // Must be an ASSERT: the element accesses below would be undefined on a list shorter than three.
  ASSERT_EQ(english.size(), 21u);
  EXPECT_EQ(english.front(), "Normal");
  EXPECT_EQ(english[2], "Screen");
  EXPECT_EQ(english.back(), "Luminosity");
}

TEST(OptionLabels, GermanAndOtherLocalesKeepTheDescriptorsList) {
  // The casts stand for values that are neither language; the lookup has to treat them like
  // German, with and without a row.
  for (const auto locale : {Locale::German, static_cast<Locale>(7), static_cast<Locale>(-1)}) {
    EXPECT_EQ(optionLabels(locale, "velto.blend.mix", "mode", kBlendModesDe), kBlendModesDe);
    EXPECT_EQ(optionLabels(locale, "velto.test.unlisted", "space", kColorModelsDe), kColorModelsDe);
  }
}

TEST(OptionLabels, ListThatNoLongerFitsFallsBackToGerman) {
  Labels longer = kBlendModesDe;
  // Makes 22 labels against the row's 21, so the whole list comes back, "Neu" included.
  longer.push_back("Neu");
  EXPECT_EQ(optionLabels(Locale::English, "velto.blend.mix", "mode", longer), longer);
  // The entry is not used even in part; colour-model names still change.
  const Labels shorter = {"Normal", "HSP (wahrgenommene Helligkeit)"};
  EXPECT_EQ(optionLabels(Locale::English, "velto.blend.mix", "mode", shorter),
            (Labels{"Normal", "HSP (perceived brightness)"}));
}

TEST(OptionLabels, WithoutRowOnlyWholeColourModelNamesChange) {
  EXPECT_EQ(optionLabels(Locale::English, "velto.test.unlisted", "space", kColorModelsDe), kColorModelsEn);
  // Three near misses, by a trailing blank, by extra words and by case, then a whole name that
  // reads the same in English.
  const Labels near = {"HSP (wahrgenommene Helligkeit) ", "Farbraum HSV", "hsv", "HSV"};
  EXPECT_EQ(optionLabels(Locale::English, "velto.test.unlisted", "space", near),
            (Labels{"HSP (wahrgenommene Helligkeit) ", "Farbraum HSV", "hsv", "HSV"}));
  // Keys match whole and case-sensitively.
  EXPECT_EQ(optionLabels(Locale::English, "velto.blend.mix", "Mode", kBlendModesDe), kBlendModesDe);
  EXPECT_EQ(optionLabels(Locale::English, "velto.blend.mix ", "mode", kBlendModesDe), kBlendModesDe);
}

TEST(OptionLabels, ParametersWithoutRowsShowTheirOwnLabels) {
  const struct {
    const char* typeId;
    const char* paramKey;
    Labels german;
    Labels english;
  } cases[] = {
      {"velto.adjust.huesat",
       "colorSpace",
       {"HSV", "HSL", "HSP (wahrgenommene Helligkeit)", "OKLCh", "CIE LCh (D50)", "JzCzHz"},
       {"HSV", "HSL", "HSP (perceived brightness)", "OKLCh", "CIE LCh (D50)", "JzCzHz"}},
      {"velto.filter.maskbuilder",
       "q1Space",
       {"HSV", "HSL", "HSP (wahrgenommene Helligkeit)", "RGB (linear)", "CIE LCh (D50)", "OKLCh"},
       {"HSV", "HSL", "HSP (perceived brightness)", "RGB (linear)", "CIE LCh (D50)", "OKLCh"}},
      {"velto.value.color", "model", {"RGB", "RYB", "CMYK", "HSV"}, {"RGB", "RYB", "CMYK", "HSV"}},
      {"velto.filter.glow", "mode", {"Glow", "Soft Glow", "Black Mist"}, {"Glow", "Soft Glow", "Black Mist"}},
  };
  for (const auto& c : cases) {
    // No English row is expected for these parameters, so the list passed in decides the result,
    // not the registered descriptor.
    EXPECT_EQ(optionLabels(Locale::English, c.typeId, c.paramKey, c.german), c.english) << c.typeId;
    EXPECT_EQ(optionLabels(Locale::German, c.typeId, c.paramKey, c.german), c.german) << c.typeId;
  }
}

TEST(OptionLabels, EmptyListStaysEmptyInEveryLanguage) {
  for (const auto locale : {Locale::German, Locale::English, static_cast<Locale>(7)}) {
    // The "mode" row has 21 labels, yet an empty list must not be filled from it: 0 against 21 is
    // a misfit like any other.
    EXPECT_TRUE(optionLabels(locale, "velto.blend.mix", "mode", {}).empty());
    EXPECT_TRUE(optionLabels(locale, "velto.blend.mix", "mix", {}).empty());
  }
}

TEST(ResolveOptionLabels, EmptyEntryLabelsTakeTheGermanOnes) {
  // Both lists have four labels, so the entry fits. Position 1 is empty and takes "Zweite";
  // position 2 keeps "Third" and the German "HSV" there is dropped.
  const Labels entry = {"First", "", "Third", "  "};
  const Labels german = {"Erste", "Zweite", "HSV", "Vierte"};
  // Emptiness is the only test: a label of blanks stays, and labels from the
  // entry never pass through the colour-model names.
  EXPECT_EQ(resolveOptionLabels(&entry, german), (Labels{"First", "Zweite", "Third", "  "}));
  // The second label is empty and takes the German text, which also stays untranslated: the
  // colour-model names apply only when the entry is not used at all.
  const Labels hsp = {"HSP (wahrgenommene Helligkeit)", ""};
  EXPECT_EQ(resolveOptionLabels(&hsp, {"a", "HSP (wahrgenommene Helligkeit)"}),
            (Labels{"HSP (wahrgenommene Helligkeit)", "HSP (wahrgenommene Helligkeit)"}));
}

TEST(ResolveOptionLabels, MissingOrMisfittingEntryGivesTheTranslatedFallback) {
  EXPECT_EQ(resolveOptionLabels(nullptr, kColorModelsDe), kColorModelsEn);
  const Labels twoLabels = {"One", "Two"};
  // Two labels against three do not fit, so the result equals the one for a null entry.
  EXPECT_EQ(resolveOptionLabels(&twoLabels, kColorModelsDe), kColorModelsEn);
  EXPECT_TRUE(resolveOptionLabels(&twoLabels, {}).empty());
  EXPECT_TRUE(resolveOptionLabels(nullptr, {}).empty());
}

}  // namespace
}  // namespace velto::catalog
