#include "uxpaddon/frame.h"

#include <cstdlib>
#include <cstring>
#include <stdexcept>
#include <string>

#include "uxpaddon/addon_state.h"

namespace velto::uxpaddon {

CallArgs fetchArgs(uxp_addon_env env, uxp_addon_callback_info info, std::size_t offered) {
  CallArgs args;
  args.env = env;
  std::size_t count = offered < kMaxArgs ? offered : kMaxArgs;
  callHost(addonState().hostApi.get_cb_info, "uxp_addon_get_cb_info", env, info, &count, args.slots.data(),
           static_cast<uxp_addon_value*>(nullptr), static_cast<void**>(nullptr));
  args.count = count;
  return args;
}

void raiseJsError(uxp_addon_env env, char const* message) noexcept {
  auto const throwError = addonState().hostApi.throw_error;
  if (throwError != nullptr) (void)throwError(env, nullptr, message);
}

void throwCapiError(std::string_view function, velto_error* err) {
  std::string message(function);
  message += ": ";
  if (err != nullptr && err->message != nullptr) {
    message += err->message;
  } else {
    message += "unknown error";
  }
  velto_error_free(err);
  throw std::runtime_error(message);
}

uxp_addon_value takeCText(uxp_addon_env env, char const* function, char* text, std::size_t const* length) {
  if (text == nullptr) throwCapiError(function, nullptr);
  std::string copy;
  try {
    copy = length != nullptr ? std::string(text, *length) : std::string(text);
  } catch (...) {
    std::free(text);
    throw;
  }
  std::free(text);
  return makeString(env, copy);
}

uxp_addon_value takeBytesObject(uxp_addon_env env, std::uint8_t* bytes, std::size_t size, char* extension) {
  struct Owned {
    std::uint8_t* bytes;
    char* extension;
    ~Owned() {
      std::free(bytes);
      std::free(extension);
    }
  } const owned{bytes, extension};
  uxp_addon_host_api const& host = addonState().hostApi;
  void* data = nullptr;
  uxp_addon_value buffer = nullptr;
  callHost(host.create_arraybuffer, "uxp_addon_create_arraybuffer", env, size, &data, &buffer);
  if (size != 0 && bytes != nullptr && data != nullptr) std::memcpy(data, bytes, size);
  uxp_addon_value object = nullptr;
  callHost(host.create_object, "uxp_addon_create_object", env, &object);
  callHost(host.set_named_property, "uxp_addon_set_named_property", env, object, "data", buffer);
  uxp_addon_value const ext = makeString(env, extension != nullptr ? extension : "");
  callHost(host.set_named_property, "uxp_addon_set_named_property", env, object, "extension", ext);
  return object;
}

uxp_addon_value undefinedValue(uxp_addon_env env) {
  uxp_addon_value value = nullptr;
  callHost(addonState().hostApi.get_undefined, "uxp_addon_get_undefined", env, &value);
  return value;
}

uxp_addon_value makeString(uxp_addon_env env, std::string_view text) {
  uxp_addon_value value = nullptr;
  callHost(addonState().hostApi.create_string_utf8, "uxp_addon_create_string_utf8", env, text.data(), text.size(),
           &value);
  return value;
}

std::int32_t typeOf(uxp_addon_env env, uxp_addon_value value) {
  std::int32_t type = 0;
  callHost(addonState().hostApi.type_of, "uxp_addon_typeof", env, value, &type);
  return type;
}

bool isArrayBuffer(uxp_addon_env env, uxp_addon_value value) {
  bool result = false;
  callHost(addonState().hostApi.is_arraybuffer, "uxp_addon_is_arraybuffer", env, value, &result);
  return result;
}

ArrayBufferBytes arrayBufferBytes(uxp_addon_env env, uxp_addon_value value) {
  void* data = nullptr;
  std::size_t size = 0;
  callHost(addonState().hostApi.get_arraybuffer_info, "uxp_addon_get_arraybuffer_info", env, value, &data, &size);
  return {static_cast<std::uint8_t const*>(data), data != nullptr ? size : 0};
}

}  // namespace velto::uxpaddon
