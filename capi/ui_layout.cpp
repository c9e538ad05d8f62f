// The panel a patch without a usable layout gets from its list of controls.

#include <vector>

#include "capi/ui_document.h"

namespace velto::capi {
namespace {

// Turns a flat control list into a panel in two passes: the axis records of pad nodes are merged
// first, then the resulting entries are walked once and emitted as elements. Grouping therefore
// sees a merged pad as one entry. Ids count up from 1 in emission order, so a container precedes
// its children and 0 stays free to mean top level.
constexpr char const* kXyPadType = "velto.control.xypad";

bool isXyAxis(ControlSpec const& spec) {
  return spec.nodeTypeId == kXyPadType && (spec.param == "x" || spec.param == "y");
}

struct Entry {
  ControlSpec spec;
  bool xy = false;
};

// The two axis records of one XY pad node become one pad on "x", standing
// where the first of them stood.
std::vector<Entry> pairAxes(std::vector<ControlSpec> const& controls) {
  std::vector<Entry> entries;
  std::vector<bool> consumed(controls.size(), false);
  for (std::size_t i = 0; i < controls.size(); ++i) {
    if (consumed[i]) continue;
    ControlSpec const& spec = controls[i];
    if (!isXyAxis(spec)) {
      entries.push_back({spec, false});
      continue;
    }
    std::string const other = spec.param == "x" ? "y" : "x";
    std::size_t partner = i + 1;
    // Looking forward is enough, because an earlier matching axis would already have consumed this
    // one.
    while (partner < controls.size() &&
           (consumed[partner] || controls[partner].nodeId != spec.nodeId || controls[partner].param != other)) {
      ++partner;
    }
    // An axis without a partner still becomes a pad but keeps its own param, so a lone "y" stays
    // "y".
    if (partner == controls.size()) {
      entries.push_back({spec, true});
      continue;
    }
    consumed[partner] = true;
    // Label and group come from the "x" record even when "y" stood first: with y at 0 and x at 3,
    // the pad lands at 0 with the texts of 3.
    Entry pad{spec.param == "x" ? spec : controls[partner], true};
    pad.spec.param = "x";
    entries.push_back(std::move(pad));
  }
  return entries;
}

}  // namespace

UiElement makeControlElement(std::int32_t& nextId, ControlSpec const& spec, bool xy, std::int32_t parent) {
  UiElement e;
  e.id = nextId++;
  e.type = UiElementType::Control;
  e.parent = parent;
  e.nodeId = spec.nodeId;
  e.param = spec.param;
  e.label = spec.label;
  e.showValue = true;
  e.w = 320;
  if (xy) {
    e.h = 200;
    e.widget = "xypad";
  } else if (spec.type == "bool" || spec.type == "color") {
    e.h = 32;
  } else {
    e.h = spec.type == "curve" ? 160 : 56;
  }
  return e;
}

UiPanel layoutControls(std::vector<ControlSpec> const& controls) {
  UiPanel panel;
  std::vector<Entry> const entries = pairAxes(controls);
  std::int32_t nextId = 1;
  for (std::size_t i = 0; i < entries.size();) {
    std::string const& group = entries[i].spec.group;
    if (group.empty()) {
      panel.elements.push_back(makeControlElement(nextId, entries[i].spec, entries[i].xy, 0));
      ++i;
      continue;
    }
    UiElement container;
    container.id = nextId++;
    container.type = UiElementType::Container;
    container.title = group;
    container.w = 320;
    container.h = 120;
    container.layout.padding = "sm";
    std::int32_t const parent = container.id;
    panel.elements.push_back(std::move(container));
    // The first pass always matches, so i advances. Only adjacent entries join: groups A, B, A
    // give three containers, two of them titled A.
    for (; i < entries.size() && entries[i].spec.group == group; ++i) {
      panel.elements.push_back(makeControlElement(nextId, entries[i].spec, entries[i].xy, parent));
    }
  }
  return panel;
}

}  // namespace velto::capi
