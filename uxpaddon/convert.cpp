#include "uxpaddon/convert.h"

#include <charconv>
#include <cmath>
#include <cstdlib>
#include <cstring>
#include <stdexcept>

#include <nlohmann/json.hpp>

#include "uxpaddon/addon_state.h"

namespace velto::uxpaddon {
namespace {

using nlohmann::json;

uxp_addon_host_api const& host() { return addonState().hostApi; }

// Shortest round-trip text of a number, independent of the locale.
std::string numberText(double value) {
  char buffer[32];
  auto const [end, ec] = std::to_chars(buffer, buffer + sizeof buffer, value);
  return ec == std::errc() ? std::string(buffer, end) : std::string();
}

[[noreturn]] void throwNotAnInteger(std::string const& text) {
  throw std::runtime_error("nodeId '" + text + "' ist keine Ganzzahl.");
}

json toJson(uxp_addon_env env, uxp_addon_value value, int depth) {
  switch (typeOf(env, value)) {
    case UXP_ADDON_TYPE_BOOLEAN: {
      bool b = false;
      callHost(host().get_value_bool, "uxp_addon_get_value_bool", env, value, &b);
      return json(b);
    }
    case UXP_ADDON_TYPE_NUMBER: {
      double d = 0.0;
      callHost(host().get_value_double, "uxp_addon_get_value_double", env, value, &d);
      return json(d);
    }
    case UXP_ADDON_TYPE_STRING:
      return json(argString(env, value));
    case UXP_ADDON_TYPE_OBJECT:
      break;
    default:  // undefined, null, symbol, function and the rest
      return json(nullptr);
  }

  if (depth >= kMaxJsonDepth) {
    throw std::runtime_error("Wert ist zu tief verschachtelt (mehr als " + std::to_string(kMaxJsonDepth) +
                             " Ebenen).");
  }
  bool array = false;
  callHost(host().is_array, "uxp_addon_is_array", env, value, &array);
  if (array) {
    std::uint32_t length = 0;
    callHost(host().get_array_length, "uxp_addon_get_array_length", env, value, &length);
    json result = json::array();
    for (std::uint32_t i = 0; i < length; ++i) {
      uxp_addon_value element = nullptr;
      callHost(host().get_element, "uxp_addon_get_element", env, value, i, &element);
      result.push_back(toJson(env, element, depth + 1));
    }
    return result;
  }

  uxp_addon_value names = nullptr;
  callHost(host().get_property_names, "uxp_addon_get_property_names", env, value, &names);
  std::uint32_t count = 0;
  callHost(host().get_array_length, "uxp_addon_get_array_length (property names)", env, names, &count);
  json result = json::object();
  for (std::uint32_t i = 0; i < count; ++i) {
    uxp_addon_value nameValue = nullptr;
    callHost(host().get_element, "uxp_addon_get_element (property name)", env, names, i, &nameValue);
    std::string const name = argString(env, nameValue);
    uxp_addon_value member = nullptr;
    callHost(host().get_named_property, "uxp_addon_get_named_property", env, value, name.c_str(), &member);
    result[name] = toJson(env, member, depth + 1);
  }
  return result;
}

void setIntProperty(uxp_addon_env env, uxp_addon_value object, char const* name, std::int32_t number) {
  uxp_addon_value value = nullptr;
  callHost(host().create_int32, "uxp_addon_create_int32", env, number, &value);
  callHost(host().set_named_property, "uxp_addon_set_named_property", env, object, name, value);
}

}  // namespace

std::string argString(uxp_addon_env env, uxp_addon_value value) {
  std::size_t length = 0;
  callHost(host().get_value_string_utf8, "uxp_addon_get_value_string_utf8 (length probe)", env, value,
           static_cast<char*>(nullptr), std::size_t{0}, &length);
  if (length == 0) return std::string();
  std::string text(length, '\0');
  std::size_t copied = 0;
  // The host writes a NUL after the bytes, into the string's own terminator slot.
  callHost(host().get_value_string_utf8, "uxp_addon_get_value_string_utf8 (copy)", env, value, text.data(),
           length + 1, &copied);
  text.resize(copied < length ? copied : length);
  return text;
}

std::int32_t argInt32(uxp_addon_env env, uxp_addon_value value, char const* name) {
  if (typeOf(env, value) != UXP_ADDON_TYPE_NUMBER) {
    throw std::runtime_error(std::string("Argument '") + name + "' ist keine Zahl (undefined/null/String?).");
  }
  double d = 0.0;
  callHost(host().get_value_double, "uxp_addon_get_value_double", env, value, &d);
  if (std::isnan(d) || d < -2147483648.0 || d > 2147483647.0) {
    throw std::runtime_error(std::string("Argument '") + name + "' liegt au\xC3\x9F" "erhalb int32.");
  }
  return static_cast<std::int32_t>(d);
}

std::uint64_t argNodeId(uxp_addon_env env, uxp_addon_value value) {
  std::int32_t const type = typeOf(env, value);
  if (type == UXP_ADDON_TYPE_NUMBER) {
    double d = 0.0;
    callHost(host().get_value_double, "uxp_addon_get_value_double", env, value, &d);
    // Only finite values below 2^64 have an unsigned 64-bit integer part;
    // anything else would be undefined behaviour in the conversion.
    if (!std::isfinite(d) || d >= 18446744073709551616.0) throwNotAnInteger(numberText(d));
    if (d < 1.0) return 0;
    return static_cast<std::uint64_t>(d);
  }
  if (type == UXP_ADDON_TYPE_STRING) {
    std::string const text = argString(env, value);
    bool const digitsOnly =
        !text.empty() && text.find_first_not_of("0123456789") == std::string::npos;
    if (!digitsOnly) throwNotAnInteger(text);
    return std::stoull(text, nullptr, 10);
  }
  throw std::runtime_error("nodeId ist weder Zahl noch numerischer String.");
}

velto_profile_kind profileKindFromName(std::string_view name) {
  if (name == "sRGB IEC61966-2.1") return VELTO_PROFILE_SRGB;
  if (name == "Adobe RGB (1998)") return VELTO_PROFILE_ADOBE_RGB;
  if (name == "Display P3") return VELTO_PROFILE_DISPLAY_P3;
  if (name == "ProPhoto RGB") return VELTO_PROFILE_PROPHOTO_RGB;
  throw std::runtime_error("unsupported profile: " + std::string(name));
}

velto_profile_kind optionalProfileKind(CallArgs const& args, std::size_t index) {
  if (!args.given(index) || typeOf(args.env, args[index]) != UXP_ADDON_TYPE_STRING) return VELTO_PROFILE_SRGB;
  return profileKindFromName(argString(args.env, args[index]));
}

std::string optionalString(CallArgs const& args, std::size_t index, std::string fallback) {
  if (!args.given(index) || typeOf(args.env, args[index]) != UXP_ADDON_TYPE_STRING) return fallback;
  return argString(args.env, args[index]);
}

void readImageSize(CallArgs const& args, velto_image& image) {
  image.width = argInt32(args.env, args[1], "width");
  image.height = argInt32(args.env, args[2], "height");
  image.channels = argInt32(args.env, args[3], "channels");
  image.depth = argInt32(args.env, args[4], "depth");
}

json jsToJson(uxp_addon_env env, uxp_addon_value value) { return toJson(env, value, 0); }

uxp_addon_value makeImageObject(uxp_addon_env env, velto_image& image) {
  void* bytes = nullptr;
  uxp_addon_value buffer = nullptr;
  callHost(host().create_arraybuffer, "uxp_addon_create_arraybuffer", env, image.data_size, &bytes, &buffer);
  if (image.data_size != 0 && image.data != nullptr && bytes != nullptr) {
    std::memcpy(bytes, image.data, image.data_size);
  }
  uxp_addon_value object = nullptr;
  callHost(host().create_object, "uxp_addon_create_object", env, &object);
  setIntProperty(env, object, "width", image.width);
  setIntProperty(env, object, "height", image.height);
  setIntProperty(env, object, "channels", image.channels);
  setIntProperty(env, object, "depth", image.depth);
  callHost(host().set_named_property, "uxp_addon_set_named_property", env, object, "data", buffer);

  std::free(image.data);
  image.width = 0;
  image.height = 0;
  image.channels = 0;
  image.depth = 0;
  image.data = nullptr;
  image.data_size = 0;
  return object;
}

uxp_addon_value processBuffer(CallArgs const& args, velto_profile profile) {
  uxp_addon_env const env = args.env;
  if (!isArrayBuffer(env, args[0])) throw std::runtime_error("process: first argument must be an ArrayBuffer");
  ArrayBufferBytes const bytes = arrayBufferBytes(env, args[0]);

  velto_image in{};
  readImageSize(args, in);
  in.profile = profile;
  in.scale = 0.0f;
  in.target_node_id = 0;
  // The C API only reads the host's bytes; they are borrowed for this call.
  in.data = const_cast<std::uint8_t*>(bytes.data);
  in.data_size = bytes.size;

  struct OwnedOutput {
    velto_image image{};
    ~OwnedOutput() { std::free(image.data); }
  } out;
  velto_error* err = nullptr;
  if (velto_patch_process(addonState().patch, &in, &out.image, &err) != 0) throwCapiError("process", err);
  return makeImageObject(env, out.image);
}

std::vector<std::string> collectDependencyTypeIds(std::string_view patchJson) {
  std::vector<std::string> ids;
  try {
    json const root = json::parse(patchJson.begin(), patchJson.end());
    if (!root.is_object()) return ids;
    auto const dependencies = root.find("dependencies");
    if (dependencies == root.end() || !dependencies->is_array()) return ids;
    for (json const& entry : *dependencies) {
      if (!entry.is_object()) continue;
      auto const typeId = entry.find("typeId");
      if (typeId != entry.end() && typeId->is_string()) ids.push_back(typeId->get<std::string>());
    }
  } catch (json::exception const&) {
    // What was read so far stands; a text that is no JSON has no dependencies.
  }
  return ids;
}

}  // namespace velto::uxpaddon
