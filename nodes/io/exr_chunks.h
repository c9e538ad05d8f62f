#pragma once

// The scan-line chunks of an OpenEXR file, checked before TinyEXR decodes
// them: TinyEXR trusts where the chunks say they belong and passes over what
// some of its decoders report, so a file whose chunks do not fit its data
// window or do not decode cleanly gave a picture of other pixels.

#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "runtime/eval_context.h"

namespace velto::nodes::detail {

// How a single-part scan-line file lays out its pixel data, from its header.
struct ExrChunkLayout {
  int compression = 0;          // TinyEXR's numbering: 0 none, 1 RLE, 2 ZIPS, 3 ZIP, 4 PIZ
  int chunkCount = 0;           // the "chunkCount" attribute; 0 without one
  std::size_t tableOffset = 0;  // where the chunk offset table starts, just past the header
  std::int32_t minY = 0;        // the data window's rows
  std::int32_t maxY = 0;
  std::int64_t width = 0;       // of the data window
  std::int64_t height = 0;
  std::size_t bytesPerPixel = 0;  // the samples of all channels of one pixel, as stored
};

// Why the chunks of the file `bytes` would not give exactly the rows of its
// data window as TinyEXR finds and decodes them (a short English text), or
// nothing when they would, and when TinyEXR refuses them itself. The rows the
// chunks name must cover the window once; a PIZ or ZIP chunk must decode
// without fault to exactly its rows' bytes. The chunks' data is decoded in
// bands over ctx's workers (on this thread without a context).
std::optional<std::string> findExrChunkFault(const std::vector<std::uint8_t>& bytes, const ExrChunkLayout& layout,
                                             runtime::EvalContext* ctx);

}  // namespace velto::nodes::detail
