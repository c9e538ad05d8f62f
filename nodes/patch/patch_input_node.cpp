#include <algorithm>
#include <cmath>
#include <cstring>
#include <filesystem>
#include <limits>
#include <utility>

#include "core/image_buffer.h"
#include "core/messages.h"
#include "core/paths.h"
#include "engine/area_downsample.h"
#include "nodes/io/image_decode.h"
#include "nodes/common/image_node.h"
#include "nodes/common/source_file.h"
#include "nodes/patch/patch_nodes.h"
#include "runtime/node.h"

namespace velto::nodes::detail {

namespace {

constexpr int kPlaceholderSize = 512;
constexpr float kPlaceholderGrey = 0.5f;

// `size` x `scale` to the nearest integer, halves away from zero, at least 1.
int scaledSize(int size, float scale) {
  const double scaled = std::round(static_cast<double>(size) * static_cast<double>(scale));
  if (!(scaled >= 1.0)) return 1;  // NaN included
  return static_cast<int>(std::min(scaled, static_cast<double>(std::numeric_limits<int>::max())));
}

// The render scale, 1.0 for values no request should carry.
float renderScaleOf(const runtime::EvalContext& ctx) {
  const float scale = ctx.renderScale();
  return std::isfinite(scale) && scale > 0.0f ? scale : 1.0f;
}

// A decoded image the node can copy: positive size and exactly four samples
// per pixel.
bool isComplete(const TestImagePixels& image) {
  if (image.width < 1 || image.height < 1) return false;
  const auto pixels = static_cast<std::uint64_t>(image.width) * static_cast<std::uint64_t>(image.height);
  return image.pixels.size() / 4 == pixels && image.pixels.size() % 4 == 0;
}

std::string absolutePath(const std::string& path) {
  std::error_code ec;
  std::filesystem::path absolute = std::filesystem::absolute(path, ec);
  return ec ? path : absolute.string();
}

// Where a sub-patch receives an image from its parent. Opened on its own it
// delivers its test image, or a neutral grey stand-in, so the sub-patch stays
// runnable and shows a preview.
class PatchInputNode final : public runtime::INode {
 public:
  PatchInputNode(runtime::NodeDescriptor descriptor, TestImageDecoder decoder)
      : INode(std::move(descriptor)), decoder_(std::move(decoder)) {}

  void evaluate(runtime::EvalContext& ctx) override {
    const runtime::ParamValue value = ctx.param("testImage");
    const std::string* path = std::get_if<std::string>(&value);
    lastTestImagePath_ = path ? *path : std::string();
    if (lastTestImagePath_.empty()) {
      emitPlaceholder(ctx);
      return;
    }

    std::string error;
    std::optional<TestImagePixels> decoded;
    if (decoder_) decoded = decoder_(lastTestImagePath_, error, &ctx);
    if (!decoded || !isComplete(*decoded)) {
      // A grey image where the user expects their picture needs saying.
      std::string message = core::localizedMessage(
          "Testbild '" + lastTestImagePath_ + "' konnte nicht gelesen werden, stattdessen graues Ersatzbild",
          "Test image '" + lastTestImagePath_ + "' could not be read, grey placeholder used instead");
      if (!error.empty()) message += " (" + error + ")";
      ctx.addWarning(std::move(message));
      emitPlaceholder(ctx);
      return;
    }
    emitTestImage(ctx, std::move(*decoded));
  }

  // The stamp of the test image this evaluation reads, as it is now, so a
  // rewritten file invalidates cached results; the LUT bake key, asked
  // without the run's values, takes the file the previous evaluation read.
  std::uint64_t cacheSaltFor(const runtime::ParamView& params, const std::vector<core::Value>&) const override {
    return paramFileStamp(params, "testImage");
  }
  std::uint64_t cacheSalt() const override { return fileStamp(lastTestImagePath_); }

 private:
  void emitTestImage(runtime::EvalContext& ctx, TestImagePixels decoded) {
    const float scale = renderScaleOf(ctx);
    int width = decoded.width;
    int height = decoded.height;
    std::vector<float> pixels = std::move(decoded.pixels);
    if (scale < 1.0f) {
      width = scaledSize(decoded.width, scale);
      height = scaledSize(decoded.height, scale);
      pixels = engine::areaDownsample(ctx, pixels, decoded.width, decoded.height, width, height, 4);
    }

    core::ImageDesc desc;
    desc.width = width;
    desc.height = height;
    desc.channels = 4;
    core::ImageBuffer image(desc, ctx.bufferPool());
    image.desc.originPath = absolutePath(lastTestImagePath_);
    const auto rowSamples = static_cast<std::size_t>(width) * 4;
    forEachOutputTile(ctx, image, [&](const TileSpan& tile) {
      for (int y = 0; y < tile.rows; ++y) {
        const float* from = pixels.data() + static_cast<std::size_t>(tile.y0 + y) * rowSamples +
                            static_cast<std::size_t>(tile.x0) * 4;
        std::memcpy(tile.out + tileOffset(0, y, 4), from, static_cast<std::size_t>(tile.columns) * 4 * sizeof(float));
      }
    });
    setImageOutput(ctx, descriptor(), 0, std::move(image));
  }

  void emitPlaceholder(runtime::EvalContext& ctx) {
    const int size = scaledSize(kPlaceholderSize, renderScaleOf(ctx));
    core::ImageDesc desc;
    desc.width = size;
    desc.height = size;
    desc.channels = 4;
    core::ImageBuffer image(desc, ctx.bufferPool());
    forEachOutputTile(ctx, image, [](const TileSpan& tile) {
      for (int y = 0; y < tile.rows; ++y) {
        float* row = tile.out + tileOffset(0, y, 4);
        for (int x = 0; x < tile.columns; ++x) {
          row[x * 4 + 0] = kPlaceholderGrey;
          row[x * 4 + 1] = kPlaceholderGrey;
          row[x * 4 + 2] = kPlaceholderGrey;
          row[x * 4 + 3] = 1.0f;
        }
      }
    });
    setImageOutput(ctx, descriptor(), 0, std::move(image));
  }

  TestImageDecoder decoder_;
  std::string lastTestImagePath_;  // the "testImage" value the last evaluation saw
};

runtime::NodeDescriptor patchInputDescriptor(const core::BuiltinTypes& types) {
  runtime::NodeDescriptor d;
  d.typeId = "velto.struct.patchinput";
  d.displayName = "Patch-Eingang";
  d.category = "Struct";
  d.description =
      "Der Eingang eines Sub-Patches, liefert im Elternpatch das Bild, das dort am Sub-Patch-Node ankommt. Allein "
      "geöffnet liefert er stattdessen ein Testbild oder ein neutrales Ersatzbild, damit der Sub-Patch für sich "
      "lauffähig bleibt.";
  d.version = {0, 1, 0};
  d.outputs = {{"image", types.image.id, false}};
  d.params = {
      {.key = "name", .label = "Name", .kind = runtime::ParamKind::String, .defaultValue = std::string("Input")},
      {.key = "testImage",
       .label = "Testbild",
       .kind = runtime::ParamKind::File,
       .defaultValue = std::string(),
       .uiHint = "filepicker",
       .auxLabelsA = {"Bilder (*.png *.jpg *.jpeg *.bmp *.tga *.psd *.gif *.hdr *.pic *.pnm *.pgm *.ppm *.tif "
                      "*.tiff)"}},
  };
  return d;
}

}  // namespace

std::optional<TestImagePixels> decodeTestImage(const std::string& path, std::string& error,
                                               runtime::EvalContext* ctx) {
  DecodeOptions options;
  options.applyExifOrientation = true;
  options.tiffPage = 1;
  std::optional<DecodedImage> decoded = decodeImageFileToLinear(path, error, ctx, options);
  if (!decoded) return std::nullopt;
  return TestImagePixels{decoded->width, decoded->height, std::move(decoded->pixels)};
}

bool registerPatchInputNode(runtime::NodeRegistry& registry, const core::BuiltinTypes& types) {
  return registerPatchInputNode(registry, types, &decodeTestImage);
}

bool registerPatchInputNode(runtime::NodeRegistry& registry, const core::BuiltinTypes& types,
                            TestImageDecoder decoder) {
  const runtime::NodeDescriptor descriptor = patchInputDescriptor(types);
  return registry.registerNode(descriptor, [descriptor, decoder = std::move(decoder)]() -> std::unique_ptr<runtime::INode> {
    return std::make_unique<PatchInputNode>(descriptor, decoder);
  });
}

}  // namespace velto::nodes::detail
