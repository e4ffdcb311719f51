// Opens the real window on the embedded page (under Xvfb in the tests), drives
// the page through its own page API and prints one JSON report on standard
// output, then exits. Run twice on one --data-dir to see local storage kept.
//
//   window_smoke --data-dir DIR --screenshot FILE.png
#include <cstdio>
#include <cstdlib>
#include <iostream>
#include <string>

#include <nlohmann/json.hpp>

#include "manifest/frontend_assets.hpp"
#include "manifest/manifest.hpp"
#include "shell/webkit/web_window.hpp"

using namespace ferrows;

namespace {

// Runs in the page (an async function body).
constexpr const char* kProbe = R"JS(
const shell = window.ferrowsShell;
const r = { apiType: typeof shell, title: document.title };
r.version = await shell.invoke('app_version', {});
r.appVersion = await shell.appVersion();
try { await shell.invoke('no_such_command', {}); } catch (e) { r.unknownCommand = e; }
try { await shell.open('file:///etc/passwd'); r.fileOpened = true; } catch (e) { r.fileRefused = e; }
r.event = await new Promise((resolve) => { shell.listen('smoke-event', (e) => resolve(e.payload)); });
while (document.getElementById('app-version').textContent === '\u2026') await new Promise((ok) => setTimeout(ok, 20));
r.footer = document.getElementById('app-version').textContent;
r.navColour = getComputedStyle(document.getElementById('top-nav')).backgroundColor;
r.dotColour = getComputedStyle(document.getElementById('connection-dot')).backgroundColor;
const frame = document.createElement('iframe');
frame.srcdoc = '<p>inner</p>';
await new Promise((ok) => { frame.onload = ok; document.body.appendChild(frame); });
r.frameApiType = typeof frame.contentWindow.ferrowsShell;
frame.remove();
r.storedBefore = localStorage.getItem('smoke-marker');
localStorage.setItem('smoke-marker', 'kept');
return r;
)JS";

}  // namespace

int main(int argc, char** argv) {
  std::string data_dir, screenshot;
  for (int i = 1; i + 1 < argc; i += 2) {
    const std::string key = argv[i];
    if (key == "--data-dir") data_dir = argv[i + 1];
    else if (key == "--screenshot") screenshot = argv[i + 1];
  }
  const auto& w = manifest::kMainWindow;
  shell::webkit::WindowOptions options{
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
      .data_dir = data_dir,
      .icon_path = {},
      .files = [](std::string_view path) -> std::optional<shell::webkit::ServedFile> {
        auto f = manifest::find_page_file(path);
        if (!f) return std::nullopt;
        return shell::webkit::ServedFile{f->bytes, f->content_type};
      },
  };
  auto invoke = [](std::string name, std::string, shell::webkit::Reply reply) {
    if (name == "app_version") reply(true, nlohmann::json(std::string(manifest::kVersion)).dump());
    else reply(false, "Command " + name + " not found");
  };
  auto window = shell::webkit::WebWindow::create(std::move(options), invoke);
  if (!window) {
    std::fprintf(stderr, "error running Ferrows: %s\n", window.error().c_str());
    return 1;
  }
  auto& win = **window;
  nlohmann::json report;
  const auto req = win.requested();
  report["requested"] = {{"width", req.default_width},   {"height", req.default_height},
                         {"minWidth", req.min_width},    {"minHeight", req.min_height},
                         {"maximized", req.maximize_requested}};
  win.when_page_listens("smoke-event", [&] {
    win.emit("smoke-event", R"({"text":"</script><b>\"quoted\"</b> 'single' \u2028"})");
  });
  bool probed = false;
  win.on_page_loaded([&] {
    std::fprintf(stderr, "page loaded\n");
    if (probed) return;
    probed = true;
    const char* probe = std::getenv("FERROWS_SMOKE_PROBE");
    win.evaluate(probe ? probe : kProbe, [&](bool ok, std::string text) {
      report["probeOk"] = ok;
      report["probe"] = ok ? nlohmann::json::parse(text, nullptr, false) : nlohmann::json(text);
      win.snapshot_png(screenshot, [&](bool ok, std::string error, int colours) {
        report["screenshot"] = {{"ok", ok}, {"error", error}, {"colours", colours}};
        win.quit();
      });
    });
  });
  win.run();
  std::cout << report.dump() << std::endl;
  return 0;
}
