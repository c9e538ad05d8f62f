// velto.color.cst: decode the input's transfer curve, one 3x3 matrix from the
// input gamut to the output gamut (Bradford-adapted between the whites),
// encode with the output curve and, optionally, a soft shoulder above 1.
#include <array>
#include <bit>
#include <cstdint>
#include <vector>

#include "core/color/color_math.h"
#include "core/color/color_space.h"
#include "nodes/common/adjust_node.h"
#include "nodes/grading/grading_point_node.h"
#include "nodes/grading/transfer_curves.h"
#include "runtime/node_register_functions.h"

namespace velto::nodes::detail {

namespace {

// One evaluation's choices, read once and used by both the CPU and the GPU path. The two gamut
// codes only serve to build the matrix; the two curve codes travel on to the pixel loop or the
// kernel.
struct CstSettings {
  std::uint32_t inputSpace, inputGamma, outputSpace, outputGamma;
  bool toneMapping;

  // Compares the stored codes, not the curves they lead to, so two different unknown codes still
  // take the full path. With equal codes the decode, matrix and encode would cancel out, but the
  // shoulder alone still changes pixels.
  bool passThrough() const {
    return inputSpace == outputSpace && inputGamma == outputGamma && !toneMapping;
  }
};

// Input gamut, input curve, output gamut, output curve of presets 1 to 12.
constexpr std::array<std::array<std::uint32_t, 4>, 12> kPresets = {{
    {0, 1, 1, 0},  // sRGB image to ACEScg
    {0, 0, 1, 0},  // linear Rec.709 to ACEScg
    {2, 2, 1, 0},  // ARRI LogC3 to ACEScg
    {6, 4, 1, 0},  // ARRI LogC4 to ACEScg
    {7, 5, 1, 0},  // Sony S-Log3 to ACEScg
    {8, 6, 1, 0},  // Panasonic V-Log to ACEScg
    {5, 1, 1, 0},  // Display P3 to ACEScg
    {4, 0, 1, 0},  // linear Rec.2020 to ACEScg
    {3, 0, 1, 0},  // ACES2065-1 to ACEScg
    {1, 0, 0, 1},  // ACEScg to sRGB
    {1, 0, 1, 3},  // ACEScg to ACEScct
    {1, 3, 1, 0},  // ACEScct to ACEScg
}};

// Stored values keep their bits, as the GPU words carry them; the gamut table
// and the curve choice send anything unknown to Rec.709 and linear.
std::uint32_t storedWord(long long v) { return static_cast<std::uint32_t>(static_cast<unsigned long long>(v)); }

// The single parameters are read first; a preset then replaces them all.
CstSettings readCstSettings(runtime::EvalContext& ctx) {
  CstSettings s{storedWord(paramIndex(ctx, "inputSpace")), storedWord(paramIndex(ctx, "inputGamma")),
                storedWord(paramIndex(ctx, "outputSpace")), storedWord(paramIndex(ctx, "outputGamma")),
                paramIndex(ctx, "toneMapping") == 1};
  long long const preset = paramIndex(ctx, "preset");
  // Preset 0 is the manual choice and keeps the single parameters, as does a value outside the
  // table. Preset 3 takes row 2, {2, 2, 1, 0}: gamut 2 and curve 2 in, gamut 1 and curve 0 out.
  if (preset >= 1 && preset <= 12) {
    auto const& row = kPresets[static_cast<std::size_t>(preset - 1)];
    // A preset also switches the shoulder off, whatever toneMapping holds.
    s = {row[0], row[1], row[2], row[3], false};
  }
  return s;
}

Matrix3 cstMatrix(CstSettings const& s) {
  return gamutConversionMatrix(gamutPrimaries(s.inputSpace), gamutPrimaries(s.outputSpace));
}

// The widening adds zeros, so a word of 0xFFFFFFFF arrives as 4294967295 and not as -1.
TransferCurve curveOf(std::uint32_t stored) { return transferCurve(static_cast<long long>(stored)); }

template <int N>
void transformImage(runtime::EvalContext& ctx, core::ImageBuffer const& src, core::ImageBuffer& out,
                    CstSettings const& s, Matrix3 const& m) {
  // Colour channels held in the image; with N = 4 the fourth sample is alpha and stays out of the
  // colour maths.
  constexpr int K = N < 3 ? N : 3;
  TransferCurve const in = curveOf(s.inputGamma);
  TransferCurve const outCurve = curveOf(s.outputGamma);
  // A channel the image lacks is a code value of 0, decoded like the others.
  double const missing = decodeTransfer(in, 0.0);
  forEachOutputTile(ctx, out, [&](TileSpan const& tile) {
    // Scratch for one tile row, local to each tile and left unset: with fewer than three channels,
    // g and b hold nothing until the matrix step writes them.
    std::array<double, core::kTileSize> r, g, b;
    float const* data = src.tiles[tile.index]->data;
    auto const columns = static_cast<std::size_t>(tile.columns);
    for (int y = 0; y < tile.rows; ++y) {
      // __restrict promises that the two rows don't overlap, which holds because the output is an
      // image of its own with the source's description, so tile index and offset name the same
      // pixel in both.
      float const* __restrict from = data + tileOffset(0, y, N);
      float* __restrict to = tile.out + tileOffset(0, y, N);
      for (std::size_t x = 0; x < columns; ++x) {
        r[x] = from[x * N];
        if constexpr (K >= 2) g[x] = from[x * N + (K >= 2 ? 1 : 0)];
        if constexpr (K >= 3) b[x] = from[x * N + (K >= 3 ? 2 : 0)];
      }
      decodeTransferRow(in, r.data(), columns);
      if constexpr (K >= 2) decodeTransferRow(in, g.data(), columns);
      if constexpr (K >= 3) decodeTransferRow(in, b.data(), columns);
      for (std::size_t x = 0; x < columns; ++x) {
        // All three inputs are copied out before r, g and b are overwritten; otherwise the green
        // sum would read the converted red.
        double const lr = r[x];
        double const lg = K >= 2 ? g[x] : missing;
        double const lb = K >= 3 ? b[x] : missing;
        r[x] = m[0] * lr + m[1] * lg + m[2] * lb;
        g[x] = m[3] * lr + m[4] * lg + m[5] * lb;
        b[x] = m[6] * lr + m[7] * lg + m[8] * lb;
      }
      // The curve runs only on channels that are written back; the matrix results for absent ones
      // are dropped.
      encodeTransferRow(outCurve, r.data(), columns);
      if constexpr (K >= 2) encodeTransferRow(outCurve, g.data(), columns);
      if constexpr (K >= 3) encodeTransferRow(outCurve, b.data(), columns);
      if (s.toneMapping) {
        // Above 1 the encoded value bends towards 2: t / (t + 1) + 1.
        auto shoulder = [](double v) {
          // 2 gives t = 1 and 1.5, 4 gives t = 3 and 1.75. At 1 the bend meets the untouched part
          // with the same value and slope. NaN fails the comparison and is returned as it came.
          double const t = v - 1.0;
          return v > 1.0 ? t / (t + 1.0) + 1.0 : v;
        };
        for (std::size_t x = 0; x < columns; ++x) {
          r[x] = shoulder(r[x]);
          g[x] = shoulder(g[x]);
          b[x] = shoulder(b[x]);
        }
      }
      for (std::size_t x = 0; x < columns; ++x) {
        to[x * N] = static_cast<float>(r[x]);
        if constexpr (K >= 2) to[x * N + (K >= 2 ? 1 : 0)] = static_cast<float>(g[x]);
        if constexpr (K >= 3) to[x * N + (K >= 3 ? 2 : 0)] = static_cast<float>(b[x]);
        // Alpha comes straight from the source, past curves, matrix and shoulder.
        if constexpr (N == 4) to[x * N + 3] = from[x * N + 3];
      }
    }
  });
}

class CstNode final : public GradingGpuPointNode {
 public:
  using GradingGpuPointNode::GradingGpuPointNode;

  void evaluate(runtime::EvalContext& ctx) override {
    CstSettings const s = readCstSettings(ctx);
    // Tested before the output is made, so an unchanged image costs no tiles.
    if (s.passThrough()) return passInputThrough(ctx);
    Matrix3 const m = cstMatrix(s);
    const core::ImageBuffer* src = requireImageInput(ctx, descriptor(), 0);
    if (!src) return;
    // The tiles may start unfilled because transformImage writes each sample of the pixels inside
    // the image.
    std::optional<core::ImageBuffer> out = makeOutputImage(ctx, descriptor(), src->desc, core::TileFill::ForOverwrite);
    if (!out) return;
    withChannelCount(src->desc.channels, [&](auto channels) {
      constexpr int N = decltype(channels)::value;
      // The guard keeps transformImage from being instantiated for zero channels.
      if constexpr (N >= 1) transformImage<N>(ctx, *src, *out, s, m);
    });
    setImageOutput(ctx, descriptor(), 0, std::move(*out));
  }

  bool evaluateGpu(runtime::EvalContext& ctx) override {
    CstSettings const s = readCstSettings(ctx);
    if (s.passThrough()) return forwardGpuInput(ctx, 0);
    Matrix3 const m = cstMatrix(s);
    std::vector<float> uniforms;
    for (double v : m) uniforms.push_back(static_cast<float>(v));
    // The kernel gets 13 floats: nine matrix entries row by row, then four integer words carried
    // as raw bits. A curve code of 1 is therefore the bit pattern of integer 1, not 1.0f, and must
    // be read back as an integer.
    for (std::uint32_t word : {s.inputGamma, s.outputGamma, s.toneMapping ? 1u : 0u, 0u}) {
      uniforms.push_back(std::bit_cast<float>(word));
    }
    return runGpuNodeKernel(ctx, descriptor(), "velto.color.cst", uniforms);
  }
};

}  // namespace

bool registerCstNode(runtime::NodeRegistry& registry, core::BuiltinTypes const& types) {
  // The position in each list is the stored code, and kPresets relies on it: its row {6, 4, 1, 0}
  // means ARRI Wide Gamut 4 with LogC4 to ACEScg, linear. Reordering entries would change what
  // presets and saved values mean.
  std::vector<std::string> const gamuts = {
      "Rec.709 / sRGB (BT.709-Primärvalenzen)", "ACEScg (AP1)", "ARRI Wide Gamut 3", "ACES2065-1 (AP0)",
      "Rec.2020", "Display P3", "ARRI Wide Gamut 4", "Sony S-Gamut3", "Panasonic V-Gamut"};
  std::vector<std::string> const curves = {"Linear", "sRGB", "LogC3 (ARRI, EI 800)", "ACEScct", "LogC4 (ARRI)",
                                           "S-Log3 (Sony)", "V-Log (Panasonic)", "PQ (ST 2084)"};
  // The keys must match those readCstSettings asks for. With the defaults, both sides are gamut 0
  // with curve 1 and no shoulder, so a new node passes its input through.
  return registerPointNode<CstNode>(
      registry, types,
      {"velto.color.cst", "Farbraum-Transformation (CST)", "Color",
       "Wandelt zwischen Farbräumen um und trennt dabei Transferfunktion (Gamma) und Gamut sauber, ohne die Stufen "
       "einer 3D-LUT. Für den Weg von Kamera-Log über linearen Arbeitsraum zum Zielfarbraum.",
       {0, 2, 0}},
      {enumParam("inputSpace", "Eingang Farbraum", 0, gamuts), enumParam("inputGamma", "Eingang Gamma/OETF", 1, curves),
       enumParam("outputSpace", "Ausgang Farbraum", 0, gamuts), enumParam("outputGamma", "Ausgang Gamma/EOTF", 1, curves),
       enumParam("toneMapping", "Tone Mapping", 0, {"Keine", "Einfache Schulter (Roll-off)"}),
       enumParam("preset", "Voreinstellung", 0,
              {"Manuell", "sRGB-Bild nach ACEScg", "Rec.709 linear nach ACEScg", "ARRI LogC3 nach ACEScg",
               "ARRI LogC4 nach ACEScg", "Sony S-Log3 nach ACEScg", "Panasonic V-Log nach ACEScg",
               "Display P3 nach ACEScg", "Rec.2020 linear nach ACEScg", "ACES2065-1 nach ACEScg",
               "ACEScg nach sRGB", "ACEScg nach ACEScct", "ACEScct nach ACEScg"})});
}

}  // namespace velto::nodes::detail
