#pragma once
// The application's manifest: everything fixed about the program before its
// window exists, in one place. The name and version are the core's
// (base/version.hpp, from the project's version); the update feed and signing
// key come from the build (CMake) so a release sets them without editing code.
#include <array>
#include <string_view>

#include "base/version.hpp"

namespace ferrows::manifest {

inline constexpr std::string_view kProductName = ferrows::kProductName;
// Answered by `app_version`, the page API's appVersion() and the footer.
inline constexpr std::string_view kVersion = ferrows::kVersion;
inline constexpr std::string_view kIdentifier = "io.ferrows.desktop";
inline constexpr std::string_view kPackageName = "ferows-desktop";
inline constexpr std::string_view kPackageDescription =
    "Desktop client for ferrows: expose local development servers on public addresses";

// The one window. Every other window property is the toolkit's default:
// resizable, decorated, visible, not fullscreen, not always on top.
struct WindowSettings {
  std::string_view label;
  std::string_view title;
  std::string_view entry;  // the embedded page it shows
  int width;
  int height;
  int min_width;
  int min_height;
  bool centred;
  bool maximized;
};
inline constexpr WindowSettings kMainWindow{
    .label = "main",
    .title = "Ferrows",
    .entry = "index.html",
    .width = 1280,
    .height = 1024,
    .min_width = 1024,
    .min_height = 700,
    .centred = true,
    .maximized = true,
};

// The program's name towards the desktop: its window's class, which the
// desktop entry's StartupWMClass names.
inline constexpr std::string_view kWindowClass = "ferrows";

// URL schemes whose links the operating system hands to the program.
inline constexpr std::array<std::string_view, 2> kDeepLinkSchemes{"ferrows", "ferows"};

// The scheme the embedded page is served from; never one of the deep-link
// schemes, so a link cannot be mistaken for a page address or the reverse.
inline constexpr std::string_view kAssetScheme = "ferrows-app";
inline constexpr std::string_view kAssetHost = "app";

// Addresses the page may hand to the system's handler (`open` and `_blank`
// links); matched case-sensitively against the whole address.
inline constexpr std::string_view kOpenUrlRule = R"(^((mailto:\w+)|(tel:\w+)|(https?://\w+)).+)";

// The update feed (one HTTPS address of the update manifest) and the Base64
// minisign public key that verifies every downloaded package.
inline constexpr std::string_view kUpdateEndpoint = FERROWS_UPDATE_ENDPOINT;
inline constexpr std::string_view kUpdatePublicKey = FERROWS_UPDATE_PUBKEY;
inline constexpr std::string_view kWindowsInstallMode = "passive";

inline constexpr std::array<std::string_view, 7> kBundleIcons{
    "icons/icon-32x32.png", "icons/icon-128x128.png", "icons/icon-256x256.png", "icons/icon-512x512.png",
    "icons/icon.icns",      "icons/icon.ico",         "icons/icon.png",
};

}  // namespace ferrows::manifest
