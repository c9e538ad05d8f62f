#include "core/messages.h"

#include <atomic>

namespace velto::core {
namespace {
std::atomic<std::uint32_t> gMessageLocale{0};
}

void setMessageLocale(MessageLocale locale) noexcept {
  gMessageLocale.store(static_cast<std::uint32_t>(locale));
}

void setMessageLocaleValue(std::uint32_t value) noexcept { gMessageLocale.store(value); }

MessageLocale messageLocale() noexcept {
  return gMessageLocale.load() == 1 ? MessageLocale::English : MessageLocale::German;
}

std::string localizedMessage(std::string_view german, std::string_view english) {
  return std::string(messageLocale() == MessageLocale::English ? english : german);
}

std::string libraryTextLine(std::string_view text) {
  text = text.substr(0, text.find_first_of("\r\n"));
  const std::size_t end = text.find_last_not_of(" \t");
  return std::string(end == std::string_view::npos ? std::string_view() : text.substr(0, end + 1));
}

std::string escapedControlCharacters(std::string_view text) {
  std::string line;
  line.reserve(text.size());
  for (const char c : text) {
    const auto byte = static_cast<unsigned char>(c);
    if (byte >= 0x20 && byte != 0x7F) {
      line += c;
      continue;
    }
    switch (c) {
      case '\n': line += "\\n"; break;
      case '\r': line += "\\r"; break;
      case '\t': line += "\\t"; break;
      default: {
        static constexpr char kHex[] = "0123456789ABCDEF";
        line += "\\x";
        line += kHex[byte >> 4];
        line += kHex[byte & 0xF];
      }
    }
  }
  return line;
}

}  // namespace velto::core
