// The preview source (reduction, its checks) and the preview (PNG, mask
// display, the requested outputs put back), under the fake host.

#include <gtest/gtest.h>
#include <stb_image.h>

#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

#include "capi/patch.h"
#include "tests/uxpaddon/addon_fixture.h"
#include "uxpaddon/preview.h"

namespace velto::uxpaddon {
namespace {

using Bytes = std::vector<std::uint8_t>;

// Pins down the size rule. The longer side shrinks to maxEdge, the shorter follows in proportion
// but never drops below 1, and an image that already fits keeps its size, since nothing is
// enlarged.
TEST(PreviewSizeTest, LongSideAtMostMaxEdge) {
  struct Case {
    std::int32_t width, height, maxEdge;
    std::int32_t expectedWidth, expectedHeight;
    float scale;
  };
  // In these cases scale equals reduced width over source width. For 4000 x 3000 it is 512 / 4000
  // = 0.128, and 3000 * 0.128 gives 384. For 1 x 10000 the height falls to 512 but the width stays
  // 1, so scale is 1.0. For 5 x 3 with maxEdge 1 the height 3 * 0.2 = 0.6 still ends at 1.
  Case const cases[] = {
      {4000, 3000, 512, 512, 384, 0.128f},
      {3000, 4000, 512, 384, 512, 0.128f},
      {300, 200, 512, 300, 200, 1.0f},
      {512, 512, 512, 512, 512, 1.0f},
      {10000, 1, 512, 512, 1, 0.0512f},
      {1, 10000, 512, 1, 512, 1.0f},
      {5, 3, 1, 1, 1, 0.2f},
      // Sides above 2^24 keep their exact size at factor 1.
      {2147483647, 16777217, 2147483647, 2147483647, 16777217, 1.0f},
  };
  for (Case const& c : cases) {
    ReducedImage const r = reducedSize(c.width, c.height, c.maxEdge);
    EXPECT_EQ(r.width, c.expectedWidth) << c.width << "x" << c.height;
    EXPECT_EQ(r.height, c.expectedHeight) << c.width << "x" << c.height;
    // The comparison is exact, not approximate, so the scale has to come out as the very float the
    // literal names.
    EXPECT_EQ(r.scale, c.scale) << c.width << "x" << c.height;
  }
}

// Chains the two steps a caller needs: reducedSize fixes the target dimensions, then reduceInto
// fills the pixels of that same object. depth describes the source samples only; the result has 8
// bits per channel.
Bytes reduce(Bytes const& pixels, int width, int height, int channels, int depth, int maxEdge) {
  ReducedImage r = reducedSize(width, height, maxEdge);
  reduceInto(pixels.data(), width, height, channels, depth, r, nullptr);
  return r.pixels;
}

// Lays 16-bit samples out as raw bytes in the machine's own byte order, two per sample, which is
// how the depth 16 cases here hand them over.
Bytes words(std::vector<std::uint16_t> const& samples) {
  Bytes bytes(samples.size() * 2);
  std::memcpy(bytes.data(), samples.data(), bytes.size());
  return bytes;
}

TEST(PreviewReduceTest, BoxAverages) {
  // Factor 1 keeps every byte.
  Bytes const source = pixelBytes(7 * 5 * 4);
  // 7 x 5 lies far below 512, so the 140 source bytes must come back untouched, alpha included.
  EXPECT_EQ(reduce(source, 7, 5, 4, 8, 512), source);
  // 16-bit samples scale to 8 bits, halves away from zero.
  EXPECT_EQ(reduce(words({65535, 32768, 0, 257}), 1, 1, 4, 16, 512), (Bytes{255, 128, 0, 1}));
  // A host buffer need not be aligned for its 16-bit samples.
  Bytes shifted(1);
  Bytes const samples = words({65535, 32768, 0, 257, 1, 2, 3, 4});
  // With one filler byte in front, the samples start at offset 1. Reading them through a 16-bit
  // pointer would be a misaligned access.
  shifted.insert(shifted.end(), samples.begin(), samples.end());
  ReducedImage unaligned = reducedSize(2, 1, 512);
  // Two RGBA pixels of 16 bits each. The values 1 to 4 of the second pixel are far below half of
  // 257, the width of one 8-bit step, so they become 0.
  reduceInto(shifted.data() + 1, 2, 1, 4, 16, unaligned, nullptr);
  EXPECT_EQ(unaligned.pixels, (Bytes{255, 128, 0, 1, 0, 0, 0, 0}));
  // 4 x 2 to 2 x 1: each box of two by two, an exact half rounded up.
  Bytes const grey = {0, 0, 0, 1, 1, 1, 10, 10, 10, 20, 20, 20,  //
                      1, 1, 1, 0, 0, 0, 30, 30, 30, 40, 40, 40};
  // The left box holds 0, 1, 1, 0 per channel, mean 0.5, which becomes 1. The right box holds 10,
  // 20, 30, 40, mean 25.
  EXPECT_EQ(reduce(grey, 4, 2, 3, 8, 2), (Bytes{1, 1, 1, 25, 25, 25}));
  // 5 x 1 to 2 x 1: boxes of columns 0-1 and 2-4.
  EXPECT_EQ(reduce({10, 10, 10, 20, 20, 20, 30, 30, 30, 40, 40, 40, 60, 60, 60}, 5, 1, 3, 8, 2),
            (Bytes{15, 15, 15, 43, 43, 43}));
}

// Checks the per-pixel blend against numbers worked out by hand, once with four channels and once
// with three.
TEST(PreviewOverlayTest, MaskAndOverlayFormulas) {
  // maskMode true replaces the colour by the mask value as grey; false tints the pixel red where
  // the mask is low. The in and out pixels are RGBA.
  struct Case {
    std::uint8_t mask;
    bool maskMode;
    Bytes in, out;
  };
  // The overlay rows fit t as half of 255 - mask, rounded down, and k = 255 - t. Colours are
  // scaled by k / 255 and t is added to red. With mask 0, red is 200 * 128 / 255 + 127 = 227 and
  // green 100 * 128 / 255 = 50. With mask 255, t is 0 and the colour stays.
  Case const cases[] = {
      {255, false, {200, 100, 50, 7}, {200, 100, 50, 255}},
      {0, false, {200, 100, 50, 7}, {227, 50, 25, 255}},  // t 127, k 128
      {0, false, {0, 0, 0, 7}, {127, 0, 0, 255}},
      {128, false, {255, 255, 255, 7}, {255, 192, 192, 255}},  // t 63, k 192
      {77, true, {200, 100, 50, 7}, {77, 77, 77, 255}},
  };
  for (Case const& c : cases) {
    Bytes rgba = c.in;
    // The pixel is changed in place, so it works on a copy and the case's input stays available
    // for the three-channel pass.
    applyMaskOverlay(rgba.data(), 1, 4, &c.mask, c.maskMode);
    EXPECT_EQ(rgba, c.out) << int(c.mask);
    // Without an alpha channel the colours must come out the same and no fourth byte may be
    // written; with alpha, the input 7 becomes 255.
    Bytes rgb(c.in.begin(), c.in.begin() + 3);
    applyMaskOverlay(rgb.data(), 1, 3, &c.mask, c.maskMode);
    EXPECT_EQ(rgb, Bytes(c.out.begin(), c.out.begin() + 3)) << int(c.mask);
  }
}

// 1 file input, 2 invert (the output), 3 host-mask output of the input, 4 a
// 3 x 2 white image, 5 and 6 PNG exports of the inverted image.
std::string const kPreviewPatch = patchDocument(
    node(1, "velto.io.fileinput") + "," + node(2, "velto.filter.invert") + "," + node(3, "velto.io.hostmaskout") +
        "," + node(4, "test.capi.smallwhite") + "," +
        node(5, "velto.io.fileoutput", R"("file":{"t":"string","v":"a.png"},"format":{"t":"int","v":1})") + "," +
        node(6, "velto.io.fileoutput", R"("file":{"t":"string","v":"b.png"},"format":{"t":"int","v":1})"),
    link(1, 0, 2, 0) + "," + link(1, 0, 3, 0) + "," + link(2, 0, 5, 0) + "," + link(2, 0, 6, 0));

// Adds helpers that turn a preview result back into pixels, so that the tests can compare it with
// the source or with a mask applied by hand.
class PreviewTest : public AddonTest {
 protected:
  struct Picture {
    int width = 0;
    int height = 0;
    Bytes pixels;  // as many channels as the PNG holds
  };
  // The preview's PNG, decoded.
  Picture previewOf(std::vector<FakeValue*> args = {}) {
    // Returned as it is, 0 x 0 without pixels, when the call or the decoding fails, so callers'
    // size checks fail instead of reading a null result.
    Picture picture;
    FakeValue* result = ok("preview", std::move(args));
    if (result == nullptr) return picture;
    std::vector<std::string> names;
    for (auto const& [name, value] : result->members) names.push_back(name);
    // The members are compared in the order they were set, so a reordering in the binding shows up
    // here as well as a missing name.
    EXPECT_EQ(names, (std::vector<std::string>{"width", "height", "png"}));
    Bytes const& png = FakeHost::get(result, "png")->bytes;
    int w = 0, h = 0, n = 0;
    // The last argument 0 asks for the channels as stored, so n tells whether the PNG is RGB or
    // RGBA instead of forcing one layout.
    stbi_uc* decoded = stbi_load_from_memory(png.data(), static_cast<int>(png.size()), &w, &h, &n, 0);
    EXPECT_NE(decoded, nullptr);
    if (decoded == nullptr) return picture;
    picture.width = w;
    picture.height = h;
    // The widening to size_t comes first, so the product is not computed in int. The copy has to
    // be made before the decoder's buffer is freed.
    picture.pixels.assign(decoded, decoded + static_cast<std::size_t>(w) * h * n);
    stbi_image_free(decoded);
    // The reported dimensions must agree with those inside the PNG, not merely with the source.
    EXPECT_EQ(FakeHost::get(result, "width")->number, w);
    EXPECT_EQ(FakeHost::get(result, "height")->number, h);
    return picture;
  }
  std::vector<FakeValue*> sourceArgs(Bytes bytes, int width, int height, int channels, int depth) {
    return imageArgs(std::move(bytes), width, height, channels, depth);
  }
  // The mask the last run computed for node 3.
  Bytes lastMask() {
    // Starts zeroed, so if the call writes nothing, the copy below is an empty range and the free
    // gets a null pointer. The mask data belongs to the caller, who releases it with std::free.
    velto_image mask{};
    EXPECT_EQ(velto_patch_get_mask(addonState().patch, 3, 8, &mask, nullptr), VELTO_OK);
    Bytes bytes(mask.data, mask.data + mask.data_size);
    std::free(mask.data);
    return bytes;
  }
};

TEST_F(PreviewTest, SetSourceChecksItsArguments) {
  std::string const dims = "setSource: width/height muessen > 0, channels 3|4, depth 8|16 sein";
  std::string const size = "setSource: Puffergroesse passt nicht zu width*height*channels*(depth/8)";
  struct Bad {
    std::vector<FakeValue*> args;
    std::string error;
  };
  // 2 x 2 x 3 takes exactly 12 bytes, so apart from the one argument changed afterwards these
  // calls are valid and the error can only stem from that change.
  std::vector<FakeValue*> notBuffer = sourceArgs(pixelBytes(12), 2, 2, 3, 8);
  notBuffer[0] = host_.number(1);
  std::vector<FakeValue*> zeroEdge = sourceArgs(pixelBytes(12), 2, 2, 3, 8);
  // undefined fills the profile slot, which puts the 0 in the seventh position, that of maxEdge.
  zeroEdge.insert(zeroEdge.end(), {host_.undefined(), host_.number(0)});
  std::vector<FakeValue*> badProfile = sourceArgs(pixelBytes(12), 2, 2, 3, 8);
  badProfile.push_back(host_.string("sRGB"));
  // Sizes of 11 and 13 bytes frame the correct 12: the buffer length has to match exactly, so a
  // longer buffer is refused too.
  for (Bad const& c : {
           Bad{{host_.arrayBuffer({}), host_.number(1), host_.number(1), host_.number(3)},
               "setSource(buffer, width, height, channels, depth, profileName?, maxEdge?): missing argument"},
           Bad{notBuffer, "setSource: first argument must be an ArrayBuffer"},
           Bad{sourceArgs(pixelBytes(12), 0, 2, 3, 8), dims},
           Bad{sourceArgs(pixelBytes(12), 2, 2, 2, 8), dims},
           Bad{sourceArgs(pixelBytes(12), 2, 2, 3, 12), dims},
           Bad{sourceArgs(pixelBytes(11), 2, 2, 3, 8), size},
           Bad{sourceArgs(pixelBytes(13), 2, 2, 3, 8), size},
           // 4 x 1073807362 x 2147352580 x 2 bytes wraps to exactly 64 in
           // 64 bits; it must not match a 64-byte buffer.
           Bad{sourceArgs(pixelBytes(64), 1073807362, 2147352580, 4, 16), size},
           Bad{sourceArgs(pixelBytes(64), 2147483647, 2147483647, 4, 16), size},
           Bad{badProfile, "unsupported profile: sRGB"},
           Bad{zeroEdge, "setSource: maxEdge muss > 0 sein"},
       }) {
    EXPECT_EQ(errorOf("setSource", c.args), c.error);
  }
  // None of the refused calls may leave a source behind.
  EXPECT_FALSE(addonState().previewSource.loaded);
}

TEST_F(PreviewTest, SetSourceReducesAndReplacesTheSource) {
  // No maxEdge is passed, so the limit of 512 applies and the scale is 512 / 10000 = 0.0512.
  std::vector<FakeValue*> wide = sourceArgs(pixelBytes(10000 * 1 * 3), 10000, 1, 3, 8);
  EXPECT_EQ(ok("setSource", wide)->kind, FakeValue::Kind::Undefined);
  // A reference, not a copy, so the checks further down see the state as each later setSource or
  // clearSource leaves it.
  PreviewSource const& source = addonState().previewSource;
  EXPECT_TRUE(source.loaded);
  EXPECT_EQ(source.width, 512);
  EXPECT_EQ(source.height, 1);
  EXPECT_EQ(source.scale, 0.0512f);
  EXPECT_EQ(source.pixels.size(), 512u * 3);

  // A maxEdge that is no number means 512; a profile name is kept.
  std::vector<FakeValue*> named = sourceArgs(pixelBytes(600 * 10 * 4), 600, 10, 4, 8);
  // The string "5" is not converted: the width becomes 512 and not 5, and the height 10 * 512 /
  // 600 = 8.5 rounds to 9.
  named.insert(named.end(), {host_.string("Display P3"), host_.string("5")});
  ok("setSource", named);
  EXPECT_EQ(source.width, 512);
  EXPECT_EQ(source.height, 9);
  EXPECT_EQ(source.channels, 4);
  EXPECT_EQ(source.profileKind, VELTO_PROFILE_DISPLAY_P3);

  // Six 16-bit samples form two RGB pixels. The source is stored reduced to 8 bits even though its
  // size does not change.
  std::vector<FakeValue*> small = sourceArgs(words({65535, 32768, 0, 257, 1, 2}), 2, 1, 3, 16);
  // null counts as no profile name, and a maxEdge of 64 exceeds both sides, so the scale stays 1.
  small.insert(small.end(), {host_.null(), host_.number(64)});
  ok("setSource", small);
  EXPECT_EQ(source.pixels, (Bytes{255, 128, 0, 1, 0, 0}));
  EXPECT_EQ(source.scale, 1.0f);

  // A refused call keeps the source it had.
  errorOf("setSource", sourceArgs(pixelBytes(5), 2, 1, 3, 8));
  // Five bytes do not fit 2 x 1 x 3, and the refusal must come before the stored pixels are
  // replaced.
  EXPECT_EQ(source.pixels, (Bytes{255, 128, 0, 1, 0, 0}));
  // Clearing also drops the pixels and puts the scale back to 1, not just the loaded flag.
  ok("clearSource");
  EXPECT_FALSE(source.loaded);
  EXPECT_EQ(source.scale, 1.0f);
  EXPECT_TRUE(source.pixels.empty());
}

TEST_F(PreviewTest, PreviewNeedsASource) {
  load(kPreviewPatch);
  std::string const none = "preview: kein Quellbild gesetzt -- setSource() muss vorher aufgerufen werden.";
  EXPECT_EQ(errorOf("preview"), none);
  // Sets a source and clears it again, so the second check covers the cleared state and not just
  // the initial one.
  ok("setSource", sourceArgs(pixelBytes(4 * 3 * 3), 4, 3, 3, 8));
  ok("clearSource");
  EXPECT_EQ(errorOf("preview"), none);
}

TEST_F(PreviewTest, PreviewRunsThePatchOnTheSource) {
  load(identityPatch());
  Bytes const bytes = pixelBytes(6 * 4 * 3);
  ok("setSource", sourceArgs(bytes, 6, 4, 3, 8));
  Picture const picture = previewOf();
  EXPECT_EQ(picture.width, 6);
  EXPECT_EQ(picture.height, 4);
  // 6 x 4 needs no reduction, the patch is an identity and PNG is lossless, so the bytes match
  // exactly, with three channels kept.
  EXPECT_EQ(picture.pixels, bytes);
  // The preview is a run of its own.
  EXPECT_EQ(status()["runId"], 1);
}

TEST_F(PreviewTest, MaskShownAsGreyOrAsOverlay) {
  load(kPreviewPatch);
  Bytes const bytes = pixelBytes(5 * 3 * 4);
  ok("setSource", sourceArgs(bytes, 5, 3, 4, 8));
  Picture const plain = previewOf();
  // Must hold before going on, because the overlay below is applied to 15 pixels of four channels
  // in this buffer.
  ASSERT_EQ(plain.pixels.size(), bytes.size());

  // The arguments are target node, mask node and mode. Target 0 names no particular node.
  Picture const grey = previewOf({host_.number(0), host_.number(3), host_.string("mask")});
  // Has to be read right after the preview, while the patch still holds the mask of that run.
  Bytes const mask = lastMask();
  ASSERT_EQ(mask.size(), 15u);
  // The expectation is built from the plain preview and the fetched mask with the same blend
  // function, whose formulas have a test of their own.
  Bytes expected = plain.pixels;
  applyMaskOverlay(expected.data(), 15, 4, mask.data(), true);
  EXPECT_EQ(grey.pixels, expected);
  EXPECT_EQ(grey.pixels[3], 255);
  EXPECT_EQ(grey.pixels[0], mask[0]);

  // Any other mode, and none, is the overlay.
  expected = plain.pixels;
  applyMaskOverlay(expected.data(), 15, 4, mask.data(), false);
  // The mask node may come as a decimal string, and a null target acts like 0.
  EXPECT_EQ(previewOf({host_.null(), host_.string("3")}).pixels, expected);
  // The mode is compared case-sensitively, so "Mask" gives the overlay.
  EXPECT_EQ(previewOf({host_.undefined(), host_.number(3), host_.string("Mask")}).pixels, expected);

  // A mask of another size than the output leaves it as it is.
  Picture const white = previewOf({host_.number(4)});
  EXPECT_EQ(white.width, 3);
  // The mask follows the 5 x 3 source while node 4 delivers 3 x 2, so the two cannot be laid over
  // each other.
  EXPECT_EQ(previewOf({host_.number(4), host_.number(3), host_.string("mask")}).pixels, white.pixels);
}

// A preview with a mask needs an output request of its own, so the one the panel made has to be
// restored on success, on a refused request and on a failed run.
TEST_F(PreviewTest, TheRequestedOutputsComeBackAfterEveryPreview) {
  load(kPreviewPatch);
  ok("requestOutputs", {host_.string("[5,6]")});
  ok("setSource", sourceArgs(pixelBytes(4 * 3 * 3), 4, 3, 3, 8));
  std::vector<std::uint64_t> const exports = {5, 6};

  previewOf({host_.number(0), host_.number(3)});
  // This is the list held by the patch itself; the add-on state keeps a second one, compared at
  // the end.
  EXPECT_EQ(addonState().patch->requestedOutputs, exports);

  // Node 2 is no mask output: the C API refuses the request.
  EXPECT_EQ(errorOf("preview", {host_.number(0), host_.number(2)}),
            "preview: Node 2 ist weder Masken-Ausgang noch Export-Rezept");
  EXPECT_EQ(addonState().patch->requestedOutputs, exports);

  // A failed run too.
  EXPECT_EQ(errorOf("preview", {host_.number(99), host_.number(3)}),
            "preview: target_node_id 99 existiert nicht im geladenen Patch");
  EXPECT_EQ(addonState().patch->requestedOutputs, exports);

  // An argument error comes before the request is touched.
  EXPECT_EQ(errorOf("preview", {host_.boolean(true)}), "nodeId ist weder Zahl noch numerischer String.");
  EXPECT_EQ(addonState().patch->requestedOutputs, exports);
  // The add-on's own record must still name the panel's request, not the mask node of a preview.
  EXPECT_EQ(addonState().requestedOutputs, exports);
}

}  // namespace
}  // namespace velto::uxpaddon
