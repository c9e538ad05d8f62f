#pragma once

#include <clocale>
#include <string>

namespace velto::testing {

// Switches the whole process to the German locale (decimal comma) for the
// life of the guard, where the system has it; active() tells whether it does.
class GermanProcessLocale {
 public:
  GermanProcessLocale() {
    const char* current = std::setlocale(LC_ALL, nullptr);
    saved_ = current != nullptr ? current : "C";
    active_ = std::setlocale(LC_ALL, "de_DE.UTF-8") != nullptr && *std::localeconv()->decimal_point == ',';
  }
  ~GermanProcessLocale() { std::setlocale(LC_ALL, saved_.c_str()); }
  GermanProcessLocale(const GermanProcessLocale&) = delete;
  GermanProcessLocale& operator=(const GermanProcessLocale&) = delete;

  bool active() const { return active_; }

 private:
  std::string saved_;
  bool active_ = false;
};

}  // namespace velto::testing
