#pragma once

// Face parsing: one face cut out of the image as a square turned along the eye
// line, parsed by the face parsing model at 512 × 512, the model's nineteen
// class probabilities summed into ten soft part planes at the crop's own
// resolution, and such planes pasted back into a full-size mask. The skin mask
// and the face parts nodes share these functions.

#include <array>
#include <functional>
#include <string>
#include <vector>

#include "core/image_buffer.h"
#include "nodes/ai_masks/matte_planes.h"
#include "runtime/eval_context.h"
#include "vision/face_detection.h"
#include "vision/model_cache.h"

namespace velto::nodes::detail::face_parsing {

inline constexpr const char* kFaceParsingPackage = "FaceParsingBiSeNet512F16.mlpackage";
inline constexpr int kModelSide = 512;
inline constexpr int kModelClasses = 19;
inline constexpr int kPartCount = 10;
inline constexpr int kMinSide = 384;
inline constexpr int kMaxSide = 2048;

// The rotated crop square of one face in image pixels. Crop point (u, v) in
// [0, 1]² lies at centre + R(angle)·((u − 0.5)·size, (v − 0.5)·size).
struct CropFrame {
  float centerX = 0.0f;
  float centerY = 0.0f;
  float size = 0.0f;
  float cosAngle = 1.0f;
  float sinAngle = 0.0f;
};

// A detected face in image pixels (origin top left). The eye centres count
// only when hasEyes.
struct FaceBox {
  float x = 0.0f;
  float y = 0.0f;
  float width = 0.0f;
  float height = 0.0f;
  bool hasEyes = false;
  float firstEyeX = 0.0f;
  float firstEyeY = 0.0f;
  float secondEyeX = 0.0f;
  float secondEyeY = 0.0f;
};

// Index into ParsedFace::parts; bit k of a part mask asks for part k.
enum FacePart : int { Skin = 0, Nose, Neck, Brows, Eyes, Glasses, Lips, Mouth, Hair, Ears };

// A parsed face: its crop, the crop's side in crop pixels (384 to 2048), and
// a side × side plane for every part asked for (empty planes otherwise).
struct ParsedFace {
  CropFrame frame;
  int side = 0;
  std::array<matte_detail::Plane, kPartCount> parts;
};

// Runs the model on one 512 × 512 × 3 crop (interleaved sRGB in [0, 1]) and
// fills 19 × 512 × 512 probabilities, class-major; false with a text on failure.
using TileFn = std::function<bool(const std::vector<float>& input, std::vector<float>& output, std::string& error)>;

// The box of a face observation in the image's pixels, with the means of its
// left-eye and right-eye outlines as eyes when both hold at least 3 points.
FaceBox faceBoxFromObservation(const vision::FaceObservation& face, int width, int height);

// A callback running the face parsing tile runner with this path and these
// units; each successful call adds the preparation time to *prepareSeconds
// (when not null), which must outlive the callback.
TileFn makeTileFn(const std::string& modelPath, vision::ComputeUnits units, double* prepareSeconds);

// The crop at n × n pixels, RGB interleaved, rows top to bottom: supersampled
// bilinear reads with edge pixels repeated, sRGB-encoded (or only clamped for
// images marked as display-encoded). A grey image gives R = G = B.
std::vector<float> sampleCrop(runtime::EvalContext& ctx, const core::ImageBuffer& image, const CropFrame& frame, int n);

// The crop frame and crop side of a face box.
CropFrame cropFrameFor(const FaceBox& face);
int cropSideFor(const CropFrame& frame);

// Parses one face into the parts of `partMask`. The frame and side of `out`
// are filled first, also when it fails; a failing callback's text is left in
// `error`; an output of the wrong size fails without a text.
bool parseFace(runtime::EvalContext& ctx, const core::ImageBuffer& image, const FaceBox& face, unsigned partMask,
               const TileFn& tileFn, ParsedFace& out, std::string& error);

// The model classes summed into a part; empty outside 0 to 9.
std::vector<int> partClassIds(int part);

// Dilated by `grow` pixels (grow ≥ 1), then, for blur ≥ 2, two box means of
// radius max(blur / 3, 1). A plane that is not well formed passes unchanged.
matte_detail::Plane growFeatherPlane(const matte_detail::Plane& plane, int grow, int blur);

// A four-channel image of `desc` (from the context's pool) whose every pixel
// is (0, 0, 0, 1).
core::ImageBuffer makeBlankMask(runtime::EvalContext& ctx, const core::ImageDesc& desc);

// Pastes planes[k] through frames[k] into the mask (channels 0 to 2, alpha
// untouched), keeping the larger value per pixel; the outer 6 % of each crop
// fades out. A null or malformed plane and a face whose size is not above 0
// are skipped. planes holds at least frames.size() entries.
void composeInto(runtime::EvalContext& ctx, core::ImageBuffer& mask, const std::vector<CropFrame>& frames,
                 const std::vector<const matte_detail::Plane*>& planes);

}  // namespace velto::nodes::detail::face_parsing
