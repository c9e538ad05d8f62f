#pragma once

// One call of the HTTP service node's service: the submit, in job mode the
// polling of a status URL until a done or fail value, then the downloads of
// the result files the answer names.

#include <functional>
#include <string>
#include <vector>

#include "models/http_client.h"
#include "nodes/api/api_policy.h"
#include "nodes/api/api_types.h"
#include "runtime/eval_context.h"

namespace velto::nodes::detail {

// Fills `out` with the answer or a failure text; never throws for a service or
// transfer failure. A cancelled call leaves the error "cancelled".
void runApiJob(ApiResult& out, runtime::EvalContext& ctx, ApiNodeSettings const& settings, HttpRequest const& submitted,
               std::vector<ApiInputValue> const& inputs, std::function<bool()> const& cancelled,
               ApiNetworkPolicy const& policy);

// Every "{{job}}" replaced by the job id; inserted text is not searched again.
std::string replaceJobPlaceholder(std::string const& text, std::string const& jobId);

// Items separated by "," or ";", blanks around them removed, empty ones dropped.
std::vector<std::string> splitValueList(std::string const& list);

// The status URL template with its placeholders percent-encoded (the
// credential is never inserted); unknown names stay as written.
std::string expandStatusUrl(ApiNodeSettings const& settings, std::vector<ApiInputValue> const& inputs,
                            std::string const& jobId);

}  // namespace velto::nodes::detail
