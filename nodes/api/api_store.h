#pragma once

// The result store of the HTTP service node: every successful answer is kept
// as files named by its content key, so that later evaluations, also after a
// restart, show it without calling the service again; a link file per inputs
// fingerprint names the answer stored last for that configuration.

#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "nodes/api/api_types.h"

namespace velto::nodes::detail {

// Replaces `target` by `bytes` as a whole (through a temporary file renamed
// onto it), creating missing parent folders; false when it could not.
bool writeFileAtomically(std::filesystem::path const& target, std::string const& bytes);

// Writes the body, the downloads, the description and (with a link key) the
// link; true when all but the link were written. Sets the stored paths in
// `result`. Nothing is written for a result that is not ok, without a content
// key or with an empty store folder. Never throws but for memory exhaustion.
bool storeApiResult(std::string const& storeDir, ApiResult& result, std::string const& linkKey);

// The description file's text (JSON, two-space indent) for `result` with its
// downloads named as stored; bytes that are not UTF-8 come out as U+FFFD.
std::string apiResultDescription(ApiResult const& result);

// The answer stored under `contentKey` (32 lower-case hex digits), or none
// when nothing usable is stored: a missing, unparsable or wrongly typed
// description or a missing body. Downloads whose files are gone are left out.
std::optional<ApiResult> loadApiResult(std::string const& storeDir, std::string const& contentKey);

// The content key a link file's text names, when it is a well-formed link.
std::optional<std::string> linkedContentKey(std::string_view linkText);

// The whole file, or none when it cannot be opened.
std::optional<std::vector<std::uint8_t>> readWholeFile(std::string const& path);

// True for 32 lower-case hexadecimal digits, the form of every store key.
bool isStoreKey(std::string_view key);

// MD5 of the configuration and the text, number and file inputs (not the
// pixels of image inputs): names the link to the answer stored last.
std::string apiInputsFingerprint(ApiNodeSettings const& settings, std::vector<ApiInputValue> const& values);
// The text that fingerprint is made from.
std::string apiInputsFingerprintText(ApiNodeSettings const& settings, std::vector<ApiInputValue> const& values);

}  // namespace velto::nodes::detail
