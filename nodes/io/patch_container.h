#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "core/xml_text.h"
#include "nodes/io/container_payload.h"

// The patch embedded in an exported image's XMP packet: the product's own
// elements as written, and the reader that finds them again in TIFF, JPEG and
// PNG files.
namespace velto::nodes::detail {

// What is read back from a file.
struct ContainerInfo {
  std::optional<std::string> patchJson;  // none: no patch element, or undecodable
  std::string version;
  std::optional<int> originalPage;
  double originalScale = 1.0;
  std::uint64_t originalHash = 0;
  std::uint64_t sourceNodeId = 0;
};

// Patches longer than this go into the packet compressed and Base64-encoded.
inline constexpr std::size_t kInlinePatchLimit = 65536;
// A compressed patch that claims to be larger than this is not read.
inline constexpr std::uint64_t kMaxCompressedPatchLength = 64ull * 1024 * 1024;

// The velto:patch, version and original-page elements of a payload, in
// their order, each complete; appended one after the other.
std::vector<std::string> containerXmpElements(const ContainerPayload& payload);
void appendContainerXmpElements(std::string& xmp, const ContainerPayload& payload);

std::optional<ContainerInfo> readContainerInfo(const std::string& path);
std::optional<std::string> readXmpPatch(const std::string& xmp);
std::optional<std::string> readXmpElementText(const std::string& xmp, const std::string& name);
using core::xmlUnescape;

// Standard Base64 with "=" padding and no line breaks.
std::string encodeBase64(const std::uint8_t* data, std::size_t size);

}  // namespace velto::nodes::detail
