#pragma once

// What the qualifier mask nodes (mask builder, curve mask, blend-if) share
// with the pipette: the mask builder's colour-space choice, the blend-if
// handle keys and ranges, and the GPU word blocks as pure functions, so a
// test pins their layouts without a GPU.

#include <array>
#include <cstdint>
#include <string>
#include <vector>

#include "core/color/color_space.h"


namespace velto::nodes::detail {

// v limited to [0, 1] with NaN read as 0, so no undefined value reaches a mask.
inline float unitOrZero(float v) { return v > 0.0f ? (v < 1.0f ? v : 1.0f) : 0.0f; }

// The keys around the sRGB curve's switch from its line to its power, where
// unitOrZero(encodeSrgbMirrored(c)) x 255 steps down once by a hair: outside
// [kEncodeStepLow, kEncodeStepHigh] that value never falls as c grows, and
// inside it stays between the values of the keys just outside. Blend-if
// settles pixels by thresholds that rely on this; `srgb_transfer_check
// blendif` proves it over every float.
inline constexpr float kEncodeStepLow = 0.00313f;
inline constexpr float kEncodeStepHigh = 0.003132f;

// The spaces of the mask builder's "q1Space" … "q4Space" options in order:
// HSV, HSL, HSP, RGB, CIE LCh, OKLCh.
inline constexpr std::array<std::uint32_t, 6> kQualifierSpaceChoices = {1, 2, 3, 0, 5, 7};

// The colour space of a qualifier option index; HSV for anything outside 0 to 5.
inline std::uint32_t qualifierSpaceOfChoice(long long index) {
  return static_cast<unsigned long long>(index) < kQualifierSpaceChoices.size()
             ? kQualifierSpaceChoices[static_cast<std::size_t>(index)]
             : kQualifierSpaceChoices[0];
}

// A stored qualifier "Channel" in the six options 0 (hue) to 5 (blue): a patch
// file may hold any integer.
inline int clampQualifierChannel(long long channel) {
  return channel < 0 ? 0 : (channel > 5 ? 5 : static_cast<int>(channel));
}

// The four handles of one blend-if range in 0..255 units.
struct BlendIfRange {
  float black = 0.0f;
  float splitBlack = 0.0f;
  float splitWhite = 255.0f;
  float white = 255.0f;

  bool isDefault() const { return black == 0.0f && splitBlack == 0.0f && splitWhite == 255.0f && white == 255.0f; }
};

inline constexpr std::array<char const*, 2> kBlendIfLayerWords = {"this", "under"};
inline constexpr std::array<char const*, 4> kBlendIfChannelWords = {"Gray", "Red", "Green", "Blue"};
inline constexpr std::array<char const*, 4> kBlendIfHandleWords = {"Black", "SplitBlack", "SplitWhite", "White"};

// "this" or "under", the channel word (0 grey … 3 blue) and the handle word
// (0 black … 3 white), e.g. "thisGraySplitBlack".
std::string blendIfParamKey(bool thisLayer, int channel, int handle);

// What the blend-if pixel step reads: ranges index 0 grey, 1 red, 2 green,
// 3 blue; `linear` compares linear values instead of sRGB-encoded ones.
struct BlendIfParams {
  std::array<BlendIfRange, 4> thisRanges;
  std::array<BlendIfRange, 4> underRanges;
  bool linear = false;
  bool active = false;  // some range differs from (0, 0, 255, 255)
};

// The blend-if kernel's 48 words: the this and under ranges, their
// not-default flags, linear, active, opacity, useLayerAlpha, the output
// selector (0 image, 1 mask), the layer's channel count and two zeros.
std::vector<float> blendIfGpuWords(BlendIfParams const& params, float opacity, bool useLayerAlpha,
                                   std::int32_t selector, std::int32_t layerChannels);

// The curve mask kernel's 42 words: the converter's space, encoding flag and
// matrices, CAM16 factors (0 without CAM16), axis, hue flag, invert, the
// table length and the space's range minima and maxima.
std::vector<float> curveMaskGpuWords(ColorSpaceConverter const& converter, std::int32_t axis, bool hue, bool invert);

}  // namespace velto::nodes::detail
