/*
 * Checks a soft-proof node against Little CMS called directly, using a CMYK profile synthesised in
 * memory. makeCmykProfile samples cmykToLab and labToCmyk into lookup tables, and the fixture
 * writes the resulting bytes to a scratch folder and hands the node their path. A test then passes
 * an image through run and reads pixels from the returned buffer or numbers from scalar. Expected
 * pixels mostly come from reference, which proofs the same colour through its own transform. Node
 * images hold linear light while that transform works on sRGB-encoded values, so encode and decode
 * sit on either side of it.
 */
#include <gtest/gtest.h>
#include <lcms2.h>

#include <cmath>
#include <filesystem>
#include <fstream>

#include "core/paths.h"
#include "nodes/io/icc_extract.h"
#include "runtime/node_register_functions.h"
#include "tests/core/scratch_folder.h"
#include "tests/support/fifo.h"
#include "tests/support/node_test_support.h"

namespace velto::nodes::detail {
namespace {

using velto::testing::NodeTestEnv;
using velto::testing::TestEvalContext;
using Bytes = std::vector<std::uint8_t>;

// A small CMYK press profile made here: inks that reach only 45 % of the
// chroma of sRGB, so neutral colours print and saturated ones do not.
constexpr float kInkChroma = 0.45f;

// Travels to the two samplers as their untyped cargo pointer. The handles stay owned by
// makeCmykProfile, which deletes them once both tables have been sampled.
struct LabTransforms {
  cmsHTRANSFORM toLab;
  cmsHTRANSFORM fromLab;
};

// Scales each channel's distance from the luma y. The weights add up to 1, so y itself survives
// and greys do not move, and a second call with 1 / keep undoes the first. With keep 0.45, pure
// red (1, 0, 0) has y = 0.2126 and becomes about (0.567, 0.117, 0.117).
void mixTowardLuma(float* rgb, float keep) {
  const float y = 0.2126f * rgb[0] + 0.7152f * rgb[1] + 0.0722f * rgb[2];
  for (int c = 0; c < 3; ++c) rgb[c] = y + (rgb[c] - y) * keep;
}

// Table sampler for device to Lab, where 65535 is full ink. Ink and black multiply down to an
// sRGB-encoded colour, which is then pulled toward grey to model the weak inks. labToCmyk has to
// stay the inverse of these steps, or a round trip through the profile would shift printable
// colours too.
int cmykToLab(const cmsUInt16Number in[], cmsUInt16Number out[], void* cargo) {
  const auto* t = static_cast<const LabTransforms*>(cargo);
  const float c = in[0] / 65535.0f, m = in[1] / 65535.0f, y = in[2] / 65535.0f, k = in[3] / 65535.0f;
  float rgb[3] = {(1 - c) * (1 - k), (1 - m) * (1 - k), (1 - y) * (1 - k)};
  mixTowardLuma(rgb, kInkChroma);
  cmsCIELab lab;
  cmsDoTransform(t->toLab, rgb, &lab, 1);
  // The profile is declared as version 2 with 16-bit tables, so Lab must use the V2 encoding here
  // and in labToCmyk; the V4 scaling would shift the colours.
  cmsFloat2LabEncodedV2(out, &lab);
  // A nonzero result tells Little CMS to go on to the next grid node; zero would abort the
  // sampling.
  return 1;
}

// Table sampler for Lab to device, undoing cmykToLab in reverse order: stretch the chroma back,
// then split the colour into black and three inks. For a stretched colour of (0.8, 0.4, 0.2), k is
// 0.2 and rest 0.8, giving inks 0, 0.5 and 0.75; going forward, (1 - 0.5) * 0.8 is 0.4 again.
int labToCmyk(const cmsUInt16Number in[], cmsUInt16Number out[], void* cargo) {
  const auto* t = static_cast<const LabTransforms*>(cargo);
  cmsCIELab lab;
  cmsLabEncoded2FloatV2(&lab, in);
  float rgb[3];
  cmsDoTransform(t->fromLab, &lab, rgb, 1);
  mixTowardLuma(rgb, 1.0f / kInkChroma);
  // A colour beyond the inks leaves 0..1 when stretched. Clipping it here is what makes the proof
  // of a saturated colour differ from the original.
  for (float& v : rgb) v = std::clamp(v, 0.0f, 1.0f);
  const float k = 1.0f - std::max({rgb[0], rgb[1], rgb[2]});
  // Pure black has k = 1, which would divide by zero. Using 1 instead gives zero for the three
  // inks and full black.
  const float rest = k < 1.0f ? 1.0f - k : 1.0f;
  const float cmyk[4] = {(1 - rgb[0] - k) / rest, (1 - rgb[1] - k) / rest, (1 - rgb[2] - k) / rest, k};
  for (int i = 0; i < 4; ++i)
    out[i] = static_cast<cmsUInt16Number>(std::lround(std::clamp(cmyk[i], 0.0f, 1.0f) * 65535));
  return 1;
}

// Builds the press profile and returns its serialised bytes. The transforms in t must live until
// both tables are sampled, since the samplers call them for every grid node.
Bytes makeCmykProfile() {
  cmsHPROFILE srgb = cmsCreate_sRGBProfile();
  cmsHPROFILE lab = cmsCreateLab4Profile(nullptr);
  LabTransforms t{cmsCreateTransform(srgb, TYPE_RGB_FLT, lab, TYPE_Lab_DBL, INTENT_RELATIVE_COLORIMETRIC, 0),
                  cmsCreateTransform(lab, TYPE_Lab_DBL, srgb, TYPE_RGB_FLT, INTENT_RELATIVE_COLORIMETRIC, 0)};
  cmsHPROFILE profile = cmsCreateProfilePlaceholder(nullptr);
  cmsSetProfileVersion(profile, 2.1);  // lut16 tables: a CLUT alone is enough
  cmsSetDeviceClass(profile, cmsSigOutputClass);
  cmsSetColorSpace(profile, cmsSigCmykData);
  cmsSetPCS(profile, cmsSigLabData);
  cmsWriteTag(profile, cmsSigMediaWhitePointTag, cmsD50_XYZ());

  cmsPipeline* aToB = cmsPipelineAlloc(nullptr, 4, 3);
  // Four inputs at 9 points each make 6561 nodes. The way back has three inputs, so it can afford
  // 33 points each, 35937 nodes.
  cmsStage* forward = cmsStageAllocCLut16bit(nullptr, 9, 4, 3, nullptr);
  cmsStageSampleCLut16bit(forward, cmykToLab, &t, 0);
  // The pipeline takes ownership of the stage, so cmsPipelineFree below releases it and there is
  // no separate free.
  cmsPipelineInsertStage(aToB, cmsAT_BEGIN, forward);
  cmsPipeline* bToA = cmsPipelineAlloc(nullptr, 3, 4);
  cmsStage* backward = cmsStageAllocCLut16bit(nullptr, 33, 3, 4, nullptr);
  cmsStageSampleCLut16bit(backward, labToCmyk, &t, 0);
  cmsPipelineInsertStage(bToA, cmsAT_BEGIN, backward);
  // Writing a tag stores a copy of the pipeline, so one table can serve three tags and be freed
  // afterwards. The perceptual, colorimetric and saturation tags therefore hold identical data.
  for (cmsTagSignature tag : {cmsSigAToB0Tag, cmsSigAToB1Tag, cmsSigAToB2Tag}) cmsWriteTag(profile, tag, aToB);
  for (cmsTagSignature tag : {cmsSigBToA0Tag, cmsSigBToA1Tag, cmsSigBToA2Tag}) cmsWriteTag(profile, tag, bToA);
  cmsPipelineFree(aToB);
  cmsPipelineFree(bToA);

  cmsUInt32Number size = 0;
  // With a null buffer the call reports just the size needed; the second call fills the buffer
  // allocated from it.
  cmsSaveProfileToMem(profile, nullptr, &size);
  Bytes bytes(size);
  cmsSaveProfileToMem(profile, bytes.data(), &size);
  cmsCloseProfile(profile);
  cmsDeleteTransform(t.toLab);
  cmsDeleteTransform(t.fromLab);
  cmsCloseProfile(lab);
  cmsCloseProfile(srgb);
  return bytes;
}

// Linear light to the sRGB curve, mirrored around zero so negative values keep their sign instead
// of feeding a negative base to pow. For example, 0.5 becomes about 0.735 and -0.5 about -0.735.
float encode(float v) {
  if (v < 0) return -encode(-v);
  return v <= 0.0031308f ? 12.92f * v : 1.055f * std::pow(v, 1.0f / 2.4f) - 0.055f;
}
// Inverse of encode, with the same mirroring below zero.
float decode(float e) {
  if (e < 0) return -decode(-e);
  return e <= 0.04045f ? e / 12.92f : std::pow((e + 0.055f) / 1.055f, 2.4f);
}

class SoftproofNodeTest : public core::ScratchFolderTest {
 protected:
  // The node type must be registered before createNode can find it, and the context is built from
  // that node's descriptor.
  void SetUp() override {
    core::ScratchFolderTest::SetUp();
    ASSERT_TRUE(registerSoftproofNode(env.nodes, env.builtin));
    node = env.createNode("velto.color.softproof");
    ctx = std::make_unique<TestEvalContext>(env, node->descriptor());
    // Sampling the tables is the slow part, so the bytes are built once per process, while the
    // file is written anew for each test's folder.
    static const Bytes profile = makeCmykProfile();
    profilePath = at("press.icc");
    // The stream is a temporary, so the file is flushed and closed at the end of this statement,
    // before anything opens it.
    std::ofstream(profilePath, std::ios::binary)
        .write(reinterpret_cast<const char*>(profile.data()), static_cast<std::streamsize>(profile.size()));
    ctx->setParam("profile", profilePath);
  }

  // The proof of one encoded colour through a transform made here (perceptual
  // with black point compensation, the node's defaults).
  std::array<float, 3> reference(std::array<float, 3> encoded) {
    // Built on first use, because it needs the file SetUp wrote, and kept for later calls. It
    // ignores the node's parameters, so it is a valid expectation only while the node runs with
    // its default intent and no shrink.
    if (referenceTransform == nullptr) {
      cmsHPROFILE srgb = cmsCreate_sRGBProfile();
      cmsHPROFILE press = cmsOpenProfileFromFile(profilePath.c_str(), "r");
      // Without the soft-proofing flag Little CMS would convert sRGB straight to sRGB and leave
      // the press profile out.
      referenceTransform =
          cmsCreateProofingTransform(srgb, TYPE_RGB_FLT, srgb, TYPE_RGB_FLT, press, INTENT_PERCEPTUAL,
                                     INTENT_PERCEPTUAL, cmsFLAGS_SOFTPROOFING | cmsFLAGS_BLACKPOINTCOMPENSATION);
      // A finished transform no longer needs its profiles, so both can be closed here.
      cmsCloseProfile(press);
      cmsCloseProfile(srgb);
    }
    std::array<float, 3> out{};
    cmsDoTransform(referenceTransform, encoded.data(), out.data(), 1);
    return out;
  }
  void TearDown() override {
    if (referenceTransform != nullptr) cmsDeleteTransform(referenceTransform);
    core::ScratchFolderTest::TearDown();
  }

  // Runs the node on one image and expects success. The result refers to what outputs[0] holds, so
  // finish with it before calling run again.
  const core::ImageBuffer& run(const core::ImageBuffer& image) {
    ctx->setInput(0, velto::testing::imageValue(env, image));
    ctx->run(*node);
    EXPECT_FALSE(ctx->errorSet) << ctx->error;
    const core::ImageBuffer* out = velto::testing::valueImage(ctx->outputs[0]);
    EXPECT_NE(out, nullptr);
    return *out;
  }
  // Returns -1 when the output holds no double. No test expects that value, so a missing output
  // fails its check instead of passing as 0.
  double scalar(int index) const {
    const double* v = ctx->outputs[static_cast<std::size_t>(index)].getIf<double>();
    return v != nullptr ? *v : -1.0;
  }

  // Members are destroyed in reverse order, so ctx goes before node and both go before the env
  // they were made from.
  NodeTestEnv env;
  std::unique_ptr<runtime::INode> node;
  std::unique_ptr<TestEvalContext> ctx;
  std::string profilePath;
  cmsHTRANSFORM referenceTransform = nullptr;
};

TEST_F(SoftproofNodeTest, Descriptor) {
  const runtime::NodeDescriptor& d = node->descriptor();
  EXPECT_EQ(d.displayName, "Softproof");
  EXPECT_EQ(d.category, "Color");
  EXPECT_EQ(d.flags, 0u);
  ASSERT_EQ(d.outputs.size(), 3u);
  EXPECT_EQ(d.outputs[1], (runtime::PortSpec{"clippedShare", env.builtin.scalar.id, false}));
  EXPECT_EQ(d.outputs[2], (runtime::PortSpec{"shrinkNeeded", env.builtin.scalar.id, false}));
  ASSERT_EQ(d.params.size(), 4u);
  EXPECT_EQ(d.params[0].auxLabelsA, std::vector<std::string>{"ICC-Profile (*.icc *.icm)"});
  EXPECT_EQ(d.params[1].enumLabels,
            (std::vector<std::string>{"Perzeptiv", "Relativ farbmetrisch", "Sättigung", "Absolut farbmetrisch"}));
  EXPECT_EQ(d.params[2].defaultValue, runtime::ParamValue{true});
  // The same 0.5 is the upper clamp in ShrinkIsClampedToItsRange and the result reported when no
  // shrink is enough.
  EXPECT_EQ(d.params[3].max, std::optional<runtime::ParamValue>{0.5});
  EXPECT_EQ(d.params[3].uiHint, "slider");
  EXPECT_EQ(node->margin(runtime::ParamView{}), std::optional<int>{0});
  EXPECT_EQ(node->cacheSalt(), 0u);
}

TEST_F(SoftproofNodeTest, EveryPixelGoesThroughTheProofAcrossTiles) {
  // 300 × 3 crosses a tile edge; colours vary along x.
  const auto sample = [](int x, int y, int c) {
    return c == 3 ? 0.25f + 0.001f * x : std::fmod(0.013f * x + 0.31f * c + 0.2f * y, 1.0f);
  };
  for (int channels : {3, 4}) {
    SCOPED_TRACE(channels);
    const core::ImageBuffer input = velto::testing::makeImage(env.pool, 300, 3, channels, sample);
    const core::ImageBuffer& out = run(input);
    ASSERT_EQ(out.desc.channels, channels);
    ASSERT_EQ(out.desc.width, 300);
    // 255 and 256 are the columns on either side of the tile edge; 0 and 299 are the image's ends.
    for (int x : {0, 17, 255, 256, 299}) {
      for (int y = 0; y < 3; ++y) {
        const auto expected = reference({encode(sample(x, y, 0)), encode(sample(x, y, 1)), encode(sample(x, y, 2))});
        for (int c = 0; c < 3; ++c) EXPECT_NEAR(out.pixel(x, y, c), decode(expected[c]), 1e-4f) << x << "," << y;
        if (channels == 4) {
          // Alpha must come through bit for bit, hence an exact comparison where colours get a
          // tolerance.
          EXPECT_EQ(out.pixel(x, y, 3), input.pixel(x, y, 3));
        }
      }
    }
  }
}

TEST_F(SoftproofNodeTest, ColoursOutsideSrgbAreProofedAsTheColourTheyAre) {
  // A colour with a negative red, proofed in linear light through a linear
  // sRGB profile, is the reference: the node's sRGB-encoded road must hand
  // Little CMS the same colour, whatever curve Little CMS continues below 0.
  const cmsCIExyY d65{0.3127, 0.3290, 1.0};
  const cmsCIExyYTRIPLE primaries{{0.64, 0.33, 1.0}, {0.30, 0.60, 1.0}, {0.15, 0.06, 1.0}};
  cmsToneCurve* straight = cmsBuildGamma(nullptr, 1.0);
  cmsToneCurve* curves[3] = {straight, straight, straight};
  cmsHPROFILE linear = cmsCreateRGBProfile(&d65, &primaries, curves);
  // The profile keeps its own copy of the curve. One curve fills all three slots, so it is freed
  // once.
  cmsFreeToneCurve(straight);
  cmsHPROFILE press = cmsOpenProfileFromFile(profilePath.c_str(), "r");
  cmsHTRANSFORM proof =
      cmsCreateProofingTransform(linear, TYPE_RGB_FLT, linear, TYPE_RGB_FLT, press, INTENT_PERCEPTUAL,
                                 INTENT_PERCEPTUAL, cmsFLAGS_SOFTPROOFING | cmsFLAGS_BLACKPOINTCOMPENSATION);
  ASSERT_NE(proof, nullptr);
  float colour[3] = {-0.05f, 0.4f, 0.6f};
  float expected[3] = {};
  cmsDoTransform(proof, colour, expected, 1);
  cmsDeleteTransform(proof);
  cmsCloseProfile(press);
  cmsCloseProfile(linear);

  const core::ImageBuffer input =
      velto::testing::makeImage(env.pool, 2, 1, 3, [&](int, int, int c) { return colour[c]; });
  const core::ImageBuffer& out = run(input);
  // The tolerance is wider than the 1e-4 used elsewhere because two different routes are compared,
  // one linear and one sRGB-encoded.
  for (int c = 0; c < 3; ++c) EXPECT_NEAR(out.pixel(1, 0, c), expected[c], 2e-3f) << c;
}

TEST_F(SoftproofNodeTest, OneAndTwoChannelImagesAreProofedAsGrey) {
  for (int channels : {1, 2}) {
    SCOPED_TRACE(channels);
    const auto sample = [](int x, int, int c) { return c == 1 ? 0.1f * x : 0.05f + 0.09f * x; };
    const core::ImageBuffer input = velto::testing::makeImage(env.pool, 10, 2, channels, sample);
    const core::ImageBuffer& out = run(input);
    ASSERT_EQ(out.desc.channels, channels);
    for (int x = 0; x < 10; ++x) {
      const float e = encode(sample(x, 0, 0));
      const auto p = reference({e, e, e});
      // The proof of a grey can return three unequal channels, so the expected value is their
      // luma, taken in linear light after decoding.
      const float grey = 0.2126f * decode(p[0]) + 0.7152f * decode(p[1]) + 0.0722f * decode(p[2]);
      // The sample function ignores y, so a value computed for row 0 is also right for row 1.
      EXPECT_NEAR(out.pixel(x, 1, 0), grey, 1e-4f);
      if (channels == 2) {
        EXPECT_EQ(out.pixel(x, 1, 1), input.pixel(x, 1, 1));
      }
    }
    EXPECT_EQ(scalar(1), 0.0);  // greys print
  }
}

TEST_F(SoftproofNodeTest, GreysAreInsideTheGamut) {
  const core::ImageBuffer grey =
      velto::testing::makeImage(env.pool, 20, 20, 3, [](int x, int, int) { return 0.05f + 0.04f * x; });
  run(grey);
  EXPECT_EQ(scalar(1), 0.0);
  EXPECT_EQ(scalar(2), 0.0);
}

TEST_F(SoftproofNodeTest, SaturatedColoursAreOutsideAndNeedShrinking) {
  // A moderate red (encoded 0.7, 0.3, 0.3) comes inside the inks when desaturated.
  const core::ImageBuffer moderate =
      velto::testing::makeImage(env.pool, 3, 1, 3, [](int, int, int c) { return decode(c == 0 ? 0.7f : 0.3f); });
  // In labToCmyk's terms the luma is about 0.385, so stretching by 1 / 0.45 takes red to about
  // 1.085, just past the limit. A mild desaturation is therefore enough.
  run(moderate);
  EXPECT_EQ(scalar(1), 1.0);
  const double needed = scalar(2);
  EXPECT_GT(needed, 0.0);
  EXPECT_LT(needed, 0.5);
  // 0.5 / 256 is a power of two, so multiples of it are exact in a double and the remainder can be
  // compared with 0.
  EXPECT_EQ(std::fmod(needed, 0.5 / 256.0), 0.0);  // the bisection's resolution
  ctx->setParam("gamutShrink", needed);
  run(moderate);
  EXPECT_EQ(scalar(1), 0.0);
  EXPECT_EQ(scalar(2), needed);  // always measured from no shrink

  // Pure sRGB primaries stay outside inks of 45 % chroma even at the strongest shrink.
  const core::ImageBuffer primaries =
      velto::testing::makeImage(env.pool, 3, 1, 3, [](int x, int, int c) { return x == c ? 1.0f : 0.0f; });
  // Halving red's chroma still stretches it to 0.2126 + 0.7874 * 0.5 / 0.45, about 1.087, which is
  // out of range. The 0.5 expected below is thus the end of the search range, not a shrink that
  // works.
  run(primaries);
  EXPECT_EQ(scalar(1), 1.0);
  EXPECT_EQ(scalar(2), 0.5);
}

TEST_F(SoftproofNodeTest, ShrinkIsClampedToItsRange) {
  const core::ImageBuffer image =
      velto::testing::makeImage(env.pool, 4, 4, 3, [](int x, int y, int c) { return c == 0 ? 0.2f * x : 0.1f * y; });
  const auto proofWith = [&](double shrink) {
    ctx->setParam("gamutShrink", shrink);
    return run(image).contentHash();
  };
  const std::uint64_t above = proofWith(0.8);
  const std::uint64_t top = proofWith(0.5);
  const std::uint64_t below = proofWith(-0.2);
  const std::uint64_t none = proofWith(0.0);
  EXPECT_EQ(above, top);
  EXPECT_EQ(below, none);
  // Guards the two equalities above, which would also hold if the parameter had no effect at all.
  EXPECT_NE(top, none);
}

TEST_F(SoftproofNodeTest, SampleGridFollowsTheImageSize) {
  // 1024 wide: samples at every fourth column. Saturated exactly there.
  const auto onFourth = [](int x, int, int c) { return x % 4 == 0 ? (c == 1 ? 1.0f : 0.0f) : 0.3f; };
  // Pure green sits on columns 0, 4, 8 and so on, with printable grey between. A share of exactly
  // 1 means no grey column was sampled; moving the green to columns 1, 5, 9 must then give 0.
  run(velto::testing::makeImage(env.pool, 1024, 2, 3, onFourth));
  EXPECT_EQ(scalar(1), 1.0);
  const auto offFourth = [](int x, int, int c) { return x % 4 == 1 ? (c == 1 ? 1.0f : 0.0f) : 0.3f; };
  run(velto::testing::makeImage(env.pool, 1024, 2, 3, offFourth));
  EXPECT_EQ(scalar(1), 0.0);
  // 512 high: every second row.
  const auto oddRows = [](int, int y, int c) { return y % 2 == 1 ? (c == 1 ? 1.0f : 0.0f) : 0.3f; };
  run(velto::testing::makeImage(env.pool, 2, 512, 3, oddRows));
  EXPECT_EQ(scalar(1), 0.0);
  // 100 × 40 is sampled at every pixel: one saturated pixel is 1 / 4000.
  const auto single = [](int x, int y, int c) { return x == 99 && y == 39 ? (c == 1 ? 1.0f : 0.0f) : 0.3f; };
  // The saturated pixel is in the last row and column, so this also proves that the grid reaches
  // the far corner.
  run(velto::testing::makeImage(env.pool, 100, 40, 3, single));
  EXPECT_DOUBLE_EQ(scalar(1), 1.0 / 4000.0);
}

TEST_F(SoftproofNodeTest, ProfileProblemsFailWithTheirMessage) {
  const core::ImageBuffer image = velto::testing::makeImage(env.pool, 2, 2, 3, [](int, int, int) { return 0.5f; });
  ctx->setInput(0, velto::testing::imageValue(env, image));
  // Calls the context directly because run expects success. Besides the message, it checks that a
  // failed evaluation leaves no output marked as written.
  const auto failsWith = [&](const std::string& path, const std::string& message) {
    ctx->setParam("profile", path);
    ctx->run(*node);
    EXPECT_EQ(ctx->error, message);
    for (bool w : ctx->written) EXPECT_FALSE(w);
  };
  failsWith("", "No profile path set");
  const std::string missing = at("missing.icc");
  failsWith(missing, "Failed to read file: " + missing);
  const std::string empty = at("empty.icc");
  std::ofstream(empty).close();
  failsWith(empty, "File is empty: " + empty);
  const std::string text = at("text.icc");
  std::ofstream(text) << "this is not a colour profile";
  failsWith(text, "Not a valid ICC profile: " + text);
  // Paths that are no regular file, and a file over the profile cap, fail at
  // once instead of waiting for a writer or reading without end.
  const velto::testing::TestFifo fifo(dir_ / "fifo.icc");
  const std::string big = at("big.icc");
  std::ofstream(big).close();
  // Sets the size to one byte over the cap without writing that much data.
  std::filesystem::resize_file(big, kMaxIccProfileFileBytes + 1);
  for (const std::string& path : {fifo.string(), std::string("/dev/zero"), dir_.string(), big}) {
    // Opening a FIFO with no writer normally blocks, so the check runs under a time guard that
    // turns a hang into a failure.
    fifo.returnsPromptly([&] { failsWith(path, "Failed to read file: " + path); });
  }
  // Switched last, since the expectations above are the English texts.
  core::setMessageLocale(core::MessageLocale::German);
  failsWith("", "Kein Profilpfad gesetzt");
  failsWith(empty, "Datei ist leer: " + empty);
}

TEST_F(SoftproofNodeTest, SaltIsTheStampOfTheLastProfile) {
  EXPECT_EQ(node->cacheSalt(), 0u);
  run(velto::testing::makeImage(env.pool, 1, 1, 3, [](int, int, int) { return 0.5f; }));
  EXPECT_EQ(node->cacheSalt(), fileStamp(profilePath));
  // Rules out both sides of the previous check being 0, the value the node reports before its
  // first run.
  EXPECT_NE(node->cacheSalt(), 0u);
}

}  // namespace
}  // namespace velto::nodes::detail
