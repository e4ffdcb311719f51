#include "assets/assets.hpp"

#include <algorithm>
#include <string>

namespace ferrows::assets {

int asset_name_cmp(std::string_view a, std::string_view b) noexcept {
  // std::string_view compares through char_traits<char>, which orders bytes as
  // unsigned char: byte order.
  const int c = a.compare(b);
  return c < 0 ? -1 : (c > 0 ? 1 : 0);
}

std::optional<Asset> Assets::get(std::string_view path) {
  std::string name(path);
  std::ranges::replace(name, '\\', '/');
  const auto table = entries();
  // string_view's < is asset_name_cmp's byte order.
  const auto it = std::ranges::lower_bound(table, std::string_view(name), {}, &Asset::name);
  if (it == table.end() || it->name != name) return std::nullopt;
  return *it;
}

}  // namespace ferrows::assets
