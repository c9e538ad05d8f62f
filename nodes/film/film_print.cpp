/*
 * Builds what the film-print nodes have in common: parameter and descriptor templates, hue tables
 * for the six primaries, and the word lists that carry prepared constants to the GPU. A hue table
 * is made in two steps, first sorting the primaries by their hue in the working space, then
 * attaching a setting to each sorted hue. The packing functions write floats and integer bits into
 * one float vector, where position alone gives a word its meaning. Any change of order or count
 * therefore has to be matched by the kernel that reads it.
 */
#include "nodes/film/film_print.h"

#include <algorithm>
#include <bit>
#include <numeric>

#include "nodes/common/value_output.h"
#include "runtime/node_register_functions.h"

namespace velto::nodes::detail {

runtime::ParamSpec filmPrintSlider(const char* key, std::string label, const char* unit, std::string group,
                                   double value, double min, double max) {
  runtime::ParamSpec p{.key = key, .label = std::move(label), .kind = runtime::ParamKind::Float,
                       .defaultValue = value, .min = min, .max = max, .uiHint = "slider"};
  p.auxTextB = std::move(group);
  // A null unit leaves the default of the spec in place; assigning the null pointer to a string
  // would be undefined.
  if (unit != nullptr) p.unit = unit;
  return p;
}

runtime::ParamSpec filmPrintEnum(const char* key, std::string label, std::vector<std::string> options) {
  return {.key = key, .label = std::move(label), .kind = runtime::ParamKind::Enum, .defaultValue = 0LL,
          .enumLabels = std::move(options)};
}

runtime::NodeDescriptor filmPrintDescriptor(const core::BuiltinTypes& types, const char* typeId,
                                            const char* displayName, const char* category,
                                            const char* description) {
  runtime::NodeDescriptor d = describeNode(typeId, displayName, category, description);
  d.inputs = {{"image", types.image.id, false}};
  d.outputs = {{"image", types.image.id, false}};
  return d;
}

ColorSpaceConverter filmPrintConverter(std::uint32_t space) { return ColorSpaceConverter(space, ColorSpaceSettings{}); }

// Converts each pure primary and sorts by the resulting hue. In HSV the primaries already ascend
// in steps of 60 degrees, so order stays 0 to 5; in another space the first angle may belong to a
// different primary, which order records.
PrimaryHueTable buildPrimaryHueTable(const ColorSpaceConverter& converter) {
  static constexpr float kPrimaries[6][3] = {{1, 0, 0}, {1, 1, 0}, {0, 1, 0}, {0, 1, 1}, {0, 0, 1}, {1, 0, 1}};
  const std::int32_t hueAxis = colorSpaceInfo(converter.space).hueChannel;
  float hue[6];
  for (int i = 0; i < 6; ++i) {
    float c[3] = {0.0f, 0.0f, 0.0f};
    converter.fromLinearRgb(kPrimaries[i], c);
    // A space without a hue channel reports a negative index; channel 0 is read then, which keeps
    // the access inside c.
    hue[i] = c[hueAxis < 0 ? 0 : hueAxis];
  }
  PrimaryHueTable table;
  std::iota(std::begin(table.order), std::end(table.order), 0);
  // Stable, so primaries with equal hues keep their index order.
  std::stable_sort(std::begin(table.order), std::end(table.order),
                   [&](std::int32_t a, std::int32_t b) { return hue[a] < hue[b]; });
  for (int k = 0; k < 6; ++k) table.angle[k] = hue[table.order[k]];
  return table;
}

HueKeyedTable makeHueKeyedTable(const PrimaryHueTable& hues, const float values[6]) {
  HueKeyedTable table;
  for (int k = 0; k < 6; ++k) {
    table.angle[k] = hues.angle[k];
    // Reorders from primary index to hue order: if order[0] is 5, the first slot takes values[5],
    // the magenta setting.
    table.value[k] = values[hues.order[k]];
  }
  return table;
}

bool filmPrintGpuReady(runtime::EvalContext& ctx) {
  if (ctx.gpuBackend() == nullptr) return false;
  const std::optional<ImageShape> shape = usableImageShape(ctx.input(0));
  return shape && shape->channels >= 3;
}

// Keeps the bit pattern instead of converting: 1 becomes a float with the bits 0x00000001, not
// 1.0f. The kernel has to read such a word back as an integer.
float gpuIntWord(std::int32_t value) { return std::bit_cast<float>(value); }

// Layout from the block's start: 4 header words, 9 forward and 9 inverse matrix entries, then 8
// CAM16 terms, 30 in all.
void appendConverterBlock(const ColorSpaceConverter& converter, std::vector<float>& words) {
  const std::size_t start = words.size();
  // The zero fill also serves the last eight words, which stay 0 when the converter has no CAM16
  // state.
  words.resize(start + 30, 0.0f);
  // Taken after the resize, which may move the vector's storage.
  float* w = words.data() + start;
  w[0] = gpuIntWord(static_cast<std::int32_t>(converter.space));
  w[1] = gpuIntWord(static_cast<std::int32_t>(converter.settings.labWhiteD65));
  w[2] = gpuIntWord(0);
  w[3] = gpuIntWord(0);
  for (std::size_t i = 0; i < 9; ++i) {
    w[4 + i] = converter.forwardF[i];
    w[13 + i] = converter.inverseF[i];
  }
  if (converter.cam16) {
    const Cam16ViewingState& c = *converter.cam16;
    const double terms[8] = {c.fl, c.nbb, c.z, c.c, c.nc, c.aw, c.flRoot4, c.chromaFactor};
    for (std::size_t i = 0; i < 8; ++i) w[22 + i] = static_cast<float>(terms[i]);
  }
}

std::vector<float> printerLightsGpuWords(const PrinterLightsConstants& c) {
  // Ten words, with integer bits at positions 5 and 9 and plain floats elsewhere.
  return {c.expGain,       c.contrast,       c.gain[0],          c.gain[1],
          c.gain[2],       gpuIntWord(c.splitActive ? 1 : 0), c.crossover,
          c.splitShadows,  c.splitHighlights, gpuIntWord(c.splitChannel)};
}

std::vector<float> dyeCrosstalkGpuWords(const std::array<float, 9>& matrix) {
  return std::vector<float>(matrix.begin(), matrix.end());
}

std::vector<float> primaryMixerGpuWords(const PrimaryMixerConstants& c) {
  std::vector<float> words;
  // 30 converter words, 4 settings and three runs of 6 make 52.
  words.reserve(52);
  appendConverterBlock(c.converter, words);
  words.push_back(gpuIntWord(c.hueAxis));
  words.push_back(gpuIntWord(c.chromaAxis));
  words.push_back(0.0001f);
  words.push_back(gpuIntWord(0));
  words.insert(words.end(), std::begin(c.hue.angle), std::end(c.hue.angle));
  words.insert(words.end(), std::begin(c.hue.value), std::end(c.hue.value));
  // The saturation angles are not sent. The kernel gets one set of angles, so both tables must
  // come from the same PrimaryHueTable.
  words.insert(words.end(), std::begin(c.saturation.value), std::end(c.saturation.value));
  return words;
}

std::vector<float> colorDensityGpuWords(const ColorDensityConstants& c) {
  std::vector<float> words;
  // 30 converter words, 4 settings, 6 angles and 6 values make 46.
  words.reserve(46);
  appendConverterBlock(c.converter, words);
  words.push_back(gpuIntWord(c.densityActive ? 1 : 0));
  words.push_back(c.skin);
  words.push_back(c.subtractive);
  words.push_back(gpuIntWord(0));
  words.insert(words.end(), std::begin(c.density.angle), std::end(c.density.angle));
  words.insert(words.end(), std::begin(c.density.value), std::end(c.density.value));
  return words;
}

std::vector<float> filmicGpuWords(const FilmicConstants& c) {
  // The curve's entry count is sent here, not its samples. A zone strength of 0 sends mode 0
  // whatever mode is set, and midPush is reduced to an on/off flag next to midGain.
  return {gpuIntWord(static_cast<std::int32_t>(c.curve.lut.size())),
          gpuIntWord(c.curveActive ? 1 : 0),
          gpuIntWord(c.zoneStrength == 0.0f ? 0 : c.zoneMode),
          gpuIntWord(c.midPush != 0.0f ? 1 : 0),
          c.midGain,
          c.curve.slopeLow,
          c.curve.slopeHigh,
          c.curve.yLow,
          c.curve.yHigh,
          c.blend,
          c.lumaMix,
          c.zoneStrength,
          c.shadowTint.r,
          c.shadowTint.g,
          c.shadowTint.b,
          c.highlightTint.r,
          c.highlightTint.g,
          c.highlightTint.b};
}

std::vector<float> splitToneGpuWords(const SplitToneParams& p) {
  // Three groups of four words, each closed by a 0 that fills the fourth place.
  return {p.shadowTint[0],       p.shadowTint[1],          p.shadowTint[2],  0.0f,
          p.highlightTint[0],    p.highlightTint[1],       p.highlightTint[2], 0.0f,
          p.shadowSaturation,    p.highlightSaturation,    p.balancePoint,   0.0f};
}

bool registerFilmPrintNodes(runtime::NodeRegistry& registry, const core::BuiltinTypes& types) {
  bool ok = true;
  // The &= does not short-circuit, so a failed registration makes the result false but the
  // remaining nodes are still registered.
  ok &= registerPrinterLightsNode(registry, types);
  ok &= registerDyeCrosstalkNode(registry, types);
  ok &= registerPrimaryMixerNode(registry, types);
  ok &= registerColorDensityNode(registry, types);
  ok &= registerFilmicNode(registry, types);
  return ok;
}

}  // namespace velto::nodes::detail
