/*
 * Carries results of a patch's last run out to the host and the host's mask in. The host first
 * names the nodes it wants, which are kept in requestedOutputs; after a run the getters look the
 * node up in lastOutputErrors, then in lastMasks or lastExports, and hand back malloc'd copies the
 * host owns. The mask going in is unpacked into a tiled float image and kept as hostMask. Each
 * exported function takes a PatchUse before it touches the patch, and the two setters store their
 * result last, so a rejected call leaves the earlier state in place.
 */
#include <algorithm>
#include <cmath>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "capi/context.h"
#include "capi/error_record.h"
#include "capi/host_pixels.h"
#include "capi/patch.h"
#include "nodes/io/export_recipes.h"

namespace velto::capi {
namespace {

// Mask outputs and export recipes.
bool isRequestable(engine::Graph const& graph, std::uint64_t node) {
  // An id the graph does not know has no descriptor and counts as not requestable, so the caller
  // reports it just like a node of the wrong type.
  runtime::NodeDescriptor const* desc = graph.nodeDescriptor(node);
  return desc != nullptr &&
         (desc->typeId == nodes::detail::kHostMaskOutTypeId || nodes::detail::isExportNodeType(desc->typeId));
}

// Rec. 709 luminance as the host's mask sample, formed with two fused
// multiply-adds so every build gives the same bits.
inline float maskLuminance(float r, float g, float b) noexcept {
  // The weights add up to 1, so a grey of 0.5 stays about 0.5. The nesting is part of the result:
  // red is rounded first, then green and blue are each added with a single rounding, and another
  // order could change the last bit.
  return std::fma(b, 0.0722f, std::fma(g, 0.7152f, r * 0.2126f));
}

inline float clampUnit(float v) noexcept {
  if (v < 0.0f) return 0.0f;
  if (v > 1.0f) return 1.0f;
  return v;  // NaN stays NaN; quantizeUnit turns it into 0
}

}  // namespace
}  // namespace velto::capi

extern "C" {

VELTO_API char* velto_patch_outputs_json(velto_patch* patch, const char* lang, size_t* out_len) {
  using namespace velto;
  // A named local, so the use lasts until the function returns and covers the graph access below;
  // admitted() has to be asked before patch is dereferenced.
  capi::PatchUse const use(patch);
  if (!use.admitted()) return nullptr;
  // Only the exact text "en" selects English; null, "EN" and "en-US" all give German.
  std::string_view const language = lang != nullptr && std::string_view(lang) == "en" ? "en" : "de";
  return capi::mallocText(nodes::detail::buildOutputsJson(*patch->graph, language, &patch->lastExportReads), out_len);
}

VELTO_API int velto_patch_request_outputs(velto_patch* patch, const uint64_t* node_ids, size_t count,
                                          velto_error** err) {
  using namespace velto;
  capi::PatchUse const use(patch);
  // A null list with count 0 is accepted and clears the earlier request.
  if (!use.admitted() || (node_ids == nullptr && count != 0)) {
    return capi::fail(err, VELTO_ERR_INVALID_ARGUMENT, "patch/node_ids darf nicht NULL sein");
  }
  std::vector<std::uint64_t> requested;
  for (std::size_t i = 0; i < count; ++i) {
    std::uint64_t const id = node_ids[i];
    if (!capi::isRequestable(*patch->graph, id)) {
      return capi::fail(err, VELTO_ERR_NOT_FOUND,
                        "Node " + std::to_string(id) + " ist weder Masken-Ausgang noch Export-Rezept");
    }
    // Duplicates are dropped and the first occurrence keeps its place: 7, 3, 7 is stored as 7, 3.
    if (std::find(requested.begin(), requested.end(), id) == requested.end()) requested.push_back(id);
  }
  patch->requestedOutputs = std::move(requested);
  return VELTO_OK;
}

VELTO_API int velto_patch_get_mask(velto_patch* patch, uint64_t node_id, int depth, velto_image* out,
                                   velto_error** err) {
  using namespace velto;
  capi::PatchUse const use(patch);
  if (!use.admitted() || out == nullptr || (depth != 8 && depth != 16)) {
    return capi::fail(err, VELTO_ERR_INVALID_ARGUMENT, "patch/out NULL oder depth nicht 8|16");
  }
  // A recorded failure is looked up before the masks, so the host gets the node's own message
  // rather than "not computed".
  if (auto failed = patch->lastOutputErrors.find(node_id); failed != patch->lastOutputErrors.end()) {
    return capi::fail(err, VELTO_ERR_EVALUATION, failed->second);
  }
  auto const found = patch->lastMasks.find(node_id);
  // An entry holding a null image counts as not computed, which also guards the dereference below.
  if (found == patch->lastMasks.end() || !found->second) {
    return capi::fail(err, VELTO_ERR_NOT_FOUND,
                      "Maske " + std::to_string(node_id) + " wurde im letzten Lauf nicht berechnet");
  }
  core::ImageBuffer const& mask = *found->second;
  unsigned __int128 const bytes = capi::hostBufferBytes(mask.desc.width, mask.desc.height, 1, depth);
  // Owns the buffer until release() at the end, so an early return or an exception frees it. The
  // deleter is std::free because the memory comes from malloc.
  std::unique_ptr<std::uint8_t, decltype(&std::free)> pixels(nullptr, &std::free);
  if (bytes <= SIZE_MAX) pixels.reset(static_cast<std::uint8_t*>(std::malloc(static_cast<std::size_t>(bytes))));
  if (!pixels) return capi::fail(err, VELTO_ERR_RESOURCE, "Speicher fuer die Maske fehlt");

  auto const channels = static_cast<std::size_t>(mask.desc.channels);
  auto const width = static_cast<std::size_t>(mask.desc.width);
  std::size_t const sampleBytes = depth == 16 ? 2 : 1;
  std::uint8_t* const dest = pixels.get();
  // Each call writes only the pixels of its own tile rectangle in dest, so the tiles need no lock
  // and no fixed order.
  capi::forEachTile(mask, &patch->context->jobs, [&](int tx, int ty, int x0, int y0, int w, int h) {
    float const* tile = mask.tile(tx, ty)->data;
    for (int r = 0; r < h; ++r) {
      // Rows inside a tile lie kTileSize pixels apart even when an edge tile uses only w of them,
      // so the stride must not be taken from w.
      float const* src = tile + static_cast<std::size_t>(r) * core::kTileSize * channels;
      // The output has no row padding. With width 1000, x0 256, row 2 and 16 bits, the offset is
      // (2 * 1000 + 256) * 2 = 4512 bytes.
      std::uint8_t* row = dest + (static_cast<std::size_t>(y0 + r) * width + static_cast<std::size_t>(x0)) * sampleBytes;
      for (int i = 0; i < w; ++i) {
        float const* s = src + static_cast<std::size_t>(i) * channels;
        // Images with one or two channels give their first channel; from three on the colour is
        // weighted to luminance and a fourth channel is ignored.
        float const v = channels < 3 ? s[0] : capi::maskLuminance(s[0], s[1], s[2]);
        std::uint32_t const q = capi::quantizeUnit(capi::clampUnit(v), depth);
        if (depth == 16) {
          auto const word = static_cast<std::uint16_t>(q);
          // row is a byte pointer, so the word is copied in, in the machine's byte order, instead
          // of being written through a cast pointer.
          std::memcpy(row + static_cast<std::size_t>(i) * 2, &word, 2);
        } else {
          row[i] = static_cast<std::uint8_t>(q);
        }
      }
    }
  });
  out->width = mask.desc.width;
  out->height = mask.desc.height;
  out->channels = 1;
  out->depth = depth;
  out->data_size = static_cast<std::size_t>(bytes);
  // Ownership passes to the host here; get() instead of release() would free the buffer on return.
  out->data = pixels.release();
  return VELTO_OK;
}

VELTO_API int velto_patch_get_export(velto_patch* patch, uint64_t node_id, uint8_t** data_out, size_t* size_out,
                                     char** ext_out, velto_error** err) {
  using namespace velto;
  capi::PatchUse const use(patch);
  // ext_out is not checked because it is optional: null means the host does not want the
  // extension.
  if (!use.admitted() || data_out == nullptr || size_out == nullptr) {
    return capi::fail(err, VELTO_ERR_INVALID_ARGUMENT, "patch/data_out/size_out darf nicht NULL sein");
  }
  if (auto failed = patch->lastOutputErrors.find(node_id); failed != patch->lastOutputErrors.end()) {
    return capi::fail(err, VELTO_ERR_EVALUATION, failed->second);
  }
  auto const found = patch->lastExports.find(node_id);
  if (found == patch->lastExports.end()) {
    return capi::fail(err, VELTO_ERR_NOT_FOUND,
                      "Export " + std::to_string(node_id) + " wurde im letzten Lauf nicht berechnet");
  }
  std::vector<std::uint8_t> const& bytes = found->second;
  // An empty export still gets one byte, since malloc(0) may return null and would look like a
  // failed allocation. The reported size stays 0.
  auto* buffer = static_cast<std::uint8_t*>(std::malloc(bytes.empty() ? 1 : bytes.size()));
  if (buffer == nullptr) return capi::fail(err, VELTO_ERR_RESOURCE, "Speicher fuer den Export fehlt");
  if (!bytes.empty()) std::memcpy(buffer, bytes.data(), bytes.size());
  if (ext_out != nullptr) {
    // A node with no recorded extension passes on empty text instead of failing the export.
    auto const extension = patch->lastExportExtensions.find(node_id);
    *ext_out = capi::mallocText(extension != patch->lastExportExtensions.end() ? extension->second : std::string(),
                                nullptr);
  }
  *data_out = buffer;
  *size_out = bytes.size();
  return VELTO_OK;
}

VELTO_API int velto_patch_set_host_mask(velto_patch* patch, const velto_image* mask, velto_error** err) {
  using namespace velto;
  capi::PatchUse const use(patch);
  if (!use.admitted()) return capi::fail(err, VELTO_ERR_INVALID_ARGUMENT, "patch darf nicht NULL sein");
  // Null is a request to remove the host mask, not an error, and must be handled before any field
  // is read.
  if (mask == nullptr) {
    patch->hostMask.reset();
    return VELTO_OK;
  }
  if (mask->data == nullptr) return capi::fail(err, VELTO_ERR_INVALID_ARGUMENT, "mask->data darf nicht NULL sein");
  // Checked before the size is computed, so hostBufferBytes never sees a negative dimension or an
  // odd depth from here.
  if ((mask->channels != 3 && mask->channels != 4) || (mask->depth != 8 && mask->depth != 16) || mask->width < 1 ||
      mask->height < 1) {
    return capi::fail(err, VELTO_ERR_INVALID_ARGUMENT,
                      "mask->channels muss 3|4, mask->depth muss 8|16, width/height > 0 sein");
  }
  unsigned __int128 const expected = capi::hostBufferBytes(mask->width, mask->height, mask->channels, mask->depth);
  // The size must match exactly: 640 x 480 with 3 channels at 8 bits is 921600 bytes. Rows with
  // padding are refused, as the offsets below assume none.
  if (expected != mask->data_size) {
    return capi::fail(err, VELTO_ERR_BUFFER_SIZE,
                      "mask->data_size passt nicht zu width*height*channels*(depth/8) (erwartet " +
                          capi::decimalText(expected) + ", erhalten " + std::to_string(mask->data_size) + ")");
  }

  core::ImageDesc desc;
  desc.width = mask->width;
  desc.height = mask->height;
  // The stored mask has four channels whatever the host sent; a fourth host channel is skipped and
  // alpha is set to 1.
  desc.channels = 4;
  auto image = std::make_shared<core::ImageBuffer>(desc, patch->context->pool);
  bool const deep = mask->depth == 16;
  std::size_t const pixelBytes = static_cast<std::size_t>(mask->channels) * (deep ? 2 : 1);
  std::size_t const rowBytes = static_cast<std::size_t>(mask->width) * pixelBytes;
  capi::forEachTile(*image, &patch->context->jobs, [&](int tx, int ty, int x0, int y0, int w, int h) {
    float* tile = image->mutableTile(tx, ty)->mutableData();
    for (int r = 0; r < h; ++r) {
      std::uint8_t const* src =
          mask->data + static_cast<std::size_t>(y0 + r) * rowBytes + static_cast<std::size_t>(x0) * pixelBytes;
      float* dst = tile + static_cast<std::size_t>(r) * core::kTileSize * 4;
      for (int i = 0; i < w; ++i) {
        std::uint8_t const* px = src + static_cast<std::size_t>(i) * pixelBytes;
        float* d = dst + static_cast<std::size_t>(i) * 4;
        for (int c = 0; c < 3; ++c) {
          if (deep) {
            std::uint16_t sample;
            // Copied because the host's byte buffer need not be aligned for 16-bit reads.
            std::memcpy(&sample, px + 2 * c, 2);
            // Samples are only scaled, with no transfer curve: 65535 becomes 1.0, and at 8 bits
            // 128 becomes about 0.502.
            d[c] = static_cast<float>(static_cast<double>(sample) / 65535.0);
          } else {
            d[c] = static_cast<float>(static_cast<double>(px[c]) / 255.0);
          }
        }
        d[3] = 1.0f;
      }
    }
  });
  patch->hostMask = std::move(image);
  return VELTO_OK;
}

}  // extern "C"
