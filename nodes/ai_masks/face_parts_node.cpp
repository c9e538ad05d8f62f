// velto.ai.faceparts: every detected face split into ten part masks by the
// face parsing model (skin, brows, eyes, glasses, lips, mouth, nose, hair,
// ears, neck), with the hair joined to the hair chain's hair, hands taken out
// of the parts they can cover, and the size of the largest face and a mask of
// the hands besides.
#include <algorithm>
#include <array>
#include <cstdint>
#include <stdexcept>
#include <string>
#include <utility>
#include <vector>

#include "core/image_limits.h"
#include "core/messages.h"
#include "models/model_lookup.h"
#include "nodes/ai_masks/ai_node_frame.h"
#include "nodes/ai_masks/face_parsing.h"
#include "nodes/ai_masks/face_parts.h"
#include "nodes/ai_masks/hair_mask.h"
#include "nodes/ai_masks/hands_exclude.h"
#include "nodes/ai_masks/mask_rows.h"
#include "nodes/ai_masks/skin_mask.h"
#include "nodes/common/image_node.h"
#include "nodes/common/value_output.h"
#include "nodes/vision/vision_node.h"
#include "runtime/node_register_functions.h"
#include "runtime/node_registry.h"
#include "vision/ai_node_messages.h"
#include "vision/face_detection.h"
#include "vision/pose_detection.h"

namespace velto::nodes::detail {

namespace {

using face_parsing::FacePart;

// The ten part outputs in output order: port name, part plane, and whether
// hands are cut out of it.
struct PartRow {
  const char* port;
  FacePart part;
  // Takes effect only together with the excludeHands parameter.
  bool cutHands;
};
// The position in this table is the output index, and registration walks the same table, so a
// reordering moves the ports and must be matched in kHairRow. The order differs from that of
// FacePart, which is why each row names its plane.
constexpr std::array<PartRow, 10> kPartRows = {{
    {"skin", face_parsing::Skin, true},
    {"brows", face_parsing::Brows, false},
    {"eyes", face_parsing::Eyes, false},
    {"glasses", face_parsing::Glasses, false},
    {"lips", face_parsing::Lips, true},
    {"mouth", face_parsing::Mouth, false},
    {"nose", face_parsing::Nose, true},
    {"hair", face_parsing::Hair, true},
    {"ears", face_parsing::Ears, true},
    {"neck", face_parsing::Neck, true},
}};
// The two outputs after the part rows; both numbers must follow the row count and the order in
// which registerFacePartsNode appends its outputs.
constexpr int kSizeOutput = 10;
constexpr int kHandsOutput = 11;
// Row of "hair" in kPartRows, counted from 0; not the value of FacePart's Hair, which is 8.
constexpr int kHairRow = 7;

// Detects the faces, parses them all, then runs the hair and hand work once for the whole image
// and writes twelve outputs. Unless the run is cancelled or throws, evaluate sets all of them,
// through neutralOutputs when a step it can't do without fails. The model paths it finds stay in
// the node for cacheSalt.
class FacePartsNode final : public runtime::INode {
 public:
  using INode::INode;

  // Mixes the fingerprints of both model packages into the salt, so that a changed package changes
  // it. It reads the paths stored by the last evaluate, which are empty before the first one.
  std::uint64_t cacheSalt() const override {
    // One fingerprint is multiplied before the sum so that the two don't enter it symmetrically;
    // the product wraps, which is well defined for unsigned values.
    const std::uint64_t a = packageFingerprint(parsingModelPath) * 0x9E3779B97F4A7C15ULL;
    return aiNodeSalt(a + packageFingerprint(selfieModelPath));
  }

  void evaluate(runtime::EvalContext& ctx) override {
    const double expand = paramDouble(ctx, "expand");
    const double feather = paramDouble(ctx, "feather");
    const long long computeUnits = paramInt(ctx, "computeUnits");
    const bool excludeHands = paramBool(ctx, "excludeHands", true);
    const core::ImageBuffer& image = visionInputImage(ctx);
    // Negative sizes become 0, so the later steps see no negative width or height.
    const core::ImageDesc desc = greyImageDesc(std::max(image.desc.width, 0), std::max(image.desc.height, 0));

    // Looked up again on each run and stored before the test, so a model that has been removed
    // also empties the path cacheSalt reads.
    parsingModelPath = vision::findModelPackage(face_parsing::kFaceParsingPackage).path;
    if (parsingModelPath.empty()) {
      ctx.addWarning(core::modelMissingMessage("Gesichtsteile", "Face Parts", "Gebe schwarze Masken aus.",
                                               "Outputs black masks."));
      neutralOutputs(ctx, desc, 0.0);
      return;
    }
    const vision::FaceDetectionResult detected = vision::detectFacesCached(image);
    if (!detected.ok) {
      ctx.addWarning(core::localizedMessage("Gesichtsteile: Vision nicht verfügbar (" + detected.error + ")",
                                            "Face Parts: Vision unavailable (" + detected.error + ")"));
      neutralOutputs(ctx, desc, 0.0);
      return;
    }
    if (detected.faces.empty()) {
      ctx.addWarning(core::localizedMessage("Gesichtsteile: kein Gesicht gefunden, gebe schwarze Masken aus",
                                            "Face Parts: no face found, outputs black masks"));
      neutralOutputs(ctx, desc, 0.0);
      return;
    }

    // A negative feather would make the growth in growFaceParts negative too, so it is held at 0.
    const float featherFrac = std::max(static_cast<float>(feather), 0.0f);
    const auto expandFrac = static_cast<float>(expand);
    double faceSize = 0.0;
    float faceWidthPx = 0.0f;
    // The observation's width and height are fractions of the image. A face of 0.2 × 0.3 has size
    // 0.25, and in an image 4000 wide its width is 800 pixels. The two maxima are taken apart and
    // may come from different faces.
    for (const vision::FaceObservation& f : detected.faces) {
      faceSize = std::max(faceSize, (static_cast<double>(f.width) + static_cast<double>(f.height)) / 2.0);
      faceWidthPx = std::max(faceWidthPx, f.width * static_cast<float>(desc.width));
    }

    // Declared outside the block because tileFn keeps its address; the callback is gone by the
    // time the sum is read.
    double prepareSeconds = 0.0;
    std::vector<face_parsing::ParsedFace> parsed;
    {
      const face_parsing::TileFn tileFn =
          face_parsing::makeTileFn(parsingModelPath, computeUnitsB(computeUnits), &prepareSeconds);
      for (const vision::FaceObservation& f : detected.faces) {
        const face_parsing::FaceBox box = face_parsing::faceBoxFromObservation(f, desc.width, desc.height);
        face_parsing::ParsedFace face;
        std::string error;
        // One face that fails ends the run with black masks for all, and the faces parsed before
        // it are dropped. The size output still carries faceSize, since detection had succeeded.
        if (!face_parsing::parseFace(ctx, image, box, face_parts_detail::kAllPartsMask, tileFn, face, error)) {
          // Parsing can also stop because of a cancel; that is tested first so that no model
          // failure is reported and no output is set.
          if (ctx.isCancelled()) return;
          ctx.addWarning(
              core::localizedMessage("Gesichtsteile: Modell fehlgeschlagen (" + error + "), gebe schwarze Masken aus",
                                     "Face Parts: model failed (" + error + "), outputs black masks"));
          neutralOutputs(ctx, desc, faceSize);
          return;
        }
        // Each face gets the width of the largest one, so edges are equally soft across the image
        // and a small face isn't treated by its own width.
        face_parts_detail::growFaceParts(face, featherFrac, expandFrac, faceWidthPx);
        parsed.push_back(std::move(face));
      }
    }
    if (prepareSeconds > 0.0) {
      ctx.addWarning(core::localizedMessage("Gesichtsteile: Modell wurde vorbereitet (einmalig)",
                                            "Face Parts: model prepared (once)"));
    }

    ChainProbeResult probe;
    // The probe supplies the hair for combineHair and the body and face skin for the hand mask. If
    // it isn't made, the run goes on: the hair output keeps the parsed hair alone and hands stays
    // at its default.
    const int rc = runChainProbe(ctx, image, computeUnits, probe);
    if (rc == kChainCancelled) return;
    // Stored for a failed probe as well, but not after a cancel, which leaves the earlier path in
    // place.
    selfieModelPath = probe.selfieModelPath;
    hands_exclude::HandMask hands;
    if (rc == kChainMade) {
      hands = hands_exclude::handExclusionMask(ctx, probe.bodySkin, probe.faceSkin,
                                               vision::detectHandPoseCached(image, 4), faceWidthPx);
    } else {
      ctx.addWarning(core::localizedMessage(
          "Gesichtsteile: Selfie-Modell fehlt oder fehlgeschlagen, Haare ohne Selfie-Klassen, keine Hände",
          "Face Parts: selfie model missing or failed, hair without the selfie classes, no hands"));
    }

    std::vector<face_parsing::CropFrame> frames;
    frames.reserve(parsed.size());
    // Same order as parsed, and thus as the planes gathered below: composeInto pairs them by
    // index.
    for (const face_parsing::ParsedFace& face : parsed) frames.push_back(face.frame);
    for (std::size_t k = 0; k < kPartRows.size(); ++k) {
      const PartRow& row = kPartRows[k];
      core::ImageBuffer mask = face_parsing::makeBlankMask(ctx, desc);
      std::vector<const matte_detail::Plane*> planes;
      planes.reserve(parsed.size());
      // These pointers reach into parsed, which must not grow or move its elements until the loop
      // is done.
      for (const face_parsing::ParsedFace& face : parsed) planes.push_back(&face.parts[row.part]);
      face_parsing::composeInto(ctx, mask, frames, planes);
      // The mask composed so far is the parsed hair; it goes in as one source and is replaced by
      // the joined result.
      if (k == kHairRow && rc == kChainMade) {
        mask = face_parts_detail::combineHair(ctx, desc, probe.hair, mask, parsed, frames, faceWidthPx);
      }
      // Hands are cut after the hair is joined, otherwise the chain's hair could bring back what
      // was cut from the parsed hair.
      if (row.cutHands && excludeHands) hands_exclude::removeHands(ctx, mask, hands);
      setImageOutput(ctx, descriptor(), static_cast<int>(k), std::move(mask));
    }
    setTypedOutput<double>(ctx, descriptor(), kSizeOutput, faceSize);
    // Written whatever excludeHands says; the parameter governs only the cutting.
    setImageOutput(ctx, descriptor(), kHandsOutput, handsImage(ctx, desc, hands));
  }

 private:
  // Ten black part masks, the size s and a black hands mask. The masks
  // share their tiles (blackMaskOfSharedTiles), so the eleven of them hold
  // at most four tiles instead of eleven full-size masks.
  void neutralOutputs(runtime::EvalContext& ctx, const core::ImageDesc& desc, double size) {
    // Built once; each output below gets its own buffer object made from it, because
    // setImageOutput takes the buffer over.
    const core::ImageBuffer black = blackMaskOfSharedTiles(ctx, desc);
    for (std::size_t k = 0; k < kPartRows.size(); ++k) {
      setImageOutput(ctx, descriptor(), static_cast<int>(k), core::ImageBuffer(black));
    }
    setTypedOutput<double>(ctx, descriptor(), kSizeOutput, size);
    setImageOutput(ctx, descriptor(), kHandsOutput, core::ImageBuffer(black));
  }

  // The black mask of makeBlankMask with one tile for each shape of the part
  // inside the image (the inner tiles, the last column's, the last row's and
  // the corner), every tile of that shape sharing it: their samples are the
  // same, and a later writer copies a shared tile first
  // (ImageBuffer::mutableTile).
  static core::ImageBuffer blackMaskOfSharedTiles(runtime::EvalContext& ctx, const core::ImageDesc& desc) {
    const std::int64_t across = core::tileCountFor(desc.width);
    const std::int64_t down = core::tileCountFor(desc.height);
    // With at most two tiles each way no two tiles play the same role, so there is nothing to
    // share.
    if (across <= 2 && down <= 2) return face_parsing::makeBlankMask(ctx, desc);
    // The same refusal as a mask whose tiles were each its own.
    if (core::imageTileBytes(desc.width, desc.height, desc.channels) > core::maxImageTileBytes()) {
      throw std::length_error("image too large");
    }
    // Up to two tiles each way: the inner ones and the last, as wide and
    // high as the image's last.
    const auto lastSpan = [](int size, std::int64_t count) {
      // The rest that falls into the last tile plus one full tile. If tiles were 256 wide, a width
      // of 1000 would have 4 of them, the last 232 wide, and the result would be 488: one full
      // tile and one of 232.
      return count > 1 ? size - static_cast<int>(count - 1) * core::kTileSize + core::kTileSize : size;
    };
    core::ImageDesc shapes = desc;
    shapes.width = lastSpan(desc.width, across);
    shapes.height = lastSpan(desc.height, down);
    const core::ImageBuffer pattern = face_parsing::makeBlankMask(ctx, shapes);
    core::ImageBuffer mask;
    // Taken from the pattern rather than from desc, so that whatever makeBlankMask settled in the
    // description matches the tiles; only the size is put back to the image's.
    mask.desc = pattern.desc;
    mask.desc.width = desc.width;
    mask.desc.height = desc.height;
    mask.pool = pattern.pool;
    mask.tiles.reserve(static_cast<std::size_t>(across * down));
    const int patternAcross = pattern.tilesAcross();
    for (std::int64_t ty = 0; ty < down; ++ty) {
      // 1 picks the pattern's last row. A single row of tiles has no separate last one in the
      // pattern, hence the test for down > 1; the columns work alike.
      const int row = ty + 1 == down && down > 1 ? 1 : 0;
      for (std::int64_t tx = 0; tx < across; ++tx) {
        const int column = tx + 1 == across && across > 1 ? 1 : 0;
        // Tiles are listed row by row in both buffers. For 4 × 3 tiles the corner (tx 3, ty 2)
        // takes pattern tile 1 · 2 + 1 = 3, and an inner tile takes 0.
        mask.tiles.push_back(pattern.tiles[static_cast<std::size_t>(row * patternAcross + column)]);
      }
    }
    return mask;
  }

  // The hand values as a mask; black without hands.
  static core::ImageBuffer handsImage(runtime::EvalContext& ctx, const core::ImageDesc& desc,
                                      const hands_exclude::HandMask& hands) {
    core::ImageBuffer mask = face_parsing::makeBlankMask(ctx, desc);
    // A default HandMask, as left when the probe wasn't made, ends here and gives the black mask.
    if (!hands.plane.wellFormed() || desc.width < 1 || desc.height < 1) return mask;
    const WritableMask to(mask);
    // Each task writes only its own rows, so the rows need no lock among them.
    ctx.parallelFor(static_cast<std::size_t>(desc.height), [&](std::size_t begin, std::size_t end) {
      for (std::size_t yy = begin; yy < end; ++yy) {
        const int y = static_cast<int>(yy);
        for (int x = 0; x < desc.width; ++x) to.setGrey(x, y, hands_exclude::handValueAt(hands, x, y));
      }
    });
    return mask;
  }

  // Both paths are written by evaluate and read by cacheSalt. A run that ends before the probe
  // leaves selfieModelPath as it was.
  std::string parsingModelPath;
  std::string selfieModelPath;
};

}  // namespace

// Describes the node's ports and parameters and hands the descriptor to the registry, whose result
// is returned. The parameter names must be the ones evaluate asks for.
bool registerFacePartsNode(runtime::NodeRegistry& registry, const core::BuiltinTypes& types) {
  runtime::NodeDescriptor d = describeVisionNode(
      "velto.ai.faceparts", "Gesichtsteile",
      "Trennt jedes erkannte Gesicht in seine Teile: Haut, Brauen, Augen, Brille, Lippen, Mundinneres (Zähne), Nase, "
      "Haare, Ohren und Hals, je als eigene Maske mit pixelgenauer Kante. Grundlage für Retusche-Werkzeuge, die nur "
      "einen Teil des Gesichts anfassen.",
      2);
  d.inputs = {{"image", types.image.id, false}};
  // The part outputs come first and in table order, then size as 10 and hands as 11; evaluate
  // addresses them by these numbers, not by name.
  for (const PartRow& row : kPartRows) d.outputs.push_back({row.port, types.image.id, false});
  d.outputs.push_back({"size", types.scalar.id, false});
  d.outputs.push_back({"hands", types.image.id, false});
  d.params = {
      computeUnitsParam(),
      skin_detail::faceWidthPercentParam("expand", "Vergrößern (% Gesichtsbreite)", 0.0, 5.0),
      skin_detail::faceWidthPercentParam("feather", "Weiche Kante (% Gesichtsbreite)", 0.0, 10.0),
      visionBoolParam("excludeHands", "Hände ausschließen", true),
  };
  return registry.registerNode(d, runtime::makeNodeFactory<FacePartsNode>(d));
}

}  // namespace velto::nodes::detail
