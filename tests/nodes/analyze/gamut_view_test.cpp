// The gamut chroma table (binning, smoothing, lookup, volume, working gamuts
// and ICC profiles made here with Little CMS) and the gamut view node (canvas,
// texts, the pixel cloud and its drawing).
#include <gtest/gtest.h>
#include <lcms2.h>

#include <algorithm>
#include <array>
#include <charconv>
#include <cmath>
#include <cstdint>
#include <filesystem>
#include <fstream>
#include <limits>
#include <optional>
#include <string>
#include <vector>

#include "nodes/analyze/gamut3d.h"
#include "nodes/analyze/gamut_table.h"
#include "nodes/analyze/view_colors.h"
#include "tests/nodes/analyze/analyze_test_support.h"
#include "tests/support/german_locale.h"
#include "tests/support/message_locale_guard.h"
#include "tests/support/temp_folder.h"

namespace velto::nodes::detail {
namespace {

constexpr double kPi = 3.14159265358979323846;

// ---- Test profiles -------------------------------------------------------------

std::string saveProfile(cmsHPROFILE profile, const std::filesystem::path& path) {
  // Takes over the profile handle: it is written first and closed here, so a caller must not use
  // it again. The checks are EXPECT, so a failed save is reported but the path still comes back.
  EXPECT_NE(profile, nullptr);
  EXPECT_TRUE(cmsSaveProfileToFile(profile, path.c_str()));
  cmsCloseProfile(profile);
  return path.string();
}

// Ink model of the test CMYK profile: linear sRGB ((1 - c)(1 - k), (1 - m)(1 -
// k), (1 - y)(1 - k)) in Lab, its chroma scaled by `chroma`.
struct InkModel {
  // Multiplies a and b alike, so hue and lightness stay and only the distance from the grey axis
  // changes.
  double chroma = 1.0;
};

// Sampler callback for one grid node of the table. Ink 0..65535 becomes 0..1, and `k` is the light
// the black ink lets through, not the ink itself: full black gives k = 0 and so black whatever the
// other inks are. The V2 Lab encoding belongs to the version 2 lut16 tables this feeds. Returning
// 0 would stop the sampling early.
int inksToLab(const cmsUInt16Number in[], cmsUInt16Number out[], void* cargo) {
  const double scale = static_cast<const InkModel*>(cargo)->chroma;
  const float k = 1.0f - in[3] / 65535.0f;
  const float rgb[3] = {(1.0f - in[0] / 65535.0f) * k, (1.0f - in[1] / 65535.0f) * k, (1.0f - in[2] / 65535.0f) * k};
  float lab[3] = {0, 0, 0};
  scopeLabConverter().fromLinearRgb(rgb, lab);
  const cmsCIELab value{lab[0], lab[1] * scale, lab[2] * scale};
  cmsFloat2LabEncodedV2(out, &value);
  return 1;
}

// Reverse direction for the B2A table, Lab to inks. Example: linear RGB (0.2, 0.4, 0.6) gives CMY
// (0.8, 0.6, 0.4), k = 0.2 and the inks (0.6, 0.4, 0.2, 0.2). The ink sum is c + m + y - 2k, which
// is the sum of the two largest of the three, so it cannot pass 200 %.
int labToInks(const cmsUInt16Number in[], cmsUInt16Number out[], void*) {
  cmsCIELab value;
  cmsLabEncoded2FloatV2(&value, in);
  const float lab[3] = {static_cast<float>(value.L), static_cast<float>(value.a), static_cast<float>(value.b)};
  float rgb[3] = {0, 0, 0};
  scopeLabConverter().toLinearRgb(lab, rgb);
  float cmy[3];
  // Grid nodes far out in Lab have no sRGB colour. Without the clamp their inks would leave 0..1
  // and overflow the 16-bit cast below.
  for (int c = 0; c < 3; ++c) cmy[c] = 1.0f - std::clamp(rgb[c], 0.0f, 1.0f);
  // Half the smallest ink can be taken from all three without any of them going negative.
  const float k = 0.5f * std::min({cmy[0], cmy[1], cmy[2]});  // half the grey component as black
  const float inks[4] = {cmy[0] - k, cmy[1] - k, cmy[2] - k, k};
  for (int c = 0; c < 4; ++c) out[c] = static_cast<cmsUInt16Number>(std::lround(inks[c] * 65535.0f));
  return 1;
}

// Builds a pipeline of one lookup table with `points` nodes per input and fills it by calling the
// sampler at each node, so 4 inputs with 9 points make 6561 calls. The cargo is read only during
// this call and may point to a local. The stage then belongs to the pipeline, which the caller
// frees.
cmsPipeline* clutPipeline(int inputs, int outputs, int points, cmsSAMPLER16 sampler, void* cargo) {
  cmsPipeline* pipeline = cmsPipelineAlloc(nullptr, static_cast<cmsUInt32Number>(inputs),
                                           static_cast<cmsUInt32Number>(outputs));
  cmsStage* clut = cmsStageAllocCLut16bit(nullptr, static_cast<cmsUInt32Number>(points),
                                          static_cast<cmsUInt32Number>(inputs), static_cast<cmsUInt32Number>(outputs),
                                          nullptr);
  cmsStageSampleCLut16bit(clut, sampler, cargo, 0);
  cmsPipelineInsertStage(pipeline, cmsAT_END, clut);
  return pipeline;
}

// An output-class CMYK profile (lut16 tables) whose perceptual table (A2B0)
// has the ink model's full chroma and whose colorimetric table (A2B1) half of it.
cmsHPROFILE cmykProfile() {
  cmsHPROFILE profile = cmsCreateProfilePlaceholder(nullptr);
  // Must come before the A2B and B2A tags: Little CMS picks the table type from the profile
  // version when a tag is written, and version 2 gives lut16.
  cmsSetProfileVersion(profile, 2.1);
  cmsSetDeviceClass(profile, cmsSigOutputClass);
  cmsSetColorSpace(profile, cmsSigCmykData);
  cmsSetPCS(profile, cmsSigLabData);
  cmsWriteTag(profile, cmsSigMediaWhitePointTag, cmsD50_XYZ());
  // The two scales mark the tables, so that a volume measured later tells which of them was read.
  InkModel full{1.0}, half{0.5};
  cmsPipeline* perceptual = clutPipeline(4, 3, 9, inksToLab, &full);
  cmsPipeline* colorimetric = clutPipeline(4, 3, 9, inksToLab, &half);
  // The ink limit is detected through this Lab to CMYK table. Without it the profile would have no
  // TAC to compare.
  cmsPipeline* back = clutPipeline(3, 4, 17, labToInks, nullptr);
  cmsWriteTag(profile, cmsSigAToB0Tag, perceptual);
  cmsWriteTag(profile, cmsSigAToB1Tag, colorimetric);
  cmsWriteTag(profile, cmsSigBToA0Tag, back);
  // Writing a tag stores a copy, so the pipelines are still owned here and have to be freed.
  cmsPipelineFree(perceptual);
  cmsPipelineFree(colorimetric);
  cmsPipelineFree(back);
  return profile;
}

// The profiles of these tests, written once into a folder that lives until
// the program ends.
struct TestProfiles {
  // The grey and Lab profiles are valid ICC files of colour spaces the gamut builder turns down,
  // while `text` holds no profile at all. `missing` is only a path; nothing may be written there.
  TestProfiles() : folder("gamut_profiles") {
    const auto& dir = folder.path();
    rgb = saveProfile(cmsCreate_sRGBProfile(), dir / "srgb.icc");
    cmyk = saveProfile(cmykProfile(), dir / "cmyk.icc");
    cmsToneCurve* gamma = cmsBuildGamma(nullptr, 2.2);
    grey = saveProfile(cmsCreateGrayProfile(cmsD50_xyY(), gamma), dir / "grey.icc");
    // The curve can go only after the grey profile has been created from it, since the profile
    // does not take it over.
    cmsFreeToneCurve(gamma);
    lab = saveProfile(cmsCreateLab4Profile(nullptr), dir / "lab.icc");
    text = (dir / "notes.icc").string();
    std::ofstream(text) << "kein Profil\n";
    missing = (dir / "missing.icc").string();
  }
  // Declared first, so the folder exists before the constructor body writes into it.
  testing::TempFolder folder;
  std::string rgb, cmyk, grey, lab, text, missing;
};

// Built on the first call, inside a running test, so a failed save counts against the test that
// asked first. Later tests share the same files and must not change them.
const TestProfiles& profiles() {
  static const TestProfiles made;
  return made;
}

// Asks Little CMS directly for the total ink in percent, as a reference independent of the code
// under test.
double lcmsTac(const std::string& path) {
  cmsHPROFILE profile = cmsOpenProfileFromFile(path.c_str(), "r");
  const double tac = cmsDetectTAC(profile);
  cmsCloseProfile(profile);
  return tac;
}

// ---- The table -------------------------------------------------------------------

// The only non-zero cell of a table, as (band, sector, chroma); (-1, -1, 0) when none.
struct Cell {
  int band, sector;
  float chroma;
};
// Scans the whole table, so a sample that lands in a second cell is caught as well. With more than
// one filled cell the check fails and the last one found is returned.
Cell onlyCell(const GamutChromaTable& table) {
  Cell found{-1, -1, 0.0f};
  int count = 0;
  for (int k = 0; k < kGamutSectors; ++k) {
    for (int i = 0; i < kGamutBands; ++i) {
      if (table.at(i, k) != 0.0f) {
        found = {i, k, table.at(i, k)};
        ++count;
      }
    }
  }
  EXPECT_LE(count, 1);
  return found;
}

TEST(GamutTable, SamplesFallIntoTheirBandAndSector) {
  const double inf = std::numeric_limits<double>::infinity();
  const double nan = std::nan("");
  // Just short of a full turn: 359.99 / 6 = 59.998, which has to stay in sector 59 and not wrap to
  // 0.
  const double h = 359.99 * kPi / 180.0;
  struct Case {
    const char* name;
    double L, a, b;
    int band, sector;  // -1: dropped
  };
  // A band is 2.5 L high and a sector 6 degrees wide: L 50 gives 50 / 2.5 = band 20, and b = 10
  // with a = 0 is hue 90, sector 15. L 100 would compute to band 40 and is held in 39. The hue
  // 6.0001 keeps rounding in cos and sin from dropping the sample into sector 0. The tiny (-5e-10,
  // -5e-10) has an angle of 225 degrees, yet counts as hue 0.
  const Case cases[] = {
      {"L 100 in the last band", 100.0, 10.0, 0.0, 39, 0},
      {"L 0 in the first band", 0.0, 0.0, 10.0, 0, 15},
      {"band edge 2.5", 2.5, 0.0, -10.0, 1, 45},
      {"L 100.0001 dropped", 100.0001, 10.0, 0.0, -1, -1},
      {"L -0.0001 dropped", -0.0001, 10.0, 0.0, -1, -1},
      {"hue 359.99 in the last sector", 50.0, 10.0 * std::cos(h), 10.0 * std::sin(h), 20, 59},
      {"hue 6 starts sector 1", 50.0, 10.0 * std::cos(6.0001 * kPi / 180), 10.0 * std::sin(6.0001 * kPi / 180), 20, 1},
      {"chroma below 1e-9 in sector 0", 50.0, -5e-10, -5e-10, 20, 0},
      {"non-finite a dropped", 50.0, nan, 1.0, -1, -1},
      {"infinite b dropped", 50.0, 1.0, -inf, -1, -1},
      {"non-finite L dropped", nan, 1.0, 1.0, -1, -1},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // A fresh table for each case, as onlyCell() allows for one filled cell.
    GamutChromaTable table;
    addGamutSample(table, c.L, c.a, c.b);
    const Cell cell = onlyCell(table);
    EXPECT_EQ(cell.band, c.band);
    EXPECT_EQ(cell.sector, c.sector);
    if (c.band >= 0) {
      // The cell stores a float, so the expected chroma is narrowed the same way to allow an exact
      // comparison.
      EXPECT_EQ(cell.chroma, static_cast<float>(std::hypot(c.a, c.b)));
    }
  }
}

// L 50 and 50.5 share band 20. The smaller chroma comes second, so a cell that merely kept the
// latest sample would fail.
TEST(GamutTable, CellKeepsTheLargestChroma) {
  GamutChromaTable table;
  addGamutSample(table, 50.0, 30.0, 0.0);
  addGamutSample(table, 50.5, 20.0, 0.0);
  EXPECT_EQ(table.at(20, 0), 30.0f);
}

TEST(GamutTable, SmoothingFillsDeepDipsOnly) {
  struct Case {
    float middle, expected;
  };
  // The neighbours 40 and 60 in the same sector have the mean 50. A middle of 15 or 0 is raised to
  // that mean, while 25, exactly half of it, stays.
  for (const Case c : {Case{15.0f, 50.0f}, Case{25.0f, 25.0f}, Case{0.0f, 50.0f}}) {
    GamutChromaTable table;
    table.at(4, 7) = 40.0f;
    table.at(5, 7) = c.middle;
    table.at(6, 7) = 60.0f;
    table.at(5, 8) = 3.0f;  // a neighbouring sector is not involved
    smoothGamutTable(table);
    EXPECT_EQ(table.at(5, 7), c.expected) << c.middle;
    EXPECT_EQ(table.at(4, 7), 40.0f);
    EXPECT_EQ(table.at(6, 7), 60.0f);
    EXPECT_EQ(table.at(5, 8), 3.0f);
  }
}

// Bands 0 and 39 have a neighbour on one side only, so they stay empty even next to a chroma of
// 80.
TEST(GamutTable, EndBandsNeverChange) {
  GamutChromaTable table;
  table.at(1, 0) = 80.0f;
  table.at(38, 0) = 80.0f;
  smoothGamutTable(table);
  EXPECT_EQ(table.at(0, 0), 0.0f);
  EXPECT_EQ(table.at(39, 0), 0.0f);
}

TEST(GamutTable, ChromaLookupInterpolatesBetweenBandCentres) {
  GamutChromaTable table;
  table.at(0, 10) = 10.0f;
  table.at(1, 10) = 20.0f;
  table.at(38, 10) = 30.0f;
  table.at(39, 10) = 70.0f;
  struct Case {
    double L, hue, expected;
  };
  // Band centres lie at 1.25, 3.75 up to 98.75. L 2.5 is halfway between the first two, so 10 and
  // 20 give 15; L 97.5 is halfway between 96.25 and 98.75 and gives 50. Beyond the outer centres
  // the end band's value holds, and a NaN lightness reads the lowest band. Hue 63 is the middle of
  // sector 10, also when whole turns are added or taken away; 57 lies in the empty sector 9.
  const Case cases[] = {{1.25, 63.0, 10.0},  {2.5, 63.0, 15.0},  {0.0, 63.0, 10.0},   {120.0, 63.0, 70.0},
                        {-5.0, 63.0, 10.0},  {100.0, 63.0, 70.0}, {97.5, 63.0, 50.0},  {2.5, 63.0 - 360.0, 15.0},
                        {2.5, 63.0 + 720.0, 15.0}, {2.5, 57.0, 0.0}, {std::nan(""), 63.0, 10.0}};
  for (const Case& c : cases) {
    EXPECT_DOUBLE_EQ(maxChromaAt(table, c.L, c.hue), c.expected) << "L " << c.L << ", hue " << c.hue;
  }
}

TEST(GamutTable, VolumeSumsCylinderWedges) {
  GamutChromaTable table;
  table.at(0, 0) = 10.0f;
  table.at(39, 59) = 2.5f;
  table.at(17, 31) = 0.1f;
  double expected = 0.0;
  // Each cell is a wedge of radius c, 6 degrees (pi / 30) wide and 2.5 high: c = 10 gives 100 *
  // 0.5 * 0.10472 * 2.5 = 13.09. The 0.1f is widened from float because the table holds that
  // value; a double 0.1 would be off by about 4e-11, more than the tolerance.
  for (double c : {10.0, 2.5, static_cast<double>(0.1f)}) expected += c * c * 0.5 * (kPi / 30.0) * 2.5;
  EXPECT_NEAR(gamutTableVolume(table), expected, 1e-12);
  EXPECT_EQ(gamutTableVolume(GamutChromaTable{}), 0.0);
}

TEST(GamutTable, WorkingGamutsAreRepeatableAndNested) {
  const GamutChromaTable srgb = buildWorkingGamutTable(0);
  // Compares the whole tables, so building one must not depend on random numbers or on earlier
  // calls.
  EXPECT_EQ(srgb, buildWorkingGamutTable(0));
  const double v709 = gamutTableVolume(srgb);
  // These indices are not the node's `profile` values, where 1 prints Display P3 and 5 stands for
  // the ICC file.
  const double vP3 = gamutTableVolume(buildWorkingGamutTable(5));
  const double v2020 = gamutTableVolume(buildWorkingGamutTable(4));
  EXPECT_GT(v709, 0.0);
  EXPECT_GT(vP3, v709);
  EXPECT_GT(v2020, vP3);
  // Pure red of sRGB lies on the table's surface: chroma about 107 at L 54 (D50).
  float lab[3];
  const float red[3] = {1, 0, 0};
  scopeLabConverter().fromLinearRgb(red, lab);
  // The table keeps one maximum per cell of 2.5 L by 6 degrees, so the lookup comes near the
  // corner's own chroma but does not match it exactly; hence the wide tolerance.
  EXPECT_NEAR(maxChromaAt(srgb, lab[0], labHueDegrees(lab[1], lab[2])), std::hypot(lab[1], lab[2]), 8.0);
}

// ---- ICC profiles -------------------------------------------------------------------

TEST(GamutProfiles, RgbProfileIsNoCmykAndCoversSrgb) {
  const std::optional<IccGamut> icc = buildIccGamutTable(profiles().rgb, 0);
  ASSERT_TRUE(icc.has_value());
  EXPECT_FALSE(icc->cmyk);
  EXPECT_EQ(icc->tac, 0.0);
  const double reference = gamutTableVolume(buildWorkingGamutTable(0));
  // The profile is sRGB itself but reaches the table by way of Little CMS, so the volumes agree
  // closely, not bit for bit.
  EXPECT_NEAR(gamutTableVolume(icc->table), reference, 0.1 * reference);
}

TEST(GamutProfiles, CmykProfileCarriesTheInkLimitOfLittleCms) {
  const std::optional<IccGamut> icc = buildIccGamutTable(profiles().cmyk, 1);
  ASSERT_TRUE(icc.has_value());
  EXPECT_TRUE(icc->cmyk);
  // The value is in percent. Above 100 means that inks printed on top of each other were counted,
  // not just one of them.
  EXPECT_GT(icc->tac, 100.0);
  EXPECT_EQ(icc->tac, lcmsTac(profiles().cmyk));
  EXPECT_GT(gamutTableVolume(icc->table), 0.0);
}

TEST(GamutProfiles, IntentChoosesThePerceptualOrTheColorimetricTable) {
  // The test profile's colorimetric table has half the chroma: a quarter of the volume.
  const double perceptual = gamutTableVolume(buildIccGamutTable(profiles().cmyk, 1)->table);
  // The out-of-range -1 has to behave like the colorimetric choices.
  for (long long intent : {0LL, 2LL, -1LL}) {
    const double colorimetric = gamutTableVolume(buildIccGamutTable(profiles().cmyk, intent)->table);
    EXPECT_NEAR(colorimetric / perceptual, 0.25, 0.03) << "intent " << intent;
  }
}

TEST(GamutProfiles, UnusableFilesGiveNoTable) {
  const TestProfiles& p = profiles();
  for (const std::string* path : {&p.grey, &p.lab, &p.text, &p.missing}) {
    EXPECT_FALSE(buildIccGamutTable(*path, 0).has_value()) << *path;
  }
  EXPECT_FALSE(buildIccGamutTable("", 0).has_value());
}

// ---- The node ----------------------------------------------------------------------------

class GamutView : public AnalyzeNodes {
 protected:
  // Each test starts with the node registered. ASSERT stops a test at once if that fails, since no
  // later step could run.
  void SetUp() override { ASSERT_TRUE(registerGamut3dNode(env.nodes, env.builtin)); }

  // An empty Value as input means no image is connected.
  testing::NodeRun view(const core::Value& input, const Params& params = {}) {
    return run("velto.analyze.gamut3d", input, params);
  }
  // The volume line's figures as the node prints them.
  static std::string srgbVolumeText() {
    // to_chars ignores the process locale and writes no terminating zero, so the string is made
    // from the range it returns.
    char buffer[64];
    const auto r = std::to_chars(buffer, buffer + sizeof buffer, gamutTableVolume(buildWorkingGamutTable(0)),
                                 std::chars_format::fixed, 0);
    return std::string(buffer, r.ptr);
  }
};

TEST_F(GamutView, DescriptorAsRegistered) {
  const runtime::NodeDescriptor* d = env.nodes.find("velto.analyze.gamut3d");
  ASSERT_NE(d, nullptr);
  EXPECT_EQ(d->displayName, "Gamut 3D");
  EXPECT_EQ(d->category, "Analyze");
  EXPECT_EQ(d->flags, runtime::NodeFlags::NeedsWholeImage);
  ASSERT_EQ(d->inputs.size(), 1u);
  EXPECT_TRUE(d->inputs[0].optional);
  std::vector<std::string> outputs;
  for (const auto& port : d->outputs) outputs.push_back(port.name);
  // The order is part of the contract: the tests below read outputs by index, 0 the picture, 1 the
  // text, 2 the volume, 3 the ink limit and 4 the outside share.
  EXPECT_EQ(outputs, (std::vector<std::string>{"view", "info", "volume", "tac", "outside"}));
  std::vector<std::string> keys;
  for (const auto& param : d->params) keys.push_back(param.key);
  EXPECT_EQ(keys, (std::vector<std::string>{"profile", "iccFile", "intent", "rotation", "resolution", "showPixels"}));
  EXPECT_EQ(d->params[1].auxLabelsA, std::vector<std::string>{"ICC-Profile (*.icc *.icm)"});
  EXPECT_EQ(d->params[3].unit, "°");
  // SetUp() has already registered the node, so a second attempt must be refused.
  EXPECT_FALSE(registerGamut3dNode(env.nodes, env.builtin));
}

TEST_F(GamutView, DefaultsWithoutImage) {
  // Under a German process locale, locale-dependent formatting would print "100,0". The texts must
  // keep the point in both message languages, which are switched separately by the guard in the
  // loop.
  testing::GermanProcessLocale german;
  struct Case {
    core::MessageLocale locale;
    std::string expected;
  };
  const std::string volume = srgbVolumeText();
  const Case cases[] = {
      {core::MessageLocale::German, "Profil: sRGB\nVolumen (CIE Lab, D50): " + volume + " dE^3 (100.0 % von sRGB)"},
      {core::MessageLocale::English, "Profile: sRGB\nVolume (CIE Lab, D50): " + volume + " dE^3 (100.0 % of sRGB)"},
  };
  for (const Case& c : cases) {
    testing::MessageLocaleGuard language(c.locale);
    const testing::NodeRun r = view(core::Value());
    const core::ImageBuffer* img = r.image(0);
    ASSERT_NE(img, nullptr);
    EXPECT_EQ(img->desc.width, 640);
    EXPECT_EQ(img->desc.height, 640);
    EXPECT_EQ(img->desc.channels, 4);
    // The wireframe does not reach the corners, so they show the plain background.
    for (auto [x, y] : {std::pair{0, 0}, std::pair{639, 0}, std::pair{0, 639}, std::pair{639, 639}}) {
      const std::array<float, 4> corner = {img->pixel(x, y, 0), img->pixel(x, y, 1), img->pixel(x, y, 2),
                                           img->pixel(x, y, 3)};
      EXPECT_EQ(corner, (std::array<float, 4>{0.04f, 0.04f, 0.05f, 1.0f}));
    }
    EXPECT_EQ(text(r, 1), c.expected);
    EXPECT_EQ(scalar(r, 2), gamutTableVolume(buildWorkingGamutTable(0)));
    EXPECT_EQ(scalar(r, 3), 0.0);
    EXPECT_EQ(scalar(r, 4), 0.0);
  }
}

TEST_F(GamutView, ResolutionIsClamped) {
  // Sizes are held to 256..1536; 300 lies inside and passes unchanged.
  for (auto [asked, size] : {std::pair{100LL, 256}, std::pair{5000LL, 1536}, std::pair{300LL, 300}}) {
    const testing::NodeRun r = view(core::Value(), {{"resolution", asked}, {"showPixels", false}});
    ASSERT_NE(r.image(0), nullptr);
    EXPECT_EQ(r.image(0)->desc.width, size) << asked;
    EXPECT_EQ(r.image(0)->desc.height, size) << asked;
  }
}

TEST_F(GamutView, FullTurnDrawsTheSamePicture) {
  const core::Value input = image(12, 9, 3);
  const Params base = {{"resolution", 256LL}};
  Params turned = base;
  turned.emplace_back("rotation", 360.0);
  Params none = base;
  none.emplace_back("rotation", 0.0);
  // An exact comparison: a full turn may not leave even rounding differences behind. The quarter
  // turn below shows that the rotation has an effect at all, without which this check would mean
  // little.
  EXPECT_EQ(imagePixels(view(input, none)), imagePixels(view(input, turned)));
  Params quarter = base;
  quarter.emplace_back("rotation", 90.0);
  EXPECT_NE(imagePixels(view(input, none)), imagePixels(view(input, quarter)));
}

TEST_F(GamutView, ProjectionTurnsTheAAxisOntoTheBAxis) {
  const GamutProjection zero = GamutProjection::fitted(0.0, 640);
  const GamutProjection quarter = GamutProjection::fitted(90.0, 640);
  // The same lightness with a = 100 after a quarter turn must land where b = 100 lies without one,
  // which fixes the direction of the rotation as well as its size.
  const GamutProjection::Point a = quarter.project(50, 100, 0);
  const GamutProjection::Point b = zero.project(50, 0, 100);
  EXPECT_NEAR(a.x, b.x, 1e-6);
  EXPECT_NEAR(a.y, b.y, 1e-6);
  // The fitted box spans 90 % of the canvas in its longer direction, at 45
  // degrees the horizontal one.
  const GamutProjection p = GamutProjection::fitted(45.0, 640);
  // Collects the horizontal extent over the eight corners of the box a, b = -140..140, L = 0..100.
  // 90 % of 640 is 576, which leaves 32 on each side: 32 to 608.
  double lo = 1e9, hi = -1e9;
  for (double a2 : {-140.0, 140.0}) {
    for (double b2 : {-140.0, 140.0}) {
      for (double L : {0.0, 100.0}) {
        lo = std::min(lo, p.project(L, a2, b2).x);
        hi = std::max(hi, p.project(L, a2, b2).x);
      }
    }
  }
  EXPECT_NEAR(lo, 32.0, 1e-9);
  EXPECT_NEAR(hi, 608.0, 1e-9);
}

TEST_F(GamutView, ProfileChoicesAndTheirTexts) {
  const TestProfiles& p = profiles();
  struct Case {
    const char* name;
    long long profile;
    std::string file;
    std::string start;  // the text starts so
    bool tacLine;
    double share;  // < 0: not 100
  };
  // Index 5 selects the ICC file, and -3 ends up with the same choice, not with sRGB at index 0. A
  // file that cannot be used falls back to sRGB, so the share is 100 % again.
  const Case cases[] = {
      {"no file", 5, "", "Keine ICC-Datei gewaehlt, zeige sRGB. Profil: sRGB\n", false, 100.0},
      {"out-of-range index", -3, "", "Keine ICC-Datei gewaehlt, zeige sRGB. Profil: sRGB\n", false, 100.0},
      {"unreadable", 5, p.text,
       "ICC-Profil nicht lesbar oder nicht RGB/CMYK, zeige sRGB. Profil: sRGB\n", false, 100.0},
      {"grey", 5, p.grey, "ICC-Profil nicht lesbar oder nicht RGB/CMYK, zeige sRGB. Profil: sRGB\n",
       false, 100.0},
      {"rgb profile", 5, p.rgb, "Profil: " + p.rgb + "\n", false, -1.0},
      {"cmyk profile", 5, p.cmyk, "Profil: " + p.cmyk + "\n", true, -1.0},
      {"Display P3", 1, "", "Profil: Display P3\n", false, -1.0},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const testing::NodeRun r =
        view(core::Value(), {{"profile", c.profile}, {"iccFile", c.file}, {"resolution", 256LL}});
    const std::string info = text(r, 1);
    // rfind() from position 0 can match only at the very start, so this is a prefix test.
    EXPECT_EQ(info.rfind(c.start, 0), 0u) << info;
    EXPECT_EQ(info.find("Gesamtfarbauftrag (TAC): ") != std::string::npos, c.tacLine) << info;
    // Only a positive share is looked up in the text; a negative one leaves the percentage open.
    if (c.share > 0) {
      EXPECT_NE(info.find("(100.0 % von sRGB)"), std::string::npos) << info;
    }
    if (c.tacLine) {
      const double tac = lcmsTac(c.file);
      EXPECT_EQ(scalar(r, 3), tac);
      char buffer[32];
      const auto end = std::to_chars(buffer, buffer + sizeof buffer, tac, std::chars_format::fixed, 0).ptr;
      EXPECT_NE(info.find("\nGesamtfarbauftrag (TAC): " + std::string(buffer, end) + " %"), std::string::npos);
    } else {
      EXPECT_EQ(scalar(r, 3), 0.0);
    }
  }
}

TEST_F(GamutView, ReferenceWireframeOnlyForOtherProfiles) {
  // The dim sRGB reference lies under the chosen wireframe: with "ICC-Datei"
  // and no file both are the sRGB one, so only the blend differs from sRGB alone.
  const Params small = {{"resolution", 256LL}};
  Params icc = small;
  icc.emplace_back("profile", 5LL);
  EXPECT_NE(imagePixels(view(core::Value(), small)), imagePixels(view(core::Value(), icc)));
}

TEST_F(GamutView, SampleCountsFollowTheStride) {
  struct Case {
    int w, h;
    std::string line;
  };
  // All 100 pixels of the small image are sampled. The large one has 12,000,000, and a step of 120
  // brings them to 100000.
  const Case cases[] = {
      {10, 10, "\nPixel ausserhalb des Profils (magenta): 0.0 % (100 Stichproben)"},
      {4000, 3000, "\nPixel ausserhalb des Profils (magenta): 0.0 % (100000 Stichproben)"},
  };
  for (const Case& c : cases) {
    const testing::NodeRun r = view(image(c.w, c.h, 1, flat({0.2f})), {{"resolution", 256LL}});
    const std::string info = text(r, 1);
    // Has to stop the test: with a shorter text the unsigned difference in the next line would
    // wrap and substr() would throw.
    ASSERT_GE(info.size(), c.line.size());
    EXPECT_EQ(info.substr(info.size() - c.line.size()), c.line) << info;
    EXPECT_EQ(std::count(info.begin(), info.end(), '\n'), 2);
  }
}

TEST_F(GamutView, NoCloudWithoutPixelsOrWhenSwitchedOff) {
  // The pixels lie outside sRGB, so a cloud sampled in spite of the switch would show up as a
  // share above 0.
  const testing::NodeRun off = view(image(10, 10, 3, flat({2, -1, 0})), {{"showPixels", false}, {"resolution", 256LL}});
  EXPECT_EQ(scalar(off, 4), 0.0);
  EXPECT_EQ(text(off, 1).find("Stichproben"), std::string::npos);
}

TEST_F(GamutView, CloudColoursAndOutsideTest) {
  struct Case {
    const char* name;
    int channels;
    std::vector<float> value;
    std::array<float, 3> colour;
    bool outside;
  };
  // Inside points keep the pixel's colour clamped to 0..1, outside points turn magenta. The greys
  // 1.02 and 1.5 have practically no chroma, so lightness alone decides: a slight excess is
  // tolerated, a large one is not.
  const Case cases[] = {
      {"grey is inside", 1, {0.3f}, {0.3f, 0.3f, 0.3f}, false},
      {"two channels as (c0, c1, c0)", 2, {0.2f, 0.6f}, {0.2f, 0.6f, 0.2f}, false},
      {"alpha is ignored", 4, {0.1f, 0.5f, 0.9f, 0.0f}, {0.1f, 0.5f, 0.9f}, false},
      {"bright white clamps but stays inside", 3, {1.02f, 1.02f, 1.02f}, {1.0f, 1.0f, 1.0f}, false},
      {"far outside is magenta", 3, {2.0f, -0.5f, -0.5f}, {1.0f, 0.1f, 1.0f}, true},
      {"too bright is outside", 3, {1.5f, 1.5f, 1.5f}, {1.0f, 0.1f, 1.0f}, true},
  };
  const GamutChromaTable srgb = buildWorkingGamutTable(0);
  const GamutProjection projection = GamutProjection::fitted(45.0, 256);
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const core::ImageBuffer img = testing::makeImage(env.pool, 3, 2, c.channels, flat(c.value));
    std::uint64_t outside = 0;
    const std::vector<GamutCloudPoint> cloud = sampleGamutCloud(img, projection, srgb, outside);
    // The 3 x 2 image is small enough for each pixel to become a point, and all share one value,
    // so the outside count is either 6 or 0.
    ASSERT_EQ(cloud.size(), 6u);
    EXPECT_EQ(outside, c.outside ? 6u : 0u);
    EXPECT_EQ((std::array<float, 3>{cloud[0].r, cloud[0].g, cloud[0].b}), c.colour);
    EXPECT_EQ(cloud[0].a, 0.95f);
  }
}

TEST_F(GamutView, NonFinitePixelsAreLeftOut) {
  const auto sample = [](int x, int, int c) {
    if (x == 0) return kNaN;
    // One infinite channel is enough to drop the whole pixel.
    if (x == 1) return c == 1 ? kInf : 0.5f;
    if (x == 2) return -kInf;
    return 0.4f;
  };
  const testing::NodeRun r = view(image(5, 2, 3, sample), {{"resolution", 256LL}});
  EXPECT_EQ(scalar(r, 4), 0.0);
  const std::string info = text(r, 1);
  // Of five columns only x = 3 and 4 are finite, times two rows: 4 samples. Skipped pixels must
  // not count in the total.
  EXPECT_NE(info.find("(4 Stichproben)"), std::string::npos) << info;
  for (float v : imagePixels(r)) ASSERT_TRUE(std::isfinite(v));
}

TEST(GamutCloud, PointsSetTheNearestPixelAndItsRightNeighbour) {
  struct Case {
    const char* name;
    double x, y;
    std::vector<int> columns;  // set in row `row`
    int row;
  };
  // Coordinates round half away from zero, then the pixel and the one to its right are set, each
  // only if on the canvas. x = -0.5 becomes -1, so just its right neighbour 0 shows; x = 7.2
  // becomes 7, whose neighbour 8 is off. 1e300 fits no integer type, so it has to be ruled out
  // before any conversion.
  const Case cases[] = {
      {"x -0.4 rounds to column 0", -0.4, 2.0, {0, 1}, 2},
      {"x 2.5 rounds away from zero", 2.5, 2.0, {3, 4}, 2},
      {"last column sets one pixel", 7.2, 5.5, {7}, 6},
      {"x -0.5 rounds to -1", -0.5, 1.0, {0}, 1},
      {"y -0.6 is off the canvas", 3.0, -0.6, {}, 0},
      {"far away", 1e300, 1e300, {}, 0},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    RgbaCanvas canvas(8, 8);
    std::vector<GamutCloudPoint> cloud = {{c.x, c.y, 0.0, 1.0f, 1.0f, 1.0f, 0.95f}};
    drawGamutCloud(canvas, cloud);
    std::vector<int> set;
    for (int y = 0; y < 8; ++y) {
      for (int x = 0; x < 8; ++x) {
        // The canvas starts fully transparent, so a non-zero alpha marks a pixel that was drawn.
        if (canvasPixel(canvas, x, y)[3] == 0.0f) continue;
        EXPECT_EQ(y, c.row);
        set.push_back(x);
      }
    }
    EXPECT_EQ(set, c.columns);
  }
}

TEST(GamutCloud, DepthOrderThenSamplingOrder) {
  RgbaCanvas canvas(4, 1);
  // Equal depths: the later point lies on top. A deeper-lying (smaller depth)
  // point sampled last still goes under both.
  std::vector<GamutCloudPoint> cloud = {{1.0, 0.0, 0.5, 1.0f, 0.0f, 0.0f, 0.95f},
                                        {1.0, 0.0, 0.5, 0.0f, 1.0f, 0.0f, 0.95f},
                                        {1.0, 0.0, -3.0, 0.0f, 0.0f, 1.0f, 0.95f}};
  drawGamutCloud(canvas, cloud);
  RgbaColor expected = {0, 0, 0, 0};
  // Rebuilds the stack from the bottom up: blue at depth -3, then red and green in sampling order.
  // A sort that did not keep the order of equal depths could swap the last two.
  for (RgbaColor top : {RgbaColor{0, 0, 1, 0.95f}, RgbaColor{1, 0, 0, 0.95f}, RgbaColor{0, 1, 0, 0.95f}}) {
    expected = blendOver(top, expected);
  }
  EXPECT_EQ(canvasPixel(canvas, 1, 0), expected);
  // Each point also covers its right neighbour, so column 2 must show the same stack.
  EXPECT_EQ(canvasPixel(canvas, 2, 0), expected);
  // The top green has a weight of 0.95, which also rules out an expected value built in the wrong
  // order.
  EXPECT_GT(expected[1], 0.9f);
}

}  // namespace
}  // namespace velto::nodes::detail
