#pragma once

// The panel layout document: a patch's "ui" block (theme, minimum width, root
// layout, a flat element list whose parent links build the tree, image assets,
// style presets and look presets), its model, a forgiving reader and a writer
// of the current version 3. Internal to the C API: only its sources and their
// tests include this.

#include <cstdint>
#include <optional>
#include <string>
#include <unordered_map>
#include <utility>
#include <vector>

#include <nlohmann/json.hpp>

namespace velto::capi {

struct UiLayout {
  std::uint8_t mode = 0;       // 0 stack, 1 free
  std::uint8_t direction = 0;  // 0 vertical, 1 horizontal
  std::string gap = "md";
  std::string padding = "none";
  std::string align = "stretch";
  std::string justify = "start";
  bool wrap = false;
};

struct UiStyle {
  std::optional<std::string> borderColor;
  std::optional<std::int32_t> borderWidth;
  std::optional<std::string> fillColor;
  std::optional<std::string> accent;
  std::optional<std::string> textColor;
  std::optional<std::int32_t> fontSize;
  std::optional<std::int32_t> radius;
  std::optional<std::string> labelColor;
  std::optional<std::int32_t> padding;
  nlohmann::json extra = nlohmann::json::object();  // every other key, verbatim
};

struct UiAsset {
  std::string mime;
  std::string data;  // decoded bytes
};

enum class UiElementType : std::uint32_t {
  Control = 0,
  Heading = 1,
  Label = 2,
  Divider = 3,
  Image = 4,
  Container = 5,
  Section = 6,
  Tabs = 7,
  Tab = 8,
  Button = 9,
  ApplyOptions = 10,
  Opacity = 11,
  Histogram = 12,
  Status = 13,
  Link = 14,
  Intro = 15,
  Icon = 16,
  Presets = 17,
  Unknown = 18,
};

enum class UiSizing : std::uint32_t { Fill = 0, Hug = 1, Fixed = 2 };

struct UiElement {
  std::int32_t id = 0;
  UiElementType type = UiElementType::Unknown;
  std::int32_t x = 0, y = 0, w = 0, h = 0;
  std::int32_t parent = 0;  // 0: top level
  UiSizing width = UiSizing::Fill;
  UiSizing height = UiSizing::Hug;
  UiLayout layout;
  bool collapsed = false;
  std::int32_t activeTab = 0;
  std::uint64_t nodeId = 0;
  std::string param;
  std::string label;
  std::string labelEn;
  std::string help;
  std::string helpEn;
  std::string widget;
  bool showValue = true;
  bool orphaned = false;  // set by the panel model, never read or written here
  std::string text;
  std::string textEn;
  std::int32_t size = 1;
  std::string asset;
  std::string title;
  std::string titleEn;
  nlohmann::json raw;  // the whole object of an element of unknown type
  UiStyle style;
  nlohmann::json attributes = nlohmann::json::object();
};

struct UiPanel {
  std::string templateName = "orbisalDark";
  std::string background;
  std::string accent;
  std::string text;
  std::int32_t fontSize = 0;  // 0: unset
  std::int32_t radius = -1;   // -1: unset
  std::int32_t minWidth = 240;
  UiLayout layout{.padding = "lg"};
  std::vector<UiElement> elements;
  std::unordered_map<std::string, UiAsset> assets;
  std::vector<std::pair<std::string, UiStyle>> stylePresets;
  nlohmann::json presets = nlohmann::json::array();
};

// The "type" text of a known element type; empty for Unknown.
std::string const& uiElementTypeName(UiElementType type);

UiPanel parseUiBlock(nlohmann::json const& ui);
nlohmann::json writeUiBlock(UiPanel const& panel);

UiStyle parseUiStyle(nlohmann::json const& object);
nlohmann::json writeUiStyle(UiStyle const& style);
UiLayout parseUiLayout(nlohmann::json const& value, UiLayout const& defaults);
nlohmann::json writeUiLayout(UiLayout const& layout);
bool isSpacingToken(std::string const& text);
UiSizing parseUiSizing(std::string const& text, UiSizing fallback);

// A node id written as decimal text: leading blanks skipped, digits up to the
// first other character. Nothing when no digit comes first (a sign included)
// or the number does not fit 64 bits.
std::optional<std::uint64_t> readUnsignedDecimal(std::string const& text);

std::string base64Encode(std::string const& bytes);
// Never fails: blanks and "=" are skipped wherever they stand, characters
// outside the alphabet are ignored, leftover bits at the end are dropped.
std::string base64Decode(std::string const& text);

// The value to keep under `key` in the attributes of an element of `type`, or
// nothing when the key is no attribute of that type or the value does not fit.
std::optional<nlohmann::json> sanitizeUiAttribute(UiElementType type, std::string const& key,
                                                  nlohmann::json const& value);

// One control of a patch's older control list, as the automatic layout takes it.
struct ControlSpec {
  std::uint64_t nodeId = 0;
  std::string param;
  std::string label;
  std::string group;
  std::string type;  // kind name of the parameter ("float", "color", …)
  std::string nodeTypeId;
};

// A plain vertical panel: ungrouped controls at the top level, each run of
// controls sharing a group in a container of that title, the two axes of an
// XY pad node merged into one pad.
UiPanel layoutControls(std::vector<ControlSpec> const& controls);
UiElement makeControlElement(std::int32_t& nextId, ControlSpec const& spec, bool xy, std::int32_t parent);

}  // namespace velto::capi
