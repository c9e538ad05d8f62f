/*
 * Finds and loads the font for text-drawing nodes and turns doubles into integers without an
 * out-of-range cast. Evaluation goes through loadNodeFont and the cache salt through
 * fontFileStamp; both must resolve the path alike, or the salt would describe a different font.
 */
#include "nodes/compositing/text_nodes.h"

#include <stb/stb_truetype.h>

#include <cmath>

#include "core/messages.h"
#include "core/paths.h"
#include "core/text_kit.h"
#include "nodes/common/param_view.h"

namespace velto::nodes::detail {

std::string noFontMessage() {
  return core::localizedMessage(
      "Keine Schriftdatei gefunden: weder „fontFile“ gesetzt noch einer der Standard-Systemfonts vorhanden "
      "(Helvetica/Arial).",
      "No font file found: neither \"fontFile\" is set nor any of the default system fonts is available "
      "(Helvetica/Arial).");
}

runtime::ParamSpec fontFileParam() {
  return runtime::ParamSpec{.key = "fontFile", .label = "Schriftdatei", .kind = runtime::ParamKind::File,
                            .defaultValue = std::string(), .uiHint = "filepicker",
                            .auxLabelsA = {"Schriften (*.ttf *.otf *.ttc)"}};
}

std::vector<std::string> ninePositionLabels() {
  // The order is row * 3 + column, which the watermark undoes with / and %: 8 gives row 2, column
  // 2, bottom right.
  return {"Oben links",  "Oben Mitte",  "Oben rechts",  "Mitte links", "Mitte",
          "Mitte rechts", "Unten links", "Unten Mitte", "Unten rechts"};
}

FontLoad loadNodeFont(std::string const& fontFile, std::string& resolvedPath, std::vector<unsigned char>& bytes,
                      stbtt_fontinfo& font, std::string& error) {
  resolvedPath = resolveFontPath(fontFile);
  if (resolvedPath.empty()) {
    error = noFontMessage();
    return FontLoad::NoFont;
  }
  return loadFont(resolvedPath, bytes, font, error) ? FontLoad::Loaded : FontLoad::Unreadable;
}

std::uint64_t fontFileStamp(const runtime::ParamView& params) {
  return fileStamp(resolveFontPath(viewText(params, "fontFile")));
}

std::int64_t roundToInt64(double v) {
  const double r = std::round(v);
  if (!(r == r)) return 0;
  // The limit sits just below 2^63, since casting a double of 2^63 or more is undefined; values
  // from 9.2e18 up saturate.
  if (r >= 9.2e18) return INT64_MAX;
  if (r <= -9.2e18) return INT64_MIN;
  return static_cast<std::int64_t>(r);
}

int roundToInt(double v, int lo, int hi) {
  const double r = std::round(v);
  // Negated so that NaN, which fails every comparison, also yields lo.
  if (!(r >= lo)) return lo;
  if (r >= hi) return hi;
  return static_cast<int>(r);
}

}  // namespace velto::nodes::detail
