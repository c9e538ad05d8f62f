// velto.io.rawload: a camera RAW file developed with the user's settings; the
// developments are kept in the process-wide source-image cache so a re-run
// with the same file and settings develops nothing.
#include "nodes/file/raw_load.h"

#include <bit>
#include <cstring>
#include <memory>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "core/messages.h"
#include "core/paths.h"
#include "engine/source_image_cache.h"
#include "nodes/common/context_params.h"
#include "nodes/common/image_node.h"
#include "nodes/common/source_file.h"
#include "nodes/common/value_output.h"
#include "nodes/file/file_nodes.h"
#include "runtime/node.h"
#include "runtime/node_register_functions.h"

namespace velto::nodes::detail {

namespace {

constexpr std::uint64_t kFnvPrime = 0x100000001b3ULL;
constexpr std::uint64_t kFnvBasis = 0xcbf29ce484222325ULL;

void mixBytes(std::uint64_t& h, std::int32_t value) {
  const auto bits = static_cast<std::uint32_t>(value);
  for (int i = 0; i < 4; ++i) h = (h ^ ((bits >> (8 * i)) & 0xFFu)) * kFnvPrime;
}

void mixWord(std::uint64_t& h, double value) { h = (h ^ std::bit_cast<std::uint64_t>(value)) * kFnvPrime; }

std::int32_t optionIndex(long long v) {
  return v < INT32_MIN || v > INT32_MAX ? 0 : static_cast<std::int32_t>(v);
}

// ISO and exposure time travel in the cache entry's spare bytes.
void storeNumbers(engine::SourceImage& entry, double iso, double exposureTime) {
  std::memcpy(entry.extra.data(), &iso, sizeof(double));
  std::memcpy(entry.extra.data() + sizeof(double), &exposureTime, sizeof(double));
}

class RawLoadNode final : public runtime::INode {
 public:
  using INode::INode;

  void evaluate(runtime::EvalContext& ctx) override {
    const std::string file = stringParam(ctx, "file");
    lastPath_ = file;
    if (!requirePath(ctx, file)) return;
    RawDevelopParams params;
    params.whiteBalance = optionIndex(intParam(ctx, "whiteBalance"));
    params.kelvin = doubleParam(ctx, "kelvin");
    params.tint = doubleParam(ctx, "tint");
    params.exposure = doubleParam(ctx, "exposure");
    params.demosaic = optionIndex(intParam(ctx, "demosaic"));
    params.highlight = optionIndex(intParam(ctx, "highlight"));
    params.outputColorSpace = optionIndex(intParam(ctx, "outputColorSpace"));
    params.halfSize = boolParam(ctx, "halfSize") || ctx.renderScale() <= 0.5f;

    const std::uint64_t key = rawLoadCacheKey(fileStamp(file), params);
    engine::SourceImageCache& cache = engine::SourceImageCache::instance();
    std::optional<engine::SourceImage> entry = cache.find(key);
    if (!entry || !entry->pixels) {
      RawDevelopMetadata metadata;
      std::string error;
      std::optional<DecodedImage> developed = developRawFile(file, params, &metadata, error, &ctx);
      if (!developed) {
        ctx.setError(std::move(error));
        return;
      }
      if (ctx.isCancelled()) return;
      engine::SourceImage fresh;
      fresh.width = developed->width;
      fresh.height = developed->height;
      fresh.pixels = std::make_shared<const std::vector<float>>(std::move(developed->pixels));
      fresh.note = std::move(metadata.camera);
      storeNumbers(fresh, metadata.iso, metadata.exposureTime);
      cache.insert(key, fresh);
      entry = std::move(fresh);
    }
    double iso = 0.0;
    double exposureTime = 0.0;
    std::memcpy(&iso, entry->extra.data(), sizeof(double));
    std::memcpy(&exposureTime, entry->extra.data() + sizeof(double), sizeof(double));

    std::optional<core::ImageBuffer> image = rgbaPixelsToImage(ctx, descriptor(), entry->pixels->data(), entry->width,
                                                               entry->height, absoluteOriginPath(file));
    if (!image || ctx.isCancelled()) return;
    setImageOutput(ctx, descriptor(), 0, std::move(*image));
    setTypedOutput(ctx, descriptor(), 1, entry->note);
    setTypedOutput(ctx, descriptor(), 2, iso);
    setTypedOutput(ctx, descriptor(), 3, exposureTime);
  }

  // The stamp of the file this evaluation develops; the LUT bake key, asked
  // without the run's values, takes the file the previous evaluation read.
  std::uint64_t cacheSaltFor(const runtime::ParamView& params, const std::vector<core::Value>&) const override {
    return paramFileStamp(params, "file");
  }
  std::uint64_t cacheSalt() const override { return fileStamp(lastPath_); }

 private:
  std::string lastPath_;
};

runtime::ParamSpec enumSpec(const char* key, const char* label, std::vector<std::string> options) {
  return {.key = key, .label = label, .kind = runtime::ParamKind::Enum, .defaultValue = 0LL,
          .enumLabels = std::move(options)};
}

runtime::ParamSpec floatSpec(const char* key, const char* label, double value, double min, double max,
                             const char* unit = "") {
  return {.key = key, .label = label, .kind = runtime::ParamKind::Float, .defaultValue = value, .min = min, .max = max,
          .uiHint = "slider", .unit = unit};
}

}  // namespace

std::uint64_t rawLoadCacheKey(std::uint64_t stamp, const RawDevelopParams& params) {
  std::uint64_t h = (stamp ^ kFnvBasis) * kFnvPrime;
  mixBytes(h, params.whiteBalance);
  mixWord(h, params.kelvin);
  mixWord(h, params.tint);
  mixWord(h, params.exposure);
  mixBytes(h, params.demosaic);
  mixBytes(h, params.highlight);
  mixBytes(h, params.outputColorSpace);
  h = (h ^ (params.halfSize ? 1u : 0u)) * kFnvPrime;
  return h;
}

bool registerRawLoadNode(runtime::NodeRegistry& registry, const core::BuiltinTypes& types) {
  runtime::NodeDescriptor d = describeNode(
      "velto.io.rawload", "RAW laden", "IO",
      "Lädt eine RAW-Kameradatei über LibRaw und entwickelt sie zu einem linearen Bild. „Weißabgleich“, „Demosaic“, "
      "„Belichtung“, „Lichter“ und „Ausgabefarbraum“ sind einstellbar.");
  d.outputs = {{"image", types.image.id, false},
               {"camera", types.text.id, false},
               {"iso", types.scalar.id, false},
               {"exposureTime", types.scalar.id, false}};
  d.params = {
      {.key = "file", .label = "Datei", .kind = runtime::ParamKind::File, .defaultValue = std::string(),
       .uiHint = "filepicker",
       .auxLabelsA = {"RAW-Dateien (*.cr2 *.cr3 *.nef *.arw *.raf *.orf *.rw2 *.dng *.pef *.srw *.3fr *.iiq)"}},
      enumSpec("whiteBalance", "Weißabgleich", {"Kamera", "Automatisch", "Manuell"}),
      floatSpec("kelvin", "Kelvin", 5500.0, 2000.0, 12000.0),
      floatSpec("tint", "Tönung", 0.0, -100.0, 100.0),
      floatSpec("exposure", "Belichtung", 0.0, -3.0, 3.0, "EV"),
      enumSpec("demosaic", "Demosaic", {"AHD (Standard)", "DCB", "PPG", "Linear", "VNG"}),
      enumSpec("highlight", "Lichter", {"Beschneiden", "Nicht beschneiden", "Mischen", "Rekonstruieren"}),
      enumSpec("outputColorSpace", "Ausgabefarbraum",
               {"Linear ProPhoto (Standard)", "Linear sRGB", "Linear Adobe RGB"}),
      {.key = "halfSize", .label = "Halbgröße", .kind = runtime::ParamKind::Bool, .defaultValue = false,
       .uiHint = "checkbox"},
  };
  return registry.registerNode(d, runtime::makeNodeFactory<RawLoadNode>(d));
}

}  // namespace velto::nodes::detail
