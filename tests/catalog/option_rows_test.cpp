// The English option rows as data: how their labels are written, how a lookup
// shows them for every enumeration of the registered types, the German lists the
// rows were written against, the lists given as they must read, the rows that
// must hold the same list and those that must not. Which parameters have rows is
// the consistency test's.
#include <gtest/gtest.h>

#include <map>
#include <set>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "catalog/label_catalog.h"
#include "catalog/label_rows.h"
#include "catalog/option_labels.h"
#include "tests/catalog/german_option_labels.h"
#include "tests/catalog/registered_types.h"
#include "tests/catalog/utf8_code_points.h"

namespace velto::catalog {
namespace {

using testing::GermanOptionRow;
using testing::germanOptionRows;

// Names a row by both parts of its key. The views point at string literals in the tables below, so
// they stay valid for the whole run.
struct RowId {
  std::string_view typeId;
  std::string_view paramKey;
};

// The labels are in choice order, and comparisons are exact: a different order, case or sign
// counts as a different list.
struct ExpectedRow {
  std::string_view typeId;
  std::string_view paramKey;
  std::vector<std::string_view> labels;
};

// Serves two tests: one checks that each named row holds the list, the other that no further
// recorded row does. The order of the rows is free, since they are compared as a set; the order of
// the labels is not.
struct SharedList {
  std::vector<std::string_view> labels;
  std::vector<RowId> rows;
};

// Rows whose labels are given as they must read.
const std::vector<ExpectedRow>& givenRows() {
  // Several entries differ from a neighbour only in order or wording, such as the "edge" lists
  // starting with "Transparent" or "Clamp", or "Auto" beside "Automatic". Copy such a list from
  // its own row, not from one that looks the same. A list that two recorded rows hold belongs in
  // sharedLists instead, or OnlyTheSharedListsCoincide fails.
  static const std::vector<ExpectedRow> rows = {
      {"velto.color.polargrid", "plane", {"OKLab (a/b)", "CIE Lab (a*/b*)", "Y′CbCr (Cb/Cr, YUV)", "HSP (Hue/Saturation)"}},
      {"velto.value.color", "angleUnit", {"0–1", "Degrees 0–360"}},
      {"velto.filter.laplace", "size", {"3×3", "5×5"}},
      {"velto.filter.quantize", "dither", {"Off", "Floyd-Steinberg", "Bayer 4×4", "Bayer 8×8"}},
      {"velto.render.frame", "aspect", {"As Image", "1:1", "4:5", "5:4", "3:2", "2:3", "16:9", "9:16", "A-Series (1:√2)", "Custom"}},
      {"velto.transform.autoalign", "aspect", {"Off", "3:2 (35mm)", "4:3", "1:1 (6×6)", "7:6 (6×7)", "5:4 (4×5 in)", "16:9", "Custom…"}},
      {"velto.filter.depthfog", "falloff", {"Linear", "Exponential", "Exponential²"}},
      {"velto.analyze.bounds", "content", {"Light (>= threshold)", "Dark (< threshold)"}},
      {"velto.filter.convolve", "size", {"3x3", "5x5"}},
      {"velto.filter.convolve", "preset", {"Custom Kernel", "Relief", "Sharpen (3x3)", "Blur (3x3)", "Edges (Laplace 3x3)", "High-Pass"}},
      {"velto.transform.resize", "interpolation", {"Auto", "Nearest Neighbor", "Bilinear", "Bicubic", "Lanczos", "Mitchell", "Box/Area"}},
      {"velto.transform.letterbox", "interpolation", {"Automatic", "Nearest Neighbor", "Bilinear", "Bicubic", "Lanczos", "Mitchell", "Box/Area"}},
      {"velto.transform.gridwarp", "edge", {"Transparent", "Clamp", "Mirror"}},
      {"velto.transform.depthparallax", "edge", {"Clamp", "Mirror", "Transparent"}},
      {"velto.ai.registration", "edge", {"Transparent", "Repeat"}},
      {"velto.gen.cropmarks", "bleedFill", {"Mirror", "Color", "Transparent"}},
      {"velto.transform.gridwarp", "interpolation", {"Bilinear", "Bicubic"}},
      {"velto.lut.view", "domain", {"sRGB-encoded", "Linear"}},
      {"velto.analyze.scopes", "waveformEncoding", {"Linear", "sRGB-encoded"}},
      {"velto.analyze.gamut3d", "intent", {"Relative Colorimetric", "Perceptual"}},
      {"velto.ai.inpaint", "method", {"AI Model", "Classic"}},
      {"velto.filter.skinretouch", "largeSpots", {"Off", "Classic", "AI Model"}},
      {"velto.ai.clickmask", "maskVariant", {"Best", "1", "2", "3"}},
      {"velto.adjust.gradientmap", "interpolation", {"sRGB (default)", "OKLab", "OKLCh", "CIE Lab (D50)", "CIE LCh (D50)"}},
      {"velto.ai.classmask", "classKind", {"Sky", "Person", "Water/Sea/River", "Grass", "Tree/Plants", "Road/Path", "Building/House/Wall", "Mountain/Rock", "Sand", "Snow", "Car", "Bicycle", "Dog", "Cat", "Bird", "Horse", "Boat", "Table/Furniture", "Food", "Custom Classes (Text)"}},
      {"velto.ai.bodypose", "joint", {"Nose", "Neck", "Left Eye", "Right Eye", "Left Ear", "Right Ear", "Left Shoulder", "Right Shoulder", "Left Elbow", "Right Elbow", "Left Wrist", "Right Wrist", "Left Hip", "Right Hip", "Left Knee", "Right Knee", "Left Ankle", "Right Ankle", "Root"}},
      {"velto.ai.handpose", "joint", {"Wrist", "Thumb CMC", "Thumb MP", "Thumb IP", "Thumb Tip", "Index MCP", "Index PIP", "Index DIP", "Index Tip", "Middle MCP", "Middle PIP", "Middle DIP", "Middle Tip", "Ring MCP", "Ring PIP", "Ring DIP", "Ring Tip", "Little MCP", "Little PIP", "Little DIP", "Little Tip"}},
      {"velto.io.hostmaskout", "target", {"Layer Mask on Result", "Adjustment Layer with Mask", "Empty Group with Mask", "Selection", "Alpha Channel", "Masks Only (Alpha Channel, No Result Layer)"}},
      {"velto.lut.save", "format", {"Automatic (By Extension)", ".cube", ".3dl", ".csv", "Hald CLUT (PNG)", "Unity Strip (PNG)", "Camera Raw Profile (.xmp)"}},
      {"velto.io.fileoutput", "format", {"From File Extension", "PNG", "JPEG", "BMP", "TGA", "HDR", "TIFF (8-bit)", "TIFF (16-bit)", "TIFF CMYK (ICC)", "EXR", "WebP", "WebP (Lossless)"}},
      {"velto.filter.filmgrain", "preset", {"Custom", "Kodak Tri-X 400", "Ilford HP5 Plus", "Ilford Pan F Plus 50", "Kodak Portra 400", "Kodak Gold 200", "Fuji Velvia 50", "Kodachrome 64", "Ektachrome E100", "CineStill 800T"}},
      {"velto.io.livecamera", "device", {"Automatic", "Camera 1", "Camera 2", "Camera 3", "Camera 4", "Camera 5", "Camera 6", "Camera 7", "Camera 8"}},
  };
  return rows;
}

// Lists that several rows hold alike, with the rows that hold them.
const std::vector<SharedList>& sharedLists() {
  // Each entry gives the labels first, then the rows. A row named here must also be recorded in
  // option_german_labels.inc: OnlyTheSharedListsCoincide gathers holders from recorded rows alone,
  // so an unrecorded one would be missing from its set. In the other direction, a recorded row
  // that comes to hold one of these lists has to be added to that list's rows.
  static const std::vector<SharedList> lists = {
      {{"Automatic", "CPU+GPU", "CPU Only"},
       {{"velto.ai.depth", "computeUnits"}, {"velto.ai.clickmask", "computeUnits"}, {"velto.ai.classmask", "computeUnits"}, {"velto.ai.mattemask", "computeUnits"}, {"velto.ai.hairmask", "computeUnits"}, {"velto.ai.skinmask", "computeUnits"}, {"velto.ai.faceparts", "computeUnits"}, {"velto.ai.colorize", "computeUnits"}, {"velto.ai.styletransfer", "computeUnits"}, {"velto.ai.restore", "computeUnits"}, {"velto.ai.imagetext", "computeUnits"}, {"velto.ai.inpaint", "computeUnits"}, {"velto.ai.upscale", "computeUnits"}}},
      {{"Bilinear", "Bicubic", "Nearest Neighbor"},
       {{"velto.transform.autoalign", "interpolation"}, {"velto.transform.rotate", "interpolation"}, {"velto.transform.perspective", "interpolation"}, {"velto.transform.lensdistortion", "interpolation"}, {"velto.transform.transform", "interpolation"}, {"velto.transform.distort", "interpolation"}, {"velto.transform.displace", "interpolation"}, {"velto.transform.droste", "interpolation"}, {"velto.ai.horizon", "interpolation"}, {"velto.transform.gridwarp", "sampling"}}},
      {{"Normal", "Multiply", "Screen", "Overlay", "Soft Light", "Hard Light", "Darken", "Lighten", "Difference", "Exclusion", "Color Dodge", "Color Burn", "Linear Dodge", "Linear Burn", "Vivid Light", "Linear Light", "Pin Light", "Hue", "Saturation", "Color", "Luminosity"},
       {{"velto.blend.mix", "mode"}, {"velto.io.psdoutput", "blendMode1"}, {"velto.io.psdoutput", "blendMode2"}, {"velto.io.psdoutput", "blendMode3"}, {"velto.io.psdoutput", "blendMode4"}, {"velto.io.psdoutput", "blendMode5"}, {"velto.io.psdoutput", "blendMode6"}}},
      {{"Transparent", "Color", "Repeat edge"},
       {{"velto.transform.rotate", "edge"}, {"velto.transform.perspective", "edge"}, {"velto.transform.lensdistortion", "edge"}, {"velto.transform.transform", "edge"}, {"velto.transform.distort", "edge"}, {"velto.transform.displace", "edge"}, {"velto.transform.droste", "edge"}}},
      {{"Perceptual", "Relative Colorimetric", "Saturation", "Absolute Colorimetric"},
       {{"velto.color.softproof", "intent"}, {"velto.io.fileoutput", "cmykIntent"}, {"velto.io.fileoutput", "rgbIntent"}, {"velto.io.outputpreset", "aIntent"}, {"velto.io.outputpreset", "bIntent"}, {"velto.io.outputpreset", "cIntent"}}},
      {{"Red A", "Green A", "Blue A", "Alpha A", "Luminance A", "Red B", "Green B", "Blue B", "Alpha B", "Luminance B", "Zero", "One"},
       {{"velto.channel.booleans", "sourceR"}, {"velto.channel.booleans", "sourceG"}, {"velto.channel.booleans", "sourceB"}, {"velto.channel.booleans", "sourceA"}}},
      {{"Copy", "Add", "Subtract", "Multiply", "Difference", "Minimum", "Maximum"},
       {{"velto.channel.booleans", "opR"}, {"velto.channel.booleans", "opG"}, {"velto.channel.booleans", "opB"}, {"velto.channel.booleans", "opA"}}},
      {{"Hue", "Saturation / Chroma", "Lightness", "Red", "Green", "Blue"},
       {{"velto.filter.maskbuilder", "q1Channel"}, {"velto.filter.maskbuilder", "q2Channel"}, {"velto.filter.maskbuilder", "q3Channel"}, {"velto.filter.maskbuilder", "q4Channel"}}},
      {{"Add", "Subtract", "Intersect"},
       {{"velto.filter.maskbuilder", "q1Mode"}, {"velto.filter.maskbuilder", "q2Mode"}, {"velto.filter.maskbuilder", "q3Mode"}, {"velto.filter.maskbuilder", "q4Mode"}}},
      {{"Transparent", "Repeat Edge", "Mirror", "Tile"},
       {{"velto.filter.convolve", "edge"}, {"velto.transform.move", "edge"}, {"velto.filter.gateweave", "edge"}, {"velto.filter.directionalblur", "edge"}}},
      {{"Original", "17", "33", "65"},
       {{"velto.lut.save", "size"}, {"velto.lut.transform", "size"}, {"velto.lut.chain", "size"}, {"velto.lut.decompose", "size"}}},
      {{"17", "33", "65"},
       {{"velto.color.refmatch", "lutSize"}, {"velto.color.colorchecker", "lutSize"}, {"velto.lut.bake", "size"}}},
      {{"8 Bit", "16 Bit"},
       {{"velto.lut.save", "pngBits"}, {"velto.io.api", "imageBits"}, {"velto.io.psdoutput", "depth"}}},
      {{"PNG", "JPEG", "BMP", "TGA", "HDR", "TIFF (8-bit)", "TIFF (16-bit)", "TIFF CMYK (ICC)", "EXR", "WebP", "WebP (Lossless)"},
       {{"velto.io.outputpreset", "aFormat"}, {"velto.io.outputpreset", "bFormat"}, {"velto.io.outputpreset", "cFormat"}}},
      {{"Original", "Long Edge", "Short Edge", "Square (center-cropped)"},
       {{"velto.io.outputpreset", "aFit"}, {"velto.io.outputpreset", "bFit"}, {"velto.io.outputpreset", "cFit"}}},
      {{"One Euro", "Exponential"},
       {{"velto.control.smooth", "mode"}, {"velto.control.smoothpoint", "mode"}, {"velto.control.smoothcolor", "mode"}}},
      {{"All", "Largest only"},
       {{"velto.ai.faces", "faces"}, {"velto.ai.saliency", "faces"}, {"velto.ai.smartcrop", "faces"}}},
      {{"Luminance", "Red", "Green", "Blue"},
       {{"velto.analyze.histogram", "channel"}, {"velto.analyze.percentile", "channel"}}},
      {{"Linear (Bit-Exact)", "Photoshop (sRGB)"},
       {{"velto.freq.merge", "grayBasis"}, {"velto.freq.split", "grayBasis"}}},
      {{"Apply", "Ignore"},
       {{"velto.io.fileinput", "exifOrientation"}, {"velto.io.hotfolder", "exifOrientation"}}},
      {{"No", "Full", "Reduced"},
       {{"velto.io.fileoutput", "embedOriginal"}, {"velto.io.outputpreset", "embedOriginal"}}},
      {{"sRGB-Encoded", "Linear"},
       {{"velto.lut.apply", "domain"}, {"velto.lut.bake", "domain"}}},
      {{"sRGB-Encoded", "Linear", "Gamma 2.2"},
       {{"velto.lut.transform", "encoding"}, {"velto.lut.decompose", "encoding"}}},
      {{"Top Left", "Top Center", "Top Right", "Middle Left", "Middle", "Middle Right", "Bottom Left", "Bottom Center", "Bottom Right"},
       {{"velto.render.watermark", "position"}, {"velto.gen.textlayer", "anchor"}}},
      {{"Multiband", "Feather", "Hard (Seam)"},
       {{"velto.stack.stitch", "blend"}, {"velto.stack.halves", "blend"}}},
      {{"Color", "Brightest Thin Line", "Mask"},
       {{"velto.stack.halves", "lineMode"}, {"velto.analyze.guidelines", "mode"}}},
      {{"Any", "Horizontal (±30°)", "Vertical (±30°)"},
       {{"velto.stack.halves", "lineOrientation"}, {"velto.analyze.guidelines", "orientation"}}},
      {{"Rec.709 / sRGB (BT.709 primaries)", "ACEScg (AP1)", "ARRI Wide Gamut 3", "ACES2065-1 (AP0)", "Rec.2020", "Display P3", "ARRI Wide Gamut 4", "Sony S-Gamut3", "Panasonic V-Gamut"},
       {{"velto.color.cst", "inputSpace"}, {"velto.color.cst", "outputSpace"}}},
      {{"Linear", "sRGB", "LogC3 (ARRI, EI 800)", "ACEScct", "LogC4 (ARRI)", "S-Log3 (Sony)", "V-Log (Panasonic)", "PQ (ST 2084)"},
       {{"velto.color.cst", "inputGamma"}, {"velto.color.cst", "outputGamma"}}},
      {{"Red", "Green", "Blue", "Alpha", "Luminance"},
       {{"velto.transform.displace", "xChannel"}, {"velto.transform.displace", "yChannel"}}},
      {{"Attention", "Objects", "Faces", "Faces, else Saliency"},
       {{"velto.ai.saliency", "kind"}, {"velto.ai.smartcrop", "kind"}}},
      {{"Fast (classes only)", "Classes and SAM", "Studio Quality"},
       {{"velto.ai.hairmask", "method"}, {"velto.ai.skinmask", "method"}}},
      {{"Off", "Standard", "High"},
       {{"velto.ai.hairmask", "matting"}, {"velto.ai.skinmask", "matting"}}},
  };
  return lists;
}

// Rows whose labels are the German labels, text for text.
const std::vector<RowId> kGermanEqualRows = {
    {"velto.color.refmatch", "lutSize"},
    {"velto.color.colorchecker", "lutSize"},
    {"velto.adjust.autocolor", "method"},
    {"velto.adjust.autothreshold", "method"},
    {"velto.adjust.histeq", "mode"},
    {"velto.adjust.retinex", "mode"},
    {"velto.analyze.contrast", "metric"},
    {"velto.filter.deconvolve", "method"},
    {"velto.filter.dog", "mode"},
    {"velto.filter.convolve", "channels"},
    {"velto.filter.filmlook", "filmType"},
    {"velto.filter.laplace", "size"},
    {"velto.filter.quantize", "method"},
    {"velto.filter.segment", "method"},
    {"velto.filter.shock", "mode"},
    {"velto.io.pdfload", "box"},
    {"velto.gen.noise", "mode"},
    {"velto.io.fileoutput", "colorProfile"},
    {"velto.logic.compare", "mode"},
    {"velto.lut.save", "size"},
    {"velto.lut.save", "preset"},
    {"velto.lut.save", "bitDepth"},
    {"velto.lut.save", "pngBits"},
    {"velto.lut.bake", "size"},
    {"velto.lut.transform", "size"},
    {"velto.lut.chain", "size"},
    {"velto.lut.decompose", "size"},
    {"velto.color.cst", "inputGamma"},
    {"velto.color.cst", "outputGamma"},
    {"velto.color.acesoutput", "inputSpace"},
    {"velto.color.acesoutput", "display"},
    {"velto.color.tetrawarp", "mode"},
    {"velto.analyze.scopes", "gamut"},
    {"velto.io.api", "method"},
    {"velto.io.api", "imageBits"},
    {"velto.io.psdoutput", "depth"},
    {"velto.io.rtmpinput", "colorSpace"},
    {"velto.gen.polygonmask", "mode"},
    {"velto.gen.pathmask", "fillRule"},
    {"velto.ai.upscale", "factor"},
};

// Reads the table directly instead of going through optionLabels, so the tests can compare the
// lookup with the raw data. With duplicate keys the first row would win and hide the second, which
// is why KeysAreUnique checks for them separately.
const OptionLabelRow* findRow(std::string_view typeId, std::string_view paramKey) {
  for (const OptionLabelRow& row : optionLabelRows()) {
    if (row.typeId == typeId && row.paramKey == paramKey) return &row;
  }
  return nullptr;
}

std::vector<std::string_view> labelsOf(std::string_view typeId, std::string_view paramKey) {
  const OptionLabelRow* row = findRow(typeId, paramKey);
  // A missing row and a row without labels look the same to the caller. Comparing the result with
  // a non-empty expected list still fails as it should, but taking front() of it requires the row
  // to exist.
  if (row == nullptr) return {};
  return {row->labels.begin(), row->labels.end()};
}

// Descriptor lists and lookup results hold std::string, and vectors of different element types
// cannot be compared. The range constructor performs the explicit conversion from each view.
std::vector<std::string> strings(const std::vector<std::string_view>& views) {
  return {views.begin(), views.end()};
}

// The rows recorded in option_german_labels.inc.
std::set<std::pair<std::string_view, std::string_view>> recordedRowIds() {
  std::set<std::pair<std::string_view, std::string_view>> ids;
  // The set drops a row recorded twice; RecordedGermanListsAreTheDescriptorsOwn reports that case.
  // Tests that filter by this set leave later, unrecorded rows free to repeat German labels or
  // share a list.
  for (const GermanOptionRow& german : germanOptionRows()) ids.insert({german.typeId, german.paramKey});
  return ids;
}

TEST(OptionLabelRows, KeysAreUnique) {
  std::set<std::string> keys;
  for (const OptionLabelRow& row : optionLabelRows()) {
    // makeKey puts a separator between the two parts, so a type "ab" with parameter "c" does not
    // collide with type "a" and parameter "bc". The insertion reports false for a key already
    // present.
    EXPECT_TRUE(keys.insert(makeKey(row.typeId, row.paramKey)).second)
        << row.typeId << " \"" << row.paramKey << "\" has two rows in catalog/option_labels.inc";
  }
}

TEST(OptionLabelRows, EveryEnumerationShowsItsRowInAnEnglishLookup) {
  const runtime::NodeRegistry& types = testing::registeredTypes().env.nodes;
  for (const std::string& typeId : types.typeIds()) {
    // The result of find is dereferenced unchecked because the id was just listed by the same
    // registry.
    for (const runtime::ParamSpec& param : types.find(typeId)->params) {
      if (param.kind != runtime::ParamKind::Enum) continue;
      // Runs before the row check below, so enumerations without an English row are also covered:
      // German must return the descriptor's list unchanged.
      EXPECT_EQ(optionLabels(Locale::German, typeId, param.key, param.enumLabels), param.enumLabels)
          << typeId << " " << param.key;
      // An enumeration without a row is no failure here, as the lookup then falls back to the
      // descriptor's labels.
      if (findRow(typeId, param.key) == nullptr) continue;
      // Catches a row that the lookup rejects. If the descriptor has four choices and the row
      // three, optionLabels falls back to the descriptor's four labels, which differ from the
      // row's three. An empty label in the row shows up too, because the lookup replaces it with
      // the German one.
      EXPECT_EQ(optionLabels(Locale::English, typeId, param.key, param.enumLabels),
                strings(labelsOf(typeId, param.key)))
          << typeId << " " << param.key;
    }
  }
}

// The German lists of option_german_labels.inc are those the English rows were
// written against: a list changed in its descriptor, even reordered with as
// many choices, leaves its English row naming the wrong choices, and fails here.
TEST(OptionLabelRows, RecordedGermanListsAreTheDescriptorsOwn) {
  std::set<std::string> keys;
  for (const GermanOptionRow& german : germanOptionRows()) {
    const std::string where = std::string(german.typeId) + " \"" + std::string(german.paramKey) + "\"";
    EXPECT_TRUE(keys.insert(makeKey(german.typeId, german.paramKey)).second) << where << " is recorded twice";
    // Checks the record against itself: a label lost or added while editing the list no longer
    // matches the count written beside it.
    EXPECT_EQ(german.labels.size(), german.count) << where;
    const runtime::ParamSpec* param = testing::registeredParam(german.typeId, german.paramKey);
    // The failure is non-fatal so that the remaining records are still checked, and the continue
    // is needed because param is dereferenced below.
    if (param == nullptr) {
      ADD_FAILURE() << where << " does not exist: take it out of option_german_labels.inc";
      continue;
    }
    // No continue here: comparing the German lists needs only the descriptor, so both problems can
    // be reported for one record.
    if (findRow(german.typeId, german.paramKey) == nullptr) {
      ADD_FAILURE() << where << " is recorded but has no row in catalog/option_labels.inc";
    }
    // This comparison is what notices a reordering. If a descriptor changes from A, B to B, A, the
    // number of choices still fits, so the lookup goes on using the English row and shows its
    // labels against the wrong choices. Updating the record without checking the English row would
    // silence the failure and leave the labels swapped.
    EXPECT_EQ(param->enumLabels, strings(german.labels))
        << where << ": the German list changed; check that its row in catalog/option_labels.inc still "
                    "renders it choice for choice, then record the new list";
  }
}

TEST(OptionLabelRows, LabelsAreShortSingleSpacedUtf8) {
  for (const OptionLabelRow& row : optionLabelRows()) {
    EXPECT_GE(row.labels.size(), 2u) << row.typeId << " " << row.paramKey;
    // The longest lists given in this file, the blend modes and the hand joints, have exactly 21
    // labels. A longer enumeration needs this bound raised along with its row.
    EXPECT_LE(row.labels.size(), 21u) << row.typeId << " " << row.paramKey;
    for (std::string_view label : row.labels) {
      const std::string where = std::string(row.typeId) + " " + std::string(row.paramKey) + " \"" +
                                std::string(label) + "\"";
      // resolveOptionLabels replaces an empty label with the German one, so a gap in a row would
      // show German text in the English interface.
      EXPECT_FALSE(label.empty()) << where;
      // The size counts bytes, not characters: "Custom…" has 7 characters but 9 bytes, as the
      // ellipsis takes three in UTF-8.
      EXPECT_LE(label.size(), 60u) << where;
      EXPECT_TRUE(testing::utf8CodePoints(label).has_value()) << where;
      EXPECT_EQ(label.find("  "), std::string_view::npos) << where;
      // The expectation above does not stop the test, and front() and back() are undefined on an
      // empty view.
      if (!label.empty()) {
        EXPECT_NE(label.front(), ' ') << where;
        EXPECT_NE(label.back(), ' ') << where;
      }
    }
  }
}

TEST(OptionLabelRows, GivenListsReadExactly) {
  for (const ExpectedRow& expected : givenRows()) {
    // A missing row yields an empty list and so fails here with its name, with no separate null
    // check.
    EXPECT_EQ(labelsOf(expected.typeId, expected.paramKey), expected.labels)
        << expected.typeId << " " << expected.paramKey;
  }
  for (const SharedList& shared : sharedLists()) {
    // Goes from the list to its rows only. Whether some other recorded row holds the same list is
    // left to OnlyTheSharedListsCoincide.
    for (const RowId& row : shared.rows) {
      EXPECT_EQ(labelsOf(row.typeId, row.paramKey), shared.labels) << row.typeId << " " << row.paramKey;
    }
  }
  // Checked by itself, outside both tables; the order matters here as well, because a label
  // belongs to a choice by its position.
  const std::vector<std::string_view> styles = labelsOf("velto.ai.styletransfer", "style");
  EXPECT_EQ(styles, (std::vector<std::string_view>{"Tessaro: The Great Wave", "Pellarin: The Starry Night",
                                                   "Ostrum: The Scream", "Rivalde: Composition VII"}));
}

// Of the rows recorded in option_german_labels.inc, exactly the listed ones
// repeat their German labels: one more would be a row left untranslated.
TEST(OptionLabelRows, ExactlyTheListedRowsKeepTheGermanLabels) {
  std::set<std::pair<std::string_view, std::string_view>> listed;
  for (const RowId& id : kGermanEqualRows) listed.insert({id.typeId, id.paramKey});
  const auto recorded = recordedRowIds();
  for (const OptionLabelRow& row : optionLabelRows()) {
    const runtime::ParamSpec* param = testing::registeredParam(row.typeId, row.paramKey);
    if (param == nullptr) continue;  // the consistency test names it
    // A row that is neither recorded nor listed may repeat its German labels without failing. A
    // listed row is checked even when it has no record, so a stale entry in kGermanEqualRows is
    // still found.
    if (recorded.count({row.typeId, row.paramKey}) == 0 && listed.count({row.typeId, row.paramKey}) == 0) continue;
    // Compares with the descriptor's current labels, not the recorded ones. Both sides become
    // vectors of views because the comparison needs one element type; the texts themselves are not
    // copied.
    const bool german = std::vector<std::string_view>(row.labels.begin(), row.labels.end()) ==
                        std::vector<std::string_view>(param->enumLabels.begin(), param->enumLabels.end());
    const bool isListed = listed.count({row.typeId, row.paramKey}) != 0;
    // The two sides must agree. The list "17", "33", "65" reads the same in both languages, so its
    // rows have to be listed. If a listed row is later given a different English text, the second
    // branch asks for its removal from the list.
    if (german && !isListed) {
      ADD_FAILURE() << row.typeId << " \"" << row.paramKey
                    << "\": the English row repeats the German labels; translate them, or, when English "
                       "says the same, add the row to kGermanEqualRows";
    } else if (!german && isListed) {
      ADD_FAILURE() << row.typeId << " \"" << row.paramKey << "\" is in kGermanEqualRows but is translated";
    }
  }
  // The loop above visits existing rows only, so a listed key that matches no row, for example
  // after a parameter is renamed, would go unnoticed without this pass.
  for (const RowId& id : kGermanEqualRows) {
    EXPECT_NE(findRow(id.typeId, id.paramKey), nullptr) << id.typeId << " " << id.paramKey << " has no row";
  }
}

// Among the rows recorded in option_german_labels.inc, two hold the same list
// only where sharedLists says so: a list copied onto the wrong row shows here.
// A row added later may share any list.
TEST(OptionLabelRows, OnlyTheSharedListsCoincide) {
  const auto recorded = recordedRowIds();
  // Groups the recorded rows by their complete label list. Keys compare exactly, so "Repeat Edge"
  // and "Repeat edge" fall into separate groups, while the two "grayBasis" rows end up together
  // under one key.
  std::map<std::vector<std::string_view>, std::set<std::pair<std::string_view, std::string_view>>> holders;
  for (const OptionLabelRow& row : optionLabelRows()) {
    if (recorded.count({row.typeId, row.paramKey}) == 0) continue;
    holders[{row.labels.begin(), row.labels.end()}].insert({row.typeId, row.paramKey});
  }
  std::set<std::vector<std::string_view>> shared;
  for (const SharedList& list : sharedLists()) {
    std::set<std::pair<std::string_view, std::string_view>> rows;
    // Collecting the rows in a set of the same type as the groups makes the comparison below
    // independent of the order in which sharedLists names them.
    for (const RowId& row : list.rows) rows.insert({row.typeId, row.paramKey});
    // Equality works both ways: it fails when a named row lacks the list and when an unnamed
    // recorded row has it. If no row holds the list, operator[] adds an empty group, which differs
    // from the expected rows and fails too.
    EXPECT_EQ(holders[list.labels], rows) << list.labels.front();
    // Marks the list as dealt with, so the loop below skips its group. That also covers an empty
    // group added just above.
    shared.insert(list.labels);
  }
  for (const auto& [labels, rows] : holders) {
    if (shared.count(labels) == 0) {
      // Each group reaching this point came from at least one row, so rows.begin() can be
      // dereferenced. When several rows coincide, the message names only the first in key order;
      // look for the others by their labels.
      EXPECT_EQ(rows.size(), 1u) << rows.begin()->first << " " << rows.begin()->second;
    }
  }
}

TEST(OptionLabelRows, ListsThatLookAlikeStayDifferent) {
  using Views = std::vector<std::string_view>;
  // The escape is the multiplication sign, while the convolve row below uses the plain letter x.
  // They look alike in many fonts, so a search and replace over the rows could merge them
  // unnoticed.
  EXPECT_EQ(labelsOf("velto.filter.laplace", "size"), (Views{"3\u00D73", "5\u00D75"}));
  EXPECT_EQ(labelsOf("velto.filter.convolve", "size"), (Views{"3x3", "5x5"}));
  // Only the first label tells these two lists apart; the other six are the same.
  EXPECT_EQ(labelsOf("velto.transform.resize", "interpolation").front(), "Auto");
  EXPECT_EQ(labelsOf("velto.transform.letterbox", "interpolation").front(), "Automatic");
  EXPECT_EQ(labelsOf("velto.transform.move", "edge"), (Views{"Transparent", "Repeat Edge", "Mirror", "Tile"}));
  // Differs from the move row in the number and order of its choices and in the small "e" of
  // "edge". Unifying the spelling here means changing every row of the shared list that contains
  // it.
  EXPECT_EQ(labelsOf("velto.transform.rotate", "edge"), (Views{"Transparent", "Color", "Repeat edge"}));
  EXPECT_EQ(labelsOf("velto.lut.apply", "domain"), (Views{"sRGB-Encoded", "Linear"}));
  EXPECT_EQ(labelsOf("velto.lut.view", "domain"), (Views{"sRGB-encoded", "Linear"}));
  // Has the two labels of the view row in reverse order, so copying that row over would swap the
  // meaning of the choices while the count still fitted.
  EXPECT_EQ(labelsOf("velto.analyze.scopes", "waveformEncoding"), (Views{"Linear", "sRGB-encoded"}));
  // Two choices starting with the relative intent, whereas the shared intent list has four and
  // starts with "Perceptual".
  EXPECT_EQ(labelsOf("velto.analyze.gamut3d", "intent"), (Views{"Relative Colorimetric", "Perceptual"}));
}

TEST(OptionLabelRows, SomeEnumerationParametersHaveNone) {
  for (const auto& [typeId, paramKey] : testing::enumParamsWithoutRows()) {
    const runtime::ParamSpec* param = testing::registeredParam(typeId, paramKey);
    // Fatal because param is dereferenced next; entries after the first unknown one are therefore
    // not checked in that run.
    ASSERT_NE(param, nullptr) << typeId << " \"" << paramKey << "\" does not exist";
    // A parameter that has stopped being an enumeration has no options to label and must leave the
    // set.
    EXPECT_EQ(param->kind, runtime::ParamKind::Enum) << typeId << " " << paramKey;
    // Checks the set against the rows only. An enumeration that has neither a row nor an entry in
    // the set is not noticed here.
    EXPECT_EQ(findRow(typeId, paramKey), nullptr)
        << typeId << " \"" << paramKey << "\" has a row: take it off enumParamsWithoutRows";
  }
}

}  // namespace
}  // namespace velto::catalog
