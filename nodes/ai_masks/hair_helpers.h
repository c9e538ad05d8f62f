#pragma once

// Small functions of the hair chain without a model of their own: the crop
// SAM sees, automatic prompt points (a chamfer distance and a spread-out
// picker), the choice among SAM's variants and its merge with the classes and
// the user's points, the gate that keeps the fine-edge model near the person,
// planes as mask images, and the reader of one entry of the point text.

#include <array>
#include <string>
#include <utility>
#include <vector>

#include "core/buffer_pool.h"
#include "core/image_buffer.h"
#include "nodes/ai_masks/hair_planes.h"
#include "runtime/eval_context.h"
#include "vision/sam_model.h"

namespace velto::nodes::detail::hair_detail {

// The plane as a four-channel mask image (v, v, v, 1) of its size; an image
// without pixels for a size below 1.
core::ImageBuffer planeToImage(const Plane& plane, core::BufferPool& pool);

}  // namespace velto::nodes::detail::hair_detail

namespace velto::nodes::detail {

// The part of the image inside rect = (x0, y0, x1, y1), fractions of its width
// and height; at least one pixel per side for an image of at least 1 × 1.
core::ImageBuffer cropImage(runtime::EvalContext& ctx, const core::ImageBuffer& image, const std::array<float, 4>& rect);

// clamp01(1 − background).
hair_detail::Plane personFromClasses(const hair_detail::ClassGrid& grid);

// A soft region around the person (above 0.3, grown by 12 and averaged over
// 6 of its pixels), resized to width × height.
hair_detail::Plane personGate(runtime::EvalContext& ctx, const hair_detail::Plane& person, int width, int height);

// Approximate distance (3-4 chamfer) of every pixel above 0.5 to the nearest
// one that is not, the border counting as outside; 0 outside.
hair_detail::Plane chamferDistance(const hair_detail::Plane& mask);

// Up to `count` points: the first maximum above minValue, then each farthest
// from those already picked, at least 6 % of the longer side apart.
std::vector<std::pair<int, int>> pickSpreadPoints(const hair_detail::Plane& distance, int count, float minValue);

// The variant (0 to 2) whose mask overlaps the class hair best (IoU), ties
// within 0.000001 going to the higher score; 0 when none is usable.
int chooseSamVariant(const hair_detail::Plane planes[3], const float scores[3], const hair_detail::Plane& hair);

// The hair plane handed to the composition: SAM's mask vetoed where the
// classes are sure of another class and forced where they are sure of hair,
// with add points lifting the veto and remove points clearing both nearby.
hair_detail::Plane refineSamHair(const hair_detail::ClassGrid& grid, const float* samMask,
                                 const vision::SamPoint* pointsBegin, const vision::SamPoint* pointsEnd);

// Reads one entry "x, y, +" / "x y -" of the point text and appends at most
// one point (label 1 for "+", 0 for "-", both coordinates in [0, 1]);
// `entry` is always left empty.
void parsePointEntry(std::string& entry, std::vector<vision::SamPoint>& points);

}  // namespace velto::nodes::detail
