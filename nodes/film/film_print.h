#pragma once

// The film-print family: printer lights, dye crosstalk, primary mixer, colour
// density and the filmic curve, five per-pixel colour operations of a film's
// print stage. They share one tile driver, the parameter builders, the table
// of the six primary hues and the GPU uniform layouts declared here.

#include <algorithm>
#include <array>
#include <cmath>
#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <type_traits>
#include <utility>
#include <vector>

#include "core/color.h"
#include "core/color/color_space.h"
#include "core/image_buffer.h"
#include "core/split_toning.h"
#include "core/tile_loop.h"
#include "core/value.h"
#include "nodes/common/adjust_node.h"
#include "nodes/common/image_node.h"
#include "nodes/common/node_checks.h"
#include "runtime/eval_context.h"
#include "runtime/node_descriptor.h"
#include "runtime/node_registry.h"

namespace velto::nodes::detail {

// A float slider: both bounds set, unit and panel group only when given.
runtime::ParamSpec filmPrintSlider(const char* key, std::string label, const char* unit, std::string group,
                                   double value, double min, double max);
// An enum starting at option 0, without a panel hint.
runtime::ParamSpec filmPrintEnum(const char* key, std::string label, std::vector<std::string> options);

// The descriptor every film-print node (and the other image-to-image looks)
// starts from: image in, image out, version 0.1.0.
runtime::NodeDescriptor filmPrintDescriptor(const core::BuiltinTypes& types, const char* typeId,
                                            const char* displayName, const char* category, const char* description);

// The frame of runRgbOp and runRgbRows: rowOp(channels, from, to, columns)
// on every tile row of input 0 (channels, the pixel's sample count, an
// std::integral_constant of 3 or 4) writes the row's `columns` pixels. An
// input that is no image, or an image of one or two channels, is handed on
// unchanged.
template <class F>
void runRgbTileRows(runtime::EvalContext& ctx, const runtime::NodeDescriptor& descriptor, core::TileFill fill,
                    F&& rowOp) {
  const core::ImageBuffer* src = imageInput(ctx, 0);
  if (src == nullptr || src->desc.channels < 3) return passInputThrough(ctx);
  std::optional<core::ImageBuffer> out = makeOutputImage(ctx, descriptor, src->desc, fill);
  if (!out) return;
  withChannelCount(src->desc.channels, [&](auto channels) {
    constexpr int N = decltype(channels)::value;
    if constexpr (N >= 3) {
      forEachOutputTile(ctx, *out, [&](const TileSpan& tile) {
        const float* in = src->tiles[tile.index]->data;
        const auto columns = static_cast<std::size_t>(tile.columns);
        for (int y = 0; y < tile.rows; ++y) {
          const float* from = in + tileOffset(0, y, N);
          float* to = tile.out + tileOffset(0, y, N);
          rowOp(channels, from, to, columns);
        }
      });
    }
  });
  setImageOutput(ctx, descriptor, 0, std::move(*out));
}

// Applies pixelOp(in, out) to channels 0 to 2 of every pixel of input 0,
// tile by tile; a fourth channel is copied. An input that is no image, or an
// image of one or two channels, is handed on unchanged.
template <class F>
void runRgbOp(runtime::EvalContext& ctx, const runtime::NodeDescriptor& descriptor, F&& pixelOp) {
  static_assert(std::is_class_v<std::remove_cvref_t<F>>, "pass a lambda so the pixel function inlines");
  runRgbTileRows(ctx, descriptor, core::TileFill::Zeroed,
                 [&](auto channels, const float* __restrict from, float* __restrict to, std::size_t columns) {
                   constexpr int N = decltype(channels)::value;
                   for (std::size_t x = 0; x < columns; ++x) {
                     pixelOp(from + x * N, to + x * N);
                     if constexpr (N == 4) to[x * N + 3] = from[x * N + 3];
                   }
                 });
}

// runRgbOp a row at a time: rowOp(channels, from, to, columns) writes
// channels 0 to 2 of the row's pixels, as in runRgbTileRows; a fourth channel
// is copied. rowOp must write every colour sample of the row: the output's
// tiles come without the zero fill.
template <class F>
void runRgbRows(runtime::EvalContext& ctx, const runtime::NodeDescriptor& descriptor, F&& rowOp) {
  runRgbTileRows(ctx, descriptor, core::TileFill::ForOverwrite,
                 [&](auto channels, const float* from, float* to, std::size_t columns) {
                   constexpr int N = decltype(channels)::value;
                   rowOp(channels, from, to, columns);
                   if constexpr (N == 4) {
                     for (std::size_t x = 0; x < columns; ++x) to[x * N + 3] = from[x * N + 3];
                   }
                 });
}

// The six primaries in index order R, Y, G, C, B, M.
inline constexpr std::array<const char*, 6> kPrimarySuffixes = {"R", "Y", "G", "C", "B", "M"};
inline constexpr std::array<const char*, 6> kPrimaryNames = {"Rot", "Gelb", "Grün", "Cyan", "Blau", "Magenta"};

// The hue of each primary in a colour space, ascending; order[k] is the
// primary whose hue is angle[k].
struct PrimaryHueTable {
  float angle[6] = {};
  std::int32_t order[6] = {};
};

// A per-primary setting keyed by hue: value[k] belongs to angle[k].
struct HueKeyedTable {
  float angle[6] = {};
  float value[6] = {};
};

// The converter the hue-driven nodes work through: HSV (space 1) or OKLCh (7).
ColorSpaceConverter filmPrintConverter(std::uint32_t space);

PrimaryHueTable buildPrimaryHueTable(const ColorSpaceConverter& converter);

// values in primary index order.
HueKeyedTable makeHueKeyedTable(const PrimaryHueTable& hues, const float values[6]);

// The setting at hue h (degrees, any turn): the two neighbouring primaries'
// values blended by a smoothstep; exactly a primary's value at its angle.
inline float sampleHueTable(const HueKeyedTable& table, float h) {
  const float hr = h - 360.0f * std::floor(h / 360.0f);
  int l = 5;
  int u = 0;
  if (!(hr < table.angle[0])) {
    for (int k = 1; k < 6; ++k) {
      if (hr < table.angle[k]) {
        l = k - 1;
        u = k;
        break;
      }
    }
  }
  float x = hr;
  float top = table.angle[u];
  if (!(table.angle[u] > table.angle[l])) {
    top = table.angle[u] + 360.0f;
    if (!(hr >= table.angle[l])) x = hr + 360.0f;
  }
  float t = (x - table.angle[l]) / std::max(top - table.angle[l], 0.001f);
  t = t < 0.0f ? 0.0f : (t > 1.0f ? 1.0f : t);
  const float s = t * t * (3.0f - 2.0f * t);
  return table.value[l] + (table.value[u] - table.value[l]) * s;
}

// Whether a film-print GPU path may run at all: a GPU backend exists and
// input 0 holds a GPU image of at least 3 channels or a usable image of 3 or 4.
bool filmPrintGpuReady(runtime::EvalContext& ctx);

// GPU uniforms are 32-bit words: floats as they are, integers by their bits.
float gpuIntWord(std::int32_t value);

// The 30 words that describe a converter to a kernel.
void appendConverterBlock(const ColorSpaceConverter& converter, std::vector<float>& words);

// Printer lights, prepared once per evaluation.
struct PrinterLightsConstants {
  float expGain = 1.0f;
  float contrast = 1.0f;
  float gain[3] = {1.0f, 1.0f, 1.0f};
  bool splitActive = false;
  float crossover = 0.18f;
  float splitShadows = 0.0f;
  float splitHighlights = 0.0f;
  std::int32_t splitChannel = 0;
};
std::vector<float> printerLightsGpuWords(const PrinterLightsConstants& c);

// The dye crosstalk matrix, row-major, rows the output channels.
std::vector<float> dyeCrosstalkGpuWords(const std::array<float, 9>& matrix);
// The matrix for purity and the three impurities, each row summing to 1.
std::array<float, 9> dyeCrosstalkMatrix(double purity, double impurityC, double impurityM, double impurityY);

// Primary mixer, prepared once per evaluation.
struct PrimaryMixerConstants {
  ColorSpaceConverter converter;
  std::int32_t hueAxis = 0;
  std::int32_t chromaAxis = 1;
  HueKeyedTable hue{};
  HueKeyedTable saturation{};
};
std::vector<float> primaryMixerGpuWords(const PrimaryMixerConstants& c);

// Colour density, prepared once per evaluation.
struct ColorDensityConstants {
  ColorSpaceConverter converter;
  bool densityActive = false;
  float skin = 0.0f;
  float subtractive = 0.0f;
  HueKeyedTable density{};
};
std::vector<float> colorDensityGpuWords(const ColorDensityConstants& c);

// The filmic tone curve sampled on the encoded unit interval, with the two
// straight continuations below 0 and above 1.
struct FilmicCurve {
  std::vector<float> lut;  // 1024 entries at i / 1023
  float slopeLow = 1.0f;
  float slopeHigh = 1.0f;
  float yLow = 0.0f;
  float yHigh = 1.0f;
};
FilmicCurve buildFilmicCurve(float contrast, float tilt, float latitude, float toe, float shoulder, float black,
                             float white);

struct FilmicConstants {
  FilmicCurve curve;
  bool curveActive = false;
  std::int32_t zoneMode = 0;
  bool zonesActive = false;
  float midPush = 0.0f;
  float midGain = 1.0f;
  float blend = 1.0f;
  float lumaMix = 0.0f;
  float zoneStrength = 1.0f;
  core::Color shadowTint{1.0f, 1.0f, 1.0f, 1.0f};
  core::Color highlightTint{1.0f, 1.0f, 1.0f, 1.0f};
};
std::vector<float> filmicGpuWords(const FilmicConstants& c);

// The split tone node's twelve words.
std::vector<float> splitToneGpuWords(const SplitToneParams& p);

// The five register functions behind registerFilmPrintNodes, in its order.
bool registerPrinterLightsNode(runtime::NodeRegistry& registry, const core::BuiltinTypes& types);
bool registerDyeCrosstalkNode(runtime::NodeRegistry& registry, const core::BuiltinTypes& types);
bool registerPrimaryMixerNode(runtime::NodeRegistry& registry, const core::BuiltinTypes& types);
bool registerColorDensityNode(runtime::NodeRegistry& registry, const core::BuiltinTypes& types);
bool registerFilmicNode(runtime::NodeRegistry& registry, const core::BuiltinTypes& types);

}  // namespace velto::nodes::detail
