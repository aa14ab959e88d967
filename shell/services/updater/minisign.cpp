// minisign signatures: Ed25519 over the data ("Ed") or over its BLAKE2b-512 hash ("ED"),
// plus the global signature over the signature and its trusted comment.
#include <sodium.h>

#include <array>
#include <cstring>

#include "shell/services/updater.hpp"

namespace shell::updater {
namespace {

constexpr std::string_view kUntrusted = "untrusted comment: ";
constexpr std::string_view kTrusted = "trusted comment: ";

std::vector<std::string_view> split_lines(std::string_view text) {
  std::vector<std::string_view> lines;
  while (!text.empty()) {
    auto nl = text.find('\n');
    auto line = text.substr(0, nl);
    if (!line.empty() && line.back() == '\r') line.remove_suffix(1);
    lines.push_back(line);
    if (nl == std::string_view::npos) break;
    text.remove_prefix(nl + 1);
  }
  return lines;
}

std::string hex_id(const std::uint8_t* id) {
  // minisign prints the key id as the little-endian 64-bit number in upper-case hex.
  static const char* digits = "0123456789ABCDEF";
  std::string s;
  for (int i = 7; i >= 0; --i) {
    s += digits[id[i] >> 4];
    s += digits[id[i] & 15];
  }
  return s;
}

}  // namespace

Result<std::string> base64_decode(std::string_view text) {
  if (sodium_init() < 0) return err("cryptography library failed to initialise");
  std::string out(text.size() / 4 * 3 + 3, '\0');
  std::size_t len = 0;
  const char* end = nullptr;
  if (sodium_base642bin(reinterpret_cast<unsigned char*>(out.data()), out.size(), text.data(), text.size(),
                        " \t\r\n", &len, &end, sodium_base64_VARIANT_ORIGINAL) != 0 ||
      end != text.data() + text.size())
    return err("invalid Base64");
  out.resize(len);
  return out;
}

Result<void> verify_minisign(const SignedData& data, std::string_view signature_text, std::string_view public_key_text) {
  if (sodium_init() < 0) return err("cryptography library failed to initialise");

  // Public key: comment line, then Base64 of "Ed" + key id (8) + Ed25519 key (32).
  auto key_lines = split_lines(public_key_text);
  if (key_lines.size() < 2 || key_lines[0].substr(0, kUntrusted.size()) != kUntrusted)
    return err("invalid public key: expected a comment line and a key line");
  auto key = base64_decode(key_lines[1]);
  if (!key || key->size() != 42 || (*key)[0] != 'E' || (*key)[1] != 'd')
    return err("invalid public key: the key line is not an Ed25519 minisign key");
  const auto* key_bytes = reinterpret_cast<const std::uint8_t*>(key->data());
  const std::uint8_t* key_id = key_bytes + 2;
  const std::uint8_t* pk = key_bytes + 10;

  // Signature: comment, Base64 of algorithm (2) + key id (8) + signature (64), trusted
  // comment, Base64 of the global signature (64).
  auto lines = split_lines(signature_text);
  if (lines.size() < 4 || lines[0].substr(0, kUntrusted.size()) != kUntrusted ||
      lines[2].substr(0, kTrusted.size()) != kTrusted)
    return err("invalid signature: not a minisign signature file");
  auto sig = base64_decode(lines[1]);
  if (!sig || sig->size() != 74) return err("invalid signature: the signature line does not decode");
  auto global = base64_decode(lines[3]);
  if (!global || global->size() != crypto_sign_BYTES)
    return err("invalid signature: the global signature does not decode");
  const auto* sig_bytes = reinterpret_cast<const std::uint8_t*>(sig->data());
  bool prehashed;
  if (sig_bytes[0] == 'E' && sig_bytes[1] == 'D') prehashed = true;
  else if (sig_bytes[0] == 'E' && sig_bytes[1] == 'd') prehashed = false;
  else return err("invalid signature: unsupported signature algorithm");
  if (std::memcmp(sig_bytes + 2, key_id, 8) != 0)
    return err("signature key id " + hex_id(sig_bytes + 2) + " does not match the public key " + hex_id(key_id));
  const std::uint8_t* detached = sig_bytes + 10;

  int rc = -1;
  if (prehashed) {
    // The hash is taken piece by piece: the data is never held whole.
    crypto_generichash_state state;
    crypto_generichash_init(&state, nullptr, 0, crypto_generichash_BYTES_MAX);
    auto read = data.pieces([&](std::span<const std::uint8_t> piece) {
      crypto_generichash_update(&state, piece.data(), piece.size());
    });
    if (!read) return err(read.error());
    std::array<std::uint8_t, crypto_generichash_BYTES_MAX> hash{};
    crypto_generichash_final(&state, hash.data(), hash.size());
    rc = crypto_sign_verify_detached(detached, hash.data(), hash.size(), pk);
  } else {
    auto read = data.whole([&](std::span<const std::uint8_t> all) {
      rc = crypto_sign_verify_detached(detached, all.data(), all.size(), pk);
    });
    if (!read) return err(read.error());
  }
  if (rc != 0) return err("signature verification failed");

  auto trusted = lines[2].substr(kTrusted.size());
  std::vector<std::uint8_t> global_msg(detached, detached + crypto_sign_BYTES);
  global_msg.insert(global_msg.end(), trusted.begin(), trusted.end());
  if (crypto_sign_verify_detached(reinterpret_cast<const std::uint8_t*>(global->data()), global_msg.data(),
                                  global_msg.size(), pk) != 0)
    return err("signature verification failed: the trusted comment's signature does not verify");
  return {};
}

Result<void> verify_minisign(std::span<const std::uint8_t> data, std::string_view signature_text,
                             std::string_view public_key_text) {
  SignedData whole;
  whole.pieces = [data](const std::function<void(std::span<const std::uint8_t>)>& piece) -> Result<void> {
    piece(data);
    return {};
  };
  whole.whole = whole.pieces;
  return verify_minisign(whole, signature_text, public_key_text);
}

}  // namespace shell::updater
