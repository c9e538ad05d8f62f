// Signed model lists through verifyModelList. An input whose first byte is
// even is a list text that is signed here with a key of the target's own, so
// the list reader behind the signature check is reached; an odd one holds the
// list, its signature and the list address, separated by NUL bytes, all
// outside our control. Either way: a list whose entries are usable as they
// stand, or a refusal with a message.

#include <array>
#include <cstdint>
#include <set>
#include <string>
#include <vector>

#include "fuzz/fuzz_support.h"
#include "fuzz/fuzz_target.h"
#include "models/model_list.h"
#include "models/model_text.h"
#include "models/store_files.h"
#include "tests/models/list_signing.h"

namespace {

bool isLowerHex64(const std::string& text) {
  return text.size() == 64 && text.find_first_not_of("0123456789abcdef") == std::string::npos;
}

}  // namespace

VELTO_FUZZ_TARGET(model_list) {
  using namespace velto;
  if (size == 0) return -1;
  static const velto::models::test::ListSigningKey signer(0x5e, 7);
  static const std::array<std::uint8_t, 32> key = signer.publicKey();
  const std::string_view rest = fuzz::asText(data + 1, size - 1);
  std::string list;
  std::string signature;
  std::string url = "https://models.example.org/v1/models.json";
  if (data[0] % 2 == 0) {
    list = std::string(rest);
    signature = signer.sign(list);
    fuzz::check(!signature.empty(), "cannot sign the model list");
  } else {
    const std::vector<std::string_view> parts = fuzz::splitInput(rest, std::string_view("\0", 1));
    list = std::string(parts[0]);
    if (parts.size() > 1) signature = std::string(parts[1]);
    if (parts.size() > 2) url = std::string(parts[2]);
  }
  const models::ListResult result = models::verifyModelList(list, signature, key, url);
  if (!result.ok) {
    fuzz::check(!result.message.empty(), "model list refused without a message");
    fuzz::check(result.list.models.empty(), "a refused model list hands out entries");
    fuzz::check(result.skipped.empty(), "a refused model list names entries it left out");
    return 0;
  }
  fuzz::check(result.message.empty(), "an accepted model list carries a message");
  for (const std::string& line : result.skipped) fuzz::check(!line.empty(), "an entry left out without a line");
  std::set<std::string> ids;
  std::set<std::string> packages;
  for (const models::ModelEntry& entry : result.list.models) {
    fuzz::check(ids.insert(entry.id).second, "two model entries of one id");
    fuzz::check(packages.insert(entry.package).second, "two model entries on one package");
    fuzz::check(!models::store::isStoreFileName(entry.package), "a model package on one of the store's own files");
    fuzz::check(models::isSafeName(entry.id) && models::isSafeName(entry.package) && entry.size > 0 &&
                    isLowerHex64(entry.sha256),
                "model entry not well formed");
    fuzz::check(entry.url.rfind("https://", 0) == 0 || entry.url.rfind("http://127.0.0.1", 0) == 0 ||
                    entry.url.rfind("http://localhost", 0) == 0,
                "model download address neither HTTPS nor this machine");
  }
  return 0;
}
