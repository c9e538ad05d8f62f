#include "capi/ui_document.h"

#include <algorithm>
#include <array>
#include <charconv>
#include <cstddef>
#include <limits>

#include "capi/param_values.h"

namespace velto::capi {
namespace {

using nlohmann::json;

constexpr std::size_t kTypeCount = 18;
constexpr char kBase64Alphabet[] = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";

std::array<std::string, kTypeCount + 1> const& typeNames() {
  static std::array<std::string, kTypeCount + 1> const names = {
      "control", "heading",      "label",   "divider",   "image",  "container", "section",
      "tabs",    "tab",          "button",  "applyoptions", "opacity", "histogram", "status",
      "link",    "intro",        "icon",    "presets",   ""};
  return names;
}

UiElementType parseType(std::string const& text) {
  auto const& names = typeNames();
  for (std::size_t i = 0; i < kTypeCount; ++i) {
    if (names[i] == text) return static_cast<UiElementType>(i);
  }
  return UiElementType::Unknown;
}

// The three readers every key goes through: a missing key, or one of another
// JSON type, gives the default.
std::string readText(json const& object, char const* key) {
  if (!object.is_object()) return {};
  auto const found = object.find(key);
  return found != object.end() && found->is_string() ? found->get<std::string>() : std::string();
}

std::int32_t readInt(json const& object, char const* key, std::int32_t fallback) {
  if (!object.is_object()) return fallback;
  auto const found = object.find(key);
  // Huge numbers (1e300) saturate before any clamp is applied.
  return found != object.end() && found->is_number() ? saturatedInt32(*found) : fallback;
}

bool readBool(json const& object, char const* key, bool fallback) {
  if (!object.is_object()) return fallback;
  auto const found = object.find(key);
  return found != object.end() && found->is_boolean() ? found->get<bool>() : fallback;
}

json const& member(json const& object, char const* key) {
  static json const none;
  if (!object.is_object()) return none;
  auto const found = object.find(key);
  return found != object.end() ? *found : none;
}

bool isContainerLike(UiElementType type) {
  return type == UiElementType::Container || type == UiElementType::Section || type == UiElementType::Tabs ||
         type == UiElementType::Tab;
}

bool isWidget(UiElementType type) {
  auto const value = static_cast<std::uint32_t>(type);
  return value >= static_cast<std::uint32_t>(UiElementType::Button) &&
         value <= static_cast<std::uint32_t>(UiElementType::Presets);
}

std::uint64_t readNodeId(json const& object) {
  json const& value = member(object, "nodeId");
  if (value.is_number_unsigned()) return value.get<std::uint64_t>();
  if (value.is_string()) return readUnsignedDecimal(value.get<std::string>()).value_or(0);
  return 0;
}

UiLayout elementLayoutDefaults(UiElementType type, bool oldGroupFrame) {
  UiLayout layout;
  if (type == UiElementType::Tabs) layout.gap = "none";
  if (type == UiElementType::Section || type == UiElementType::Tab) layout.padding = "sm";
  if (oldGroupFrame) layout.mode = 1;
  return layout;
}

bool oneOf(std::string const& text, std::initializer_list<char const*> values) {
  return std::any_of(values.begin(), values.end(), [&](char const* v) { return text == v; });
}

void readTheme(json const& style, UiPanel& panel) {
  std::string const templateName = readText(style, "template");
  if (templateName == "orbisalDark" || templateName == "photoshop") panel.templateName = templateName;
  panel.background = readText(style, "background");
  panel.accent = readText(style, "accent");
  panel.text = readText(style, "text");
  panel.fontSize = std::max(readInt(style, "fontSize", 0), 0);
  panel.radius = std::max(readInt(style, "radius", -1), -1);
}

UiElement readElement(json const& object, bool upgrade) {
  UiElement e;
  e.id = readInt(object, "id", 0);
  std::string const typeText = readText(object, "type");
  bool const oldGroupFrame = upgrade && typeText == "groupframe";
  e.type = oldGroupFrame ? UiElementType::Container : parseType(typeText);

  json const& frame = member(object, "frame");
  e.x = std::max(readInt(frame, "x", 0), 0);
  e.y = std::max(readInt(frame, "y", 0), 0);
  e.w = std::max(readInt(frame, "w", 0), 8);
  e.h = std::max(readInt(frame, "h", 0), 8);
  e.parent = readInt(object, "parent", 0);
  if (e.type == UiElementType::Unknown) {
    e.raw = object;
    return e;
  }
  e.width = parseUiSizing(readText(object, "width"), upgrade ? UiSizing::Fixed : UiSizing::Fill);
  e.height = parseUiSizing(readText(object, "height"), upgrade ? UiSizing::Fixed : UiSizing::Hug);

  switch (e.type) {
    case UiElementType::Control:
      e.nodeId = readNodeId(object);
      e.param = readText(object, "param");
      e.label = readText(object, "label");
      e.widget = readText(object, "widget");
      e.showValue = readBool(object, "showValue", true);
      break;
    case UiElementType::Heading: {
      e.text = readText(object, "text");
      std::int32_t const size = readInt(object, "size", 1);
      e.size = size == 1 || size == 2 ? size : 1;
      break;
    }
    case UiElementType::Label:
      e.text = readText(object, "text");
      break;
    case UiElementType::Image:
      e.asset = readText(object, "asset");
      break;
    default:
      if (isContainerLike(e.type)) {
        e.title = readText(object, "title");
        e.layout = parseUiLayout(member(object, "layout"), elementLayoutDefaults(e.type, oldGroupFrame));
        e.collapsed = readBool(object, "collapsed", false);
        e.activeTab = std::max(readInt(object, "activeTab", 0), 0);
      } else if (isWidget(e.type)) {
        e.text = readText(object, "text");
        e.title = readText(object, "title");
      }
      break;
  }
  for (auto const& [key, value] : object.items()) {
    if (std::optional<json> accepted = sanitizeUiAttribute(e.type, key, value)) e.attributes[key] = std::move(*accepted);
  }
  e.textEn = readText(object, "textEn");
  e.labelEn = readText(object, "labelEn");
  e.titleEn = readText(object, "titleEn");
  e.help = readText(object, "help");
  e.helpEn = readText(object, "helpEn");
  if (json const& style = member(object, "style"); style.is_object() && !style.empty()) e.style = parseUiStyle(style);
  if (oldGroupFrame && !e.style.borderWidth) e.style.borderWidth = 1;
  return e;
}

// The first element with `id`, or null.
UiElement const* findElement(std::vector<UiElement> const& elements, std::int32_t id) {
  for (UiElement const& e : elements) {
    if (e.id == id) return &e;
  }
  return nullptr;
}

bool parentAllowed(std::vector<UiElement> const& elements, UiElement const& e) {
  UiElement const* parent = findElement(elements, e.parent);
  if (parent == nullptr || e.parent == e.id) return false;
  bool const intoTabs = parent->type == UiElementType::Tabs;
  bool const isTab = e.type == UiElementType::Tab;
  if (intoTabs || isTab) {
    if (!(intoTabs && isTab)) return false;
  } else if (parent->type != UiElementType::Container && parent->type != UiElementType::Section &&
             parent->type != UiElementType::Tab) {
    return false;
  }
  // The walk up must end without coming back to the element.
  std::int32_t current = e.parent;
  for (std::size_t steps = 0; steps <= elements.size(); ++steps) {
    UiElement const* reached = findElement(elements, current);
    if (reached == nullptr || reached->parent == 0) return true;
    if (reached->parent == e.id) return false;
    current = reached->parent;
  }
  return false;
}

void fixUpElements(std::vector<UiElement>& elements) {
  for (UiElement& e : elements) {
    if (e.type != UiElementType::Tab) continue;
    UiElement const* parent = e.parent != 0 ? findElement(elements, e.parent) : nullptr;
    if (parent == nullptr || parent->type != UiElementType::Tabs) e.type = UiElementType::Container;
  }
  for (UiElement& e : elements) {
    if (e.parent != 0 && !parentAllowed(elements, e)) e.parent = 0;
  }
}

void readAssets(json const& assets, UiPanel& panel) {
  if (!assets.is_object()) return;
  for (auto const& [name, value] : assets.items()) {
    if (!value.is_object()) continue;
    panel.assets[name] = UiAsset{readText(value, "mime"), base64Decode(readText(value, "data"))};
  }
}

void readStylePresets(json const& presets, UiPanel& panel) {
  if (!presets.is_array()) return;
  for (json const& entry : presets) {
    if (!entry.is_object()) continue;
    json const& style = member(entry, "style");
    panel.stylePresets.emplace_back(readText(entry, "name"), style.is_object() ? parseUiStyle(style) : UiStyle{});
  }
}

void readLookPresets(json const& presets, UiPanel& panel) {
  if (!presets.is_array()) return;
  for (json const& entry : presets) {
    if (member(entry, "id").is_string() && member(entry, "values").is_array()) panel.presets.push_back(entry);
  }
}

json writeElement(UiElement const& e) {
  if (e.type == UiElementType::Unknown) return e.raw;
  json out = json::object();
  out["id"] = e.id;
  out["type"] = uiElementTypeName(e.type);
  if (e.parent != 0) out["parent"] = e.parent;
  out["frame"] = {{"x", e.x}, {"y", e.y}, {"w", e.w}, {"h", e.h}};
  if (e.width != UiSizing::Fill) out["width"] = e.width == UiSizing::Hug ? "hug" : "fixed";
  if (e.height != UiSizing::Hug) out["height"] = e.height == UiSizing::Fill ? "fill" : "fixed";
  switch (e.type) {
    case UiElementType::Control:
      out["nodeId"] = std::to_string(e.nodeId);
      out["param"] = e.param;
      if (!e.label.empty()) out["label"] = e.label;
      if (!e.widget.empty()) out["widget"] = e.widget;
      out["showValue"] = e.showValue;
      break;
    case UiElementType::Heading:
      out["text"] = e.text;
      out["size"] = e.size;
      break;
    case UiElementType::Label:
      out["text"] = e.text;
      break;
    case UiElementType::Image:
      out["asset"] = e.asset;
      break;
    default:
      if (isContainerLike(e.type)) {
        if (!e.title.empty()) out["title"] = e.title;
        out["layout"] = writeUiLayout(e.layout);
        if (e.type == UiElementType::Section && e.collapsed) out["collapsed"] = true;
        if (e.type == UiElementType::Tabs && e.activeTab >= 1) out["activeTab"] = e.activeTab;
      } else if (isWidget(e.type)) {
        if (!e.text.empty()) out["text"] = e.text;
        if (!e.title.empty()) out["title"] = e.title;
      }
      break;
  }
  if (e.attributes.is_object()) {
    for (auto const& [key, value] : e.attributes.items()) out[key] = value;
  }
  if (!e.textEn.empty()) out["textEn"] = e.textEn;
  if (!e.labelEn.empty()) out["labelEn"] = e.labelEn;
  if (!e.titleEn.empty()) out["titleEn"] = e.titleEn;
  if (!e.help.empty()) out["help"] = e.help;
  if (!e.helpEn.empty()) out["helpEn"] = e.helpEn;
  if (json style = writeUiStyle(e.style); !style.empty()) out["style"] = std::move(style);
  return out;
}

}  // namespace

std::string const& uiElementTypeName(UiElementType type) {
  auto const index = static_cast<std::size_t>(type);
  return typeNames()[index < kTypeCount ? index : kTypeCount];
}

std::optional<std::uint64_t> readUnsignedDecimal(std::string const& text) {
  std::size_t const start = text.find_first_not_of(" \t\n\v\f\r");
  if (start == std::string::npos) return std::nullopt;
  std::uint64_t value = 0;
  auto const [end, error] = std::from_chars(text.data() + start, text.data() + text.size(), value);
  if (error != std::errc()) return std::nullopt;
  return value;
}

bool isSpacingToken(std::string const& text) { return oneOf(text, {"none", "xs", "sm", "md", "lg", "xl"}); }

UiSizing parseUiSizing(std::string const& text, UiSizing fallback) {
  if (text == "fill") return UiSizing::Fill;
  if (text == "hug") return UiSizing::Hug;
  if (text == "fixed") return UiSizing::Fixed;
  return fallback;
}

UiLayout parseUiLayout(json const& value, UiLayout const& defaults) {
  UiLayout layout = defaults;
  if (!value.is_object()) return layout;
  std::string const mode = readText(value, "mode");
  if (mode == "stack" || mode == "free") layout.mode = mode == "free" ? 1 : 0;
  std::string const direction = readText(value, "direction");
  if (direction == "vertical" || direction == "horizontal") layout.direction = direction == "horizontal" ? 1 : 0;
  if (std::string gap = readText(value, "gap"); isSpacingToken(gap)) layout.gap = std::move(gap);
  if (std::string padding = readText(value, "padding"); isSpacingToken(padding)) layout.padding = std::move(padding);
  if (std::string align = readText(value, "align"); oneOf(align, {"start", "end", "center", "stretch"})) {
    layout.align = std::move(align);
  }
  if (std::string justify = readText(value, "justify"); oneOf(justify, {"start", "end", "center", "space-between"})) {
    layout.justify = std::move(justify);
  }
  layout.wrap = readBool(value, "wrap", layout.wrap);
  return layout;
}

json writeUiLayout(UiLayout const& layout) {
  return {{"mode", layout.mode == 1 ? "free" : "stack"},
          {"direction", layout.direction == 1 ? "horizontal" : "vertical"},
          {"gap", layout.gap},
          {"padding", layout.padding},
          {"align", layout.align},
          {"justify", layout.justify},
          {"wrap", layout.wrap}};
}

UiStyle parseUiStyle(json const& object) {
  UiStyle style;
  if (!object.is_object()) return style;
  auto text = [](json const& v, std::optional<std::string>& field) {
    if (v.is_string()) field = v.get<std::string>();
  };
  auto number = [](json const& v, std::optional<std::int32_t>& field) {
    if (v.is_number()) field = saturatedInt32(v);
  };
  for (auto const& [key, value] : object.items()) {
    if (key == "borderColor") text(value, style.borderColor);
    else if (key == "borderWidth") number(value, style.borderWidth);
    else if (key == "fillColor") text(value, style.fillColor);
    else if (key == "accent") text(value, style.accent);
    else if (key == "textColor") text(value, style.textColor);
    else if (key == "fontSize") number(value, style.fontSize);
    else if (key == "radius") number(value, style.radius);
    else if (key == "labelColor") text(value, style.labelColor);
    else if (key == "padding") number(value, style.padding);
    else style.extra[key] = value;
  }
  return style;
}

json writeUiStyle(UiStyle const& style) {
  json out = style.extra.is_object() ? style.extra : json::object();
  auto put = [&out](char const* key, auto const& field) {
    if (field) out[key] = *field;
  };
  put("borderColor", style.borderColor);
  put("borderWidth", style.borderWidth);
  put("fillColor", style.fillColor);
  put("accent", style.accent);
  put("textColor", style.textColor);
  put("fontSize", style.fontSize);
  put("radius", style.radius);
  put("labelColor", style.labelColor);
  put("padding", style.padding);
  return out;
}

UiPanel parseUiBlock(json const& ui) {
  UiPanel panel;
  if (!ui.is_object()) return panel;
  if (json const& style = member(ui, "style"); style.is_object()) readTheme(style, panel);
  std::int32_t const version = readInt(ui, "version", 3);
  bool const upgrade = version < 3;
  std::int32_t const widthDefault = upgrade ? readInt(ui, "panelWidth", 240) : 240;
  panel.minWidth = std::clamp(readInt(ui, "minWidth", widthDefault), 160, 1200);

  UiLayout rootDefaults = panel.layout;
  if (upgrade) {
    rootDefaults.mode = 1;
    rootDefaults.padding = "none";
  }
  panel.layout = parseUiLayout(member(ui, "layout"), rootDefaults);

  if (json const& elements = member(ui, "elements"); elements.is_array()) {
    for (json const& entry : elements) {
      if (entry.is_object()) panel.elements.push_back(readElement(entry, upgrade));
    }
  }
  fixUpElements(panel.elements);
  readAssets(member(ui, "assets"), panel);
  readStylePresets(member(ui, "stylePresets"), panel);
  readLookPresets(member(ui, "presets"), panel);
  return panel;
}

json writeUiBlock(UiPanel const& panel) {
  json ui = json::object();
  ui["version"] = 3;
  json style = {{"template", panel.templateName}};
  if (!panel.background.empty()) style["background"] = panel.background;
  if (!panel.accent.empty()) style["accent"] = panel.accent;
  if (!panel.text.empty()) style["text"] = panel.text;
  if (panel.fontSize >= 1) style["fontSize"] = panel.fontSize;
  if (panel.radius >= 0) style["radius"] = panel.radius;
  ui["style"] = std::move(style);
  ui["minWidth"] = panel.minWidth;
  ui["layout"] = writeUiLayout(panel.layout);
  json elements = json::array();
  for (UiElement const& e : panel.elements) elements.push_back(writeElement(e));
  ui["elements"] = std::move(elements);
  json assets = json::object();
  for (auto const& [name, asset] : panel.assets) assets[name] = {{"mime", asset.mime}, {"data", base64Encode(asset.data)}};
  ui["assets"] = std::move(assets);
  json stylePresets = json::array();
  for (auto const& [name, presetStyle] : panel.stylePresets) {
    stylePresets.push_back({{"name", name}, {"style", writeUiStyle(presetStyle)}});
  }
  ui["stylePresets"] = std::move(stylePresets);
  if ((panel.presets.is_array() || panel.presets.is_object()) && !panel.presets.empty()) ui["presets"] = panel.presets;
  return ui;
}

std::string base64Encode(std::string const& bytes) {
  char const* const kAlphabet = kBase64Alphabet;
  std::string out;
  out.reserve((bytes.size() + 2) / 3 * 4);
  std::size_t i = 0;
  for (; i + 3 <= bytes.size(); i += 3) {
    std::uint32_t const v = static_cast<std::uint32_t>(static_cast<unsigned char>(bytes[i])) << 16 |
                            static_cast<std::uint32_t>(static_cast<unsigned char>(bytes[i + 1])) << 8 |
                            static_cast<unsigned char>(bytes[i + 2]);
    out += kAlphabet[v >> 18 & 63];
    out += kAlphabet[v >> 12 & 63];
    out += kAlphabet[v >> 6 & 63];
    out += kAlphabet[v & 63];
  }
  std::size_t const rest = bytes.size() - i;
  if (rest > 0) {
    std::uint32_t v = static_cast<std::uint32_t>(static_cast<unsigned char>(bytes[i])) << 16;
    if (rest == 2) v |= static_cast<std::uint32_t>(static_cast<unsigned char>(bytes[i + 1])) << 8;
    out += kAlphabet[v >> 18 & 63];
    out += kAlphabet[v >> 12 & 63];
    out += rest == 2 ? kAlphabet[v >> 6 & 63] : '=';
    out += '=';
  }
  return out;
}

std::string base64Decode(std::string const& text) {
  static std::array<std::int8_t, 256> const table = [] {
    std::array<std::int8_t, 256> t{};
    t.fill(-1);
    for (int i = 0; i < 64; ++i) t[static_cast<unsigned char>(kBase64Alphabet[i])] = static_cast<std::int8_t>(i);
    return t;
  }();
  std::string out;
  if (text.size() >= 32) out.reserve(text.size() / 4 * 3);
  std::uint32_t bits = 0;
  int pending = 0;
  for (char const c : text) {
    std::int8_t const v = table[static_cast<unsigned char>(c)];
    if (v < 0) continue;  // blanks, "=" and anything outside the alphabet
    bits = (bits << 6 | static_cast<std::uint32_t>(v)) & 0xFFFFFFu;
    pending += 6;
    if (pending >= 8) {
      pending -= 8;
      out += static_cast<char>(bits >> pending & 0xFFu);
    }
  }
  return out;
}

}  // namespace velto::capi
