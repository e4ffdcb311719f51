#include "shell/webkit/webkit_shell.hpp"

#include <cstdlib>
#include <filesystem>
#include <map>
#include <mutex>
#include <utility>

#include "base/log.hpp"
#include "client/client_id.hpp"
#include "manifest/frontend_assets.hpp"
#include "manifest/manifest.hpp"
#include "manifest/window_icons.hpp"
#include "shell/process.hpp"
#include "shell/runtime.hpp"
#include "shell/webkit/page_rules.hpp"
#include "shell/webkit/restart.hpp"
#include "shell/webkit/web_window.hpp"

namespace ferrows::shell::webkit {

struct WebKitShell::Handle : AppHandle {
  Runtime runtime;
  std::unique_ptr<WebWindow> window;
  std::string exe;  // read at start-up, before an update can replace the file
  std::vector<std::string> argv;

  std::mutex mutex;
  std::uint64_t next_listener = 1;
  std::map<std::uint64_t, std::pair<std::string, std::function<void(std::string)>>> listeners;

  boost::asio::any_io_executor executor() const override { return runtime.executor(); }

  bool emit(std::string_view event, std::string payload_json) override {
    to_native_listeners(event, payload_json);
    return window->emit(std::string(event), std::move(payload_json));
  }

  bool emit_with_receipt(std::string_view event, std::string payload_json,
                         std::function<void()> delivered) override {
    to_native_listeners(event, payload_json);
    return window->emit(std::string(event), std::move(payload_json), std::move(delivered));
  }

  void emit_native(std::string_view event, std::string payload_json) override {
    to_native_listeners(event, payload_json);
  }

  // Native listeners run on the main thread. The payload (an event may be
  // many MiB) is copied only when someone listens, once, and that one copy
  // is shared by every listener.
  void to_native_listeners(std::string_view event, const std::string& payload_json) {
    std::vector<std::function<void(std::string)>> native;
    {
      std::lock_guard lock(mutex);
      for (const auto& [id, l] : listeners)
        if (l.first == event) native.push_back(l.second);
    }
    if (native.empty()) return;
    auto shared = std::make_shared<const std::string>(payload_json);
    for (auto& fn : native) window->post([fn = std::move(fn), shared] { fn(*shared); });
  }

  std::uint64_t listen(std::string event, std::function<void(std::string payload_json)> fn) override {
    std::lock_guard lock(mutex);
    const auto id = next_listener++;
    listeners.emplace(id, std::pair{std::move(event), std::move(fn)});
    return id;
  }

  void unlisten(std::uint64_t id) override {
    std::lock_guard lock(mutex);
    listeners.erase(id);
  }

  void when_page_listens(std::string event, std::function<void()> ready) override {
    window->when_page_listens(std::move(event), std::move(ready));
  }

  void on_page_listens(std::string event, std::function<void()> fn) override {
    window->on_page_listens(std::move(event), std::move(fn));
  }

  bool open_url(std::string_view url, std::string* error) override { return window->open_url(url, error); }

  // Called from a command task, so the runtime is not stopped here (its
  // threads cannot join themselves); exec replaces the whole process, so
  // the client id a session learned reaches the disk first, as at exit.
  std::expected<void, std::string> restart() override {
    client::wait_for_client_id_saves();
    std::vector<std::string> schemes(manifest::kDeepLinkSchemes.begin(), manifest::kDeepLinkSchemes.end());
    std::string reason = restart_program(exe, restart_arguments(argv, schemes));
    log::get("ferows_desktop::shell")->error("restart failed: {}", reason);
    return std::unexpected(std::move(reason));
  }

  std::string program_path() const override { return exe; }

};

std::expected<std::unique_ptr<WebKitShell>, std::string> WebKitShell::create(std::vector<std::string> argv,
                                                                             std::string data_dir) {
  // Read before anything could replace the program file.
  std::string exe = read_self_exe();
  if (data_dir.empty()) {
    std::error_code ec;
    const std::string cwd = std::filesystem::current_path(ec).string();
    data_dir = web_data_dir(std::getenv("XDG_DATA_HOME"), std::getenv("HOME"), passwd_home(), cwd);
  }

  const auto& w = manifest::kMainWindow;
  WindowOptions options{
      .title = std::string(w.title),
      .width = w.width,
      .height = w.height,
      .min_width = w.min_width,
      .min_height = w.min_height,
      .centred = w.centred,
      .maximized = w.maximized,
      .scheme = std::string(manifest::kAssetScheme),
      .host = std::string(manifest::kAssetHost),
      .entry = std::string(w.entry),
      .version = std::string(manifest::kVersion),
      .data_dir = std::move(data_dir),
      .icons = {},
      .program_name = std::string(manifest::kWindowClass),
      .files = [](std::string_view path) -> std::optional<ServedFile> {
        auto f = manifest::find_page_file(path);
        if (!f) return std::nullopt;
        return ServedFile{f->bytes, f->content_type};
      },
  };

  for (const auto& icon : manifest::window_icon_entries()) options.icons.push_back(icon.contents);

  std::unique_ptr<WebKitShell> shell(new WebKitShell());
  WebKitShell* self = shell.get();
  // Calls arrive on the main thread, one at a time, as the handler expects.
  auto invoke = [self](std::string name, std::string args_json, Reply reply) {
    InvokeCall call{std::move(name), std::move(args_json), false,
                    Resolver([reply = std::move(reply)](bool ok, std::string text) { reply(ok, std::move(text)); })};
    if (!self->handler_ || !self->handler_(call)) call.resolver.reject(command_not_found_text(call.command));
  };
  auto window = WebWindow::create(std::move(options), std::move(invoke));
  if (!window) return std::unexpected(window.error());

  shell->handle_ = std::make_shared<Handle>();
  shell->handle_->window = std::move(*window);
  // What the program does when its window closes starts at once, before
  // anything else happens on the main loop (no deep link is taken after).
  shell->handle_->window->on_destroyed([self] { self->close_once(); });
  shell->handle_->exe = std::move(exe);
  shell->handle_->argv = std::move(argv);
  return shell;
}

WebKitShell::~WebKitShell() {
  if (!handle_) return;
  // Commands still running finish against a stopped runtime, before the
  // window they could reach goes away.
  handle_->runtime.stop();
  handle_->window.reset();
}

std::shared_ptr<AppHandle> WebKitShell::handle() { return handle_; }

void WebKitShell::set_invoke_handler(InvokeHandler handler) { handler_ = std::move(handler); }

void WebKitShell::close_once() {
  if (!running_ || std::exchange(closed_, true)) return;
  closed();
}

int WebKitShell::run() {
  running_ = true;
  const int status = handle_->window->run();
  close_once();
  running_ = false;
  handle_->runtime.stop();
  return status;
}

WebWindow& WebKitShell::window() { return *handle_->window; }

}  // namespace ferrows::shell::webkit
