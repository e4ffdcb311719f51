#pragma once
// The embedded page: index.html, styles.css, app.js, team_ui.js, updater.js,
// tailwind.js and the two font files, generated at build time from src-ui
// (and the CSS runtime's npm package) into a table sorted by name.
#include <optional>
#include <span>
#include <string_view>

#include "assets/assets.hpp"

namespace ferrows::manifest {

// Every file, names without a leading "/" ("fonts/styrene-b-regular.ttf").
std::span<const ferrows::assets::Asset> frontend_entries() noexcept;

struct PageFile {
  std::string_view bytes;
  std::string_view content_type;
};

// The file whose key equals `path` exactly ("/index.html"; keys begin with
// "/"). Nothing is normalised: no "." or ".." segments, no escapes, no query.
std::optional<PageFile> find_page_file(std::string_view path);

// The content type served for a file name, from its extension.
std::string_view content_type_for(std::string_view name);

}  // namespace ferrows::manifest
