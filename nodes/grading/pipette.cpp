/*
 * Answers panel requests about one parameter: whether it takes a picked colour, and what that
 * colour would change. A request first goes through resolvePipetteAxis, which uses the node's type
 * id, the key and the current values to choose a colour space and axis. buildPipetteJson then
 * samples the colour in that space, and collectUpdates turns the sample into new parameter values.
 * The resolver and the update rules read the same parameters with the same fallbacks, so they must
 * change together. Nothing is stored between calls; results leave as JSON text.
 */
#include "nodes/grading/pipette.h"

#include <algorithm>
#include <cmath>
#include <optional>
#include <string_view>
#include <utility>
#include <variant>
#include <vector>

#include <nlohmann/json.hpp>

#include "core/color.h"
#include "core/color/gamut_mapper.h"
#include "core/color/srgb_transfer.h"
#include "nodes/grading/hue_space.h"
#include "nodes/grading/qualifier_masks.h"

namespace velto::nodes::detail {

namespace {

// Rows of the colour-space table, so these numbers have to follow the order of that table.
constexpr std::uint32_t kRgb = 0;
constexpr std::uint32_t kHsv = 1;
constexpr std::uint32_t kOklab = 6;

using Updates = std::vector<std::pair<std::string, runtime::ParamValue>>;

// The layer-and-channel prefix ("thisGray") and channel (0 grey … 3 blue) of a
// blend-if handle key.
struct BlendIfHandle {
  std::string prefix;
  int channel = 0;
};

// Compares the key with all 32 spellings blendIfParamKey builds instead of parsing it, so the
// accepted keys follow that function. The prefix is put together from the word tables and must
// match the start of those keys, because blendIfUpdates appends the handle names to it.
std::optional<BlendIfHandle> blendIfHandle(std::string const& key) {
  for (int layer = 0; layer < 2; ++layer) {
    for (int channel = 0; channel < 4; ++channel) {
      for (int handle = 0; handle < 4; ++handle) {
        if (key == blendIfParamKey(layer == 0, channel, handle)) {
          return BlendIfHandle{std::string(kBlendIfLayerWords[static_cast<std::size_t>(layer)]) +
                                   kBlendIfChannelWords[static_cast<std::size_t>(channel)],
                               channel};
        }
      }
    }
  }
  return std::nullopt;
}

// The prefix "q1" … "q4" of a mask builder range key ("q2SoftHigh").
std::optional<std::string> qualifierRangePrefix(std::string const& key) {
  // The length test comes first so that both index reads and the substr below stay inside the
  // string. Other keys of the same qualifier, such as "q2Channel" or "q2Space", fail the suffix
  // test that follows.
  if (key.size() < 3 || key[0] != 'q' || key[1] < '1' || key[1] > '4') return std::nullopt;
  std::string_view const rest = std::string_view(key).substr(2);
  if (rest != "Min" && rest != "Max" && rest != "SoftLow" && rest != "SoftHigh") return std::nullopt;
  return key.substr(0, 2);
}

// The fallback also applies when the parameter holds another kind: a double is not converted to an
// integer here, nor an integer to a double in doubleParam.
long long intParam(ParamGetter const& params, std::string const& key, long long fallback) {
  return fetchParam<long long>(params, key).value_or(fallback);
}

double doubleParam(ParamGetter const& params, std::string const& key, double fallback) {
  return fetchParam<double>(params, key).value_or(fallback);
}

PipetteAxis hueCurveAxis(ParamGetter const& params, std::int32_t axis) {
  return {true, hueSpaceOfChoice(intParam(params, "colorSpace", 0)), axis};
}

bool isPairsKey(std::string const& key) { return key == "pairs" || key == "pairs.target"; }

// Taking doubles by value lets callers pass a float with double bounds, which std::clamp would
// refuse to deduce.
double clampDouble(double v, double lo, double hi) { return std::clamp(v, lo, hi); }

// The four handles of the blend-if range the key names move together until
// the middle of the split handles sits on the picked value, never so far that
// Black leaves 0 or White leaves 255.
Updates blendIfUpdates(BlendIfHandle const& handle, ParamGetter const& params, float const rgb[3]) {
  // The handles live on a 0 to 255 scale in the encoding the node compares in, so the linear pick
  // is sRGB-encoded unless "encoding" is 1.
  bool const linear = intParam(params, "encoding", 0) == 1;
  double scaled[3];
  for (int i = 0; i < 3; ++i) {
    float const c = linear ? rgb[i] : encodeSrgbMirrored(rgb[i]);
    scaled[i] = clampDouble(c, 0.0, 1.0) * 255.0;
  }
  // Grey weighs the already scaled channels with the Rec. 601 luma factors; channels 1 to 3 index
  // red, green and blue.
  double const v =
      handle.channel == 0 ? 0.299 * scaled[0] + 0.587 * scaled[1] + 0.114 * scaled[2] : scaled[handle.channel - 1];
  std::string const& p = handle.prefix;
  double const black = doubleParam(params, p + "Black", 0.0);
  double const splitBlack = doubleParam(params, p + "SplitBlack", 0.0);
  double const splitWhite = doubleParam(params, p + "SplitWhite", 255.0);
  double const white = doubleParam(params, p + "White", 255.0);
  double const shift = v - (splitBlack + splitWhite) / 2.0;
  // One shift for all four handles keeps their spacing; the outer two limit it. Handles 0, 50,
  // 100, 150 with a picked 200 ask for 125 but get 105, giving 105, 155, 205, 255. A range already
  // spanning 0 to 255 does not move.
  double const delta = shift < -black ? -black : std::min(shift, 255.0 - white);
  return {{p + "Black", clampDouble(black + delta, 0.0, 255.0)},
          {p + "SplitBlack", clampDouble(splitBlack + delta, 0.0, 255.0)},
          {p + "SplitWhite", clampDouble(splitWhite + delta, 0.0, 255.0)},
          {p + "White", clampDouble(white + delta, 0.0, 255.0)}};
}

double wrapNegative(double x) { return x < 0.0 ? x + 1.0 : x; }
double frac(double x) { return x - std::floor(x); }

// The qualifier's range (soft zones kept) centred on the picked value, then
// the qualifier switched on. Nothing when the picked colour has no such
// coordinate value (below 0).
Updates qualifierUpdates(std::string const& q, ParamGetter const& params, PipetteSample const& sample,
                         float const rgb[3]) {
  int const channel = clampQualifierChannel(intParam(params, q + "Channel", 0));
  // resolvePipetteAxis derives the space from this same parameter, so the sample's coordinates are
  // already in it.
  std::uint32_t const space = qualifierSpaceOfChoice(intParam(params, q + "Space", 0));
  double v = 0.0;
  // Channels 3 and up take red, green or blue straight from the picked linear colour, whatever the
  // space.
  if (channel >= 3) {
    v = clampDouble(rgb[channel - 3], 0.0, 1.0);
  } else if (space == kRgb) {
    v = sample.normalized[static_cast<std::size_t>(channel)];
  } else {
    float const picked = channel == 0 ? sample.hue : (channel == 1 ? sample.chroma : sample.lightness);
    // Leaving here also leaves the qualifier's Active value alone.
    if (picked < 0.0f) return {};
    v = picked;
  }
  double softLow = doubleParam(params, q + "SoftLow", 0.0);
  double min = doubleParam(params, q + "Min", 0.0);
  double max = doubleParam(params, q + "Max", 1.0);
  double softHigh = doubleParam(params, q + "SoftHigh", 1.0);
  // Hue is a circle, so a range may cross 0 with min above max; the other coordinates are handled
  // as a straight line below.
  if (channel == 0 && space != kRgb) {
    // A range covering the full circle has no centre to move and stays as it is.
    if (min > 0.0 || max < 1.0) {
      // Example: soft ends 0.35 and 0.7 around 0.4 to 0.6, with a picked hue of 0.05. Width is 0.2
      // and the soft zones are 0.05 and 0.1, so the range becomes 0.95 to 0.15 with soft ends 0.9
      // and 0.25.
      double const width = wrapNegative(max - min);
      double low = wrapNegative(min - softLow);
      // A full turn means both handles sit on the same point of the circle, as with min 1 and
      // softLow 0, so the soft zone counts as empty.
      if (low >= 1.0) low = 0.0;
      double high = wrapNegative(softHigh - max);
      if (high >= 1.0) high = 0.0;
      min = frac(v - width / 2.0);
      max = frac(v + width / 2.0);
      softLow = frac(min - low);
      softHigh = frac(max + high);
    }
  } else {
    double const shift = v - (min + max) / 2.0;
    // The soft ends limit the shift so the range keeps its shape. With 0.1, 0.2, 0.4, 0.5 and a
    // picked 0.9 the wanted 0.6 is cut to 0.5, giving 0.6, 0.7, 0.9, 1.0.
    double const delta = shift < -softLow ? -softLow : (shift > 1.0 - softHigh ? 1.0 - softHigh : shift);
    softLow = clampDouble(softLow + delta, 0.0, 1.0);
    min = clampDouble(min + delta, 0.0, 1.0);
    max = clampDouble(max + delta, 0.0, 1.0);
    softHigh = clampDouble(softHigh + delta, 0.0, 1.0);
  }
  // Active is proposed even if the range did not move, so a pick on a full range still switches
  // the qualifier on.
  return {{q + "SoftLow", softLow}, {q + "Min", min}, {q + "Max", max}, {q + "SoftHigh", softHigh},
          {q + "Active", true}};
}

Updates collectUpdates(std::string const& typeId, std::string const& key, ParamGetter const& params,
                       PipetteSample const& sample, float const rgb[3]) {
  // Tested before the type rules, as in resolvePipetteAxis: a colour parameter on any node takes
  // the pick itself and keeps its alpha.
  if (std::optional<core::Color> const current = fetchParam<core::Color>(params, key)) {
    return {{key, core::Color{rgb[0], rgb[1], rgb[2], current->a}}};
  }
  if (typeId == "velto.adjust.huetonecurve") {
    // The centre is in degrees while the sampled hue is a fraction of a turn: 0.25 becomes 90. A
    // pick on "range" or "soft" moves the centre too.
    if (key != "tone" && sample.hue >= 0.0f) return {{"center", static_cast<double>(sample.hue) * 360.0}};
    return {};
  }
  if (typeId == "velto.blend.blendif") {
    if (std::optional<BlendIfHandle> const handle = blendIfHandle(key)) return blendIfUpdates(*handle, params, rgb);
    return {};
  }
  if (typeId == "velto.filter.maskbuilder") {
    if (std::optional<std::string> const q = qualifierRangePrefix(key)) {
      return qualifierUpdates(*q, params, sample, rgb);
    }
  }
  // Curve, grid and pair parameters end here: the pick is supported, but the answer carries only
  // coordinates and an empty update list.
  return {};
}

nlohmann::json floatArray(std::array<float, 3> const& values) {
  return nlohmann::json::array(
      {static_cast<double>(values[0]), static_cast<double>(values[1]), static_cast<double>(values[2])});
}

// Colours are held linear but leave sRGB-encoded, with alpha untouched. A rule that proposes a new
// kind of value needs its own branch here, or it is written as null.
nlohmann::json updateValueJson(runtime::ParamValue const& value) {
  if (double const* d = std::get_if<double>(&value)) return *d;
  if (bool const* b = std::get_if<bool>(&value)) return *b;
  if (core::Color const* c = std::get_if<core::Color>(&value)) {
    return nlohmann::json::array({static_cast<double>(encodeSrgbMirrored(c->r)),
                                  static_cast<double>(encodeSrgbMirrored(c->g)),
                                  static_cast<double>(encodeSrgbMirrored(c->b)), static_cast<double>(c->a)});
  }
  return nullptr;  // the rules propose no other kind
}

}  // namespace

PipetteAxis resolvePipetteAxis(runtime::NodeDescriptor const& descriptor, std::string const& key,
                               ParamGetter const& params) {
  if (fetchParam<core::Color>(params, key)) return {true, kHsv, -1};
  std::string const& type = descriptor.typeId;
  if (type == "velto.adjust.selectivecolorcurves") {
    if (key.starts_with("hueVs")) return hueCurveAxis(params, 0);
    if (key.starts_with("satVs")) return hueCurveAxis(params, 1);
    if (key.starts_with("lumVs")) return hueCurveAxis(params, 2);
  } else if (type == "velto.adjust.huetonecurve") {
    if (key == "tone") return hueCurveAxis(params, 2);
    if (key == "center" || key == "range" || key == "soft") return hueCurveAxis(params, -1);
  } else if (type == "velto.filter.curvemask") {
    if (key == "curve") {
      // A missing channel means lightness. Clamping happens before the narrowing cast, so an
      // out-of-range 7 becomes 2 and -3 becomes 0.
      std::optional<long long> const channel = fetchParam<long long>(params, "channel");
      return hueCurveAxis(params, channel ? static_cast<std::int32_t>(std::clamp(*channel, 0LL, 2LL)) : 2);
    }
  } else if (type == "velto.blend.blendif") {
    if (blendIfHandle(key)) return {true, kRgb, -1};
  } else if (type == "velto.filter.maskbuilder") {
    if (std::optional<std::string> const q = qualifierRangePrefix(key)) {
      return {true, qualifierSpaceOfChoice(intParam(params, *q + "Space", 0)), -1};
    }
  } else if (type == "velto.color.polargrid") {
    if (key == "grid") return {true, kOklab, -1};
  } else if (type == "velto.color.chromawarp" || type == "velto.color.refmatch") {
    if (isPairsKey(key)) return {true, kOklab, -1};
  }
  return {};
}

std::string pipetteAxisJson(runtime::NodeDescriptor const& descriptor, std::string const& key,
                            ParamGetter const& params) {
  PipetteAxis const axis = resolvePipetteAxis(descriptor, key, params);
  // Unsupported is an empty string here, whereas buildPipetteJson answers with a JSON object.
  if (!axis.supported) return std::string();
  nlohmann::json entry;
  entry["axis"] = axis.axis;
  entry["space"] = std::string(colorSpaceInfo(axis.space).key);
  return entry.dump();
}

std::string buildPipetteJson(runtime::NodeDescriptor const& descriptor, std::string const& key,
                             ParamGetter const& params, float r, float g, float b) {
  PipetteAxis const axis = resolvePipetteAxis(descriptor, key, params);
  if (!axis.supported) return R"({"supported":false})";
  float const rgb[3] = {r, g, b};
  // The space has to be resolved before sampling, since every coordinate in the answer and the
  // updates depends on it.
  PipetteSample const sample = pipetteColorSpaceSample(rgb, axis.space, gradingColorSettings());
  Updates const updates = collectUpdates(descriptor.typeId, key, params, sample, rgb);
  // Stays -1 when the parameter has no single axis, as for colours and blend-if handles.
  double axisValue = -1.0;
  if (axis.axis == 0) axisValue = sample.hue;
  if (axis.axis == 1) axisValue = sample.chroma;
  if (axis.axis == 2) axisValue = sample.lightness;
  // nlohmann's default object sorts its keys, so the output order does not depend on the order of
  // these assignments.
  nlohmann::json answer;
  answer["axis"] = axis.axis;
  answer["axisValue"] = axisValue;
  answer["chroma"] = static_cast<double>(sample.chroma);
  answer["coords"] = floatArray(sample.coords);
  answer["hue"] = static_cast<double>(sample.hue);
  answer["lightness"] = static_cast<double>(sample.lightness);
  answer["normalized"] = floatArray(sample.normalized);
  answer["rgb"] = floatArray(sample.rgb);
  answer["space"] = std::string(colorSpaceInfo(sample.space).key);
  answer["supported"] = true;
  nlohmann::json list = nlohmann::json::array();
  for (auto const& [param, value] : updates) list.push_back({{"param", param}, {"value", updateValueJson(value)}});
  answer["updates"] = std::move(list);
  return answer.dump();
}

}  // namespace velto::nodes::detail
