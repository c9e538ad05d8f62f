// velto.color.matrix: a 3x3 matrix on linear RGB with a gain per channel
// before it, an odd-symmetric power curve after it and a mix with the input;
// an optional matrix text (from the colour checker) replaces the parameters.
#include "nodes/grading/color_matrix.h"

#include <algorithm>
#include <array>
#include <bit>
#include <charconv>
#include <cmath>
#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <system_error>
#include <utility>
#include <variant>
#include <vector>

#include "core/messages.h"
#include "core/tile_loop.h"
#include "nodes/common/image_node.h"
#include "nodes/common/node_checks.h"
#include "nodes/grading/grading_point_node.h"
#include "runtime/gpu_dispatch.h"
#include "runtime/node_register_functions.h"

namespace velto::nodes::detail {

namespace {

constexpr std::string_view kSpace = " \t\n\r\v\f";

// One whole word as a number: optional sign, digits with an optional point,
// optional exponent. Words such as "inf", "nan" or "0x1p3" are not numbers,
// and a number beyond the double range fails.
std::optional<double> readNumber(std::string_view word) {
  std::size_t at = 0;
  if (word[0] == '+' || word[0] == '-') at = 1;
  if (at >= word.size() || !((word[at] >= '0' && word[at] <= '9') || word[at] == '.')) return std::nullopt;
  // from_chars takes a leading '-' but no '+'.
  const char* first = word.data() + (word[0] == '+' ? 1 : 0);
  const char* last = word.data() + word.size();
  double value = 0.0;
  const std::from_chars_result r = std::from_chars(first, last, value, std::chars_format::general);
  if (r.ec != std::errc() || r.ptr != last || !std::isfinite(value)) return std::nullopt;
  return value;
}

// a^e with the sign of a.
inline double signedPow(double a, double e) { return a >= 0.0 ? std::pow(a, e) : -std::pow(-a, e); }

struct MatrixRun {
  ColorMatrixParams p;
  double mix;
  double e;
  bool power;
};

// One tile row. The row is spread into one double array per channel first, so
// that the matrix and the mix run as plain loops over arrays, which the
// compiler turns into vector code; the operations and their order are those of
// one pixel at a time, so the results are the same bit for bit.
template <int N, bool Power>
void matrixRow(const float* __restrict from, float* __restrict to, int columns, const MatrixRun& run) {
  const ColorMatrixParams p = run.p;  // a local copy: the stores cannot alias it
  const double mix = run.mix;
  const double keep = 1.0 - run.mix;
  const auto n = static_cast<std::size_t>(columns);
  std::array<double, core::kTileSize> r, g, b, o1, o2, o3;
  for (std::size_t x = 0; x < n; ++x) {
    r[x] = from[x * N];
    g[x] = N >= 2 ? static_cast<double>(from[x * N + (N >= 2 ? 1 : 0)]) : 0.0;
    b[x] = N >= 3 ? static_cast<double>(from[x * N + (N >= 3 ? 2 : 0)]) : 0.0;
  }
  for (std::size_t x = 0; x < n; ++x) {
    const double rg = p.gainR * r[x];
    const double gg = p.gainG * g[x];
    const double bg = p.gainB * b[x];
    o1[x] = p.m11 * rg + p.m12 * gg + p.m13 * bg;
    o2[x] = p.m21 * rg + p.m22 * gg + p.m23 * bg;
    o3[x] = p.m31 * rg + p.m32 * gg + p.m33 * bg;
  }
  if constexpr (Power) {
    for (std::size_t x = 0; x < n; ++x) {
      o1[x] = signedPow(o1[x], run.e);
      o2[x] = signedPow(o2[x], run.e);
      o3[x] = signedPow(o3[x], run.e);
    }
  }
  for (std::size_t x = 0; x < n; ++x) {
    to[x * N] = static_cast<float>(mix * o1[x] + keep * r[x]);
    if constexpr (N >= 2) to[x * N + (N >= 2 ? 1 : 0)] = static_cast<float>(mix * o2[x] + keep * g[x]);
    if constexpr (N >= 3) to[x * N + (N >= 3 ? 2 : 0)] = static_cast<float>(mix * o3[x] + keep * b[x]);
    if constexpr (N >= 4) to[x * N + 3] = from[x * N + 3];
  }
}

class ColorMatrixNode final : public GradingGpuPointNode {
 public:
  using GradingGpuPointNode::GradingGpuPointNode;

  void evaluate(runtime::EvalContext& ctx) override {
    std::optional<std::pair<ColorMatrixParams, double>> values = read(ctx);
    if (!values) {
      ctx.setError(core::localizedMessage(
          "Ungültiger matrix-Text. Erwartet werden 9, 12 oder 13 durch Leerzeichen getrennte Zahlen",
          "Invalid matrix text. Expected 9, 12 or 13 whitespace-separated numbers"));
      return;
    }
    const auto& [params, mix] = *values;
    if (mix == 0.0) {
      ctx.setOutput(0, core::Value(ctx.input(0)));
      return;
    }
    const core::ImageBuffer* src = requireImageInput(ctx, descriptor(), 0);
    if (!src) return;
    std::optional<core::ImageBuffer> out = makeOutputImage(ctx, descriptor(), src->desc, core::TileFill::ForOverwrite);
    if (!out) return;
    out->desc.originPath = src->desc.originPath;
    out->desc.placement = src->desc.placement;
    const double e = 1.0 / params.gamma;
    const MatrixRun run{params, mix, e, e != 1.0};
    withChannelCount(src->desc.channels, [&](auto channels) {
      constexpr int N = decltype(channels)::value;
      forEachOutputTile(ctx, *out, [&](const TileSpan& tile) {
        const float* in = src->tiles[tile.index]->data;
        for (int y = 0; y < tile.rows; ++y) {
          const float* from = in + tileOffset(0, y, N);
          float* to = tile.out + tileOffset(0, y, N);
          if (run.power) {
            matrixRow<N, true>(from, to, tile.columns, run);
          } else {
            matrixRow<N, false>(from, to, tile.columns, run);
          }
        }
      });
    });
    setImageOutput(ctx, descriptor(), 0, std::move(*out));
  }

  bool evaluateGpu(runtime::EvalContext& ctx) override {
    std::optional<std::pair<ColorMatrixParams, double>> values = read(ctx);
    if (!values) return false;
    const auto& [p, mix] = *values;
    if (mix == 0.0) return forwardGpuInput(ctx, 0);
    const std::array<double, 13> bounded{p.m11, p.m12, p.m13, p.m21, p.m22, p.m23, p.m31,
                                         p.m32, p.m33, p.gainR, p.gainG, p.gainB, mix};
    for (const double v : bounded) {
      if (!(std::fabs(v) < 1000000.0)) return false;
    }
    if (!(p.gamma >= 0.05 && p.gamma <= 20.0)) return false;
    const double e = 1.0 / p.gamma;
    std::vector<float> uniforms;
    for (std::size_t i = 0; i < 12; ++i) uniforms.push_back(static_cast<float>(bounded[i]));
    uniforms.push_back(static_cast<float>(e));
    uniforms.push_back(static_cast<float>(mix));
    uniforms.push_back(std::bit_cast<float>(static_cast<std::uint32_t>(e != 1.0 ? 1 : 0)));
    return runGpuNodeKernel(ctx, descriptor(), "velto.color.matrix", uniforms);
  }

 private:
  // The thirteen values of this run (the text's when one is connected) and
  // the mix; no value for an invalid text.
  static std::optional<std::pair<ColorMatrixParams, double>> read(runtime::EvalContext& ctx) {
    const auto get = [&ctx](const char* key) { return std::get<double>(ctx.param(key)); };
    ColorMatrixParams p{get("m11"),   get("m12"),   get("m13"),   get("m21"), get("m22"),
                        get("m23"),   get("m31"),   get("m32"),   get("m33"), get("gainR"),
                        get("gainG"), get("gainB"), get("gamma")};
    const double mix = get("mix");
    if (const std::string* text = ctx.input(1).getString()) {
      std::optional<ColorMatrixParams> parsed = parseMatrixText(*text);
      if (!parsed) return std::nullopt;
      p = *parsed;
    }
    return std::make_pair(p, mix);
  }
};

runtime::ParamSpec makeMatrixParam(const char* key, const char* label, double value) {
  return {.key = key, .label = label, .kind = runtime::ParamKind::Float, .defaultValue = value, .min = -10.0,
          .max = 10.0, .uiHint = "matrix3x3"};
}

}  // namespace

std::optional<ColorMatrixParams> parseMatrixText(std::string_view text) {
  std::array<double, 13> v{};
  std::size_t count = 0;
  std::size_t at = 0;
  while (true) {
    at = text.find_first_not_of(kSpace, at);
    if (at == std::string_view::npos) break;
    const std::size_t end = std::min(text.find_first_of(kSpace, at), text.size());
    if (count == v.size()) return std::nullopt;  // a 14th word
    const std::optional<double> number = readNumber(text.substr(at, end - at));
    if (!number) return std::nullopt;
    v[count++] = *number;
    at = end;
  }
  if (count != 9 && count != 12 && count != 13) return std::nullopt;
  ColorMatrixParams p{v[0], v[1], v[2], v[3], v[4], v[5], v[6], v[7], v[8]};
  if (count >= 12) {
    p.gainR = v[9];
    p.gainG = v[10];
    p.gainB = v[11];
  }
  if (count == 13) {
    // A gamma of 0 would divide by zero, a negative one send 0 to infinity.
    if (!(v[12] > 0.0)) return std::nullopt;
    p.gamma = v[12];
  }
  return p;
}

bool registerColorMatrixNode(runtime::NodeRegistry& registry, const core::BuiltinTypes& types) {
  runtime::NodeDescriptor d;
  d.typeId = "velto.color.matrix";
  d.displayName = "Farbmatrix";
  d.category = "Color";
  d.description =
      "Wendet eine 3x3-Farbmatrix mit Kanal-Gain und optionaler Gammakurve an. Gegenstück zu Farbkarte: Deren "
      "Matrix-Text lässt sich anschließen und überschreibt die Parameter.";
  d.version = {0, 1, 0};
  d.inputs = {{"image", types.image.id, false}, {"matrix", types.text.id, true}};
  d.outputs = {{"image", types.image.id, false}};
  d.params = {
      makeMatrixParam("m11", "M11", 1.0),
      makeMatrixParam("m12", "M12", 0.0),
      makeMatrixParam("m13", "M13", 0.0),
      makeMatrixParam("m21", "M21", 0.0),
      makeMatrixParam("m22", "M22", 1.0),
      makeMatrixParam("m23", "M23", 0.0),
      makeMatrixParam("m31", "M31", 0.0),
      makeMatrixParam("m32", "M32", 0.0),
      makeMatrixParam("m33", "M33", 1.0),
      {.key = "gainR", .label = "Gain Rot", .kind = runtime::ParamKind::Float, .defaultValue = 1.0, .min = 0.0,
       .max = 10.0},
      {.key = "gainG", .label = "Gain Grün", .kind = runtime::ParamKind::Float, .defaultValue = 1.0, .min = 0.0,
       .max = 10.0},
      {.key = "gainB", .label = "Gain Blau", .kind = runtime::ParamKind::Float, .defaultValue = 1.0, .min = 0.0,
       .max = 10.0},
      {.key = "gamma", .label = "Gamma", .kind = runtime::ParamKind::Float, .defaultValue = 1.0, .min = 0.1,
       .max = 10.0},
      {.key = "mix", .label = "Mix", .kind = runtime::ParamKind::Float, .defaultValue = 1.0, .min = 0.0, .max = 1.0,
       .uiHint = "slider"},
  };
  return registry.registerNode(d, runtime::makeNodeFactory<ColorMatrixNode>(d));
}

}  // namespace velto::nodes::detail
