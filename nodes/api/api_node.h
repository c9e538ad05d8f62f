#pragma once

// The HTTP service node "velto.io.api": settings read from its parameters and
// the key that names the stored answer of one exact request.

#include <string>

#include "models/http_client.h"
#include "nodes/api/api_types.h"
#include "runtime/eval_context.h"

namespace velto::nodes::detail {

// Stands in for the credential in the request the content key is made from,
// so the key never depends on the secret.
inline constexpr char kApiCredentialMarker[] = "\x01velto-secret\x01";

ApiNodeSettings readApiNodeSettings(runtime::EvalContext const& ctx);

// The text the content key is made from: the request built with the marker
// and the settings that change what an answer means.
std::string apiRequestKeyText(HttpRequest const& request, ApiNodeSettings const& settings);
// MD5 of that text.
std::string apiContentKey(HttpRequest const& request, ApiNodeSettings const& settings);

}  // namespace velto::nodes::detail
