#pragma once

// The mask work of velto.ai.skinmask apart from its model and Vision calls:
// face skin with eyes, brows and lips cut out from parsed faces, the same cut
// from landmark outlines, and the passes that mix in the hair chain's skin
// classes, the body skin and the hands.

#include <string>
#include <vector>

#include "core/image_buffer.h"
#include "nodes/ai_masks/face_parsing.h"
#include "nodes/ai_masks/hands_exclude.h"
#include "runtime/eval_context.h"
#include "runtime/node_descriptor.h"
#include "vision/face_detection.h"

namespace velto::nodes::detail::skin_detail {

// Parts parsed for the skin mask: skin, brows, eyes, glasses, lips, mouth.
inline constexpr unsigned kSkinPartMask = 0xF9;

struct CutSwitches {
  bool eyes = true;
  bool brows = true;
  bool lips = true;
};

// Four-channel masks (v, v, v, 1) of the image's size.
struct FeatureMasks {
  core::ImageBuffer eyes;
  core::ImageBuffer brows;
  core::ImageBuffer lips;
};

// The size output (largest (width + height) / 2 of the boxes, in image
// units; 0 without faces) and the largest box width in pixels (0.3 · width
// when none is above 0).
struct FaceMeasures {
  double faceSize = 0.0;
  float faceWidth = 0.0f;
};
FaceMeasures measureFaces(const std::vector<vision::FaceObservation>& faces, int imageWidth);

// A blank mask of `desc` with planes[k] composed through frames[k].
core::ImageBuffer composePlanes(runtime::EvalContext& ctx, const core::ImageDesc& desc,
                                const std::vector<face_parsing::CropFrame>& frames,
                                const std::vector<matte_detail::Plane>& planes);

// Every face parsed through tileFn, its eyes, glasses, brows, lips and mouth
// grown by expand and softened by feather (image pixels, scaled to the crop)
// and cut out of its skin as the switches say; then composed into the eyes,
// brows, lips and skin masks. False at the first face that fails to parse
// (its text in `error`), with nothing written to the outputs.
bool parseSkinFaces(runtime::EvalContext& ctx, const core::ImageBuffer& image, const core::ImageDesc& desc,
                    const std::vector<vision::FaceObservation>& faces, const face_parsing::TileFn& tileFn,
                    const CutSwitches& cuts, float feather, float expand, FeatureMasks& features,
                    core::ImageBuffer& skin, std::string& error);

// Body skin (smooth from 0.08 to 0.45 of channel 0 of bodySkin) with the
// feature masks cut out as the switches say, added to `skin` by maximum.
void addBodySkin(runtime::EvalContext& ctx, core::ImageBuffer& skin, const core::ImageBuffer& bodySkin,
                 const FeatureMasks& features, const CutSwitches& cuts);

// The eyes, brows and lips of the faces' landmark outlines: eyes grown by
// expand, brows as outlines and strokes, lips grown by half of expand, all
// softened by feather (image pixels). Blank masks without faces.
FeatureMasks landmarkFeatures(runtime::EvalContext& ctx, const core::ImageDesc& desc,
                              const std::vector<vision::FaceObservation>& faces, float expand, float feather);

// The skin mask from the hair chain's classes: face skin (smooth from 0.08 to
// 0.45) without the hands, plus body skin when withBody, minus the features as
// the switches say. All black when classesMade is false.
core::ImageBuffer skinFromClasses(runtime::EvalContext& ctx, const core::ImageDesc& desc, bool classesMade,
                                  const core::ImageBuffer& faceSkin, const core::ImageBuffer& bodySkin,
                                  const hands_exclude::HandMask& hands, bool withBody, const FeatureMasks& features,
                                  const CutSwitches& cuts);

// A float slider from 0 to max in percent of the face width.
runtime::ParamSpec faceWidthPercentParam(const char* key, const char* label, double defaultValue, double max);

}  // namespace velto::nodes::detail::skin_detail
