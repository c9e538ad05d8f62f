// velto.channel.booleans: each output channel (R, G, B, A) built from a
// channel or the luminance of image A or B, or a constant, and optionally
// combined with the same kind of value of the other image. An image B of
// another size is resampled bilinearly onto image A's pixels.
#include <array>
#include <bit>
#include <cmath>
#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <utility>
#include <variant>
#include <vector>

#include "nodes/common/image_node.h"
#include "nodes/common/node_checks.h"
#include "nodes/mask/channel_math.h"
#include "runtime/gpu_dispatch.h"
#include "runtime/node_register_functions.h"

namespace velto::nodes::detail {

namespace {

// Builds a four-channel image by choosing, for each output channel, a source value, a partner
// value and an operation. On the CPU, evaluate turns the parameters into indices of twelve scratch
// rows; each tile fills these rows line by line, and combineChannel then writes one interleaved
// output channel at a time from them. Image B is read from its own tiles when its size matches
// image A's, otherwise from planes and taps prepared once before the tile loop and only read
// inside it. The GPU path passes the same parameters to a kernel and declines a B of another size.
constexpr std::array<const char*, 4> kSourceKeys{"sourceR", "sourceG", "sourceB", "sourceA"};
constexpr std::array<const char*, 4> kOpKeys{"opR", "opG", "opB", "opA"};

// Image B of another size as four dense planes and the bilinear taps of every
// output column and row.
struct ResampledB {
  int width = 0;
  int height = 0;
  std::array<std::vector<float>, 4> planes;  // red, green, blue, alpha

  // Two neighbouring source positions and the weight f of the second; the first weighs 1 - f.
  struct Tap {
    int i0 = 0;
    int i1 = 0;
    double f = 0.0;
  };
  std::vector<Tap> columns;
  std::vector<Tap> rows;

  // Maps the centre of an output pixel to a source position, with scale in source pixels per
  // output pixel. For size 2 and scale 0.5, position 1 gives u = 0.25, so taps 0 and 1 with f =
  // 0.25; position 3 gives 1.25, held at 1, so both taps are 1 and f is 0. The edge pixel is thus
  // repeated rather than read past; size must be at least 1.
  static Tap tap(double scale, int position, int size) {
    double u = (position + 0.5) * scale - 0.5;
    if (u < 0.0) u = 0.0;
    if (u > size - 1) u = size - 1;
    Tap t;
    t.i0 = static_cast<int>(std::floor(u));
    t.i1 = t.i0 + 1 < size ? t.i0 + 1 : size - 1;
    t.f = u - t.i0;
    return t;
  }

  // Blends along x in the two tapped rows, then between them along y, in double until the final
  // result.
  float sample(int plane, const Tap& cx, const Tap& cy) const {
    const std::vector<float>& p = planes[static_cast<std::size_t>(plane)];
    const auto at = [&](int x, int y) {
      return static_cast<double>(p[static_cast<std::size_t>(y) * static_cast<std::size_t>(width) +
                                   static_cast<std::size_t>(x)]);
    };
    const double top = at(cx.i0, cy.i0) * (1.0 - cx.f) + cx.f * at(cx.i1, cy.i0);
    const double bottom = at(cx.i0, cy.i1) * (1.0 - cx.f) + cx.f * at(cx.i1, cy.i1);
    return static_cast<float>(top * (1.0 - cy.f) + cy.f * bottom);
  }
};

void fillResampled(ResampledB& r, const core::ImageBuffer& b, int outWidth, int outHeight) {
  r.width = b.desc.width;
  r.height = b.desc.height;
  const std::size_t count = static_cast<std::size_t>(r.width) * static_cast<std::size_t>(r.height);
  for (auto& plane : r.planes) plane.assign(count, 0.0f);
  withChannelCount(b.desc.channels, [&](auto channels) {
    constexpr int N = decltype(channels)::value;
    // Keeps the zero-length px array from being instantiated for an image without channels; its
    // planes stay at zero, alpha included.
    if constexpr (N >= 1) {
      float px[N];
      float values[5];
      for (int y = 0; y < r.height; ++y) {
        for (int x = 0; x < r.width; ++x) {
          for (int c = 0; c < N; ++c) px[c] = b.pixel(x, y, c);
          readBooleanPixel<N>(px, values);
          const std::size_t i = static_cast<std::size_t>(y) * static_cast<std::size_t>(r.width) +
                                static_cast<std::size_t>(x);
          // Only four of the five values are kept: luminance is worked out again from the
          // interpolated colours.
          for (std::size_t c = 0; c < 4; ++c) r.planes[c][i] = values[c];
        }
      }
    }
  });
  const double sx = static_cast<double>(r.width) / outWidth;
  const double sy = static_cast<double>(r.height) / outHeight;
  // Taps cover the whole output width and height, so tiles must look them up by image position,
  // not by position in the tile.
  r.columns.resize(static_cast<std::size_t>(outWidth));
  r.rows.resize(static_cast<std::size_t>(outHeight));
  for (int x = 0; x < outWidth; ++x) r.columns[static_cast<std::size_t>(x)] = ResampledB::tap(sx, x, r.width);
  for (int y = 0; y < outHeight; ++y) r.rows[static_cast<std::size_t>(y)] = ResampledB::tap(sy, y, r.height);
}

// source and partner are row indices into SourceRows, already brought into range; op is the
// parameter value as given.
struct BooleanSettings {
  std::array<int, 4> source{};
  std::array<long long, 4> op{};
  std::array<int, 4> partner{};
};

// The twelve source rows of one tile row: red, green, blue, alpha and
// luminance of image A, the same of image B (zeros without it), 0 and 1.
using SourceRows = std::array<std::array<float, core::kTileSize>, 12>;

// Red, green, blue, alpha and luminance of a row of pixels of N channels into
// rows[first .. first + 4].
template <int N>
void readBooleanRow(const float* __restrict p, SourceRows& rows, std::size_t first, std::size_t columns) {
  float* __restrict r = rows[first].data();
  float* __restrict g = rows[first + 1].data();
  float* __restrict b = rows[first + 2].data();
  float* __restrict a = rows[first + 3].data();
  float* __restrict l = rows[first + 4].data();
  for (std::size_t x = 0; x < columns; ++x) {
    float px[5];
    readBooleanPixel<N>(p + x * N, px);
    r[x] = px[0];
    g[x] = px[1];
    b[x] = px[2];
    a[x] = px[3];
    l[x] = px[4];
  }
}

// One output channel of a row: the operation settled outside the loop.
template <long long Op>
void combineRow(const float* __restrict v, const float* __restrict p, float* __restrict out, std::size_t columns) {
  // The stride of 4 writes one channel of interleaved RGBA; the caller offsets out by the channel
  // number.
  for (std::size_t x = 0; x < columns; ++x) out[x * 4] = booleanOperation(Op, v[x], p[x]);
}

// Picks the instantiation for a run-time op once per row. An unlisted value ends in the copy, the
// same as the default of booleanOperation, so a new operation needs a case in both places.
void combineChannel(long long op, const float* v, const float* p, float* out, std::size_t columns) {
  switch (op) {
    case 1: combineRow<1>(v, p, out, columns); break;
    case 2: combineRow<2>(v, p, out, columns); break;
    case 3: combineRow<3>(v, p, out, columns); break;
    case 4: combineRow<4>(v, p, out, columns); break;
    case 5: combineRow<5>(v, p, out, columns); break;
    case 6: combineRow<6>(v, p, out, columns); break;
    default: combineRow<0>(v, p, out, columns); break;
  }
}

class ChannelBooleansNode final : public runtime::INode {
 public:
  using INode::INode;

  void evaluate(runtime::EvalContext& ctx) override {
    BooleanSettings s;
    std::array<long long, 4> sourceParams{};
    for (std::size_t c = 0; c < 4; ++c) sourceParams[c] = std::get<long long>(ctx.param(kSourceKeys[c]));
    for (std::size_t c = 0; c < 4; ++c) s.op[c] = std::get<long long>(ctx.param(kOpKeys[c]));
    for (std::size_t c = 0; c < 4; ++c) {
      // sourceParams keeps the raw values because isIdentity compares those, while the row lookup
      // needs the limited index: 15 becomes 11, the constant 1.
      s.source[c] = booleanSource(sourceParams[c]);
      // For output red, source 1 (green of A) gets partner 6 (green of B), and source 7 (blue of
      // B) gets 2. A constant has no counterpart, so for output alpha it gets 8, B's alpha.
      s.partner[c] = booleanPartner(s.source[c], static_cast<int>(c));
    }
    const core::ImageBuffer* a = requireImageInput(ctx, descriptor(), 0);
    if (!a) return;
    const core::ImageBuffer* b = usableOptionalImage(ctx, 1);
    // Nothing would be recombined, so the input value itself is passed on. An A with fewer
    // channels still has to be expanded to four.
    if (isIdentity(sourceParams, s.op) && a->desc.channels == 4) {
      ctx.setOutput(0, core::Value(ctx.input(0)));
      return;
    }
    core::ImageDesc desc = a->desc;
    desc.channels = 4;
    // Every sample of every pixel inside the image is written (nothing for an
    // image without channels, whose output stays zero).
    const core::TileFill fill = a->desc.channels >= 1 ? core::TileFill::ForOverwrite : core::TileFill::Zeroed;
    std::optional<core::ImageBuffer> out = makeImageLike(ctx, descriptor(), desc, a, fill);
    if (!out) return;
    // With equal sizes the tiles of both images are paired by index and B can be read directly.
    const bool sameSize = b != nullptr && b->desc.width == a->desc.width && b->desc.height == a->desc.height;
    ResampledB resampled;
    if (b != nullptr && !sameSize) fillResampled(resampled, *b, a->desc.width, a->desc.height);
    // Zero both without B and when B is resampled; the tile loop then tells the two apart by the
    // pointer.
    const int bChannels = sameSize ? b->desc.channels : 0;

    // The nested calls turn both channel counts into compile-time constants, so the row readers
    // carry no per-pixel branch on them.
    withChannelCount(a->desc.channels, [&](auto aChannels) {
      constexpr int NA = decltype(aChannels)::value;
      if constexpr (NA >= 1) {
        withChannelCount(bChannels, [&](auto bCount) {
          constexpr int NB = decltype(bCount)::value;
          forEachOutputTile(ctx, *out, [&](const TileSpan& tile) {
            const float* inA = a->tiles[tile.index]->data;
            const float* inB = NB >= 1 ? b->tiles[tile.index]->data : nullptr;
            const auto columns = static_cast<std::size_t>(tile.columns);
            SourceRows rows;
            // Done once per tile: rows 10 and 11 hold the constants and are not written again.
            // Rows 5 to 9 stay zero without B, so multiplying by the partner gives 0 and
            // subtracting it leaves the value. Rows 0 to 4 need no fill, as each line overwrites
            // them.
            for (std::size_t k = 5; k < 12; ++k) rows[k].fill(k == kBooleanSourceOne ? 1.0f : 0.0f);
            for (int y = 0; y < tile.rows; ++y) {
              readBooleanRow<NA>(inA + tileOffset(0, y, NA), rows, 0, columns);
              if constexpr (NB >= 1) {
                readBooleanRow<NB>(inB + tileOffset(0, y, NB), rows, 5, columns);
              } else if (b != nullptr) {
                const auto& cy = resampled.rows[static_cast<std::size_t>(tile.y0 + y)];
                for (std::size_t x = 0; x < columns; ++x) {
                  const auto& cx = resampled.columns[static_cast<std::size_t>(tile.x0) + x];
                  for (std::size_t c = 0; c < 4; ++c) rows[5 + c][x] = resampled.sample(static_cast<int>(c), cx, cy);
                  // Row 9 must follow rows 5 to 7, from which it is computed for this pixel.
                  rows[9][x] = rec709Luma(rows[5][x], rows[6][x], rows[7][x]);
                }
              }
              float* to = tile.out + tileOffset(0, y, 4);
              for (std::size_t c = 0; c < 4; ++c) {
                // Operands come from the scratch rows, never from the output, so a finished red
                // channel cannot influence green.
                combineChannel(s.op[c], rows[static_cast<std::size_t>(s.source[c])].data(),
                               rows[static_cast<std::size_t>(s.partner[c])].data(), to + c, columns);
              }
              for (std::size_t x = 0; x < columns; ++x) {
                const float alpha = to[x * 4 + 3];
                // Limits alpha to 0 to 1, so 1.4 becomes 1 and -0.2 becomes 0, while NaN fails
                // both comparisons and is kept. The colour channels are not limited.
                to[x * 4 + 3] = alpha > 0.0f ? (alpha < 1.0f ? alpha : 1.0f) : (alpha == alpha ? 0.0f : alpha);
              }
            }
          });
        });
      }
    });
    setImageOutput(ctx, descriptor(), 0, std::move(*out));
  }

  bool supportsGpu() const override { return true; }

  bool evaluateGpu(runtime::EvalContext& ctx) override {
    std::array<long long, 4> source{};
    std::array<long long, 4> op{};
    for (std::size_t c = 0; c < 4; ++c) {
      source[c] = std::get<long long>(ctx.param(kSourceKeys[c]));
      op[c] = std::get<long long>(ctx.param(kOpKeys[c]));
    }
    const std::optional<ImageShape> a = usableImageShape(ctx.input(0));
    if (!a) return false;
    if (isIdentity(source, op) && a->channels == 4) return forwardGpuInput(ctx, 0);
    const std::optional<ImageShape> b = usableImageShape(ctx.input(1));
    // Resampling exists only on the CPU path, so this declines before any kernel is started.
    if (b && !b->sameSize(*a)) return false;
    // Carries an integer's bits in a float slot: 3 travels as the bit pattern 3, not as 3.0f, and
    // the kernel has to read it back as an integer.
    const auto word = [](long long v) { return std::bit_cast<float>(static_cast<std::int32_t>(v)); };
    std::vector<float> uniforms;
    for (long long v : source) uniforms.push_back(word(v));
    for (long long v : op) uniforms.push_back(word(v));
    // The kernel depends on this order: four sources, four operations, the flag for B, then B's
    // channel count, which is 1 when there is no B.
    uniforms.push_back(word(b ? 1 : 0));
    uniforms.push_back(word(b ? b->channels : 1));
    // Input index 1 is B; without it all bits are set.
    const std::uint32_t extra = b ? 1u : static_cast<std::uint32_t>(-1);
    return runGpuNodeKernel(ctx, descriptor(), "velto.channel.booleans", uniforms, &extra, 1, nullptr, 0, {}, 4);
  }

  std::optional<int> margin(const runtime::ParamView&) const override { return 0; }

 private:
  // True when each channel takes its own channel of A with operation 0. An unlisted operation also
  // copies but fails this test and simply takes the full route.
  static bool isIdentity(const std::array<long long, 4>& source, const std::array<long long, 4>& op) {
    for (std::size_t c = 0; c < 4; ++c) {
      if (source[c] != static_cast<long long>(c) || op[c] != 0) return false;
    }
    return true;
  }
};

// The chosen value is an index into options, held as the long long that both evaluation paths
// fetch.
runtime::ParamSpec enumParam(const char* key, const char* label, long long defaultValue, const char* group,
                             std::vector<std::string> options) {
  return {.key = key, .label = label, .kind = runtime::ParamKind::Enum, .defaultValue = defaultValue,
          .enumLabels = std::move(options), .auxTextB = group};
}

}  // namespace

bool registerChannelBooleansNode(runtime::NodeRegistry& registry, const core::BuiltinTypes& types) {
  runtime::NodeDescriptor d;
  d.typeId = "velto.channel.booleans";
  d.displayName = "Kanalverknüpfung";
  d.category = "Channel";
  d.description =
      "Baut jeden Ausgangskanal (R, G, B, A) aus einer wählbaren Quelle beider Bilder oder einer Konstante und "
      "verknüpft ihn optional mit dem gleichen Kanal des anderen Bildes, z. B. per Multiplizieren.";
  d.version = {0, 1, 0};
  // The order fixes the indices used for evaluation: a is input 0, b is input 1.
  d.inputs = {{"a", types.image.id, false}, {"b", types.image.id, true}};
  d.outputs = {{"image", types.image.id, false}};
  // A label's position is the source index, so the order must match SourceRows: Luminanz B is row
  // 9, Eins is row 11.
  const std::vector<std::string> sources{"Rot A", "Grün A", "Blau A", "Alpha A", "Luminanz A", "Rot B",
                                         "Grün B", "Blau B", "Alpha B", "Luminanz B", "Null", "Eins"};
  // Positions match the cases of booleanOperation: Multiplizieren is 3.
  const std::vector<std::string> ops{"Kopieren", "Addieren", "Subtrahieren", "Multiplizieren",
                                     "Differenz", "Minimum", "Maximum"};
  // The defaults 0, 1, 2, 3 with operation 0 satisfy isIdentity, so a fresh node passes a
  // four-channel A through.
  d.params = {
      enumParam("sourceR", "Quelle R", 0, "Rot", sources),  enumParam("opR", "Verknüpfung R", 0, "Rot", ops),
      enumParam("sourceG", "Quelle G", 1, "Grün", sources), enumParam("opG", "Verknüpfung G", 0, "Grün", ops),
      enumParam("sourceB", "Quelle B", 2, "Blau", sources), enumParam("opB", "Verknüpfung B", 0, "Blau", ops),
      enumParam("sourceA", "Quelle A", 3, "Alpha", sources), enumParam("opA", "Verknüpfung A", 0, "Alpha", ops),
  };
  return registry.registerNode(d, runtime::makeNodeFactory<ChannelBooleansNode>(d));
}

}  // namespace velto::nodes::detail
