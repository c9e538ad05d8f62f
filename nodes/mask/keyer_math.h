#pragma once

// Per-pixel math of the keyers (chroma key, difference key), apart from their
// loops so that tests can call each formula directly.

#include <cstddef>

#include "core/color.h"
#include "core/color/cube_root_lanes.h"
#include "nodes/mask/mask_pixels.h"

namespace velto::nodes::detail {

// ---- Chroma key -----------------------------------------------------------

// What one chroma key evaluation fixes before its loop.
struct ChromaKeySettings {
  int screen = 1;        // the screen channel s
  int other1 = 2;        // (s + 1) mod 3
  int other2 = 0;        // (s + 2) mod 3
  bool useMaximum = false;  // reference: maximum instead of average of the other two
  float strength = 1.0f;  // K
  float tolerance = 0.1f;
  float softness = 0.15f;
  float spill = 0.5f;
  ClipWindow clip{};
  bool invert = false;

  // Screen preset 0 green, 1 blue, anything else the key colour's strongest
  // channel (a tie goes to the lower channel: red before green before blue).
  static ChromaKeySettings from(long long screen, const core::Color& key, bool useMaximum, float tolerance,
                                float softness, float clipBlack, float clipWhite, float spill, bool invert);

  // The reference of a colour over the two non-screen channels.
  float reference(const float* c) const {
    const float a = c[other1];
    const float b = c[other2];
    return useMaximum ? (a > b ? a : b) : (a + b) * 0.5f;
  }
};

// The matte value m of a colour before the garbage matte (key, clip window,
// inversion), and the difference d it was keyed with. S is the screen
// channel and Max the reference rule, both settled once per evaluation.
struct ChromaKeyResult {
  float matte = 1.0f;
  float difference = 0.0f;
};
template <int S, bool Max>
inline ChromaKeyResult chromaKeyPixel(const ChromaKeySettings& k, const float* c) {
  constexpr int kOther1 = (S + 1) % 3;
  constexpr int kOther2 = (S + 2) % 3;
  const float a = c[kOther1];
  const float b = c[kOther2];
  const float reference = Max ? (a > b ? a : b) : (a + b) * 0.5f;
  const float d = c[S] - reference;
  const float t = d / k.strength - k.tolerance;
  const float soft = fallingSmoothstep(t / k.softness);
  const float key = k.softness > 0.0f ? soft : (t > 0.0f ? 0.0f : 1.0f);
  float m = (key - k.clip.lo) / k.clip.width;
  m = m > 0.0f ? (m < 1.0f ? m : 1.0f) : 0.0f;
  m = k.invert ? 1.0f - m : m;
  return {m, d};
}

// ---- Eight pixels at a time ----------------------------------------------------

// fallingSmoothstep of eight values, lane by lane its operations (its selects
// as lane selects, which pick the same operand, NaN included).
inline core::FloatLanes fallingSmoothstepLanes(core::FloatLanes t) {
  t = t > 0.0f ? (t < 1.0f ? t : 1.0f) : 0.0f;
  return 1.0f - t * t * (3.0f - 2.0f * t);
}

// The clip window and the inversion the keyers apply to eight key values.
inline core::FloatLanes clippedMatteLanes(core::FloatLanes key, const ClipWindow& clip, bool invert) {
  core::FloatLanes m = (key - clip.lo) / clip.width;
  m = m > 0.0f ? (m < 1.0f ? m : 1.0f) : 0.0f;
  return invert ? 1.0f - m : m;
}

// ---- Difference key -------------------------------------------------------

// The difference of two colours in normalised CIELAB (L / 100, a / 255,
// b / 255), Euclidean, single precision, values unclamped.
float labDifference(const float* a, const float* b);

// labDifference of `count` pairs of colours held as planes: a[k][i] and
// b[k][i] are channel k of the i-th colours, out[i] their difference, with
// the same bits as labDifference (its operations eight colours at a time,
// the cube roots the C library's).
void labDifferenceRow(const float* const a[3], const float* const b[3], float* out, std::size_t count);

// The matte value of a difference d before the garbage matte: threshold,
// soft band, clip window, inversion.
inline float differenceKeyMatte(float d, float threshold, float softness, const ClipWindow& clip, bool invert) {
  const float t = threshold - d;
  float key = 0.0f;
  if (softness > 0.0f) {
    key = fallingSmoothstep(t / softness);
  } else {
    key = t > 0.0f ? 0.0f : 1.0f;
  }
  float m = (key - clip.lo) / clip.width;
  m = m > 0.0f ? (m < 1.0f ? m : 1.0f) : 0.0f;
  return invert ? 1.0f - m : m;
}

// differenceKeyMatte of eight differences, lane by lane its operations.
inline core::FloatLanes differenceKeyMatteLanes(core::FloatLanes d, float threshold, float softness,
                                                const ClipWindow& clip, bool invert) {
  const core::FloatLanes t = threshold - d;
  const core::FloatLanes key = softness > 0.0f ? fallingSmoothstepLanes(t / softness) : (t > 0.0f ? 0.0f : 1.0f);
  return clippedMatteLanes(key, clip, invert);
}

}  // namespace velto::nodes::detail
