#pragma once
// Signatures of update packages: minisign keys and signature files checked
// with libsodium (Ed25519).
//
// A public key file is two lines, an untrusted comment and the Base64 of
// "Ed" + an 8-byte key id + the 32-byte Ed25519 key. A signature file is four:
//   untrusted comment: ...
//   Base64 of the algorithm ("ED": the signature covers the BLAKE2b-512 hash
//     of the file; "Ed": the legacy form, it covers the file itself), the
//     signer's 8-byte key id and the 64-byte signature
//   trusted comment: ...
//   Base64 of the 64-byte signature of (signature + trusted comment)
// A package passes only when its key id is the public key's, its signature
// verifies and so does the trusted comment's.
#include <array>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "base/error.hpp"

namespace ferrows::updater {

struct PublicKey {
  std::array<unsigned char, 8> key_id{};
  std::array<unsigned char, 32> key{};
};

// The key from its setting: the Base64 of the whole public key file (as the
// build stores it), or the key line of that file alone.
Result<PublicKey> parse_public_key(std::string_view setting);

// The key id as minisign shows it: 16 upper-case hex digits.
std::string key_id_text(const std::array<unsigned char, 8>& id);

// Checks `data` against `signature_file` (the signature file's text) and
// `key`. Errors: the signature file is malformed, signed by another key, uses
// an unknown algorithm, or does not verify.
Result<void> verify(std::string_view data, std::string_view signature_file, const PublicKey& key);

// Base64 (standard alphabet, padded) to bytes; none when `text` is not that.
std::optional<std::string> base64_decode(std::string_view text);

}  // namespace ferrows::updater
