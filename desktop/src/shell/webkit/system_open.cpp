#include "shell/webkit/system_open.hpp"

#include <gio/gdesktopappinfo.h>
#include <gio/gio.h>
#include <sys/resource.h>

#include "shell/process.hpp"

namespace ferrows::shell::webkit {
namespace {

// Runs in the child between fork and exec, where only async-signal-safe
// calls belong: the limit is made ready in the parent, the child sets it.
void restore_open_file_limit(gpointer data) { (void)::setrlimit(RLIMIT_NOFILE, static_cast<const rlimit*>(data)); }

bool report(GError* err, const std::string& url, std::string* error) {
  if (error) *error = err ? err->message : "could not open " + url;
  if (err) g_error_free(err);
  return false;
}

}  // namespace

bool open_with_default_handler(const std::string& url, std::string* error) {
  const auto original = original_open_file_limit();
  GError* err = nullptr;
  GAppInfo* app = nullptr;
  if (original) {
    // The handler GIO itself would pick: the default for the scheme, else the
    // handler of the file the address names.
    if (char* scheme = g_uri_parse_scheme(url.c_str())) {
      if (scheme[0] != '\0') app = g_app_info_get_default_for_uri_scheme(scheme);
      g_free(scheme);
    }
    if (!app) {
      GFile* file = g_file_new_for_uri(url.c_str());
      app = g_file_query_default_handler(file, nullptr, nullptr);
      g_object_unref(file);
    }
  }
  if (!app || !G_IS_DESKTOP_APP_INFO(app)) {
    // Nothing to restore, or a handler GIO starts some other way (a portal,
    // D-Bus): GIO's own path.
    if (app) g_object_unref(app);
    if (!g_app_info_launch_default_for_uri(url.c_str(), nullptr, &err)) return report(err, url, error);
    return true;
  }
  // The user's soft limit under this process's hard one (which the child
  // shares).
  rlimit limit{};
  GSpawnChildSetupFunc setup = nullptr;
  if (::getrlimit(RLIMIT_NOFILE, &limit) == 0) {
    limit.rlim_cur = static_cast<rlim_t>(*original);
    setup = restore_open_file_limit;
  }
  GList* uris = g_list_append(nullptr, const_cast<char*>(url.c_str()));
  const gboolean ok = g_desktop_app_info_launch_uris_as_manager(
      G_DESKTOP_APP_INFO(app), uris, nullptr, G_SPAWN_SEARCH_PATH, setup, &limit, nullptr, nullptr, &err);
  g_list_free(uris);
  g_object_unref(app);
  if (!ok) return report(err, url, error);
  return true;
}

}  // namespace ferrows::shell::webkit
