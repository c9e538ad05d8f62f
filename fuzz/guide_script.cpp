// Guide scripts through parseGuideCommands, and what parses drawn on a small
// canvas at an ordinary and at extreme resolutions.

#include <cmath>
#include <string>
#include <vector>

#include "core/canvas.h"
#include "core/guide_script.h"
#include "fuzz/fuzz_support.h"
#include "fuzz/fuzz_target.h"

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
  }
  return 0;
}
