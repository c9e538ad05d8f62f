// The ICC profile embedded in PNG and JPEG bytes through
// extractEmbeddedIccProfile, and what it finds opened as the decoders open it.

#include <vector>

#include "fuzz/fuzz_target.h"
#include "nodes/io/decoded_image.h"
#include "nodes/io/icc_extract.h"

VELTO_FUZZ_TARGET(icc_extract) {
  using namespace velto::nodes::detail;
  const std::vector<std::uint8_t> bytes(data, data + size);
  const std::vector<std::uint8_t> profile = extractEmbeddedIccProfile(bytes);
  velto::fuzz::check(profile.size() <= kMaxEmbeddedIccBytes, "embedded profile larger than its limit");
  if (!profile.empty()) {
    IccTransformOwner transform;
    (void)transform.buildToLinearSrgb(profile);
  }
  return 0;
}
