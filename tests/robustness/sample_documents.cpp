#include "tests/robustness/sample_documents.h"

#include <nlohmann/json.hpp>

#include <algorithm>

#include "nodes/io/psd_writer.h"

namespace velto::testing {
namespace {

using nlohmann::json;

json value(const char* t, json v) { return {{"t", t}, {"v", std::move(v)}}; }

}  // namespace

std::string sampleChildPatch() {
  json doc = {{"format", "velto-patch"},
              {"formatVersion", 1},
              {"dependencies", json::array({{{"typeId", "velto.filter.boxblur"}, {"version", "0.1.0"}}})},
              {"ui", {{"elements", json::array({{{"type", "control"}, {"nodeId", 2}, {"param", "radius"},
                                                 {"label", "Radius"}}})}}},
              {"graph",
               {{"nodes", json::array({{{"id", 1}, {"type", "velto.struct.patchinput"},
                                        {"params", {{"name", value("string", "in")}}}},
                                       {{"id", 2}, {"type", "velto.filter.boxblur"},
                                        {"params", {{"radius", value("float", 3.5)}}}},
                                       {{"id", 3}, {"type", "velto.struct.patchoutput"},
                                        {"params", {{"name", value("string", "out")}}}}})},
                {"connections", json::array({{{"src", {1, 0}}, {"dst", {2, 0}}},
                                             {{"src", {2, 0}}, {"dst", {3, 0}}}})}}}};
  return doc.dump();
}

std::string sampleParentPatch(bool withTestPorts) {
  json nodes = json::array({
      {{"id", 1}, {"type", "velto.gen.solid"},
       {"params", {{"width", value("int", 64)}, {"height", value("int", 48)},
                   {"color", value("color", {0.2, 0.4, 0.6, 1.0})}}}},
      {{"id", 2}, {"type", "velto.filter.boxblur"}, {"params", {{"radius", value("float", 2.5)}}}},
      {{"id", 3}, {"type", "velto.filter.levels"},
       {"params", {{"gamma", value("float", 1.2)}, {"inWhite", value("float", 0.9)}}}},
      {{"id", 4}, {"type", "velto.blend.mix"},
       {"params", {{"mix", value("float", 0.5)}, {"mode", value("int", 1)}, {"useLayerAlpha", value("bool", true)}}}},
      {{"id", 5}, {"type", "velto.struct.subpatch"},
       {"params", {{"standalone", value("bool", true)}, {"embeddedGraphJson", value("string", sampleChildPatch())},
                   {"p2.radius", value("float", 1.5)}}}},
      {{"id", 6}, {"type", "velto.struct.subpatch"}, {"params", {{"patchFile", value("string", "child.velto")}}}},
      {{"id", 7}, {"type", "velto.struct.subpatch"}, {"params", {{"patchFile", value("string", "self.velto")}}}},
      {{"id", 8}, {"type", "velto.view.preview"}},
      {{"id", 9}, {"type", "velto.io.fileinput"}, {"params", {{"file", value("string", "missing.png")}}}},
  });
  if (withTestPorts) {
    nodes.push_back({{"id", 10}, {"type", "velto.test.ports"},
                     {"params", {{"inputs", value("string", "a:image; b:image; c:scalar")},
                                 {"outputs", value("string", "out:image")},
                                 {"curve", value("curve", {{0.0, 0.0}, {0.5, 0.6}, {1.0, 1.0}})}}}});
  } else {
    nodes.push_back({{"id", 10}, {"type", "velto.blend.mix"}, {"params", {{"mix", value("float", 0.25)}}}});
  }
  json connections = json::array({
      {{"src", {1, 0}}, {"dst", {2, 0}}}, {{"src", {2, 0}}, {"dst", {3, 0}}}, {{"src", {3, 0}}, {"dst", {4, 0}}},
      {{"src", {1, 0}}, {"dst", {4, 1}}}, {{"src", {4, 0}}, {"dst", {5, 0}}}, {{"src", {5, 0}}, {"dst", {8, 0}}},
      {{"src", {9, 0}}, {"dst", {6, 0}}}, {{"src", {6, 0}}, {"dst", {10, 0}}}, {{"src", {7, 0}}, {"dst", {10, 1}}},
  });
  json doc = {
      {"format", "velto-patch"},
      {"formatVersion", 1},
      {"dependencies", json::array({{{"typeId", "velto.gen.solid"}, {"version", "0.1.0"}},
                                    {{"typeId", "velto.filter.boxblur"}, {"version", "0.1.0"}},
                                    {{"typeId", "velto.struct.subpatch"}, {"version", "0.1.0"}}})},
      {"metadata", {{"name", "Probe"}, {"author", "Team"}, {"description", "Alles einmal"},
                    {"i18n", {{"en", {{"name", "Probe"}, {"description", "Everything once"}}}}},
                    {"exampleFor", "velto.filter.boxblur"}}},
      {"editor", {{"positions", {{"1", {10, 20}}, {"2", {30.5, -4}}}}}},
      {"ui", {{"elements", json::array({{{"type", "control"}, {"nodeId", 2}, {"param", "radius"}}})}}},
      {"graph", {{"nodes", nodes}, {"connections", connections}}},
  };
  return doc.dump(1);
}

void putLittleEndian16(std::vector<std::uint8_t>& b, std::size_t at, std::uint32_t v) {
  b[at] = static_cast<std::uint8_t>(v);
  b[at + 1] = static_cast<std::uint8_t>(v >> 8);
}

void putLittleEndian32(std::vector<std::uint8_t>& b, std::size_t at, std::uint32_t v) {
  for (int i = 0; i < 4; ++i) b[at + static_cast<std::size_t>(i)] = static_cast<std::uint8_t>(v >> (8 * i));
}

std::vector<std::uint8_t> sampleExifBlock() {
  std::vector<std::uint8_t> b(200, 0);
  b[0] = 'I';
  b[1] = 'I';
  putLittleEndian16(b, 2, 42);
  putLittleEndian32(b, 4, 8);
  auto entry = [&](std::size_t at, std::uint16_t tag, std::uint16_t type, std::uint32_t count, std::uint32_t v) {
    putLittleEndian16(b, at, tag);
    putLittleEndian16(b, at + 2, type);
    putLittleEndian32(b, at + 4, count);
    putLittleEndian32(b, at + 8, v);
  };
  putLittleEndian16(b, 8, 4);
  entry(10, 271, 2, 6, 120);       // "Canon" at 120
  entry(22, 272, 2, 4, 0x00585A);  // "ZX" inline
  entry(34, 274, 3, 1, 6);
  entry(46, 34665, 4, 1, 62);
  putLittleEndian16(b, 62, 4);
  entry(64, 34855, 3, 1, 400);
  entry(76, 33437, 5, 1, 130);
  entry(88, 33434, 5, 1, 138);
  entry(100, 36867, 2, 20, 146);
  const std::string make = "Canon";
  std::copy(make.begin(), make.end(), b.begin() + 120);
  putLittleEndian32(b, 130, 28);
  putLittleEndian32(b, 134, 10);
  putLittleEndian32(b, 138, 1);
  putLittleEndian32(b, 142, 250);
  const std::string date = "2024:05:06 07:08:09";
  std::copy(date.begin(), date.end(), b.begin() + 146);
  return b;
}

std::vector<std::uint8_t> sampleLayeredPsd() {
  std::vector<std::uint8_t> rgba(9 * 7 * 4, 128);
  nodes::detail::Rgba8PsdLayer layer;
  layer.name = "Ebene";
  layer.left = -2;
  layer.top = 1;
  layer.width = 4;
  layer.height = 3;
  layer.rgba.assign(4 * 3 * 4, 200);
  return nodes::detail::encodeRgba8Psd(9, 7, rgba, {layer});
}

}  // namespace velto::testing
