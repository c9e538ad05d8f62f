// ICC profiles as the gamut view opens them by path: the file read by Little
// CMS and, when it is an RGB or CMYK profile, its colours binned into the
// gamut chroma table with either intent.

#include <cmath>
#include <optional>
#include <string>

#include "fuzz/fuzz_support.h"
#include "fuzz/fuzz_target.h"
#include "nodes/analyze/gamut_table.h"

VELTO_FUZZ_TARGET(gamut_icc) {
  using namespace velto::nodes::detail;
  const std::string path = velto::fuzz::writeScratchFile("profile.icc", data, size);
  const std::optional<IccGamut> gamut = buildIccGamutTable(path, static_cast<long long>(size % 2));
  if (gamut) {
    for (float cell : gamut->table.cells) velto::fuzz::check(cell >= 0.0f, "a gamut cell that is no chroma");
    velto::fuzz::check(gamut->cmyk || gamut->tac == 0.0, "an ink limit for an RGB profile");
    (void)gamutTableVolume(gamut->table);
  }
  return 0;
}
