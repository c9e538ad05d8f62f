// SVG path data through parseSvgPathData: a success holds at least one
// subpath and only finite points, and reading the same text again gives the
// same outlines; a failure is a plain false.

#include <cmath>
#include <string>

#include "fuzz/fuzz_support.h"
#include "fuzz/fuzz_target.h"
#include "nodes/mask/outline_readers.h"

VELTO_FUZZ_TARGET(svg_path_data) {
  using namespace velto;
  const std::string text(fuzz::asText(data, size));
  nodes::detail::PathOutlines outlines;
  if (!nodes::detail::parseSvgPathData(text, outlines, 32)) return 0;
  fuzz::check(!outlines.empty(), "path data read without a subpath");
  for (const auto& list : outlines) {
    for (const nodes::detail::PathPoint& p : list) {
      fuzz::check(std::isfinite(p.x) && std::isfinite(p.y), "path data read into a point that is not finite");
    }
  }
  nodes::detail::PathOutlines again;
  fuzz::check(nodes::detail::parseSvgPathData(text, again, 32) && again == outlines,
              "path data reads differently the second time");
  return 0;
}
