#pragma once
// The window's icon as the program carries it: the PNG files of icons/ in the
// sizes a window manager shows (32 and 128 pixels square), generated at build
// time into a table sorted by name ("icon-128x128.png", "icon-32x32.png").
#include <span>

#include "assets/assets.hpp"

namespace ferrows::manifest {

std::span<const ferrows::assets::Asset> window_icon_entries() noexcept;

}  // namespace ferrows::manifest
