#pragma once

// Plane records of the hair chain: the six class planes of the selfie
// multi-class model, and the per-cell colour sums and local colour models the
// hair and skin separation builds from them.

#include "nodes/ai_masks/matte_planes.h"

namespace velto::nodes::detail::hair_detail {

using matte_detail::Plane;

// Probabilities in [0, 1], six planes of one size in the model's class order.
struct ClassGrid {
  Plane background;
  Plane hair;
  Plane bodySkin;
  Plane faceSkin;
  Plane clothes;
  Plane others;
};

// Per grid cell: coverage = Σ w ÷ n and the colour sums Σ w·I ÷ n.
struct ColourSums {
  Plane coverage;
  Plane red;
  Plane green;
  Plane blue;
};

// Per grid cell: a local mean colour and how much weight stands behind it.
struct ColourModel {
  Plane confidence;
  Plane red;
  Plane green;
  Plane blue;
};

// t²(3 − 2t) with t = (v − e0) ÷ (e1 − e0) limited to [0, 1].
inline float smooth(float e0, float e1, float v) noexcept {
  const float span = e1 - e0;
  float t = (v - e0) / span;
  t = t > 0.0f ? (t < 1.0f ? t : 1.0f) : 0.0f;
  return t * t * (3.0f - 2.0f * t);
}

inline float clamp01(float v) noexcept { return v > 0.0f ? (v < 1.0f ? v : 1.0f) : 0.0f; }

}  // namespace velto::nodes::detail::hair_detail
