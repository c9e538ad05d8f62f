#include "nodes/io/webp_reader.h"

#include <webp/decode.h>

#include <cstdint>
#include <cstring>
#include <memory>
#include <vector>

#include "core/input_file.h"
#include "core/messages.h"
#include "nodes/io/decode_target.h"
#include "nodes/io/webp_chunks.h"

namespace velto::nodes::detail {
namespace {

constexpr std::size_t kChannels = 4;

// The payload of the first "ICCP" chunk of the RIFF container; empty when none.
std::vector<std::uint8_t> findIccChunk(const std::vector<std::uint8_t>& file) {
  const std::optional<WebpChunk> chunk = findWebpChunk(file.data(), file.size(), "ICCP");
  if (!chunk) return {};
  return std::vector<std::uint8_t>(file.begin() + static_cast<std::ptrdiff_t>(chunk->offset),
                                   file.begin() + static_cast<std::ptrdiff_t>(chunk->offset + chunk->size));
}

struct WebpBuffer {
  void operator()(std::uint8_t* data) const { WebPFree(data); }
};

}  // namespace

bool isWebpFile(const std::string& path) {
  const std::vector<std::uint8_t> head = core::readInputFileHead(path, 12);
  return hasWebpHeader(head.data(), head.size());
}

bool decodeWebpFileInto(const std::string& path, std::string& error, runtime::EvalContext* ctx,
                        DecodeTarget& target) {
  std::optional<std::vector<std::uint8_t>> file = core::readInputFile(path, kMaxImageFileBytes);
  if (!file || file->empty()) {
    error = core::localizedMessage("WebP-Datei konnte nicht gelesen werden: ", "Failed to read WebP file: ") + path;
    return false;
  }
  const std::string decodeFailure =
      core::localizedMessage("WebP-Datei konnte nicht dekodiert werden: ", "Failed to decode WebP file: ") + path;
  int width = 0;
  int height = 0;
  if (!WebPGetInfo(file->data(), file->size(), &width, &height)) {
    error = decodeFailure;
    return false;
  }
  if (!checkDecodePixelLimit(width, height, path, error)) return false;
  std::unique_ptr<std::uint8_t, WebpBuffer> rgba8(WebPDecodeRGBA(file->data(), file->size(), &width, &height));
  if (!rgba8 || width < 1 || height < 1) {
    error = decodeFailure;
    return false;
  }
  IccTransformOwner transform;
  transform.buildToLinearSrgb(findIccChunk(*file));
  file.reset();  // the decoded bytes and the transform are all that is needed now

  const std::size_t rowBytes = static_cast<std::size_t>(width) * kChannels;
  target.start(width, height);
  target.writeRows(
      ctx,
      [&](int y, float* row, RowScratch& scratch) {
        linearizeRgba8Row(rgba8.get() + static_cast<std::size_t>(y) * rowBytes, width, transform, row, scratch.floats);
      },
      {{rgba8.get(), rowBytes}});
  return true;
}

std::optional<DecodedImage> decodeWebpFileToLinear(const std::string& path, std::string& error,
                                                   runtime::EvalContext* ctx) {
  return decodeIntoImage([&](DecodeTarget& target) { return decodeWebpFileInto(path, error, ctx, target); });
}

}  // namespace velto::nodes::detail
