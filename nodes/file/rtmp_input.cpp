// velto.io.rtmpinput: one still frame of a live stream (or any source FFmpeg
// reads), taken at evaluation; raising "capture" takes a new one.
#include <cmath>
#include <cstdint>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "core/fresh_vector.h"
#include "core/messages.h"
#include "core/tile_loop.h"
#include "engine/area_downsample.h"
#include "nodes/common/context_params.h"
#include "nodes/common/generator_size.h"
#include "nodes/common/image_node.h"
#include "nodes/file/file_nodes.h"
#include "nodes/file/stream_grab.h"
#include "nodes/io/decoded_image.h"
#include "platform/ffmpeg_loader.h"
#include "runtime/node.h"
#include "runtime/node_register_functions.h"

namespace velto::nodes::detail {

namespace {

// The Rec.709 (1) or linear (2) transfer curve applied to v in [0, 1].
float decodeSample(float v, long long colorSpace) {
  if (colorSpace == 2) return v;
  constexpr float kOffset = 1.099f - 1.0f;
  constexpr float kPower = 1.0f / 0.45f;
  return v <= 0.081f ? v / 4.5f : std::pow((v + kOffset) / 1.099f, kPower);
}

// Each sample value's linear float, once per frame instead of once per sample.
// sRGB (every option but Rec.709 and linear) reads the decoder's shared tables.
const float* decodeTable(bool sixteenBit, long long colorSpace, std::vector<float>& storage) {
  if (colorSpace != 1 && colorSpace != 2) return sixteenBit ? srgb16ToLinearTable().data() : srgb8ToLinearTable();
  const std::size_t levels = sixteenBit ? 65536 : 256;
  storage.resize(levels);
  const float scale = static_cast<float>(levels - 1);
  for (std::size_t i = 0; i < levels; ++i) storage[i] = decodeSample(static_cast<float>(i) / scale, colorSpace);
  return storage.data();
}

// `columns` packed RGB pixels (16-bit samples little-endian) through the
// table into opaque RGBA floats.
template <bool kSixteenBit>
void frameRowToLinear(const std::uint8_t* in, float* out, int columns, const float* table) {
  for (int x = 0; x < columns; ++x, out += 4) {
    for (int c = 0; c < 3; ++c) {
      if constexpr (kSixteenBit) {
        out[c] = table[static_cast<std::size_t>(in[0]) | (static_cast<std::size_t>(in[1]) << 8)];
        in += 2;
      } else {
        out[c] = table[*in++];
      }
    }
    out[3] = 1.0f;
  }
}

class RtmpInputNode final : public runtime::INode {
 public:
  using INode::INode;

  void evaluate(runtime::EvalContext& ctx) override {
    const std::string url = std::get<std::string>(ctx.param("url"));
    if (url.empty()) {
      ctx.setError(core::localizedMessage("Keine RTMP-URL bzw. Quelle gesetzt", "No RTMP URL or source set"));
      return;
    }
    if (!isAcceptableStreamUrl(url)) {
      ctx.setError(core::localizedMessage(
          "Ungültige RTMP-URL bzw. Quelle (Steuerzeichen, länger als 8192 Bytes oder eine pipe:/fd:-Quelle)",
          "Invalid RTMP URL or source (control characters, longer than 8192 bytes, or a pipe:/fd: source)"));
      return;
    }
    const auto timeoutMs = static_cast<std::int32_t>(static_cast<std::uint32_t>(
        static_cast<unsigned long long>(std::get<long long>(ctx.param("timeoutMs")))));
    const long long colorSpace = std::get<long long>(ctx.param("colorSpace"));

    const platform::FfmpegApi& api = platform::processFfmpeg();
    if (!api.loaded) {
      ctx.setError(std::string(api.errorMessage));
      return;
    }
    StreamFrame frame;
    std::string error;
    const StreamGrabResult result =
        grabLatestStreamFrame(api, url, timeoutMs, frame, error, [&ctx] { return ctx.isCancelled(); });
    if (result == StreamGrabResult::Cancelled) return;
    if (result == StreamGrabResult::Failed) {
      ctx.setError(std::move(error));
      return;
    }
    std::optional<core::ImageBuffer> image = streamFrameToImage(ctx, descriptor(), frame, colorSpace, url);
    if (!image) return;
    setImageOutput(ctx, descriptor(), 0, std::move(*image));
  }
};

}  // namespace

std::optional<core::ImageBuffer> streamFrameToImage(runtime::EvalContext& ctx, const runtime::NodeDescriptor& descriptor,
                                                    const StreamFrame& frame, long long colorSpace,
                                                    const std::string& originPath) {
  const int width = frame.width;
  const int height = frame.height;
  std::vector<float> storage;
  const float* const table = decodeTable(frame.sixteenBit, colorSpace, storage);
  const std::size_t pixelBytes = frame.sixteenBit ? 6 : 3;
  const std::size_t rowBytes = static_cast<std::size_t>(width) * pixelBytes;
  // Pixels [x0, x0 + columns) of row y as linear RGBA.
  const auto convert = [&](int y, int x0, int columns, float* out) {
    const std::uint8_t* in = frame.pixels.data() + static_cast<std::size_t>(y) * rowBytes +
                             static_cast<std::size_t>(x0) * pixelBytes;
    if (frame.sixteenBit) {
      frameRowToLinear<true>(in, out, columns, table);
    } else {
      frameRowToLinear<false>(in, out, columns, table);
    }
  };

  const float scale = ctx.renderScale();
  if (scale < 1.0f) {
    const std::size_t rowFloats = static_cast<std::size_t>(width) * 4;
    std::vector<float> rgba(rowFloats * static_cast<std::size_t>(height));
    ctx.parallelFor(static_cast<std::size_t>(height), [&](std::size_t begin, std::size_t end) {
      for (std::size_t y = begin; y < end; ++y) convert(static_cast<int>(y), 0, width, rgba.data() + y * rowFloats);
    });
    const int targetWidth = scaledSide(width, scale);
    const int targetHeight = scaledSide(height, scale);
    const core::UninitVector<float> reduced =
        engine::areaDownsample<core::UninitVector<float>>(rgba, width, height, targetWidth, targetHeight, 4);
    return rgbaPixelsToImage(ctx, descriptor, reduced.data(), targetWidth, targetHeight, originPath);
  }

  // Full size: straight into the output's tiles, no interleaved copy between.
  std::optional<core::ImageBuffer> image = newRgbaImage(ctx, descriptor, width, height, originPath);
  if (!image) return std::nullopt;
  forEachOutputTile(ctx, *image, [&](const TileSpan& tile) {
    for (int y = 0; y < tile.rows; ++y) convert(tile.y0 + y, tile.x0, tile.columns, tile.out + tileOffset(0, y, 4));
  });
  return image;
}

bool registerRtmpInputNode(runtime::NodeRegistry& registry, const core::BuiltinTypes& types) {
  runtime::NodeDescriptor d;
  d.typeId = "velto.io.rtmpinput";
  d.displayName = "RTMP-Eingang";
  d.category = "IO";
  d.description =
      "Holt den zuletzt verfügbaren Frame von einer RTMP- (oder, für Tests/Offline-Nutzung, jeder von libavformat "
      "lesbaren) Quelle: Einzelbild per Aufnahmezähler, wahlweise von der App live gedrosselt hochgezählt "
      "(„Live“/„Bildrate“).";
  d.version = {0, 2, 0};
  d.outputs = {{"image", types.image.id, false}};
  d.params = {
      {.key = "url", .label = "URL", .kind = runtime::ParamKind::String, .defaultValue = std::string()},
      {.key = "capture", .label = "Aufnahmezähler", .kind = runtime::ParamKind::Int, .defaultValue = 0LL,
       .min = 0LL, .uiHint = "spinbox"},
      {.key = "timeoutMs", .label = "Zeitlimit (ms)", .kind = runtime::ParamKind::Int, .defaultValue = 5000LL,
       .min = 0LL, .uiHint = "spinbox"},
      {.key = "colorSpace", .label = "Farbraum", .kind = runtime::ParamKind::Enum, .defaultValue = 0LL,
       .enumLabels = {"sRGB", "Rec.709", "Linear"}},
      {.key = "live", .label = "Live", .kind = runtime::ParamKind::Bool, .defaultValue = false},
      {.key = "fps", .label = "Bildrate", .kind = runtime::ParamKind::Float, .defaultValue = 5.0, .min = 0.5,
       .max = 30.0, .uiHint = "spinbox"},
  };
  return registry.registerNode(d, runtime::makeNodeFactory<RtmpInputNode>(d));
}

}  // namespace velto::nodes::detail
