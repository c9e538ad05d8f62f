#pragma once

// Model lists made and signed inside a test or fuzz target, with a key of its
// own (the fixtures' key is thrown away once they are signed): the signatures
// it makes are worth nothing outside them.

#include <openssl/evp.h>

#include <array>
#include <cstdint>
#include <memory>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

namespace velto::models::test {

class ListSigningKey {
 public:
  // The key of a 32-byte seed whose bytes run from `first` on in steps of `step`.
  ListSigningKey(std::uint8_t first, std::uint8_t step) {
    std::array<unsigned char, 32> seed{};
    for (std::size_t i = 0; i < seed.size(); ++i) seed[i] = static_cast<unsigned char>(first + step * i);
    key_.reset(EVP_PKEY_new_raw_private_key(EVP_PKEY_ED25519, nullptr, seed.data(), seed.size()));
  }

  std::array<std::uint8_t, 32> publicKey() const {
    std::array<std::uint8_t, 32> key{};
    std::size_t length = key.size();
    if (key_) EVP_PKEY_get_raw_public_key(key_.get(), key.data(), &length);
    return key;
  }

  // The list's signature as the maker writes it, 128 hex digits; empty when
  // signing fails.
  std::string sign(std::string const& listText) const {
    std::string const message = "VELTO-MODELS-V1\n" + listText;
    std::unique_ptr<EVP_MD_CTX, ContextFree> context(EVP_MD_CTX_new());
    std::array<unsigned char, 64> signature{};
    std::size_t length = signature.size();
    if (!key_ || !context || EVP_DigestSignInit(context.get(), nullptr, nullptr, nullptr, key_.get()) != 1 ||
        EVP_DigestSign(context.get(), signature.data(), &length,
                       reinterpret_cast<unsigned char const*>(message.data()), message.size()) != 1) {
      return {};
    }
    return hex(signature.data(), length);
  }

  static std::string hex(unsigned char const* bytes, std::size_t count) {
    static char const kDigits[] = "0123456789abcdef";
    std::string text;
    for (std::size_t i = 0; i < count; ++i) {
      text += kDigits[bytes[i] >> 4];
      text += kDigits[bytes[i] & 15];
    }
    return text;
  }

 private:
  struct KeyFree {
    void operator()(EVP_PKEY* key) const { EVP_PKEY_free(key); }
  };
  struct ContextFree {
    void operator()(EVP_MD_CTX* context) const { EVP_MD_CTX_free(context); }
  };
  std::unique_ptr<EVP_PKEY, KeyFree> key_;
};

// SHA-256 of `bytes` as 64 lower-case hex digits.
inline std::string sha256Of(std::string const& bytes) {
  std::array<unsigned char, 32> digest{};
  unsigned int length = 0;
  EVP_Digest(bytes.data(), bytes.size(), digest.data(), &length, EVP_sha256(), nullptr);
  return ListSigningKey::hex(digest.data(), length);
}

// One entry of a list made in a test: a model of `body`, downloaded as `file`
// from the list's folder.
struct ListedModel {
  std::string id;
  std::string package;
  std::string body;
  std::string file = "body.bin";
  std::string kind = "file";
};

// The list text of `models` ("format" 1), as the maker would publish it.
inline std::string modelListText(std::vector<ListedModel> const& models) {
  nlohmann::json entries = nlohmann::json::array();
  for (ListedModel const& m : models) {
    entries.push_back({{"id", m.id},
                       {"version", "1"},
                       {"kind", m.kind},
                       {"package", m.package},
                       {"file", m.file},
                       {"size", m.body.size()},
                       {"sha256", sha256Of(m.body)}});
  }
  return nlohmann::json{{"format", 1}, {"models", std::move(entries)}}.dump(1);
}

}  // namespace velto::models::test
