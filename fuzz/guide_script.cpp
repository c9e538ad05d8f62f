// Guide scripts through parseGuideCommands, and what parses drawn on a small
// canvas at an ordinary and at extreme resolutions. Each line and rectangle,
// its numbers taken as pixels at those scales, must also draw exactly the
// pixels that probing its whole bounding box gives.

#include <cmath>
#include <string>
#include <vector>

#include "core/canvas.h"
#include "core/guide_script.h"
#include "fuzz/fuzz_support.h"
#include "fuzz/fuzz_target.h"
#include "tests/support/stroke_reference.h"

namespace {

void checkStrokesAgainstTheReference(const std::vector<velto::nodes::detail::GuideCommand>& commands, double scale) {
  using namespace velto::nodes::detail;
  for (const GuideCommand& c : commands) {
    if (c.kind != GuideCommandKind::line && c.kind != GuideCommandKind::rect) continue;
    double v[4];
    for (int i = 0; i < 4; ++i) v[i] = c.coords[i].value * scale;
    RgbaCanvas drawn(13, 9);
    fillRect(drawn, {0.2f, 0.4f, 0.6f, 0.5f}, 2.5, 1.5, 7, 5);
    RgbaCanvas expected = drawn;
    if (c.kind == GuideCommandKind::line) {
      strokeLine(drawn, c.color, v[0], v[1], v[2], v[3], c.strokeWidth, c.dash, c.gap);
      velto::testing::referenceLine(expected, c.color, v[0], v[1], v[2], v[3], c.strokeWidth, c.dash, c.gap);
    } else {
      strokeRect(drawn, c.color, v[0], v[1], v[2], v[3], c.strokeWidth, c.dash, c.gap);
      velto::testing::referenceRect(expected, c.color, v[0], v[1], v[2], v[3], c.strokeWidth, c.dash, c.gap);
    }
    velto::fuzz::check(drawn.pixels == expected.pixels, "a stroke drew other pixels than its bounding box's probes");
  }
}

}  // namespace

VELTO_FUZZ_TARGET(guide_script) {
  using namespace velto::nodes::detail;
  const GuideCommandList list = parseGuideCommands(velto::fuzz::asText(data, size));
  for (const std::string& error : list.errors) velto::fuzz::check(!error.empty(), "empty guide script error");
  // Text reads a font file on every draw: only for every fourth input.
  std::vector<GuideCommand> commands;
  for (const GuideCommand& command : list.commands) {
    if (size % 4 == 0 || command.kind != GuideCommandKind::text) commands.push_back(command);
  }
  for (double dpi : {72.0, 1e-300, 1e300}) {
    RgbaCanvas canvas(13, 9);
    std::vector<std::string> errors;
    renderGuideCommands(canvas, commands, errors, dpi);
    for (float v : canvas.pixels) velto::fuzz::check(!std::isnan(v), "guide drawing left a NaN on the canvas");
    checkStrokesAgainstTheReference(commands, dpi / 72.0);
  }
  return 0;
}
