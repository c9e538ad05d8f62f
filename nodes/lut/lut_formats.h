#pragma once

// The writers and readers of the single LUT file formats behind the dispatch
// of lut_file.h, and the text, PNG and XML pieces they are made of. Callers
// outside the file layer use lut_file.h.

#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "core/lut3d.h"
#include "nodes/lut/lut_file.h"

namespace velto::core {

using LutBytes = std::vector<std::uint8_t>;

// .cube, .3dl and CSV text (LF line ends, C locale).
LutBytes writeCubeLut(const Lut3d& lut, const LutWriteOptions& options);
LutBytes writeThreeDlLut(const Lut3d& lut, const LutWriteOptions& options);
LutBytes writeCsvLut(const Lut3d& lut, const LutWriteOptions& options);
std::optional<Lut3d> readCubeLut(const LutBytes& bytes, LutFileInfo* info, std::string& error);
std::optional<Lut3d> readThreeDlLut(const LutBytes& bytes, const LutReadOptions& options, LutFileInfo* info,
                                    std::string& error);
std::optional<Lut3d> readCsvLut(const LutBytes& bytes, LutFileInfo* info, std::string& error);

// Hald CLUT and strip images; the reader tells the layouts apart by shape and
// reports `format` as passed.
LutBytes writeHaldPngLut(const Lut3d& lut, const LutWriteOptions& options);
LutBytes writeStripPngLut(const Lut3d& lut, const LutWriteOptions& options);
std::optional<Lut3d> readPngLut(const LutBytes& bytes, LutFileFormat format, const LutReadOptions& options,
                                LutFileInfo* info, std::string& error);

// Camera Raw look profile.
LutBytes writeCameraRawLook(const Lut3d& lut, const LutWriteOptions& options);
std::optional<Lut3d> readCameraRawLook(const LutBytes& bytes, const LutReadOptions& options, LutFileInfo* info,
                                       std::string& error);

// Numbers of one line: tokens between separators (space, tab, CR, ',' and
// ';') must each be a finite decimal number. `hasPoint` tells whether any
// token held a '.'. An empty line gives true and no numbers.
bool parseNumberList(const char* text, std::size_t length, std::vector<double>& out, bool& hasPoint);

// Exactly three finite decimal numbers separated by white space, nothing but
// white space after them; each must fit a float.
bool parseThreeFloats(std::string_view text, float& a, float& b, float& c);

// One finite decimal number (an optional sign, digits with at most one point,
// an optional exponent) at the start of [first, last): where it ends, or null
// when none starts there. Values too small for a double read as 0; values
// too large for one are refused.
const char* parseDecimal(const char* first, const char* last, double& value);

// The value in fixed notation with `decimals` digits after the point, as the
// C library prints it ("nan" and "inf" included).
void appendFixed(std::string& out, double value, int decimals);

// A value in 0..1 (NaN as 0) times `scale`, to the nearest integer with
// halves away from zero.
std::uint32_t quantizeUnit(float value, double scale);

// An RGB PNG (8 or 16 bits, no filter, one IDAT, no ancillary chunks) of
// float samples, three per pixel, rows from the top; samples clamped to 0..1.
LutBytes encodeRgbPng(int width, int height, int bits, const std::vector<float>& rgb);

// One language-alternative element of a look's description.
void writeAltLangElement(std::string& out, std::string_view element, std::string_view text);

// The raw value of the first attribute `name` that starts the text or follows
// white space; empty when there is none or it has no closing quote.
std::string xmlAttributeValue(std::string_view document, std::string_view name);

// The look table's 85-character text encoding and its reverse (nothing for a
// character outside the alphabet or a last group of one character).
std::string encodeLookBase85(const LutBytes& bytes);
std::optional<LutBytes> decodeLookBase85(std::string_view text);

}  // namespace velto::core
