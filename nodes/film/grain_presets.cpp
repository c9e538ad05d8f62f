/*
 * Builds the table of nine film stocks on first use and hands out a read-only reference to it.
 * Each stock joins literal colour and curve settings with the grain profile at the same index of
 * kGrainPresets, so the stock's place in the array and the index given to makeStock must agree.
 * Settings that differ from the FilmStock defaults in a few stocks are patched in by position
 * before the table becomes const.
 */
#include "nodes/film/grain_presets.h"

#include <utility>
#include <vector>

namespace velto::nodes::detail {

namespace {

FilmStock makeStock(std::size_t index, float saturation, float warmth, std::vector<core::CurvePoint> curve,
                    float grainAmount) {
  FilmStock s;
  s.saturation = saturation;
  s.warmth = warmth;
  // The points stay as listed: each user prepares its own copy.
  s.toneCurve.points = std::move(curve);
  // The index is not checked here, so it must stay below 9.
  const GrainPreset& grain = kGrainPresets[index];
  s.grainAmount = grainAmount;
  s.grainSize = grain.grainSize;
  s.grainSoftness = grain.softness;
  s.colorGrain = grain.colorGrain;
  s.grainWeighting = grain.weighting;
  return s;
}

std::array<FilmStock, 9> buildStocks() {
  std::array<FilmStock, 9> stocks = {
      makeStock(0, 0.0f, 0.0f, {{0, 0}, {0.2f, 0.1f}, {0.5f, 0.5f}, {0.8f, 0.9f}, {1, 1}}, 0.4f),
      makeStock(1, 0.0f, 0.0f, {{0, 0.05f}, {0.25f, 0.27f}, {0.5f, 0.52f}, {0.75f, 0.75f}, {1, 1}}, 0.28f),
      makeStock(2, 0.0f, 0.0f, {{0, 0}, {0.5f, 0.5f}, {1, 1}}, 0.12f),
      makeStock(3, 0.9f, 0.15f, {{0, 0.02f}, {0.25f, 0.24f}, {0.5f, 0.52f}, {0.75f, 0.8f}, {0.9f, 0.92f}, {1, 1}},
                0.18f),
      makeStock(4, 1.05f, 0.35f, {{0, 0.03f}, {0.25f, 0.26f}, {0.5f, 0.53f}, {0.75f, 0.77f}, {1, 1}}, 0.28f),
      makeStock(5, 1.35f, 0.0f, {{0, 0}, {0.2f, 0.09f}, {0.5f, 0.5f}, {0.8f, 0.91f}, {1, 1}}, 0.1f),
      makeStock(6, 1.1f, 0.05f, {{0, 0}, {0.15f, 0.06f}, {0.5f, 0.48f}, {0.85f, 0.9f}, {1, 1}}, 0.15f),
      makeStock(7, 1.0f, -0.12f, {{0, 0}, {0.3f, 0.27f}, {0.5f, 0.5f}, {0.7f, 0.73f}, {1, 1}}, 0.06f),
      makeStock(8, 1.0f, -0.35f, {{0, 0.05f}, {0.25f, 0.27f}, {0.5f, 0.51f}, {0.75f, 0.76f}, {1, 1}}, 0.45f),
  };
  stocks[5].shadowTintOffset = {-0.015f, -0.008f, 0.02f};
  stocks[5].highlightTintOffset = {0.02f, 0.006f, -0.015f};
  // The matrix is row-major, so only the red row departs from the identity.
  stocks[6].colorMatrix = {1.1f, 0.06f, -0.06f, 0, 1, 0, 0, 0, 1};
  stocks[8].halation = true;
  stocks[8].halationStrength = 0.35f;
  return stocks;
}

}  // namespace

const std::array<FilmStock, 9>& filmStocks() {
  // A function-local static is initialised exactly once, even when several threads make the first
  // call together.
  static const std::array<FilmStock, 9> stocks = buildStocks();
  return stocks;
}

}  // namespace velto::nodes::detail
