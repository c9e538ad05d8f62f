#pragma once

// The frame every JavaScript function body runs in: fetching arguments,
// turning every exception into a JavaScript error, and the small value
// helpers the bodies share.

#include <array>
#include <cstddef>
#include <cstdint>
#include <exception>
#include <string_view>

#include "capi/velto.h"
#include "uxpaddon/host_api.h"

namespace velto::uxpaddon {

inline constexpr std::size_t kMaxArgs = 7;

// The arguments of one call. An argument is given when its position is below
// `count`; an explicit undefined counts as given.
struct CallArgs {
  uxp_addon_env env = nullptr;
  std::array<uxp_addon_value, kMaxArgs> slots{};
  std::size_t count = 0;

  bool given(std::size_t index) const noexcept { return index < count; }
  uxp_addon_value operator[](std::size_t index) const noexcept { return slots[index]; }
};

// Offers `offered` slots (1 to 7) and takes the count of arguments passed.
CallArgs fetchArgs(uxp_addon_env env, uxp_addon_callback_info info, std::size_t offered);

// Raises a JavaScript error with `message`; a failing host entry is ignored,
// since there is no one left to tell.
void raiseJsError(uxp_addon_env env, char const* message) noexcept;

// Takes the message of a failed C API call ("unknown error" without a record),
// frees the record and throws "<function>: <message>".
[[noreturn]] void throwCapiError(std::string_view function, velto_error* err);

// A text the C API handed out (malloc'd), released here and returned as a
// JavaScript string. `length` is the reported length; without one the text
// runs to its NUL. A null text throws "<function>: unknown error".
uxp_addon_value takeCText(uxp_addon_env env, char const* function, char* text, std::size_t const* length);

// {data, extension}: an ArrayBuffer with a copy of the bytes, then the
// extension ("" for null). Both C buffers are released, also on failure.
uxp_addon_value takeBytesObject(uxp_addon_env env, std::uint8_t* bytes, std::size_t size, char* extension);

uxp_addon_value undefinedValue(uxp_addon_env env);
uxp_addon_value makeString(uxp_addon_env env, std::string_view text);
std::int32_t typeOf(uxp_addon_env env, uxp_addon_value value);
bool isArrayBuffer(uxp_addon_env env, uxp_addon_value value);

// A borrowed view of an ArrayBuffer's bytes, valid during the call.
struct ArrayBufferBytes {
  std::uint8_t const* data = nullptr;
  std::size_t size = 0;
};
ArrayBufferBytes arrayBufferBytes(uxp_addon_env env, uxp_addon_value value);

// The native callback around a body: no exception leaves it; a caught one
// becomes a JavaScript error and the callback returns null.
template <uxp_addon_value (*Body)(uxp_addon_env, uxp_addon_callback_info)>
uxp_addon_value jsFunction(uxp_addon_env env, uxp_addon_callback_info info) noexcept {
  try {
    return Body(env, info);
  } catch (std::exception const& e) {
    raiseJsError(env, e.what());
  } catch (...) {
    raiseJsError(env, "unknown error in velto_player.uxpaddon");
  }
  return nullptr;
}

}  // namespace velto::uxpaddon
