#pragma once

// The mask work of velto.ai.faceparts apart from its model and Vision calls:
// the parsed part planes grown and softened by the largest face's width, and
// the hair output joined from the hair chain's hair and the parsed hair.

#include <vector>

#include "core/image_buffer.h"
#include "nodes/ai_masks/face_parsing.h"
#include "runtime/eval_context.h"

namespace velto::nodes::detail::face_parts_detail {

// All ten parts of every face.
inline constexpr unsigned kAllPartsMask = 0x3FF;

// Every part plane of the face grown by expandFrac and softened by featherFrac
// (percent of faceWidthPx, brought to whole crop pixels); unchanged when both
// round to nothing.
void growFaceParts(face_parsing::ParsedFace& face, float featherFrac, float expandFrac, float faceWidthPx);

// The face core of a parsed face: where it is skin (without the neck), nose,
// brows, eyes, lips or mouth, and not hair. Empty for a face without its parts.
matte_detail::Plane faceCore(const face_parsing::ParsedFace& face);

// The hair output when the hair chain ran: at each pixel the larger of the
// chain's hair outside the parsed face cores and the parsed hair inside a
// widened, softened copy of the chain's hair. A new mask of desc.
core::ImageBuffer combineHair(runtime::EvalContext& ctx, const core::ImageDesc& desc,
                              const core::ImageBuffer& chainHair, const core::ImageBuffer& parsedHair,
                              const std::vector<face_parsing::ParsedFace>& faces,
                              const std::vector<face_parsing::CropFrame>& frames, float faceWidthPx);

}  // namespace velto::nodes::detail::face_parts_detail
