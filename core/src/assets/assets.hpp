#pragma once
// The files the program carries inside itself: the Inspector page and its web
// font. The table is generated at build time from the files under files/, its
// entries sorted by name in byte order; it is immutable and safe to read from
// any thread.
#include <array>
#include <cstdint>
#include <optional>
#include <span>
#include <string_view>

namespace ferrows::assets {

struct Asset {
  std::string_view name;      // relative path with "/" separators
  std::string_view contents;  // the file's bytes
  std::array<std::uint8_t, 32> digest;  // SHA-256 of the contents
  std::optional<std::int64_t> modified;  // seconds since the Unix epoch, when known
  std::optional<std::int64_t> created;
};

// Byte-wise order of names (unsigned bytes), the order of the table.
int asset_name_cmp(std::string_view a, std::string_view b) noexcept;

class Assets {
 public:
  // Every entry, sorted by name with asset_name_cmp.
  static std::span<const Asset> entries() noexcept;

  // The entry whose name equals `path` after each "\" has become "/". Nothing
  // else is normalised: no leading "/" is removed, "." / ".." and percent
  // escapes are not interpreted, case matters.
  static std::optional<Asset> get(std::string_view path);
};

}  // namespace ferrows::assets
