// velto.color.colorchecker: calibrates an image from a photo of a colour
// chart. Every patch is measured, compared with its reference colour (or with
// the same patch on camera A's chart photo) and white-balance gains, a 3x3
// matrix and optionally a curve or a fine correction are fitted; the fit
// corrects the image and also leaves the node as a matrix text for the colour
// matrix node, a per-patch error report and a LUT for sRGB-encoded values.
#include <array>
#include <charconv>
#include <cstddef>
#include <optional>
#include <string>
#include <system_error>
#include <utility>
#include <variant>
#include <vector>

#include "core/color/srgb_row_transfer.h"
#include "core/color/srgb_transfer.h"
#include "core/lut3d.h"
#include "core/messages.h"
#include "core/tile_loop.h"
#include "nodes/common/image_node.h"
#include "nodes/common/node_checks.h"
#include "nodes/common/value_output.h"
#include "nodes/grading/chart_calibration.h"
#include "nodes/grading/color_chart.h"
#include "nodes/grading/grading_params.h"
#include "runtime/node_register_functions.h"

namespace velto::nodes::detail {

namespace {

// The values are output positions and have to follow the order of d.outputs in
// registerColorCheckerNode.
enum Output : int { kImageOut, kMatrixOut, kDeltaEOut, kReportOut, kDeltaE2000Out, kLutOut };

constexpr std::size_t kReportLineLimit = 319;  // bytes, the line feed included

// printf's "%.<precision>f", independent of the process locale.
void appendFixed(std::string& out, double value, int precision) {
  // Large enough for any double at the precisions used here: at most 309 digits before the point,
  // a sign, the point and 6 decimals. If the conversion failed, nothing would be appended.
  char buffer[400];
  const std::to_chars_result r =
      std::to_chars(buffer, buffer + sizeof buffer, value, std::chars_format::fixed, precision);
  out.append(buffer, r.ec == std::errc() ? r.ptr : buffer);
}

// A line whose text and line feed exceed the limit loses text from the
// limit on, or from before it where the cut would split a UTF-8 sequence
// (patch names come from the reference file); its line feed stays.
void cutReportLine(std::string& line) {
  // Expects the line without its line feed; the + 1 reserves room for the one reportLine adds
  // afterwards.
  if (line.size() + 1 <= kReportLineLimit) return;
  std::size_t end = kReportLineLimit - 1;
  // line[end] is the first byte to be dropped. If it is a continuation byte (10xxxxxx), its
  // character began earlier and has to go entirely, so the cut moves back to the lead byte. Three
  // steps suffice, as a UTF-8 character has at most four bytes. A two-byte character at 317 and
  // 318 moves the cut from 318 to 317.
  for (int back = 0; back < 3 && end > 0 && (static_cast<unsigned char>(line[end]) & 0xC0u) == 0x80u; ++back) --end;
  line.resize(end);
}

// Formats one patch as position counted from 1, name, measured and corrected linear RGB, and both
// errors. The name stands in front, so a very long one pushes the numbers past the limit, where
// they are cut.
std::string reportLine(std::size_t index, const std::string& name, const std::array<double, 3>& measured,
                       const std::array<double, 3>& corrected, const PatchError& error, bool excluded) {
  std::string line = std::to_string(index + 1) + " " + name + ": (";
  for (int c = 0; c < 3; ++c) {
    if (c > 0) line += ',';
    appendFixed(line, measured[c], 3);
  }
  line += ")→(";
  for (int c = 0; c < 3; ++c) {
    if (c > 0) line += ',';
    appendFixed(line, corrected[c], 3);
  }
  line += ") ΔE=";
  appendFixed(line, error.deltaE76, 2);
  line += " ΔE00=";
  appendFixed(line, error.deltaE2000, 2);
  if (excluded) line += core::localizedMessage(" (geklemmt, ausgeschlossen)", " (clipped, excluded)");
  // Has to come before the line feed is added; otherwise the cut could remove it and join two
  // report lines.
  cutReportLine(line);
  line += '\n';
  return line;
}

// Nine matrix entries row by row and the three gains, with the curve value as
// a thirteenth number when a curve was fitted.
std::string matrixText(const ColorCalibration& cal, bool withCurve) {
  std::string text;
  // Puts the separator before each number except the first, so the text has no blank at either
  // end. Six fixed decimals mean that coefficients below 0.0000005 in magnitude are written as
  // zero.
  const auto add = [&text](double v) {
    if (!text.empty()) text += ' ';
    appendFixed(text, v, 6);
  };
  for (const double v : cal.matrix) add(v);
  for (const double v : cal.gains) add(v);
  // Writes the gamma, which is 1 / exponent, and not the exponent that the calibration applies.
  if (withCurve) add(cal.curveGamma);
  return text;
}

// Maps the position in the "lutSize" choices to points per axis; 1 and any unexpected value give
// 33.
int lutSizeOf(long long choice) {
  if (choice == 0) return 17;
  if (choice == 2) return 65;
  return 33;
}

// One row of the correction's LUT, red running along `axis` at the given
// green and blue: the transform of each point narrowed to float, then the row
// encoded with the curve's row form (encodeSrgbMirrored's bits).
void calibrationLutRow(const ColorCalibration& cal, const std::vector<double>& axis, double green, double blue,
                       float* out) {
  // The axis values are already linear, as applyCalibration expects; encoding waits until the
  // whole row is filled.
  for (std::size_t r = 0; r < axis.size(); ++r) {
    const std::array<double, 3> v = applyCalibration(cal, {axis[r], green, blue});
    for (std::size_t c = 0; c < 3; ++c) out[r * 3 + c] = static_cast<float>(v[c]);
  }
  // Encodes in place, with the same buffer as source and destination.
  encodeSrgbMirroredRow(out, out, axis.size() * 3);
}

// The whole correction for sRGB-encoded values, red fastest, its rows on the
// context's workers.
core::Lut3d calibrationLut(runtime::EvalContext& ctx, const ColorCalibration& cal, int n) {
  core::Lut3d lut;
  lut.size = n;
  const auto points = static_cast<std::size_t>(n);
  // Sized in full before the parallel part, so the workers write into fixed storage and nothing
  // reallocates beneath them.
  lut.data.assign(points * points * points * 3, 0.0f);
  std::vector<double> axis(points);
  for (int i = 0; i < n; ++i) {
    // Grid points are evenly spaced in encoded values, as a LUT lookup on sRGB-encoded input
    // needs, and are decoded here because the fit works on linear light. Sizes from lutSizeOf are
    // at least 17, so n - 1 is not zero.
    axis[static_cast<std::size_t>(i)] = decodeSrgbMirrored(static_cast<float>(i) / static_cast<float>(n - 1));
  }
  // One work item is a row of red values, and its number encodes the other two axes: with 33
  // points, row 70 has green 70 % 33 = 4 and blue 70 / 33 = 2. Each row writes its own range of
  // lut.data and reads shared data that no longer changes, so the workers need no lock.
  ctx.parallelFor(points * points, [&](std::size_t begin, std::size_t end) {
    for (std::size_t row = begin; row < end; ++row) {
      calibrationLutRow(cal, axis, axis[row % points], axis[row / points], lut.data.data() + row * points * 3);
    }
  });
  return lut;
}

std::string cornersMessage() {
  return core::localizedMessage("Die vier Eckpunkte ergeben kein gültiges Viereck",
                                "The four corner points do not form a valid quadrilateral");
}

// Runs the whole calibration in evaluate: read the options, load the layout, sample the chart,
// choose the targets, fit, then derive the report, the image and the LUT from the one fit. The
// class adds no fields, so nothing carries over from one evaluation to the next. Outputs are set
// at the very end, and every early return therefore leaves them all unset.
class ColorCheckerNode final : public runtime::INode {
 public:
  using INode::INode;

  void evaluate(runtime::EvalContext& ctx) override {
    const core::ImageBuffer* image = requireImageInput(ctx, descriptor(), 0);
    if (!image || !requirePixels(ctx, descriptor(), 0, *image)) return;
    const bool wholeImage = std::get<long long>(ctx.param("mode")) != 0;
    const long long reference = std::get<long long>(ctx.param("reference"));
    CalibrationOptions options;
    options.whiteBalance = std::get<bool>(ctx.param("whiteBalance"));
    options.fitMode = std::get<long long>(ctx.param("fitMode"));
    options.preserveWhite = std::get<bool>(ctx.param("preserveWhite"));
    const long long target = std::get<long long>(ctx.param("target"));
    const long long chartType = std::get<long long>(ctx.param("chartType"));

    ChartLayout layout;
    if (chartType == 0) {
      layout = builtinChartLayout(reference);
    } else {
      const long long cols = std::get<long long>(ctx.param("gridCols"));
      const long long rows = std::get<long long>(ctx.param("gridRows"));
      layout = loadReferenceCsv(std::get<std::string>(ctx.param("referenceFile")), cols, rows);
    }
    // Has to precede the sampling: a reference file with the wrong patch count still delivers
    // patches, and only the error text tells it apart from a usable layout.
    if (!layout.error.empty()) {
      ctx.setError(std::move(layout.error));
      return;
    }

    // Gives one sample per layout patch in the same order, which lets the loops below index
    // samples, targets and layout.patches with the same i.
    const std::optional<std::vector<PatchSample>> samples =
        samplePatches(*image, readChartCorners(ctx, wholeImage, ""), layout);
    if (!samples) {
      ctx.setError(cornersMessage());
      return;
    }
    const std::size_t n = samples->size();
    std::vector<std::array<double, 3>> targets(n);
    // Holds the exclusions that come from the target side; the image's own clipping travels in
    // PatchSample::clipped.
    std::vector<bool> excluded(n, false);
    if (target == 1) {
      // The second input matters for this target alone, so its absence is reported here and not at
      // the start.
      const core::ImageBuffer* chartA = imageInput(ctx, 1);
      if (chartA == nullptr || !isUsableImage(*chartA)) {
        ctx.setError(core::localizedMessage(
            "Für „Kamera B auf Kamera A“ fehlt die Tafelaufnahme von Kamera A (zweiter Eingang)",
            "\"Camera B to camera A\" needs the chart shot of camera A (second input)"));
        return;
      }
      // Uses the same layout and mode as the first photo, but camera A's own corners ("ax1" to
      // "ay4"). Sharing the layout guarantees n samples here too. Its Lab values are not used as
      // targets, yet it still supplies the patch count, the names and the grey patches.
      const std::optional<std::vector<PatchSample>> samplesA =
          samplePatches(*chartA, readChartCorners(ctx, wholeImage, "a"), layout);
      if (!samplesA) {
        ctx.setError(core::localizedMessage("Die vier Eckpunkte der Tafel von Kamera A ergeben kein gültiges Viereck",
                                            "The four corner points of camera A's chart do not form a valid "
                                            "quadrilateral"));
        return;
      }
      for (std::size_t i = 0; i < n; ++i) {
        targets[i] = (*samplesA)[i].rgb;
        // A patch clipped in camera A's photo is no valid target, even if this image measured it
        // well.
        excluded[i] = (*samplesA)[i].clipped;
      }
    } else {
      // The targets have to be linear RGB like the samples, so the D50 Lab references are
      // converted first.
      for (std::size_t i = 0; i < n; ++i) targets[i] = labD50ToLinearRgb(layout.patches[i].lab);
    }

    // In the other modes the two fields keep the defaults of CalibrationOptions.
    if (options.fitMode == 3) {
      options.fineRange = std::get<double>(ctx.param("fineRange"));
      options.fineSmoothing = std::get<double>(ctx.param("fineSmoothing"));
    }
    std::string fitError;
    const std::optional<ColorCalibration> fitted =
        fitColorCalibration(*samples, targets, excluded, layout.neutralIndices, options, fitError);
    if (!fitted) {
      ctx.setError(std::move(fitError));
      return;
    }
    const ColorCalibration& cal = *fitted;

    std::string report;
    report.reserve(n * 100);
    double sum76 = 0.0;
    double sum2000 = 0.0;
    for (std::size_t i = 0; i < n; ++i) {
      const PatchSample& sample = (*samples)[i];
      // Goes through the same fitted transform as the image, so the report describes what is
      // really applied, including any curve or fine correction.
      const std::array<double, 3> corrected = applyCalibration(cal, sample.rgb);
      const PatchError error = scorePatch(corrected, targets[i]);
      report += reportLine(i, layout.patches[i].name, sample.rgb, corrected, error, sample.clipped || excluded[i]);
      // Excluded patches count towards the averages too; they are marked in the report but not
      // left out of the sums.
      sum76 += error.deltaE76;
      sum2000 += error.deltaE2000;
    }
    // Keeps the averages defined (0 / 1) should there be no patches.
    const double count = n > 0 ? static_cast<double>(n) : 1.0;
    // The thirteenth number belongs to fit mode 2 alone. The fine correction of mode 3 does not
    // fit into this text; it reaches the outputs through the image, the report and the LUT.
    std::string text = matrixText(cal, options.fitMode == 2);

    // Every sample inside the image is written below, so the tiles need no zero fill.
    std::optional<core::ImageBuffer> out = makeOutputImage(ctx, descriptor(), image->desc, core::TileFill::ForOverwrite);
    if (!out) return;
    const int channels = image->desc.channels;
    // Input and output share one description, so tile.index and the row offsets address the same
    // pixels in both. Working by rows of tile.columns pixels keeps to the part of a tile that lies
    // inside the image.
    forEachOutputTile(ctx, *out, [&](const TileSpan& tile) {
      const float* in = image->tiles[tile.index]->data;
      for (int y = 0; y < tile.rows; ++y) {
        applyCalibrationRow(cal, in + tileOffset(0, y, channels), tile.out + tileOffset(0, y, channels),
                            tile.columns, channels);
      }
    });
    // Samples the complete transform, fine correction included. The cost grows with the cube of
    // the size: 65 points per axis mean 274,625 colours.
    core::Lut3d lut = calibrationLut(ctx, cal, lutSizeOf(std::get<long long>(ctx.param("lutSize"))));

    setImageOutput(ctx, descriptor(), kImageOut, std::move(*out));
    setTypedOutput(ctx, descriptor(), kMatrixOut, std::move(text));
    setTypedOutput(ctx, descriptor(), kDeltaEOut, sum76 / count);
    setTypedOutput(ctx, descriptor(), kReportOut, std::move(report));
    setTypedOutput(ctx, descriptor(), kDeltaE2000Out, sum2000 / count);
    setTypedOutput(ctx, descriptor(), kLutOut, std::move(lut));
  }
};

runtime::ParamSpec makeUnitFloatParam(const std::string& key, const std::string& label, double value) {
  return {.key = key, .label = label, .kind = runtime::ParamKind::Float, .defaultValue = value, .min = 0.0,
          .max = 1.0, .uiHint = "slider"};
}

// The eight corner fractions x1, y1 ... x4, y4 (keys and labels with the
// prefixes), spanning the whole image by default.
std::vector<runtime::ParamSpec> makeCornerParams(const std::string& keyPrefix, const std::string& labelPrefix) {
  // Places and default positions follow the corner order of ChartCorners; a different order here
  // would label or preset the wrong corner.
  static constexpr const char* kPlaces[4] = {"oben links", "oben rechts", "unten rechts", "unten links"};
  static constexpr double kX[4] = {0.0, 1.0, 1.0, 0.0};
  static constexpr double kY[4] = {0.0, 0.0, 1.0, 1.0};
  std::vector<runtime::ParamSpec> params;
  for (int k = 0; k < 4; ++k) {
    // Keys count from 1, matching the names readChartCorners puts together.
    const std::string n = std::to_string(k + 1);
    const std::string place = std::string(" (") + kPlaces[k] + ")";
    params.push_back(makeUnitFloatParam(keyPrefix + "x" + n, labelPrefix + "X" + n + place, kX[k]));
    params.push_back(makeUnitFloatParam(keyPrefix + "y" + n, labelPrefix + "Y" + n + place, kY[k]));
  }
  return params;
}

// The range stays within what loadReferenceCsv accepts, which is 1 to 32.
runtime::ParamSpec makeGridSizeParam(const char* key, const char* label, long long value) {
  return {.key = key, .label = label, .kind = runtime::ParamKind::Int, .defaultValue = value, .min = 2LL,
          .max = 32LL, .uiHint = "slider"};
}

// The stored value is the position of a label in the list, and evaluate compares it with fixed
// numbers. Reordering or inserting labels therefore changes what saved values mean; new choices
// belong at the end.
runtime::ParamSpec makeOptions(const char* key, const char* label, long long value, std::vector<std::string> labels) {
  return {.key = key, .label = label, .kind = runtime::ParamKind::Enum, .defaultValue = value,
          .enumLabels = std::move(labels)};
}

runtime::ParamSpec makeFlag(const char* key, const char* label, bool value) {
  return {.key = key, .label = label, .kind = runtime::ParamKind::Bool, .defaultValue = value};
}

}  // namespace

bool registerColorCheckerNode(runtime::NodeRegistry& registry, const core::BuiltinTypes& types) {
  runtime::NodeDescriptor d;
  d.typeId = "velto.color.colorchecker";
  d.displayName = "Farbkarte";
  d.category = "Color";
  d.description =
      "Berechnet aus einem Foto einer Farbtafel (ColorChecker Classic/Passport, oder ein Raster mit Referenzdatei "
      "wie Digital SG und ChromaDuMonde) Weißabgleich, Farbmatrix und auf Wunsch eine nichtlineare Feinkorrektur "
      "für eine ganze Fotoserie, ohne KI. Alternativ gleicht der Node Kamera B über zwei Tafelaufnahmen an Kamera A "
      "an. Liefert das korrigierte Bild, die Matrix als Text für Farbmatrix, einen Fehlerbericht (ΔE je Feld) und das "
      "Ergebnis als LUT.";
  d.version = {0, 1, 0};
  // evaluate fetches these by position: 0 is the image to correct, 1 the chart photo of camera A.
  d.inputs = {{"image", types.image.id, false}, {"chartA", types.image.id, true}};
  // Same order as the Output enum, whose values serve as positions in this list.
  d.outputs = {{"image", types.image.id, false},   {"matrix", types.text.id, false},
               {"deltaE", types.scalar.id, false}, {"report", types.text.id, false},
               {"deltaE2000", types.scalar.id, false}, {"lut", types.lut.id, false}};
  // The keys and value types have to agree with the ctx.param reads in evaluate, where std::get
  // throws on a different type. The positions matter too, because the corner parameters are
  // inserted by index below.
  d.params = {
      makeOptions("mode", "Modus", 0, {"Vier Ecken", "Ganzes Bild ist die Karte"}),
      makeOptions("reference", "Referenz", 0,
                  {"ColorChecker Classic (nach 2014)", "ColorChecker Classic (vor 2014)"}),
      makeFlag("whiteBalance", "Weißabgleich", true),
      makeOptions("fitMode", "Anpassung", 0,
                  {"3x3-Matrix", "Nur Weißabgleich", "Matrix + Helligkeitskurve", "Matrix + nichtlineare Feinkorrektur"}),
      makeFlag("preserveWhite", "Weiß erhalten", true),
      makeOptions("chartType", "Tafeltyp", 0,
                  {"ColorChecker Classic / Passport (24)", "Raster mit Referenzdatei (Digital SG, ChromaDuMonde, eigene)"}),
      {.key = "referenceFile", .label = "Referenzdatei (CSV)", .kind = runtime::ParamKind::File,
       .defaultValue = std::string(), .uiHint = "filepicker", .auxLabelsA = {"Referenzwerte (*.csv *.txt)"}},
      makeGridSizeParam("gridCols", "Raster Spalten", 14),
      makeGridSizeParam("gridRows", "Raster Zeilen", 10),
      makeOptions("target", "Ziel", 0, {"Auf Referenzwerte kalibrieren", "Kamera B auf Kamera A angleichen"}),
      gradingSlider("fineRange", "Reichweite Feinkorrektur", 0.25, 0.05, 1.0),
      gradingSlider("fineSmoothing", "Glättung Feinkorrektur", 0.02, 0.0, 0.5),
      makeOptions("lutSize", "LUT-Größe", 1, {"17", "33", "65"}),
  };
  // The corners follow the mode, camera A's corners the target.
  const std::vector<runtime::ParamSpec> corners = makeCornerParams("", "");
  const std::vector<runtime::ParamSpec> cornersA = makeCornerParams("a", "Kamera A: ");
  // Index 10 lies right after "target", and this insertion has to come first. Inserting the eight
  // image corners at index 1 beforehand would move "target" from 9 to 17, and camera A's corners
  // would land in the wrong place. A parameter added before "target" above shifts this index as
  // well.
  d.params.insert(d.params.begin() + 10, cornersA.begin(), cornersA.end());
  d.params.insert(d.params.begin() + 1, corners.begin(), corners.end());
  // The corners can lie anywhere in the image, so samplePatches may read any pixel, and the fit
  // needs every patch before the first output pixel can be computed.
  d.flags = runtime::NodeFlags::NeedsWholeImage;
  return registry.registerNode(d, runtime::makeNodeFactory<ColorCheckerNode>(d));
}

}  // namespace velto::nodes::detail
