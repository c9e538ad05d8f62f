// velto.io.psdoutput: up to six images as the layers of one Photoshop
// document, each with a name, a blend mode and an optional layer mask, plus
// up to four named alpha channels. Layer 1 fixes the canvas.
#include <algorithm>
#include <cmath>
#include <string>
#include <utility>
#include <vector>

#include "core/color/srgb_row_transfer.h"
#include "core/dense_image.h"
#include "core/image_buffer.h"
#include "core/messages.h"
#include "core/paths.h"
#include "nodes/io/byte_encoders.h"
#include "nodes/io/export_recipes.h"
#include "nodes/io/output_node_support.h"
#include "nodes/io/psd_writer.h"
#include "runtime/node_register_functions.h"

namespace velto::nodes::detail {

namespace {

// Blend mode option index -> key written into the layer record.
constexpr const char* kPsdBlendModeKeys[] = {"norm", "mul ", "scrn", "over", "sLit", "hLit", "dark",
                                             "lite", "diff", "smud", "div ", "idiv", "lddg", "lBrn",
                                             "vLit", "lLit", "pLit", "hue ", "sat ", "colr", "lum "};

// Input indices run 0-5 for the layers, 6 for the path, 7-12 for the masks and 13-16 for the alpha
// channels. They have to follow the order in which registerPsdOutputNode pushes the inputs; a new
// input in between shifts those after it.
constexpr int kLayerCount = 6;
constexpr int kPathInput = 6;
constexpr int kFirstMaskInput = 7;
constexpr int kFirstAlphaInput = 13;
constexpr int kAlphaCount = 4;

// Null when the input holds no ImageBuffer; callers take that as "not given" and skip the layer,
// mask or channel.
const core::ImageBuffer* imageAt(const runtime::EvalContext& ctx, int index) {
  return ctx.input(index).getIf<core::ImageBuffer>();
}

// NaN and values below 0 give 0, above 1 give 1; then scaled and rounded to
// the nearest integer, halves away from zero.
std::uint16_t quantize(float v, float scale) {
  // Written as a negated comparison because NaN fails every comparison and so ends up here as 0.
  if (!(v > 0.0f)) return 0;
  const double clamped = v > 1.0f ? 1.0 : static_cast<double>(v);
  // The product is taken in double. With scale 255 a value of 0.5 gives 127.5 and is stored as
  // 128; the largest result is the scale itself, so 65535 still fits.
  return static_cast<std::uint16_t>(std::round(clamped * scale));
}

// A name with a byte outside ASCII makes writeDocument choose the layered form. The cast matters
// where char is signed: such bytes would be negative there and never reach 0x80.
bool hasHighByte(const std::string& text) {
  return std::any_of(text.begin(), text.end(), [](char c) { return static_cast<unsigned char>(c) >= 0x80; });
}

// 20 is the last index of the 21 keys above; the two have to change together. An index outside the
// table falls back to normal blending.
const char* blendKey(long long index) {
  return index >= 0 && index <= 20 ? kPsdBlendModeKeys[index] : "norm";
}

// Normal "over" compositing of `count` pixels onto a row of the merged RGBA buffer.
void compositeOverRow(float* dst, const float* src, int count) {
  // Both rows hold colours not multiplied by alpha, hence the weighting and the division. With b =
  // 0.5 and a = 0.5, alpha is 0.75 and the result is one third old colour and two thirds new.
  for (int x = 0; x < count; ++x, src += 4, dst += 4) {
    const float a = src[3];
    const float b = dst[3];
    const float alpha = a + b * (1.0f - a);
    for (int c = 0; c < 3; ++c) {
      // Where both pixels are all but transparent the division would blow up or give NaN, so the
      // colour becomes black.
      dst[c] = alpha > 1e-6f ? (dst[c] * b * (1.0f - a) + src[c] * a) / alpha : 0.0f;
    }
    dst[3] = alpha;
  }
}

// Rows of sRGB-encoded RGBA floats a worker makes at a time: a layer is never
// held as floats, only as its samples, which go once its blocks are made.
constexpr int kBandRows = 16;

// One layer's pass in bands of rows on the workers: the top-left width x
// height block of the image sRGB-encoded, its samples stored (Sample is
// std::uint8_t for the compact form, std::uint16_t for the layered one), its
// alpha multiplied by the mask plane (mw columns, where it reaches) and the
// block composited onto the merged buffer.
template <typename Sample>
void encodeLayerRows(runtime::EvalContext& ctx, const core::ImageBuffer& image, int width, int height, float scale,
                     Sample* samples, const std::vector<float>* maskPlane, int maskWidth, int maskHeight,
                     std::vector<float>& merged, int canvasWidth) {
  // Three row strides meet here: the band buffer has the image's full width, the samples have the
  // cropped layer width, and the merged buffer has the canvas width. Mixing them up shears the
  // picture as soon as the sizes differ.
  const auto imageWidth = static_cast<std::size_t>(image.desc.width);
  const auto rowFloats = static_cast<std::size_t>(width) * 4;
  // Pixels past the mask's edge keep their alpha, as if the mask were 1 there.
  const int maskRows = maskPlane ? std::min(maskHeight, height) : 0;
  const int maskCols = maskPlane ? std::min(maskWidth, width) : 0;
  // Rounded up so the last band may be short: 40 rows make 3 bands, the third with 8 rows.
  const auto bands = static_cast<std::size_t>((height + kBandRows - 1) / kBandRows);
  // Each band writes its own rows of the samples and of the merged buffer, so the workers need no
  // lock. The float buffer is made once for each range of bands and reused within it.
  ctx.parallelFor(bands, [&](std::size_t begin, std::size_t end) {
    std::vector<float> rows(static_cast<std::size_t>(kBandRows) * imageWidth * 4);
    for (std::size_t band = begin; band < end; ++band) {
      const int y0 = static_cast<int>(band) * kBandRows;
      const int y1 = std::min(height, y0 + kBandRows);
      mapRowsToRgba(image, y0, y1, false, rows.data());
      for (int y = y0; y < y1; ++y) {
        float* row = rows.data() + static_cast<std::size_t>(y - y0) * imageWidth * 4;
        encodeSrgbMirroredColourRow(row, row, static_cast<std::size_t>(width));
        Sample* out = samples + static_cast<std::size_t>(y) * rowFloats;
        // The samples are taken before the mask touches the alpha. The layer keeps its own alpha
        // and the mask is stored beside it; only the merged picture gets the product of both.
        for (std::size_t k = 0; k < rowFloats; ++k) out[k] = static_cast<Sample>(quantize(row[k], scale));
        if (y < maskRows) {
          // Rows of the plane are maskWidth apart even when only maskCols of them are used, since
          // a mask can be wider than its layer.
          const float* plane = maskPlane->data() + static_cast<std::size_t>(y) * static_cast<std::size_t>(maskWidth);
          for (int x = 0; x < maskCols; ++x) row[static_cast<std::size_t>(x) * 4 + 3] *= plane[x];
        }
        compositeOverRow(merged.data() + static_cast<std::size_t>(y) * static_cast<std::size_t>(canvasWidth) * 4, row,
                         width);
      }
    }
  });
}

// Works in blocks of 65536 values, the last cut to the vector's end: 100000 values make two
// blocks, the second with 34464. An empty vector makes no blocks.
template <typename Sample>
std::vector<Sample> quantizeAll(runtime::EvalContext& ctx, const std::vector<float>& values, float scale) {
  std::vector<Sample> samples(values.size());
  constexpr std::size_t kBlock = std::size_t{1} << 16;
  ctx.parallelFor((values.size() + kBlock - 1) / kBlock, [&](std::size_t begin, std::size_t end) {
    const std::size_t last = std::min(values.size(), end * kBlock);
    for (std::size_t i = begin * kBlock; i < last; ++i) samples[i] = static_cast<Sample>(quantize(values[i], scale));
  });
  return samples;
}

// Settles the target path first, then encodes and writes the document in one go. The node keeps no
// state of its own between evaluations.
class PsdOutputNode final : public runtime::INode {
 public:
  using INode::INode;

  void evaluate(runtime::EvalContext& ctx) override {
    if (exportDisabled(ctx)) return;
    std::string path;
    if (!readExportPath(ctx, kPathInput, path)) return;
    // The length test has to come first, as size() - 4 would wrap round for shorter paths. "a.PSD"
    // stays as it is, "a.tif" becomes "a.tif.psd". The ending is added before prepareOutputPath so
    // that it sees the final name.
    if (path.size() < 4 || core::lowerAscii(std::string_view(path).substr(path.size() - 4)) != ".psd") {
      path += ".psd";
    }
    std::string message;
    if (!core::prepareOutputPath(path, message)) {
      ctx.setError(std::move(message));
      return;
    }
    // Whatever makes writeDocument return false, from a missing first layer to a failed write,
    // ends in this one message.
    if (!writeDocument(ctx, path)) {
      ctx.setError(core::localizedMessage("Datei konnte nicht geschrieben werden: ", "Failed to write file: ") +
                   path);
    }
  }

 private:
  // Picks one of two file forms, then takes the layers in ascending order, encoding each and
  // compositing it onto the merged picture, and finally writes the layers with that picture.
  // Layers go into compactLayers or layers, never both.
  bool writeDocument(runtime::EvalContext& ctx, const std::string& path) {
    const core::ImageBuffer* first = imageAt(ctx, 0);
    if (!first) return false;
    const int canvasW = first->desc.width;
    const int canvasH = first->desc.height;
    // Beyond this PSD cannot hold the canvas; other programs would refuse the file.
    if (canvasW < 1 || canvasH < 1 || canvasW > kPsdMaxSide || canvasH > kPsdMaxSide) return false;
    const int depth = intParam(ctx, "depth") == 1 ? 16 : 8;
    const float scale = depth == 16 ? 65535.0f : 255.0f;

    // The form is fixed before the first layer is encoded, because all layers must share it. The
    // compact form serves 8-bit documents without masks, alpha channels or non-ASCII layer names;
    // any one of these calls for the layered form. A mask or name whose layer has no image does
    // not count.
    bool layered = depth == 16;
    for (int i = 0; i < kLayerCount && !layered; ++i) {
      if (!imageAt(ctx, i)) continue;
      layered = imageAt(ctx, kFirstMaskInput + i) != nullptr ||
                hasHighByte(stringParam(ctx, "layerName" + std::to_string(i + 1)));
    }
    for (int i = 0; i < kAlphaCount && !layered; ++i) layered = imageAt(ctx, kFirstAlphaInput + i) != nullptr;

    // Starts as transparent black. At 16 bytes a pixel, a canvas of 4000 x 3000 takes 192 MB.
    std::vector<float> merged(static_cast<std::size_t>(canvasW) * static_cast<std::size_t>(canvasH) * 4, 0.0f);
    const ParallelFor parallel = contextParallelFor(ctx);
    std::vector<EncodedRgba8PsdLayer> compactLayers;
    std::vector<EncodedPsdLayer> layers;

    // The order matters: each layer is composited over the ones before it, so this loop cannot run
    // in parallel across layers.
    for (int i = 0; i < kLayerCount; ++i) {
      const core::ImageBuffer* image = imageAt(ctx, i);
      if (!image) continue;
      // A larger image is cropped to the canvas at its right and bottom; a smaller one keeps its
      // size in the top-left corner and is not scaled.
      const int w = std::min(image->desc.width, canvasW);
      const int h = std::min(image->desc.height, canvasH);
      if (w < 1 || h < 1 || !hasReadablePixels(*image)) return false;
      const std::string number = std::to_string(i + 1);
      const std::string name = stringParam(ctx, "layerName" + number);
      const std::string key = blendKey(intParam(ctx, "blendMode" + number));

      if (!layered) {
        Rgba8PsdLayer layer{name, 0, 0, w, h, {}, key};
        layer.rgba.resize(static_cast<std::size_t>(w) * static_cast<std::size_t>(h) * 4);
        encodeLayerRows(ctx, *image, w, h, 255.0f, layer.rgba.data(), nullptr, 0, 0, merged, canvasW);
        // The raw samples go at the end of this iteration and only the encoded layer stays. A
        // failure gives up the whole document, so the entry just added is never written half done.
        if (!encodeRgba8PsdLayer(layer, compactLayers.emplace_back(), parallel)) return false;
        continue;
      }
      PsdLayer layer;
      layer.name = name;
      layer.width = w;
      layer.height = h;
      layer.samples.resize(static_cast<std::size_t>(w) * static_cast<std::size_t>(h) * 4);
      layer.blendKey = key;
      // Declared outside the if because encodeLayerRows below still reads it through a pointer.
      std::vector<float> plane;
      if (const core::ImageBuffer* mask = imageAt(ctx, kFirstMaskInput + i)) {
        // The mask is cropped to the canvas, not to its layer, so it can be larger or smaller than
        // the layer.
        const int mw = std::min(mask->desc.width, canvasW);
        const int mh = std::min(mask->desc.height, canvasH);
        if (mw < 1 || mh < 1 || !hasReadablePixels(*mask)) return false;
        // The plane lies wholly within the mask image, so the fill value does not show.
        plane = extractMaskPlane(*mask, mw, mh, 1.0f);
        layer.hasMask = true;
        layer.maskWidth = mw;
        layer.maskHeight = mh;
        // Held in 16-bit integers at either depth; with 8 bits the scale keeps the values within 0
        // to 255.
        layer.maskSamples = quantizeAll<std::uint16_t>(ctx, plane, scale);
      }
      encodeLayerRows(ctx, *image, w, h, scale, layer.samples.data(), layer.hasMask ? &plane : nullptr,
                      layer.maskWidth, layer.maskHeight, merged, canvasW);
      if (!encodePsdLayer(layer, depth, layers.emplace_back(), parallel)) return false;
    }

    if (!layered) {
      // Not being layered implies a depth of 8, so 255 is the scale here too.
      const std::vector<std::uint8_t> composite = quantizeAll<std::uint8_t>(ctx, merged, 255.0f);
      merged = {};
      return writeEncodedRgba8PsdFile(path, canvasW, canvasH, composite, compactLayers, parallel);
    }
    std::vector<PsdAlphaChannel> alphaChannels;
    for (int i = 0; i < kAlphaCount; ++i) {
      const core::ImageBuffer* alpha = imageAt(ctx, kFirstAlphaInput + i);
      if (!alpha) continue;
      if (!hasReadablePixels(*alpha)) return false;
      // Unlike a mask, an alpha channel always covers the full canvas, with 0 where its image does
      // not reach. Inputs without an image are skipped, and the others keep the name that belongs
      // to their input number.
      alphaChannels.push_back({stringParam(ctx, "alphaName" + std::to_string(i + 1)),
                               quantizeAll<std::uint16_t>(ctx, extractMaskPlane(*alpha, canvasW, canvasH, 0.0f), scale)});
    }
    const std::vector<std::uint16_t> composite = quantizeAll<std::uint16_t>(ctx, merged, scale);
    merged = {};
    return writeEncodedLayeredPsdFile(path, canvasW, canvasH, depth, layers, composite, alphaChannels, parallel);
  }
};

// The position of a label is the index that blendKey looks up, so the order and number must match
// kPsdBlendModeKeys: index 1 is "Multiplizieren" and "mul ".
std::vector<std::string> blendModeLabels() {
  return {"Normal",          "Multiplizieren",       "Negativ multiplizieren", "Ineinanderkopieren",
          "Weiches Licht",   "Hartes Licht",         "Abdunkeln",              "Aufhellen",
          "Differenz",       "Ausschluss",           "Farbig abwedeln",        "Farbig nachbelichten",
          "Linear abwedeln", "Linear nachbelichten", "Strahlendes Licht",      "Lineares Licht",
          "Lichtpunkt",      "Farbton",              "Sättigung",              "Farbe",
          "Luminanz"};
}

}  // namespace

// Gives a width x height plane of values from 0 to 1. Pixels outside the image hold `fill`, as
// does the whole plane when the image cannot be read; a negative side gives an empty plane.
std::vector<float> extractMaskPlane(const core::ImageBuffer& image, int width, int height, float fill) {
  std::vector<float> plane(static_cast<std::size_t>(std::max(width, 0)) * static_cast<std::size_t>(std::max(height, 0)),
                           fill);
  const int rows = std::min(height, image.desc.height);
  const int cols = std::min(width, image.desc.width);
  if (rows < 1 || cols < 1 || !hasReadablePixels(image)) return plane;
  const int channels = image.desc.channels;
  std::vector<float> row(static_cast<std::size_t>(image.desc.width) * static_cast<std::size_t>(channels));
  for (int y = 0; y < rows; ++y) {
    copyImageRow(image, y, row.data());
    float* out = plane.data() + static_cast<std::size_t>(y) * static_cast<std::size_t>(width);
    for (int x = 0; x < cols; ++x) {
      const float* p = row.data() + static_cast<std::size_t>(x) * static_cast<std::size_t>(channels);
      // One or two channels: the first is the value. Otherwise the Rec. 709 luminance of the
      // values as they stand: (1, 0.5, 0) gives 0.2126 + 0.3576 = 0.5702.
      const float v = channels <= 2 ? p[0] : std::fma(p[2], 0.0722f, std::fma(p[0], 0.2126f, p[1] * 0.7152f));
      // NaN fails the comparison and becomes 0.
      out[x] = v > 0.0f ? std::min(v, 1.0f) : 0.0f;
    }
  }
  return plane;
}

// The parameter keys built here are the same strings writeDocument puts together, numbered from 1
// while its loops count from 0; renaming one side alone breaks the lookup.
bool registerPsdOutputNode(runtime::NodeRegistry& registry, const core::BuiltinTypes& types) {
  using runtime::ParamKind;
  runtime::NodeDescriptor d;
  d.typeId = std::string(kPsdOutputTypeId);
  d.displayName = "PSD-Export";
  d.category = "IO";
  d.description =
      "Schreibt bis zu sechs Bilder als mehrschichtige Photoshop-Datei (PSD, 8 oder 16 Bit RGB). Jede Ebene hat "
      "Name, „Mischmodus“ und optional eine Ebenenmaske, dazu bis zu vier benannte Alphakanäle. Ebene 1 bestimmt "
      "die Arbeitsfläche.";
  d.version = {0, 4, 0};
  d.flags = runtime::NodeFlags::SideEffect;

  // Pushed in the order the index constants at the top expect: layers, path, masks, alpha
  // channels.
  d.inputs.push_back({"layer1", types.image.id, false});
  for (int i = 2; i <= kLayerCount; ++i) d.inputs.push_back({"layer" + std::to_string(i), types.image.id, true});
  d.inputs.push_back({"path", types.text.id, true});
  for (int i = 1; i <= kLayerCount; ++i) d.inputs.push_back({"mask" + std::to_string(i), types.image.id, true});
  for (int i = 1; i <= kAlphaCount; ++i) d.inputs.push_back({"alpha" + std::to_string(i), types.image.id, true});

  d.params.push_back({.key = "file", .label = "Datei", .kind = ParamKind::File, .defaultValue = std::string{},
                      .uiHint = "filepicker", .auxLabelsA = {"Photoshop (*.psd)"}, .auxTextB = "Datei"});
  for (int i = 1; i <= kLayerCount; ++i) {
    const std::string n = std::to_string(i);
    d.params.push_back({.key = "layerName" + n, .label = "Name Ebene " + n, .kind = ParamKind::String,
                        .defaultValue = "Layer " + n, .auxTextB = "Ebenennamen"});
  }
  static const std::vector<std::string> labels = blendModeLabels();
  for (int i = 1; i <= kLayerCount; ++i) {
    const std::string n = std::to_string(i);
    d.params.push_back({.key = "blendMode" + n, .label = "Mischmodus Ebene " + n, .kind = ParamKind::Enum,
                        .defaultValue = 0LL, .enumLabels = labels, .auxTextB = "Mischmodi"});
  }
  d.params.push_back({.key = "enable", .label = "Aktiv", .kind = ParamKind::Bool, .defaultValue = true});
  appendOutputRecipeParams(d.params, false);
  // Index 1 has to remain "16 Bit", as writeDocument tests for that number and takes any other as
  // 8 bits.
  d.params.push_back({.key = "depth", .label = "Farbtiefe", .kind = ParamKind::Enum, .defaultValue = 0LL,
                      .enumLabels = {"8 Bit", "16 Bit"}, .auxTextB = "Datei"});
  for (int i = 1; i <= kAlphaCount; ++i) {
    const std::string n = std::to_string(i);
    d.params.push_back({.key = "alphaName" + n, .label = "Name Alphakanal " + n, .kind = ParamKind::String,
                        .defaultValue = "Alpha " + n, .auxTextB = "Alphakanäle"});
  }
  return registry.registerNode(d, runtime::makeNodeFactory<PsdOutputNode>(d));
}

}  // namespace velto::nodes::detail
