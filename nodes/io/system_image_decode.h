#pragma once

#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "nodes/io/decoded_image.h"
#include "runtime/eval_context.h"

namespace velto::nodes::detail {

class DecodeTarget;

// Up to the first 128 bytes of a file.
std::vector<std::uint8_t> readFileHead(const std::string& path);

// 0: not HEIF, 1: HEIC/HEIF, 2: AVIF, judged by the "ftyp" brands of the head.
int detectHeifKind(const std::vector<std::uint8_t>& head);

// True when brand equals one of the listed texts exactly.
bool isOneOfBrands(const std::string& brand, const char* const* list, std::size_t count);

// A HEIF or AVIF file as linear RGBA, turned by its orientation when asked.
// The format names appear in messages only.
std::optional<DecodedImage> decodeViaImageIo(const std::string& path, std::string& error,
                                             runtime::EvalContext* ctx, bool applyOrientation,
                                             const char* formatNameDe, const char* formatNameEn);
// The same into a target; true when the image was written.
bool decodeViaImageIoInto(const std::string& path, std::string& error, runtime::EvalContext* ctx,
                          bool applyOrientation, const char* formatNameDe, const char* formatNameEn,
                          DecodeTarget& target);

}  // namespace velto::nodes::detail
