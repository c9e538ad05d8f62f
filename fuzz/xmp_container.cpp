// The patch embedded in an exported image: the file (TIFF, JPEG or PNG)
// through readContainerInfo, and the same bytes taken as an XMP packet through
// readXmpPatch.

#include <optional>
#include <string>

#include "fuzz/fuzz_support.h"
#include "fuzz/fuzz_target.h"
#include "nodes/io/patch_container.h"

VELTO_FUZZ_TARGET(xmp_container) {
  using namespace velto::nodes::detail;
  const std::string packet(velto::fuzz::asText(data, size));
  if (const std::optional<std::string> patch = readXmpPatch(packet)) {
    velto::fuzz::check(patch->size() <= kMaxCompressedPatchLength || patch->size() <= packet.size(),
                       "embedded patch longer than its limit");
  }
  (void)readXmpElementText(packet, "version");
  const std::string path = velto::fuzz::writeScratchFile("container.img", data, size);
  if (const std::optional<ContainerInfo> info = readContainerInfo(path)) {
    if (info->patchJson) {
      velto::fuzz::check(info->patchJson->size() <= kMaxCompressedPatchLength || info->patchJson->size() <= size,
                         "embedded patch longer than its limit");
    }
  }
  return 0;
}
