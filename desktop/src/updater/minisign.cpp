/*
 * Checks minisign signatures with libsodium's Ed25519. parse_public_key turns the key setting into
 * a key id and a 32-byte key. verify uses that key to check a signature file against the data. The
 * order is: file layout, key id, the signature over the data (or over its BLAKE2b hash for "ED"),
 * and last the signature over the trusted comment. sodium_init runs once, on first use.
 */
#include "updater/minisign.hpp"

#include <cstring>
#include <optional>
#include <vector>

#include <fmt/format.h>
#include <sodium.h>

namespace ferrows::updater {
namespace {

// kTrusted includes its trailing space, so the comment text starts after it.
constexpr std::string_view kUntrusted = "untrusted comment:";
constexpr std::string_view kTrusted = "trusted comment: ";

bool sodium_ready() {
  // A function-local static runs sodium_init only once, even when several threads call this
  // together.
  static const bool ready = sodium_init() >= 0;
  return ready;
}

// The lines of a small text file, each without its CR LF or LF.
std::vector<std::string_view> lines_of(std::string_view text) {
  // "a\r\nb\n" gives ["a", "b"]: a final newline adds no empty line, and empty text gives no
  // lines.
  std::vector<std::string_view> out;
  while (!text.empty()) {
    auto nl = text.find('\n');
    std::string_view line = text.substr(0, nl);
    if (line.ends_with('\r')) line.remove_suffix(1);
    out.push_back(line);
    if (nl == std::string_view::npos) break;
    text.remove_prefix(nl + 1);
  }
  return out;
}

std::string_view trim(std::string_view s) {
  while (!s.empty() && (s.front() == ' ' || s.front() == '\t' || s.front() == '\r' || s.front() == '\n'))
    s.remove_prefix(1);
  while (!s.empty() && (s.back() == ' ' || s.back() == '\t' || s.back() == '\r' || s.back() == '\n'))
    s.remove_suffix(1);
  return s;
}

}  // namespace

std::optional<std::string> base64_decode(std::string_view text) {
  if (!sodium_ready()) return std::nullopt;
  // An upper bound on the decoded size: 44 characters give room for 36 bytes, and the key line
  // decodes to 42.
  std::string out(text.size() / 4 * 3 + 3, '\0');
  std::size_t len = 0;
  const char* end = nullptr;
  // A null ignore set allows no skipped characters, and the end check rejects any text left over
  // after the base64.
  if (sodium_base642bin(reinterpret_cast<unsigned char*>(out.data()), out.size(), text.data(), text.size(), nullptr,
                        &len, &end, sodium_base64_VARIANT_ORIGINAL) != 0 ||
      end != text.data() + text.size()) {
    return std::nullopt;
  }
  out.resize(len);
  return out;
}

std::string key_id_text(const std::array<unsigned char, 8>& id) {
  std::uint64_t v = 0;
  // The 8 id bytes are read as a little-endian number: bytes 01 00 00 00 00 00 00 00 give
  // "0000000000000001".
  for (int i = 7; i >= 0; --i) v = (v << 8) | id[static_cast<std::size_t>(i)];
  return fmt::format("{:016X}", v);
}

Result<PublicKey> parse_public_key(std::string_view setting) {
  setting = trim(setting);
  std::string key_line(setting);
  // When the whole setting decodes to a key file starting with the untrusted comment, its second
  // line is used; otherwise the setting itself is taken as the key line.
  if (auto file = base64_decode(setting); file && file->starts_with(kUntrusted)) {
    auto lines = lines_of(*file);
    if (lines.size() < 2) return fail("the public key has no key line");
    key_line = std::string(trim(lines[1]));
  }
  auto raw = base64_decode(key_line);
  // 42 bytes: 2 for the algorithm, 8 for the key id, 32 for the key.
  if (!raw || raw->size() != 2 + 8 + 32) return fail("the public key is not a minisign public key");
  if (raw->compare(0, 2, "Ed") != 0) return fail("the public key's algorithm is not supported");
  PublicKey k;
  std::memcpy(k.key_id.data(), raw->data() + 2, 8);
  std::memcpy(k.key.data(), raw->data() + 10, 32);
  return k;
}

Result<void> verify(std::string_view data, std::string_view signature_file, const PublicKey& key) {
  if (!sodium_ready()) return fail("the signature library could not start");
  auto lines = lines_of(signature_file);
  // The layout is: untrusted comment, signature, trusted comment, global signature; any further
  // lines are ignored.
  if (lines.size() < 4 || !lines[0].starts_with(kUntrusted) || !lines[2].starts_with(kTrusted))
    return fail("the package signature is not a minisign signature");
  auto sig = base64_decode(trim(lines[1]));
  // 74 bytes: algorithm, key id, then the 64-byte signature.
  if (!sig || sig->size() != 2 + 8 + crypto_sign_BYTES) return fail("the package signature is not a minisign signature");
  auto global = base64_decode(trim(lines[3]));
  if (!global || global->size() != crypto_sign_BYTES) return fail("the package signature's trusted comment signature is malformed");

  const std::string_view algorithm(sig->data(), 2);
  // "ED" means the data's hash was signed; "Ed" means the data itself was signed.
  const bool prehashed = algorithm == "ED";
  if (!prehashed && algorithm != "Ed") return fail("the package signature's algorithm is not supported");

  std::array<unsigned char, 8> signer{};
  std::memcpy(signer.data(), sig->data() + 2, 8);
  // The key id is compared before any cryptographic check, so a different signer is named in the
  // error.
  if (signer != key.key_id) {
    return fail(fmt::format("the package is signed with key {}, not with the update key {}", key_id_text(signer),
                            key_id_text(key.key_id)));
  }
  const auto* signature = reinterpret_cast<const unsigned char*>(sig->data() + 10);

  bool good;
  if (prehashed) {
    // An unkeyed BLAKE2b hash of the longest size (64 bytes), the digest that "ED" signatures are
    // made over.
    unsigned char hash[crypto_generichash_BYTES_MAX];
    crypto_generichash(hash, sizeof hash, reinterpret_cast<const unsigned char*>(data.data()), data.size(), nullptr, 0);
    good = crypto_sign_verify_detached(signature, hash, sizeof hash, key.key.data()) == 0;
  } else {
    good = crypto_sign_verify_detached(signature, reinterpret_cast<const unsigned char*>(data.data()), data.size(),
                                       key.key.data()) == 0;
  }
  if (!good) return fail("the package signature does not verify");

  // The trusted comment is signed together with the signature itself.
  const std::string_view comment = lines[2].substr(kTrusted.size());
  // The global signature covers the 64 signature bytes followed directly by the comment text.
  std::string signed_part(reinterpret_cast<const char*>(signature), crypto_sign_BYTES);
  signed_part.append(comment);
  if (crypto_sign_verify_detached(reinterpret_cast<const unsigned char*>(global->data()),
                                  reinterpret_cast<const unsigned char*>(signed_part.data()), signed_part.size(),
                                  key.key.data()) != 0) {
    return fail("the package signature's trusted comment does not verify");
  }
  return {};
}

}  // namespace ferrows::updater
