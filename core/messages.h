#pragma once

#include <cstdint>
#include <string>
#include <string_view>

namespace velto::core {

enum class MessageLocale : std::uint32_t { German = 0, English = 1 };

// The process-wide message language. The add-on never changes it (its messages
// come out in German); the installer sets it once at start.
void setMessageLocale(MessageLocale locale) noexcept;
// Stores a raw value; anything other than 1 reads as German.
void setMessageLocaleValue(std::uint32_t value) noexcept;
MessageLocale messageLocale() noexcept;

// Picks the English text when the message language is English, else the German.
std::string localizedMessage(std::string_view german, std::string_view english);

// A library's own text as it goes into a message: up to its first line break,
// with the spaces and tabs before that removed, so that the message stays one
// line (some libraries end their texts with a line feed).
std::string libraryTextLine(std::string_view text);

// The text on one line: each control character as its C escape ("\n" for a
// line break, "\x00" for a NUL byte), so that a file name holding one can
// neither break a message in two nor cut it short where it is passed on as a
// C string.
std::string escapedControlCharacters(std::string_view text);

}  // namespace velto::core
