// velto.filter.relight: a flat image lit anew from its own normal map,
// Lambert diffuse light plus an optional Blinn-Phong highlight, from a
// directional light or a point light over the image whose distance can take
// a depth map into account.
#include <algorithm>
#include <cmath>
#include <cstddef>
#include <optional>
#include <utility>
#include <variant>
#include <vector>

#if defined(__AVX2__)
#include <immintrin.h>
#endif

#include "core/messages.h"
#include "core/rgba_lanes.h"
#include "nodes/common/image_node.h"
#include "nodes/transform/transform_kit.h"
#include "runtime/node_register_functions.h"

namespace velto::nodes::detail {

namespace {

inline constexpr long long kPointLight = 1;
inline constexpr long long kAddLight = 1;

// The pixels of a map matched to an output tile's row pixel by pixel: the
// row and column clamped to the map, so a smaller map repeats its last row
// and column.
struct MapRow {
  const float* row = nullptr;   // the map's pixel at the tile's first column, when it has one
  const float* edge = nullptr;  // the map's last pixel of the row
  int inside = 0;               // columns of the tile that lie on the map
  int channels = 0;

  MapRow(const core::ImageBuffer& map, const TileSpan& tile, int y) : channels(map.desc.channels) {
    const int my = std::min(y, map.desc.height - 1);
    const int ty = my / core::kTileSize;
    const int row0 = my % core::kTileSize;
    const int last = map.desc.width - 1;
    edge = map.tile(last / core::kTileSize, ty)->data + tileOffset(last % core::kTileSize, row0, channels);
    inside = std::clamp(map.desc.width - tile.x0, 0, tile.columns);
    if (inside > 0) row = map.tile(tile.tx, ty)->data + tileOffset(0, row0, channels);
  }
};

// Everything about the light that is the same for every pixel.
struct Light {
  float direction[3] = {0.0f, 0.0f, 1.0f};  // of the directional light
  float px = 0.0f;                           // the point light over the image, in pixels
  float py = 0.0f;
  float z = 0.5f;
  float width = 1.0f;
  float colour[3] = {1.0f, 1.0f, 1.0f};  // times the intensity
  float ambient = 0.1f;
  float specularStrength = 0.0f;
  float specularHardness = 32.0f;
  float falloff = 1.0f;
  float depthScale = 1.0f;
  bool invertY = false;
  bool add = false;
  float strength = 1.0f;
};

// Channels 0, 1 and 2 of a map's pixels along a tile row (channels 1 and 2
// fall back to the last one the map has), into three arrays.
void gatherNormals(const MapRow& row, int columns, float* c0, float* c1, float* c2) {
  const int i1 = std::min(1, row.channels - 1);
  const int i2 = std::min(2, row.channels - 1);
  const int inside = std::min(row.inside, columns);
  const auto stride = static_cast<std::size_t>(row.channels);
  int x = 0;
#if defined(__AVX2__)
  // Eight pixels of a three- or four-channel map at a time, by shuffles.
  if (row.channels == 3) {
    for (; x + 8 <= inside; x += 8) {
      __m256 r;
      __m256 g;
      __m256 b;
      core::splitRgbEight(row.row + static_cast<std::size_t>(x) * 3, r, g, b);
      _mm256_storeu_ps(c0 + x, r);
      _mm256_storeu_ps(c1 + x, g);
      _mm256_storeu_ps(c2 + x, b);
    }
  } else if (row.channels == 4) {
    const __m256i order = _mm256_setr_epi32(0, 4, 1, 5, 2, 6, 3, 7);  // pixel i from its lane (core::rgbaEightPixel)
    for (; x + 8 <= inside; x += 8) {
      const core::RgbaEight p(row.row + static_cast<std::size_t>(x) * 4);
      _mm256_storeu_ps(c0 + x, _mm256_permutevar8x32_ps(p.r, order));
      _mm256_storeu_ps(c1 + x, _mm256_permutevar8x32_ps(p.g, order));
      _mm256_storeu_ps(c2 + x, _mm256_permutevar8x32_ps(p.b, order));
    }
  }
#endif
  for (; x < inside; ++x) {
    const float* p = row.row + static_cast<std::size_t>(x) * stride;
    c0[x] = p[0];
    c1[x] = p[i1];
    c2[x] = p[i2];
  }
  for (int x = inside; x < columns; ++x) {
    c0[x] = row.edge[0];
    c1[x] = row.edge[i1];
    c2[x] = row.edge[i2];
  }
}

// The shade of a tile row: ambient plus the attenuated Lambert term and the
// Blinn-Phong highlight, for the normals encoded in c0, c1, c2 (overwritten)
// and, for the point light, the surface lifted by `lift` image widths.
template <bool Point>
void shadeRow(const Light& light, int x0, int y, int columns, float* c0, float* c1, float* c2, const float* lift,
              float* shade) {
  float nDotH[core::kTileSize];
  float attenuation[core::kTileSize];
  // Locals, so the row loop sees no store that could change them.
  const bool specular = light.specularStrength > 0.0f;
  const float ySign = light.invertY ? -1.0f : 1.0f;
  const float dirX = light.direction[0];
  const float dirY = light.direction[1];
  const float dirZ = light.direction[2];
  const float px = light.px;
  const float py = light.py;
  const float width = light.width;
  const float z = light.z;
  const float falloff = light.falloff;
  for (int x = 0; x < columns; ++x) {
    // The unit normal; straight up where it has no length. 1 − 2c is
    // −(2c − 1) exactly.
    float nx = 2.0f * c0[x] - 1.0f;
    float ny = ySign * (2.0f * c1[x] - 1.0f);
    float nz = 2.0f * c2[x] - 1.0f;
    const float len = std::sqrt(nx * nx + ny * ny + nz * nz);
    const bool usable = len > 1e-12f;
    nx = usable ? nx / len : 0.0f;
    ny = usable ? ny / len : 0.0f;
    nz = usable ? nz / len : 1.0f;
    float lx = dirX;
    float ly = dirY;
    float lz = dirZ;
    float att = 1.0f;
    if constexpr (Point) {
      // Both axes in image widths.
      const float dx = (px - static_cast<float>(x0 + x)) / width;
      const float dy = (static_cast<float>(y) - py) / width;
      const float dz = z - lift[x];
      const float dist2 = dx * dx + dy * dy + dz * dz;
      const float dist = std::sqrt(dist2);
      const bool apart = dist > 1e-6f;
      lx = apart ? dx / dist : 0.0f;
      ly = apart ? dy / dist : 0.0f;
      lz = apart ? dz / dist : 1.0f;
      att = 1.0f / (falloff * dist2 + 1.0f);
    }
    const float nDotL = nx * lx + ny * ly + nz * lz;
    const bool lit = nDotL > 0.0f;
    // The half vector between the light and the viewer straight above.
    const float hx = lx;
    const float hy = ly;
    const float hz = lz + 1.0f;
    const float hLen = std::sqrt(hx * hx + hy * hy + hz * hz);
    const bool scaled = hLen > 1e-12f;
    const float h = nx * (scaled ? hx / hLen : hx) + ny * (scaled ? hy / hLen : hy) + nz * (scaled ? hz / hLen : hz);
    nDotH[x] = lit && specular && h > 0.0f ? h : 0.0f;
    attenuation[x] = att;
    shade[x] = lit ? nDotL : 0.0f;
  }
  if (specular) {
    // powf keeps this loop scalar; the rest of the row stays vectorised.
    for (int x = 0; x < columns; ++x) {
      if (shade[x] > 0.0f) shade[x] += light.specularStrength * std::pow(nDotH[x], light.specularHardness);
    }
  }
  for (int x = 0; x < columns; ++x) shade[x] = light.ambient + shade[x] * attenuation[x];
}

// One row of the result: the light added to or multiplied onto each colour
// channel, mixed with the unlit value by the strength; alpha copied. A grey
// or grey-alpha image has no colour channel beyond its own: only those are
// written.
template <int N, bool Add>
void mixLight(const float* __restrict from, float* __restrict to, const float* __restrict shade, const Light& light,
              int columns) {
  const float strength = light.strength;
  const float colour[3] = {light.colour[0], light.colour[1], light.colour[2]};
  constexpr int kColours = N < 3 ? N : 3;
  std::size_t x = 0;
#if defined(__AVX2__)
  if constexpr (N == 4) {
    // Two pixels to a register, the same operations in every colour lane;
    // alpha lanes take the input's.
    const __m256 colour8 = _mm256_setr_ps(colour[0], colour[1], colour[2], 0.0f, colour[0], colour[1], colour[2], 0.0f);
    const __m256 strength8 = _mm256_set1_ps(strength);
    for (; x + 8 <= static_cast<std::size_t>(columns); x += 8) {
      const __m256 shade8 = _mm256_loadu_ps(shade + x);
#pragma GCC unroll 4
      for (int k = 0; k < 4; ++k) {
        const std::size_t at = (x + 2 * static_cast<std::size_t>(k)) * 4;
        const __m256 unlit = _mm256_loadu_ps(from + at);
        const __m256 lightK = _mm256_mul_ps(pixelPairLanes(shade8, k), colour8);
        const __m256 lit = Add ? _mm256_add_ps(unlit, lightK) : _mm256_mul_ps(unlit, lightK);
        const __m256 mixed = _mm256_add_ps(unlit, _mm256_mul_ps(strength8, _mm256_sub_ps(lit, unlit)));
        _mm256_storeu_ps(to + at, _mm256_blend_ps(mixed, unlit, 0x88));
      }
    }
  }
#endif
  for (; x < static_cast<std::size_t>(columns); ++x) {
#pragma GCC unroll 3
    for (int k = 0; k < kColours; ++k) {
      const float unlit = from[x * N + k];
      const float lightK = shade[x] * colour[k];
      const float lit = Add ? unlit + lightK : unlit * lightK;
      to[x * N + k] = unlit + strength * (lit - unlit);
    }
    if constexpr (N == 4) to[x * N + 3] = from[x * N + 3];
  }
}

// Shades the tiles of `out`; N channels of the image, Point for the point light.
template <int N, bool Point>
void relightTiles(runtime::EvalContext& ctx, const core::ImageBuffer& src, const core::ImageBuffer& normals,
                  const core::ImageBuffer* depth, const Light& light, core::ImageBuffer& out) {
  forEachOutputTile(ctx, out, [&](const TileSpan& tile) {
    const float* in = src.tiles[tile.index]->data;
    float c0[core::kTileSize];
    float c1[core::kTileSize];
    float c2[core::kTileSize];
    float lift[core::kTileSize];
    float shade[core::kTileSize];
    for (int r = 0; r < tile.rows; ++r) {
      const int y = tile.y0 + r;
      gatherNormals(MapRow(normals, tile, y), tile.columns, c0, c1, c2);
      if constexpr (Point) {
        if (depth != nullptr) {
          const MapRow depthRow(*depth, tile, y);
          const int inside = std::min(depthRow.inside, tile.columns);
          const auto stride = static_cast<std::size_t>(depthRow.channels);
          const float scale = light.depthScale;
          if (stride == 1) {
            // A one-channel map: a loop the compiler vectorises.
            for (int x = 0; x < inside; ++x) lift[x] = depthRow.row[x] * scale;
          } else {
            for (int x = 0; x < inside; ++x) lift[x] = depthRow.row[static_cast<std::size_t>(x) * stride] * scale;
          }
          std::fill(lift + inside, lift + tile.columns, depthRow.edge[0] * scale);
        } else {
          std::fill(lift, lift + tile.columns, 0.0f);
        }
      }
      shadeRow<Point>(light, tile.x0, y, tile.columns, c0, c1, c2, lift, shade);
      const float* from = in + tileOffset(0, r, N);
      float* to = tile.out + tileOffset(0, r, N);
      if (light.add) {
        mixLight<N, true>(from, to, shade, light, tile.columns);
      } else {
        mixLight<N, false>(from, to, shade, light, tile.columns);
      }
    }
  });
}

class RelightNode final : public runtime::INode {
 public:
  using INode::INode;

  void evaluate(runtime::EvalContext& ctx) override {
    Light light;
    light.strength = std::clamp(static_cast<float>(std::get<double>(ctx.param("strength"))), 0.0f, 1.0f);
    if (light.strength == 0.0f) {
      passInputThrough(ctx);
      return;
    }
    const core::ImageBuffer* normals = usableMapInput(ctx, 1);
    if (normals == nullptr) {
      ctx.addWarning(core::localizedMessage(
          "Neu beleuchten: \"normals\" ist nicht verbunden -- gebe das Bild unverändert aus.",
          "Relight: \"normals\" is not connected -- outputting the image unchanged."));
      passInputThrough(ctx);
      return;
    }
    const long long lightType = std::get<long long>(ctx.param("lightType"));
    const double azimuth = std::get<double>(ctx.param("azimuth"));
    const double elevation = std::get<double>(ctx.param("elevation"));
    double lightX = std::get<double>(ctx.param("lightX"));
    double lightY = std::get<double>(ctx.param("lightY"));
    light.z = static_cast<float>(std::get<double>(ctx.param("lightZ")));
    const core::Color colour = std::get<core::Color>(ctx.param("lightColor"));
    const auto intensity = static_cast<float>(std::get<double>(ctx.param("intensity")));
    light.ambient = static_cast<float>(std::get<double>(ctx.param("ambient")));
    light.specularStrength = static_cast<float>(std::get<double>(ctx.param("specularStrength")));
    light.specularHardness = static_cast<float>(std::get<double>(ctx.param("specularHardness")));
    light.falloff = static_cast<float>(std::get<double>(ctx.param("falloff")));
    light.depthScale = static_cast<float>(std::get<double>(ctx.param("depthScale")));
    light.add = std::get<long long>(ctx.param("blendMode")) == kAddLight;
    light.invertY = std::get<bool>(ctx.param("invertY"));
    // An XY pad can steer the light, whichever kind it is.
    if (const double* v = scalarInput(ctx, 3)) lightX = *v;
    if (const double* v = scalarInput(ctx, 4)) lightY = *v;
    const core::ImageBuffer* depth = usableMapInput(ctx, 2);

    const core::ImageBuffer* src = transformInput(ctx);
    if (!src) return;
    const int w = src->desc.width;
    const int h = src->desc.height;
    constexpr float kRadiansPerDegree = 0.017453292f;
    const float az = static_cast<float>(azimuth) * kRadiansPerDegree;
    const float el = static_cast<float>(elevation) * kRadiansPerDegree;
    light.direction[0] = std::cos(az) * std::cos(el);
    light.direction[1] = std::sin(az) * std::cos(el);
    light.direction[2] = std::sin(el);
    light.px = static_cast<float>(lightX) * static_cast<float>(w);
    light.py = static_cast<float>(lightY) * static_cast<float>(h);
    light.width = static_cast<float>(w);
    light.colour[0] = colour.r * intensity;
    light.colour[1] = intensity * colour.g;
    light.colour[2] = intensity * colour.b;

    // mixLight writes every sample inside the image: no zero fill first.
    std::optional<core::ImageBuffer> out =
        makeTransformOutput(ctx, descriptor(), *src, w, h, 0, core::TileFill::ForOverwrite);
    if (!out) return;
    withChannelCount(src->desc.channels, [&](auto channels) {
      constexpr int N = decltype(channels)::value;
      if constexpr (N > 0) {
        if (lightType == kPointLight) {
          relightTiles<N, true>(ctx, *src, *normals, depth, light, *out);
        } else {
          relightTiles<N, false>(ctx, *src, *normals, depth, light, *out);
        }
      }
    });
    setImageOutput(ctx, descriptor(), 0, std::move(*out));
  }
};

}  // namespace

bool registerRelightNode(runtime::NodeRegistry& registry, const core::BuiltinTypes& types) {
  runtime::NodeDescriptor d = transformDescriptor(
      types, "velto.filter.relight", "Neu beleuchten",
      "Beleuchtet ein flaches 2D-Bild mit einer virtuellen Lichtquelle neu, anhand seiner eigenen Normalenkarte (z. B. "
      "aus Normalen aus Tiefe): Lambert-Diffuslicht plus optionales Blinn-Phong-Glanzlicht, wahlweise Richtungslicht "
      "oder XY-Feld-taugliches Punktlicht mit Tiefen-Eingang für die Z-Position.");
  d.category = "Filter";
  d.inputs.push_back({"normals", types.image.id, true});
  d.inputs.push_back({"depth", types.image.id, true});
  d.inputs.push_back({"lightX", types.scalar.id, true});
  d.inputs.push_back({"lightY", types.scalar.id, true});
  // Position parameters apply to one kind of light each.
  const auto forLight = [](runtime::ParamSpec p, long long type) {
    p.auxTextA = "lightType";
    p.auxValuesA = {type};
    return inGroup(std::move(p), "Position");
  };
  runtime::ParamSpec azimuth = forLight(floatParamSpec("azimuth", "Azimut", 135.0, 0.0, 360.0, "slider"), 0);
  runtime::ParamSpec elevation = forLight(floatParamSpec("elevation", "Höhe", 45.0, 0.0, 90.0, "slider"), 0);
  azimuth.unit = "°";
  elevation.unit = "°";
  d.params = {inGroup(enumParamSpec("lightType", "Lichtart", {"Richtungslicht", "Punktlicht"}), "Position"),
              std::move(azimuth),
              std::move(elevation),
              forLight(floatParamSpec("lightX", "Licht X", 0.5, 0.0, 1.0, "slider"), kPointLight),
              forLight(floatParamSpec("lightY", "Licht Y", 0.5, 0.0, 1.0, "slider"), kPointLight),
              forLight(floatParamSpec("lightZ", "Licht Z", 0.5, 0.0, 2.0, "slider"), kPointLight),
              inGroup(colourParamSpec("lightColor", "Lichtfarbe", {1.0f, 1.0f, 1.0f, 1.0f}, "colorwheel"), "Lichtquelle"),
              inGroup(floatParamSpec("intensity", "Intensität", 1.0, 0.0, 5.0, "slider"), "Lichtquelle"),
              inGroup(floatParamSpec("ambient", "Umgebungslicht", 0.1, 0.0, 1.0, "slider"), "Lichtquelle"),
              inGroup(floatParamSpec("specularStrength", "Glanz Stärke", 0.0, 0.0, 2.0, "slider"), "Material"),
              inGroup(floatParamSpec("specularHardness", "Glanz Härte", 32.0, 1.0, 200.0, "slider"), "Material"),
              inGroup(floatParamSpec("falloff", "Abfall", 1.0, 0.0, 4.0, "slider"), "Material"),
              inGroup(floatParamSpec("depthScale", "Tiefenskala", 1.0, 0.0, 10.0, "slider"), "Material"),
              enumParamSpec("blendMode", "Mischmodus", {"Beleuchtung multiplizieren", "Licht addieren"}),
              boolParamSpec("invertY", "Y umkehren", false),
              floatParamSpec("strength", "Stärke", 1.0, 0.0, 1.0, "slider")};
  return registry.registerNode(d, runtime::makeNodeFactory<RelightNode>(d));
}

}  // namespace velto::nodes::detail
