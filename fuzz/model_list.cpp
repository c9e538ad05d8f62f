// Signed model lists through verifyModelList. An input whose first byte is
// even is a list text that is signed here with a key of the target's own, so
// the list reader behind the signature check is reached; an odd one holds the
// list, its signature and the list address, separated by NUL bytes, all
// outside our control. Either way: a list whose entries are usable as they
// stand, or a refusal with a message.

#include <openssl/evp.h>

#include <array>
#include <cstdint>
#include <memory>
#include <string>
#include <vector>

#include "fuzz/fuzz_support.h"
#include "fuzz/fuzz_target.h"
#include "models/model_list.h"
#include "models/model_text.h"

namespace {

struct KeyFree {
  void operator()(EVP_PKEY* key) const { EVP_PKEY_free(key); }
};
struct ContextFree {
  void operator()(EVP_MD_CTX* context) const { EVP_MD_CTX_free(context); }
};

// A fixed test key: the signatures it makes are worth nothing outside this target.
EVP_PKEY* signingKey() {
  static const std::unique_ptr<EVP_PKEY, KeyFree> key([] {
    std::array<unsigned char, 32> seed{};
    for (std::size_t i = 0; i < seed.size(); ++i) seed[i] = static_cast<unsigned char>(0x5e + 7 * i);
    return EVP_PKEY_new_raw_private_key(EVP_PKEY_ED25519, nullptr, seed.data(), seed.size());
  }());
  return key.get();
}

std::array<std::uint8_t, 32> publicKey() {
  std::array<std::uint8_t, 32> key{};
  std::size_t length = key.size();
  EVP_PKEY_get_raw_public_key(signingKey(), key.data(), &length);
  return key;
}

// The list's signature as the maker writes it: 128 hex digits.
std::string sign(const std::string& listText) {
  const std::string message = "VELTO-MODELS-V1\n" + listText;
  std::unique_ptr<EVP_MD_CTX, ContextFree> context(EVP_MD_CTX_new());
  std::array<unsigned char, 64> signature{};
  std::size_t length = signature.size();
  if (!context || EVP_DigestSignInit(context.get(), nullptr, nullptr, nullptr, signingKey()) != 1 ||
      EVP_DigestSign(context.get(), signature.data(), &length, reinterpret_cast<const unsigned char*>(message.data()),
                     message.size()) != 1) {
    velto::fuzz::fail("cannot sign the model list");
    return {};
  }
  static const char kDigits[] = "0123456789abcdef";
  std::string hex;
  for (std::size_t i = 0; i < length; ++i) {
    hex += kDigits[signature[i] >> 4];
    hex += kDigits[signature[i] & 15];
  }
  return hex;
}

bool isLowerHex64(const std::string& text) {
  return text.size() == 64 && text.find_first_not_of("0123456789abcdef") == std::string::npos;
}

}  // namespace

VELTO_FUZZ_TARGET(model_list) {
  using namespace velto;
  if (size == 0) return -1;
  static const std::array<std::uint8_t, 32> key = publicKey();
  const std::string_view rest = fuzz::asText(data + 1, size - 1);
  std::string list;
  std::string signature;
  std::string url = "https://models.example.org/v1/models.json";
  if (data[0] % 2 == 0) {
    list = std::string(rest);
    signature = sign(list);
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
    return 0;
  }
  fuzz::check(result.message.empty(), "an accepted model list carries a message");
  for (const models::ModelEntry& entry : result.list.models) {
    fuzz::check(models::isSafeName(entry.id) && models::isSafeName(entry.package) && entry.size > 0 &&
                    isLowerHex64(entry.sha256),
                "model entry not well formed");
    fuzz::check(entry.url.rfind("https://", 0) == 0 || entry.url.rfind("http://127.0.0.1", 0) == 0 ||
                    entry.url.rfind("http://localhost", 0) == 0,
                "model download address neither HTTPS nor this machine");
  }
  return 0;
}
