#pragma once

// What the text layer, watermark and contact sheet nodes share: the font
// they resolve and load (with the no-font message they report), and whole
// numbers taken from doubles that may lie far outside any integer range.

#include <cstdint>
#include <string>
#include <vector>

#include "runtime/eval_context.h"
#include "runtime/node.h"
#include "runtime/node_descriptor.h"

struct stbtt_fontinfo;

namespace velto::nodes::detail {

// "Keine Schriftdatei gefunden: weder „fontFile“ gesetzt noch …" in the
// message language.
std::string noFontMessage();

// The `fontFile` parameter: a font file picker.
runtime::ParamSpec fontFileParam();

// The German labels of the nine anchor positions, top left to bottom right.
std::vector<std::string> ninePositionLabels();

// How resolving and loading a font ended.
enum class FontLoad { Loaded, NoFont, Unreadable };

// resolveFontPath of `fontFile` into `resolvedPath` (also when empty), then
// loadFont; `error` holds the no-font or loadFont message when not Loaded.
FontLoad loadNodeFont(std::string const& fontFile, std::string& resolvedPath, std::vector<unsigned char>& bytes,
                      stbtt_fontinfo& font, std::string& error);

// For INode::cacheSaltFor: the stamp (fileStamp) of the font an evaluation
// with these parameter values resolves (resolveFontPath of its `fontFile`) as
// it is now; 0 when it finds none.
std::uint64_t fontFileStamp(const runtime::ParamView& params);

// std::round(v) (halves away from zero) clamped to the 64-bit range; 0 for NaN.
std::int64_t roundToInt64(double v);
// The same clamped to [lo, hi].
int roundToInt(double v, int lo, int hi);

}  // namespace velto::nodes::detail
