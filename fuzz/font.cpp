// Font files as a patch names them: the file drawn from through drawText, at a
// size, outline and shadow chosen by the input's length, with kerned pairs,
// accented letters and a second line.

#include <cmath>
#include <string>

#include "core/canvas.h"
#include "core/text_kit.h"
#include "fuzz/fuzz_support.h"
#include "fuzz/fuzz_target.h"

VELTO_FUZZ_TARGET(font) {
  using namespace velto::nodes::detail;
  TextStyle style;
  style.fontFile = velto::fuzz::writeScratchFile("font.ttf", data, size);
  style.size = 6.0 + static_cast<double>(size % 23);
  style.outline = size % 3 == 0 ? 1.5 : 0.0;
  style.shadow = size % 5 == 0;
  style.anchor = size % 2 == 0 ? "tl" : "mc";
  RgbaCanvas canvas(48, 24);
  std::string error;
  const bool drawn = drawText(canvas, "AVTo Wa\xC3\xA4\xC3\x9F\xE2\x82\xAC fi\n1.5%", style, error, 3.0, 12.0);
  velto::fuzz::check(drawn || !error.empty(), "text drawing failed without a message");
  for (float v : canvas.pixels) velto::fuzz::check(std::isfinite(v), "text drawing left a value that is no number");
  return 0;
}
