/*
 * Gives the Vision nodes their shared frame: building descriptors and parameter specs at
 * registration, reading parameters and the input image during evaluation, and converting between
 * tiled images and flat planes of floats. The spec builders and the readers meet in the type a
 * value is stored as, so a default written as long long is found again by paramInt. The readers
 * replace missing or mistyped values with a fallback instead of failing. A mask usually enters
 * through firstChannelPlane, is worked on as a row-by-row plane and can leave through
 * maskImageFromPlane.
 */
#include "nodes/vision/vision_node.h"

#include <algorithm>
#include <cstddef>
#include <utility>
#include <variant>

#include "core/messages.h"
#include "core/tile_loop.h"
#include "nodes/common/node_checks.h"

namespace velto::nodes::detail {

// Fills in what the nodes have in common; inputs, outputs and parameters are left to the caller.
// The minor number becomes the middle part of the version, so 2 gives 0.2.0. NeedsWholeImage is
// set for each node described here.
runtime::NodeDescriptor describeVisionNode(const char* typeId, const char* displayName, std::string_view description,
                                           std::uint32_t minor) {
  runtime::NodeDescriptor d;
  d.typeId = typeId;
  d.displayName = displayName;
  d.category = "AI";
  d.description = description;
  d.version = {0, minor, 0};
  d.flags = runtime::NodeFlags::NeedsWholeImage;
  return d;
}

// The sentence is appended unconditionally, so the decision whether it applies lies with the
// caller. Its leading space separates it from the description.
std::string analysisUnavailableHere(std::string_view description) {
  std::string text(description);
  text += " Auf diesem System ist die Analyse nicht verfügbar: der Node liefert neutrale Ausgaben und warnt.";
  return text;
}

// The default is stored as a double, the type paramDouble tries first. The group heading travels
// in auxTextB.
runtime::ParamSpec visionFloatParam(const char* key, const char* label, double defaultValue, double min, double max,
                                    const char* uiHint, const char* group, const char* unit) {
  runtime::ParamSpec p;
  p.key = key;
  p.label = label;
  p.kind = runtime::ParamKind::Float;
  p.defaultValue = defaultValue;
  p.min = min;
  p.max = max;
  p.uiHint = uiHint;
  p.auxTextB = group;
  p.unit = unit;
  return p;
}

// Taking the default as long long matters: it selects the stored type, and paramInt accepts no
// other.
runtime::ParamSpec visionIntParam(const char* key, const char* label, long long defaultValue, long long min,
                                  long long max, const char* uiHint) {
  runtime::ParamSpec p;
  p.key = key;
  p.label = label;
  p.kind = runtime::ParamKind::Int;
  p.defaultValue = defaultValue;
  p.min = min;
  p.max = max;
  p.uiHint = uiHint;
  return p;
}

// An enum value is the zero-based position of its label, stored as long long and read with
// paramInt. Reordering the options therefore changes the meaning of stored values.
runtime::ParamSpec visionEnumParam(const char* key, const char* label, long long defaultValue,
                                   std::vector<std::string> options) {
  runtime::ParamSpec p;
  p.key = key;
  p.label = label;
  p.kind = runtime::ParamKind::Enum;
  p.defaultValue = defaultValue;
  p.enumLabels = std::move(options);
  return p;
}

runtime::ParamSpec visionBoolParam(const char* key, const char* label, bool defaultValue, const char* group) {
  runtime::ParamSpec p;
  p.key = key;
  p.label = label;
  p.kind = runtime::ParamKind::Bool;
  p.defaultValue = defaultValue;
  p.auxTextB = group;
  return p;
}

runtime::ParamSpec visionStringParam(const char* key, const char* label, std::string defaultValue) {
  runtime::ParamSpec p;
  p.key = key;
  p.label = label;
  p.kind = runtime::ParamKind::String;
  p.defaultValue = std::move(defaultValue);
  return p;
}

runtime::ParamSpec visionColorParam(const char* key, const char* label, core::Color defaultValue,
                                    const char* uiHint) {
  runtime::ParamSpec p;
  p.key = key;
  p.label = label;
  p.kind = runtime::ParamKind::Color;
  p.defaultValue = defaultValue;
  p.uiHint = uiHint;
  return p;
}

// The value is held in a local because std::get_if returns a pointer into it; the colour is copied
// out before that local ends.
core::Color paramColor(const runtime::EvalContext& ctx, std::string_view key, core::Color fallback) {
  const runtime::ParamValue value = ctx.param(key);
  const core::Color* color = std::get_if<core::Color>(&value);
  return color != nullptr ? *color : fallback;
}

// Whole numbers are accepted too, so a stored 2 reads as 2.0. Other types, bool included, give the
// fallback.
double paramDouble(const runtime::EvalContext& ctx, std::string_view key, double fallback) {
  const runtime::ParamValue v = ctx.param(key);
  if (const double* d = std::get_if<double>(&v)) return *d;
  if (const long long* i = std::get_if<long long>(&v)) return static_cast<double>(*i);
  return fallback;
}

// Stricter than paramDouble: a value stored as a double, even 2.0, is not converted and gives the
// fallback.
long long paramInt(const runtime::EvalContext& ctx, std::string_view key, long long fallback) {
  const runtime::ParamValue v = ctx.param(key);
  if (const long long* i = std::get_if<long long>(&v)) return *i;
  return fallback;
}

bool paramBool(const runtime::EvalContext& ctx, std::string_view key, bool fallback) {
  const runtime::ParamValue v = ctx.param(key);
  if (const bool* b = std::get_if<bool>(&v)) return *b;
  return fallback;
}

// The text can be moved out because v is this function's own value. A missing or mistyped
// parameter gives an empty string.
std::string paramString(const runtime::EvalContext& ctx, std::string_view key) {
  runtime::ParamValue v = ctx.param(key);
  if (std::string* s = std::get_if<std::string>(&v)) return std::move(*s);
  return std::string();
}

// A missing input, one of another type and a malformed image all lead to the same empty image, so
// callers need no null check. It is static because a reference to it is returned.
const core::ImageBuffer& visionInputImage(const runtime::EvalContext& ctx) {
  static const core::ImageBuffer kNoImage;
  const core::ImageBuffer* image = ctx.input(0).getIf<core::ImageBuffer>();
  return image != nullptr && isWellFormedImage(*image) ? *image : kNoImage;
}

// The parenthesis opened before the error is closed by the clause, so each clause has to begin
// with ")": "Smart Crop: Vision unavailable (" + error + ") -- cropping to the center.". Any
// locale other than English gets the German text.
std::string visionUnavailableWarning(std::string_view germanName, std::string_view englishName,
                                     std::string_view error, std::string_view germanClause,
                                     std::string_view englishClause) {
  std::string text;
  if (core::messageLocale() == core::MessageLocale::English) {
    text.append(englishName).append(": Vision unavailable (").append(error).append(englishClause);
  } else {
    text.append(germanName).append(": Vision nicht verfügbar (").append(error).append(germanClause);
  }
  return text;
}

// Spreads each plane value over the three colour channels and sets alpha to 1. The plane must hold
// width · height values, row after row; its size is not checked here.
core::ImageBuffer maskImageFromPlane(runtime::EvalContext& ctx, const std::vector<float>& plane, int width,
                                     int height) {
  core::ImageDesc desc;
  desc.width = width;
  desc.height = height;
  desc.channels = 4;
  core::ImageBuffer image(desc, ctx.bufferPool());
  forEachOutputTile(ctx, image, [&](const TileSpan& tile) {
    for (int y = 0; y < tile.rows; ++y) {
      // Start of the tile's row within the plane: with width 1000 and a tile at (256, 512), row 3
      // begins at 515 · 1000 + 256 = 515256. The factors are widened first so that large pictures
      // do not overflow int. __restrict promises that plane and tile do not overlap.
      const float* __restrict from = plane.data() + static_cast<std::size_t>(tile.y0 + y) * static_cast<std::size_t>(width) +
                                     static_cast<std::size_t>(tile.x0);
      float* __restrict to = tile.out + tileOffset(0, y, 4);
      for (std::size_t x = 0; x < static_cast<std::size_t>(tile.columns); ++x) {
        const float m = from[x];
        to[4 * x] = m;
        to[4 * x + 1] = m;
        to[4 * x + 2] = m;
        to[4 * x + 3] = 1.0f;
      }
    }
  });
  return image;
}

// The same layout as maskImageFromPlane, but without needing a plane for a single value.
core::ImageBuffer constantMaskImage(runtime::EvalContext& ctx, int width, int height, float value) {
  core::ImageDesc desc;
  desc.width = width;
  desc.height = height;
  desc.channels = 4;
  core::ImageBuffer image(desc, ctx.bufferPool());
  forEachOutputTile(ctx, image, [&](const TileSpan& tile) {
    for (int y = 0; y < tile.rows; ++y) fillMaskRow(tile.out + tileOffset(0, y, 4), tile.columns, value);
  });
  return image;
}

// Copies the part that image and plane share, aligned at the top left without scaling. The rest
// stays 0: an image 300 wide in a plane 400 wide leaves columns 300 to 399 at zero.
std::vector<float> firstChannelPlane(const core::ImageBuffer& image, int width, int height) {
  std::vector<float> plane(static_cast<std::size_t>(std::max(width, 0)) * static_cast<std::size_t>(std::max(height, 0)),
                           0.0f);
  const int w = std::min(width, image.desc.width);
  const int h = std::min(height, image.desc.height);
  // An empty or malformed image yields the zero plane, which callers use as a black mask. The
  // loops below use tile pointers without testing them and depend on this check.
  if (w < 1 || h < 1 || image.desc.channels < 1 || !isWellFormedImage(image)) return plane;
  const auto channels = static_cast<std::size_t>(image.desc.channels);
  for (int y = 0; y < h; ++y) {
    float* out = plane.data() + static_cast<std::size_t>(y) * static_cast<std::size_t>(width);
    for (int x0 = 0; x0 < w; x0 += core::kTileSize) {
      const core::Tile* t = image.tile(x0 / core::kTileSize, y / core::kTileSize);
      // Rows within a tile are kTileSize pixels apart even in a tile at the right edge, where
      // fewer columns are read.
      const float* row = t->data + static_cast<std::size_t>(y % core::kTileSize) * core::kTileSize * channels;
      const int columns = std::min(core::kTileSize, w - x0);
      for (int x = 0; x < columns; ++x) out[x0 + x] = row[static_cast<std::size_t>(x) * channels];
    }
  }
  return plane;
}

}  // namespace velto::nodes::detail
