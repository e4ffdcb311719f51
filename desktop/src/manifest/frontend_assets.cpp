/*
 * Serves the embedded page's files: find_page_file drops the leading "/" of a request path,
 * binary-searches the name-sorted table of frontend_entries(), and pairs the bytes with the type
 * content_type_for picks from the extension.
 */
#include "manifest/frontend_assets.hpp"

#include <algorithm>

namespace ferrows::manifest {

std::string_view content_type_for(std::string_view name) {
  struct Type {
    std::string_view ext, type;
  };
  static constexpr Type kTypes[] = {
      {".html", "text/html; charset=utf-8"},
      {".js", "text/javascript; charset=utf-8"},
      {".css", "text/css; charset=utf-8"},
      {".woff2", "font/woff2"},
      {".ttf", "font/ttf"},
      {".png", "image/png"},
  };
  // The first suffix that matches wins; a name with no listed extension, or none at all, gets
  // application/octet-stream.
  for (const auto& t : kTypes)
    if (name.ends_with(t.ext)) return t.type;
  return "application/octet-stream";
}

std::optional<PageFile> find_page_file(std::string_view path) {
  if (!path.starts_with('/')) return std::nullopt;
  const std::string_view name = path.substr(1);
  const auto table = frontend_entries();
  // lower_bound needs the table sorted by name, and the equality check rejects a neighbour, e.g.
  // "index" lands on "index.html" and gives none.
  const auto it = std::ranges::lower_bound(table, name, {}, &ferrows::assets::Asset::name);
  if (it == table.end() || it->name != name) return std::nullopt;
  return PageFile{it->contents, content_type_for(name)};
}

}  // namespace ferrows::manifest
