#include "core/color/color_pairs.h"

#include <algorithm>
#include <cmath>
#include <optional>

#include <nlohmann/json.hpp>

#include "core/color/color_space.h"
#include "core/messages.h"

namespace velto::nodes::detail {
namespace {

using nlohmann::json;

constexpr float kMergeDistance = 0.0001f;
constexpr double kSingularPivot = 1e-14;

// Display sRGB and the panel's pair JSON are linear sRGB through OKLab.
ColorSpaceConverter const& oklabConverter() {
  static ColorSpaceConverter const converter(6, ColorSpaceSettings{});
  return converter;
}

inline bool finite3(std::array<float, 3> const& v) {
  return std::isfinite(v[0]) && std::isfinite(v[1]) && std::isfinite(v[2]);
}

// OKLab of a display sRGB triple: an array of at least three numbers.
bool parseDisplayColor(json const& value, std::array<float, 3>& out) {
  if (!value.is_array() || value.size() < 3) return false;
  float rgb[3];
  for (int i = 0; i < 3; ++i) {
    json const& c = value[static_cast<std::size_t>(i)];
    if (!c.is_number()) return false;
    rgb[i] = decodeSrgbMirrored(static_cast<float>(c.get<double>()));
    // Beyond the float range a colour would spread NaN through the whole fit.
    if (!std::isfinite(rgb[i])) return false;
  }
  std::array<float, 3> lab{};
  oklabConverter().fromLinearRgb(rgb, lab.data());
  if (!finite3(lab)) return false;
  // Near the top of the float range the way back from OKLab can overflow
  // (display 1e16 green): such a colour would be written as null and lost
  // the next time the pairs are saved, so it is refused like one beyond it.
  if (!finite3(oklabToDisplayRgb(lab.data()))) return false;
  out = lab;
  return true;
}

// A flag or weight of a pair object; nothing when it has a type the panel never
// writes.
std::optional<bool> readFlag(json const& object, char const* key, bool fallback) {
  auto const it = object.find(key);
  if (it == object.end()) return fallback;
  if (!it->is_boolean()) return std::nullopt;
  return it->get<bool>();
}

std::optional<float> readWeight(json const& object) {
  auto const it = object.find("w");
  if (it == object.end()) return 1.0f;
  double w = 0.0;
  if (it->is_boolean()) {
    w = it->get<bool>() ? 1.0 : 0.0;
  } else if (it->is_number()) {
    w = it->get<double>();
  } else {
    return std::nullopt;
  }
  return static_cast<float>(std::clamp(w, 0.0, 1.0));
}

// Pairs of a parsed document; nothing when any pair is wrongly typed.
std::optional<std::vector<ColorPair>> pairsFromJson(json const& doc) {
  std::vector<ColorPair> pairs;
  auto const list = doc.find("pairs");
  if (list == doc.end() || !list->is_array()) return pairs;
  for (json const& entry : *list) {
    if (!entry.is_object()) continue;
    ColorPair pair;
    auto const source = entry.find("s");
    if (source == entry.end() || !parseDisplayColor(*source, pair.source)) continue;
    std::optional<bool> const anchor = readFlag(entry, "a", false);
    if (!anchor) return std::nullopt;
    pair.anchor = *anchor;
    pair.target = pair.source;
    if (!pair.anchor) {
      auto const target = entry.find("t");
      if (target != entry.end()) parseDisplayColor(*target, pair.target);
    }
    std::optional<bool> const on = readFlag(entry, "on", true);
    std::optional<float> const weight = readWeight(entry);
    if (!on || !weight) return std::nullopt;
    pair.on = *on;
    pair.weight = *weight;
    pairs.push_back(pair);
  }
  return pairs;
}

json displayColorJson(std::array<float, 3> const& oklab) {
  std::array<float, 3> const rgb = oklabToDisplayRgb(oklab.data());
  json out = json::array();
  for (float c : rgb) out.push_back(static_cast<double>(std::round(c * 10000.0f) / 10000.0f));
  return out;
}

// Solves a * x = b (n x n, three right-hand sides) in place by Gaussian
// elimination with partial pivoting; false when a pivot is below 1e-14.
bool solveDense(std::vector<double>& a, std::vector<std::array<double, 3>>& b, std::size_t n) {
  for (std::size_t k = 0; k < n; ++k) {
    std::size_t pivot = k;
    double largest = std::fabs(a[k * n + k]);
    for (std::size_t r = k + 1; r < n; ++r) {
      double const v = std::fabs(a[r * n + k]);
      if (v > largest) {
        largest = v;
        pivot = r;
      }
    }
    if (!(largest >= kSingularPivot)) return false;
    if (pivot != k) {
      std::swap_ranges(a.begin() + static_cast<std::ptrdiff_t>(k * n),
                       a.begin() + static_cast<std::ptrdiff_t>(k * n + n),
                       a.begin() + static_cast<std::ptrdiff_t>(pivot * n));
      std::swap(b[k], b[pivot]);
    }
    for (std::size_t row = k + 1; row < n; ++row) {
      double const f = a[row * n + k] / a[k * n + k];
      if (f == 0.0) continue;
      for (std::size_t col = k; col < n; ++col) a[row * n + col] -= f * a[k * n + col];
      for (int c = 0; c < 3; ++c) b[row][c] -= f * b[k][c];
    }
  }
  for (std::size_t i = n; i-- > 0;) {
    for (int c = 0; c < 3; ++c) {
      double sum = b[i][c];
      for (std::size_t j = i + 1; j < n; ++j) sum -= a[i * n + j] * b[j][c];
      b[i][c] = sum / a[i * n + i];
    }
  }
  return true;
}

}  // namespace

ColorPairWarp::ColorPairWarp(std::vector<ColorPair> const& pairs, ColorPairWarpOptions const& options,
                             std::size_t maxCentres)
    // Written so that NaN options fall to their lower limits.
    : range(options.range > 0.02f ? options.range : 0.02f),
      lightnessBinding(options.lightnessBinding > 0.0f ? options.lightnessBinding : 0.0f),
      smoothing(options.smoothing > 0.0f ? options.smoothing : 0.0f),
      strength(options.strength > 0.0f ? std::min(options.strength, 1.0f) : 0.0f) {
  std::vector<std::array<float, 3>> deltas;
  for (ColorPair const& pair : pairs) {
    if (!pair.on) continue;
    float factor = 0.0f;
    if (!pair.anchor) {
      if (!(pair.weight > 0.0f)) continue;
      factor = std::min(pair.weight, 1.0f);
    }
    if (!finite3(pair.source) || !finite3(pair.target)) continue;
    std::array<float, 3> const delta = {factor * (pair.target[0] - pair.source[0]),
                                        factor * (pair.target[1] - pair.source[1]),
                                        factor * (pair.target[2] - pair.source[2])};
    bool merged = false;
    for (std::size_t i = 0; i < centres.size(); ++i) {
      if (distance(pair.source.data(), centres[i].data()) < kMergeDistance) {
        for (int c = 0; c < 3; ++c) deltas[i][c] = (deltas[i][c] + delta[c]) / 2.0f;
        merged = true;
        break;
      }
    }
    if (merged) continue;
    if (centres.size() >= maxCentres) {
      ++droppedPairs;
      continue;
    }
    centres.push_back(pair.source);
    deltas.push_back(delta);
  }
  std::size_t const n = centres.size();
  if (n == 0) return;

  std::vector<double> a(n * n);
  std::vector<std::array<double, 3>> b(n);
  for (std::size_t i = 0; i < n; ++i) {
    for (std::size_t j = 0; j < n; ++j) {
      a[i * n + j] = colorPairKernel(distance(centres[i].data(), centres[j].data()) / range);
    }
    a[i * n + i] += static_cast<double>(smoothing) + 1e-9;
    b[i] = {deltas[i][0], deltas[i][1], deltas[i][2]};
  }
  if (!solveDense(a, b, n)) {
    centres.clear();
    weights.clear();
    return;
  }
  weights.resize(n);
  for (std::size_t i = 0; i < n; ++i) {
    for (int c = 0; c < 3; ++c) weights[i][c] = static_cast<float>(b[i][c]);
  }
}

std::array<float, 3> ColorPairWarp::displacement(float const oklab[3]) const {
  std::array<float, 3> sum = {0.0f, 0.0f, 0.0f};
  if (centres.empty() || strength == 0.0f) return sum;
  for (std::size_t j = 0; j < centres.size(); ++j) {
    float const phi = colorPairKernel(distance(oklab, centres[j].data()) / range);
    if (phi == 0.0f) continue;
    for (int c = 0; c < 3; ++c) sum[c] += phi * weights[j][c];
  }
  for (float& v : sum) v *= strength;
  return sum;
}

std::string colorPairLimitWarning(std::size_t droppedPairs) {
  std::string const limit = std::to_string(kMaxColorPairCentres);
  std::string const dropped = std::to_string(droppedPairs);
  return core::localizedMessage(
      "Zu viele Farbpaare: nur die ersten " + limit + " werden verwendet, " + dropped +
          " übergangen.",
      "Too many colour pairs: only the first " + limit + " are used, " + dropped + " skipped.");
}

std::vector<ColorPair> parseColorPairs(std::string_view text) {
  if (text.empty()) return {};
  try {
    json const doc = json::parse(text.begin(), text.end(), nullptr, false);
    if (doc.is_discarded() || !doc.is_object()) return {};
    if (std::optional<std::vector<ColorPair>> pairs = pairsFromJson(doc)) return std::move(*pairs);
  } catch (json::exception const&) {
    // Treated like any other text the panel would never write.
  }
  return {};
}

std::string formatColorPairsJson(std::vector<ColorPair> const& pairs) {
  json list = json::array();
  for (ColorPair const& pair : pairs) {
    json entry = json::object();
    entry["s"] = displayColorJson(pair.source);
    entry["on"] = pair.on;
    entry["w"] = static_cast<double>(pair.weight);
    if (pair.anchor) {
      entry["a"] = true;
    } else {
      entry["t"] = displayColorJson(pair.target);
    }
    list.push_back(std::move(entry));
  }
  json doc = json::object();
  doc["pairs"] = std::move(list);
  doc["v"] = 1;
  // A non-finite component comes out as null, which the reader skips.
  return doc.dump();
}

std::array<float, 3> oklabToDisplayRgb(float const oklab[3]) {
  float rgb[3] = {0.0f, 0.0f, 0.0f};
  oklabConverter().toLinearRgb(oklab, rgb);
  return {encodeSrgbMirrored(rgb[0]), encodeSrgbMirrored(rgb[1]), encodeSrgbMirrored(rgb[2])};
}

}  // namespace velto::nodes::detail
