// The options that point a host program (bridge_host, window_host) at a local
// service instead of the real one; both read them the same way:
//   --home DIR               HOME, and XDG_CONFIG_HOME / XDG_DATA_HOME /
//                            XDG_CACHE_HOME / XDG_RUNTIME_DIR under it
//   --api-base URL           FEROWS_API_BASE_URL
//   --token-check-base URL   where validate_token asks
//   --trust-anchors FILE     PEM certificates trusted by the API calls and the engine
#pragma once

#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <functional>
#include <sstream>
#include <string>

#include <sys/stat.h>

#include "state/app_state.hpp"

namespace ferrows::test {

// Takes option `name` (its value from `value()`) into `settings` or the
// environment; false when `name` is not one of these. A file that cannot be
// read is handed to `fail`, which does not return.
inline bool take_local_service_option(const std::string& name, const std::function<std::string()>& value,
                                      desktop::RunSettings& settings,
                                      const std::function<void(const std::string&)>& fail) {
  if (name == "--home") {
    const std::string home = value();
    ::setenv("HOME", home.c_str(), 1);
    ::setenv("XDG_CONFIG_HOME", (home + "/.config").c_str(), 1);
    ::setenv("XDG_DATA_HOME", (home + "/.local/share").c_str(), 1);
    ::setenv("XDG_CACHE_HOME", (home + "/.cache").c_str(), 1);
    // The deep-link socket and its lock live in the runtime folder: one of
    // this home's own, so the user's running program keeps the links the
    // user opens and nothing is left in the user's folder. The display and
    // the session bus are still the user's, found through the user's
    // runtime folder when their names are relative to it.
    if (const char* user_runtime = std::getenv("XDG_RUNTIME_DIR"); user_runtime && *user_runtime) {
      const std::string user(user_runtime);
      const char* wayland = std::getenv("WAYLAND_DISPLAY");
      if (wayland && *wayland && *wayland != '/') ::setenv("WAYLAND_DISPLAY", (user + "/" + wayland).c_str(), 1);
      ::setenv("DBUS_SESSION_BUS_ADDRESS", ("unix:path=" + user + "/bus").c_str(), 0);
    }
    const std::string runtime = home + "/.runtime";
    if (::mkdir(runtime.c_str(), 0700) != 0 && errno != EEXIST)
      fail("cannot make " + runtime + ": " + std::strerror(errno));
    ::setenv("XDG_RUNTIME_DIR", runtime.c_str(), 1);
  } else if (name == "--api-base") {
    ::setenv("FEROWS_API_BASE_URL", value().c_str(), 1);
  } else if (name == "--token-check-base") {
    settings.token_check_base = value();
  } else if (name == "--trust-anchors") {
    const std::string file = value();
    std::ifstream in(file, std::ios::binary);
    if (!in) fail("cannot read " + file);
    std::stringstream pem;
    pem << in.rdbuf();
    settings.api.trust_anchors_pem = pem.str();
    settings.engine.trust_anchors_pem = pem.str();
  } else {
    return false;
  }
  return true;
}

}  // namespace ferrows::test
