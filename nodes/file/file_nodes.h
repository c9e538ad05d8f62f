#pragma once

// Register functions and helpers shared inside the file node family.

#include <optional>
#include <string>

#include "core/file_data.h"
#include "core/image_buffer.h"
#include "runtime/node_descriptor.h"
#include "core/type_registry.h"
#include "runtime/eval_context.h"
#include "runtime/node_registry.h"

namespace velto::nodes::detail {

bool registerFileToTextNode(runtime::NodeRegistry& registry, const core::BuiltinTypes& types);
bool registerTextToFileNode(runtime::NodeRegistry& registry, const core::BuiltinTypes& types);
bool registerJsonFieldNode(runtime::NodeRegistry& registry, const core::BuiltinTypes& types);
bool registerJsonFieldsNode(runtime::NodeRegistry& registry, const core::BuiltinTypes& types);

// Largest file read as text.
inline constexpr std::uint64_t kMaxTextFileBytes = 16u * 1024u * 1024u;

// The file's content as UTF-8 text (a leading byte order mark dropped); empty,
// with the node's error set, when it is too large, unreadable or not UTF-8.
void fileDataToText(std::optional<std::string>& result, runtime::EvalContext& ctx, const core::FileData& file);

// True when the bytes are well-formed UTF-8 without a zero byte.
bool isUtf8Text(const unsigned char* bytes, std::size_t size);

// True when `path` is not empty; otherwise false with the error "No file path
// set".
bool requirePath(runtime::EvalContext& ctx, const std::string& path);

// The file a node reads its source from: the "file" parameter, replaced by a
// text on input `pathInput` (also an empty one), replaced by the origin of an
// image on input `imageInput`. False with the node's error set when that image
// carries no origin (`path` then holds the path before it) or the path is empty.
bool sourceFilePath(runtime::EvalContext& ctx, int pathInput, int imageInput, std::string& path);

// `left` and `right` joined by one "/" unless left is empty or ends in "/".
std::string joinPathText(const std::string& left, const std::string& right);

// The text after the last "/" (all of it when there is none).
std::string lastPathComponent(const std::string& path);

// The path made absolute against the working folder (an absolute one as it is,
// nothing normalised); the path unchanged when that fails.
std::string absoluteOriginPath(const std::string& path);

}  // namespace velto::nodes::detail

namespace velto::nodes::detail {

// A four-channel image of width × height with zero samples and that origin;
// no value, with the node's error set, when it cannot be made.
std::optional<core::ImageBuffer> newRgbaImage(runtime::EvalContext& ctx, const runtime::NodeDescriptor& descriptor,
                                              int width, int height, std::string originPath);

// A four-channel image of width × height holding `rgba` (interleaved, rows from
// the top) unchanged, its tiles filled in parallel; no value, with the node's
// error set, when the image cannot be made.
std::optional<core::ImageBuffer> rgbaPixelsToImage(runtime::EvalContext& ctx, const runtime::NodeDescriptor& descriptor,
                                                   const float* rgba, int width, int height, std::string originPath);

}  // namespace velto::nodes::detail

namespace velto::nodes::detail {

// The live camera node's outputs when it has no frame to show: a 1 × 1 opaque
// black image, frame number 0, frame rate 0 and not active.
void setPlaceholderOutputs(runtime::EvalContext& ctx, const runtime::NodeDescriptor& descriptor);

// A new image holding `source` reversed left to right, its tiles written in
// parallel.
core::ImageBuffer mirrorHorizontally(const core::ImageBuffer& source, core::ComputeContext& ctx);

}  // namespace velto::nodes::detail

namespace velto::nodes::detail {

struct StreamFrame;

// The stream input node's picture of `frame`: each sample through the transfer
// curve of `colorSpace` (0 sRGB, 1 Rec.709, 2 linear), opaque alpha, reduced
// by the context's render scale below 1. No value, with the node's error set,
// when the image cannot be made.
std::optional<core::ImageBuffer> streamFrameToImage(runtime::EvalContext& ctx, const runtime::NodeDescriptor& descriptor,
                                                    const StreamFrame& frame, long long colorSpace,
                                                    const std::string& originPath);

}  // namespace velto::nodes::detail
