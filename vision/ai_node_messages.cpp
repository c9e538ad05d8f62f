#include "vision/ai_node_messages.h"

#include "core/messages.h"

namespace velto::core {

std::string modelMissingMessage(std::string_view deTitle, std::string_view enTitle, std::string_view deDetail,
                                std::string_view enDetail) {
  const bool english = messageLocale() == MessageLocale::English;
  std::string text(english ? enTitle : deTitle);
  text += english ? ": AI model missing \u2013 download it in Velto under Options \u203a AI Models."
                  : ": KI-Modell fehlt \u2013 in Velto unter Optionen \u203a KI-Modelle laden.";
  const std::string_view detail = english ? enDetail : deDetail;
  if (!detail.empty()) {
    text += ' ';
    text += detail;
  }
  return text;
}

}  // namespace velto::core
