// The add-on's conversion of JavaScript arguments: the input, read as JSON,
// becomes a value tree in a stand-in host, and jsToJson must give back the same
// document (numbers as floating point) or refuse one nested too deeply; every
// leaf goes through the scalar conversions, and the raw text through the
// dependency scan of a patch text.

#include <nlohmann/json.hpp>

#include <stdexcept>
#include <string>

#include "fuzz/fuzz_support.h"
#include "fuzz/fuzz_target.h"
#include "tests/uxpaddon/fake_host.h"
#include "uxpaddon/addon_state.h"
#include "uxpaddon/convert.h"

namespace {

using nlohmann::json;
using velto::testing::FakeHost;
using velto::testing::FakeValue;

// The document as host values, and with its numbers as floating point, as
// jsToJson writes them.
struct Built {
  FakeValue* value = nullptr;
  json expected;
  int depth = 0;  // levels of arrays and objects
};

Built build(FakeHost& host, const json& document) {
  switch (document.type()) {
    case json::value_t::null:
      return {host.null(), json(nullptr), 0};
    case json::value_t::boolean:
      return {host.boolean(document.get<bool>()), document, 0};
    case json::value_t::number_integer:
    case json::value_t::number_unsigned:
    case json::value_t::number_float: {
      const double d = document.get<double>();
      return {host.number(d), json(d), 0};
    }
    case json::value_t::string:
      return {host.string(document.get<std::string>()), document, 0};
    case json::value_t::array: {
      Built out{nullptr, json::array(), 1};
      std::vector<FakeValue*> elements;
      for (const json& element : document) {
        Built inner = build(host, element);
        elements.push_back(inner.value);
        out.expected.push_back(std::move(inner.expected));
        out.depth = std::max(out.depth, inner.depth + 1);
      }
      out.value = host.array(std::move(elements));
      return out;
    }
    case json::value_t::object: {
      Built out{host.object(), json::object(), 1};
      for (const auto& [key, member] : document.items()) {
        Built inner = build(host, member);
        host.set(out.value, key, inner.value);
        out.expected[key] = std::move(inner.expected);
        out.depth = std::max(out.depth, inner.depth + 1);
      }
      return out;
    }
    default:
      return {host.undefined(), json(nullptr), 0};
  }
}

// Every leaf through the scalar conversions; a refusal is an exception the
// add-on hands to JavaScript.
void convertLeaves(FakeHost& host, FakeValue* value, int& budget) {
  if (--budget < 0) return;
  using velto::uxpaddon::argInt32;
  using velto::uxpaddon::argNodeId;
  using velto::uxpaddon::profileKindFromName;
  const uxp_addon_value handle = FakeHost::handle(value);
  auto refusedCleanly = [](auto&& call) {
    try {
      call();
    } catch (const std::exception&) {
    }
  };
  switch (value->kind) {
    case FakeValue::Kind::Number:
      refusedCleanly([&] { (void)argInt32(host.env(), handle, "value"); });
      refusedCleanly([&] { (void)argNodeId(host.env(), handle); });
      break;
    case FakeValue::Kind::String:
      refusedCleanly([&] { (void)argNodeId(host.env(), handle); });
      refusedCleanly([&] { (void)profileKindFromName(velto::uxpaddon::argString(host.env(), handle)); });
      break;
    case FakeValue::Kind::Array:
      for (FakeValue* element : value->elements) convertLeaves(host, element, budget);
      break;
    case FakeValue::Kind::Object:
      for (const auto& member : value->members) convertLeaves(host, member.second, budget);
      break;
    default:
      break;
  }
}

}  // namespace

VELTO_FUZZ_TARGET(uxpaddon_convert) {
  const std::string_view text = velto::fuzz::asText(data, size);
  (void)velto::uxpaddon::collectDependencyTypeIds(text);
  const json document = json::parse(text, nullptr, /*allow_exceptions=*/false);
  if (document.is_discarded()) return 0;

  FakeHost host;  // a fresh host per input: it keeps every value until it goes
  velto::uxpaddon::addonState().hostApi = host.api();
  const Built built = build(host, document);
  try {
    const json converted = velto::uxpaddon::jsToJson(host.env(), FakeHost::handle(built.value));
    velto::fuzz::check(built.depth <= velto::uxpaddon::kMaxJsonDepth, "jsToJson went past its depth limit");
    velto::fuzz::check(converted == built.expected, "jsToJson changed the document");
  } catch (const std::runtime_error&) {
    velto::fuzz::check(built.depth > velto::uxpaddon::kMaxJsonDepth, "jsToJson refused a document within its limit");
  }
  int budget = 256;
  convertLeaves(host, built.value, budget);
  return 0;
}
