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

#include "core/messages.h"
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
  const float* pixel(int column) const {
    return column < inside ? row + static_cast<std::ptrdiff_t>(column) * channels : edge;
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

// The unit normal a normal map's pixel encodes (channels 1 and 2 fall back to
// the last one the map has); straight up where it has no length.
inline void decodeNormal(const float* p, int channels, bool invertY, float n[3]) {
  const float c0 = p[0];
  const float c1 = p[std::min(1, channels - 1)];
  const float c2 = p[std::min(2, channels - 1)];
  float nx = 2.0f * c0 - 1.0f;
  float ny = invertY ? 1.0f - 2.0f * c1 : 2.0f * c1 - 1.0f;
  float nz = 2.0f * c2 - 1.0f;
  const float len = std::sqrt(nx * nx + ny * ny + nz * nz);
  if (len > 1e-12f) {
    nx /= len;
    ny /= len;
    nz /= len;
  } else {
    nx = 0.0f;
    ny = 0.0f;
    nz = 1.0f;
  }
  n[0] = nx;
  n[1] = ny;
  n[2] = nz;
}

// Ambient plus attenuated diffuse and highlight for normal n and light
// direction l.
inline float shade(const Light& light, const float n[3], const float l[3], float attenuation) {
  const float nDotL = n[0] * l[0] + n[1] * l[1] + n[2] * l[2];
  float diffuse = 0.0f;
  float specular = 0.0f;
  if (nDotL > 0.0f) {
    diffuse = nDotL;
    if (light.specularStrength > 0.0f) {
      // The half vector between the light and the viewer straight above.
      float hv[3] = {l[0], l[1], l[2] + 1.0f};
      const float len = std::sqrt(hv[0] * hv[0] + hv[1] * hv[1] + hv[2] * hv[2]);
      if (len > 1e-12f) {
        for (float& c : hv) c /= len;
      }
      float nDotH = n[0] * hv[0] + n[1] * hv[1] + n[2] * hv[2];
      if (!(nDotH > 0.0f)) nDotH = 0.0f;
      specular = light.specularStrength * std::pow(nDotH, light.specularHardness);
    }
  }
  return light.ambient + (diffuse + specular) * attenuation;
}

// Direction and attenuation of the point light at pixel (x, y) whose surface
// lies `lift` image widths above the image plane.
inline float pointLightAt(const Light& light, int x, int y, float lift, float l[3]) {
  const float lx = (light.px - static_cast<float>(x)) / light.width;
  const float ly = (static_cast<float>(y) - light.py) / light.width;
  const float lz = light.z - lift;
  const float dist2 = lx * lx + ly * ly + lz * lz;
  const float dist = std::sqrt(dist2);
  if (dist > 1e-6f) {
    l[0] = lx / dist;
    l[1] = ly / dist;
    l[2] = lz / dist;
  } else {
    l[0] = 0.0f;
    l[1] = 0.0f;
    l[2] = 1.0f;
  }
  return 1.0f / (light.falloff * dist2 + 1.0f);
}

// Shades the tiles of `out`; N channels of the image, Point for the point light.
template <int N, bool Point>
void relightTiles(runtime::EvalContext& ctx, const core::ImageBuffer& src, const core::ImageBuffer& normals,
                  const core::ImageBuffer* depth, const Light& light, core::ImageBuffer& out) {
  forEachOutputTile(ctx, out, [&](const TileSpan& tile) {
    const float* in = src.tiles[tile.index]->data;
    for (int r = 0; r < tile.rows; ++r) {
      const int y = tile.y0 + r;
      const MapRow normalRow(normals, tile, y);
      const std::optional<MapRow> depthRow = Point && depth ? std::optional<MapRow>(std::in_place, *depth, tile, y)
                                                            : std::nullopt;
      const float* __restrict from = in + tileOffset(0, r, N);
      float* __restrict to = tile.out + tileOffset(0, r, N);
      for (int c = 0; c < tile.columns; ++c, from += N, to += N) {
        float n[3];
        decodeNormal(normalRow.pixel(c), normalRow.channels, light.invertY, n);
        float s = 0.0f;
        if constexpr (Point) {
          const float lift = depthRow ? depthRow->pixel(c)[0] * light.depthScale : 0.0f;
          float l[3];
          const float attenuation = pointLightAt(light, tile.x0 + c, y, lift, l);
          s = shade(light, n, l, attenuation);
        } else {
          s = shade(light, n, light.direction, 1.0f);
        }
        const float p[3] = {from[0], N >= 2 ? from[1] : from[0], N >= 3 ? from[2] : from[0]};
        constexpr int kColours = N < 3 ? N : 3;
#pragma GCC unroll 3
        for (int k = 0; k < kColours; ++k) {
          const float lightK = s * light.colour[k];
          const float lit = light.add ? p[k] + lightK : p[k] * lightK;
          to[k] = p[k] + light.strength * (lit - p[k]);
        }
        if constexpr (N == 4) to[3] = from[3];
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

    std::optional<core::ImageBuffer> out = makeTransformOutput(ctx, descriptor(), *src, w, h, 0);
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
