#include "nodes/io/container_export.h"

#include <nlohmann/json.hpp>

#include <algorithm>
#include <cmath>
#include <vector>

#include "core/buffer_pool.h"
#include "core/fresh_vector.h"
#include "core/messages.h"
#include "core/value.h"
#include "engine/area_downsample.h"
#include "nodes/io/byte_encoders.h"
#include "runtime/eval_context.h"

namespace velto::nodes::detail {
namespace {

// The patch document's metadata.name/author/description, when present as strings.
void readPatchMetadata(const std::string& document, ContainerPayload& payload) {
  try {
    const nlohmann::json root = nlohmann::json::parse(document);
    if (!root.is_object()) return;
    const auto metadata = root.find("metadata");
    if (metadata == root.end() || !metadata->is_object()) return;
    auto text = [&](const char* key, std::string& field) {
      const auto it = metadata->find(key);
      if (it != metadata->end() && it->is_string()) field = it->get<std::string>();
    };
    text("name", payload.patchName);
    text("author", payload.patchAuthor);
    text("description", payload.patchDescription);
  } catch (const nlohmann::json::exception&) {
    // A document that is not JSON is embedded all the same, without fallbacks.
  }
}

}  // namespace

core::ImageBuffer limitOriginalLongEdge(const core::ImageBuffer& image, core::BufferPool& pool,
                                        runtime::EvalContext* ctx) {
  const int width = image.desc.width;
  const int height = image.desc.height;
  const int longEdge = std::max(width, height);
  if (longEdge <= kOriginalLongEdgeLimit) return image;

  const double scale = static_cast<double>(kOriginalLongEdgeLimit) / longEdge;
  const int newWidth = std::max(1, static_cast<int>(std::round(scale * width)));
  const int newHeight = std::max(1, static_cast<int>(std::round(scale * height)));
  const int channels = image.desc.channels;
  const std::size_t c = static_cast<std::size_t>(channels);

  std::vector<float> dense(static_cast<std::size_t>(width) * static_cast<std::size_t>(height) * c);
  for (int ty = 0; ty < image.tilesDown(); ++ty) {
    for (int tx = 0; tx < image.tilesAcross(); ++tx) {
      const core::Tile* tile = image.tile(tx, ty);
      const int x0 = tx * core::kTileSize;
      const int y0 = ty * core::kTileSize;
      const int w = std::min(core::kTileSize, width - x0);
      const int h = std::min(core::kTileSize, height - y0);
      for (int y = 0; y < h; ++y) {
        const float* src = tile->data + static_cast<std::size_t>(y) * core::kTileSize * c;
        float* dst = dense.data() + (static_cast<std::size_t>(y0 + y) * static_cast<std::size_t>(width) +
                                     static_cast<std::size_t>(x0)) * c;
        std::copy(src, src + static_cast<std::size_t>(w) * c, dst);
      }
    }
  }
  using Reduced = core::UninitVector<float>;
  const Reduced reduced =
      ctx ? engine::areaDownsample<Reduced>(*ctx, dense, width, height, newWidth, newHeight, channels)
          : engine::areaDownsample<Reduced>(dense, width, height, newWidth, newHeight, channels);

  core::ImageDesc desc = image.desc;
  desc.width = newWidth;
  desc.height = newHeight;
  core::ImageBuffer out(desc, pool);
  out.desc = desc;  // keeps the origin path and placement the constructor resets
  for (int ty = 0; ty < out.tilesDown(); ++ty) {
    for (int tx = 0; tx < out.tilesAcross(); ++tx) {
      float* dst = out.mutableTile(tx, ty)->mutableData();
      const int x0 = tx * core::kTileSize;
      const int y0 = ty * core::kTileSize;
      const int w = std::min(core::kTileSize, newWidth - x0);
      const int h = std::min(core::kTileSize, newHeight - y0);
      for (int y = 0; y < h; ++y) {
        const float* src = reduced.data() + (static_cast<std::size_t>(y0 + y) * static_cast<std::size_t>(newWidth) +
                                             static_cast<std::size_t>(x0)) * c;
        std::copy(src, src + static_cast<std::size_t>(w) * c,
                  dst + static_cast<std::size_t>(y) * core::kTileSize * c);
      }
    }
  }
  return out;
}

std::optional<ContainerExport> prepareContainerPayload(runtime::EvalContext& ctx, int originalInput, bool embedPatch,
                                                       int embedOriginal, const std::string& version) {
  ContainerExport result;
  if (embedPatch) {
    const std::string* document = ctx.patchDocument();
    if (document == nullptr) {
      ctx.setError(core::localizedMessage(
          "Bearbeitung einbetten ist aktiv, aber dieser Aufrufer liefert kein Dokument, über die App (Export), "
          "velto-cli render/watch oder das MCP-Werkzeug render/batch_render auswerten",
          "Embed patch is on, but this caller doesn't supply a document. Evaluate via the app (export), "
          "velto-cli render/watch, or the MCP render/batch_render tool"));
      return std::nullopt;
    }
    ContainerPayload payload;
    payload.patchJson = *document;
    payload.version = version;
    readPatchMetadata(*document, payload);
    result.payload = std::move(payload);
  }
  if (embedOriginal != 0) {
    const core::Value& value = ctx.input(originalInput);
    const core::ImageBuffer* image = value.getIf<core::ImageBuffer>();
    if (image == nullptr || !hasReadablePixels(*image)) {
      ctx.setError(core::localizedMessage(
          "Original einbetten ist gesetzt, aber original-Eingang ist nicht verbunden: original-Eingang mit dem "
          "Datei-laden-Node verbinden",
          "Embed original is set, but the original input is not connected. Connect the original input to the "
          "file-loading node"));
      return std::nullopt;
    }
    double scale = 1.0;
    const int longEdge = std::max(image->desc.width, image->desc.height);
    if (embedOriginal == 2 && longEdge > kOriginalLongEdgeLimit) {
      result.original = limitOriginalLongEdge(*image, ctx.bufferPool(), &ctx);
      scale = static_cast<double>(kOriginalLongEdgeLimit) / longEdge;
      result.originalDownscaled = true;
    } else {
      result.original = *image;
    }
    if (!result.payload) {
      result.payload.emplace();
      result.payload->version = version;
    }
    result.payload->originalPage = 2;
    result.payload->originalScale = scale;
    result.payload->originalHash = value.hash();
    result.payload->sourceNodeId = ctx.inputSourceNodeId(originalInput);
  }
  return result;
}

}  // namespace velto::nodes::detail
