// The desktop program as `ferrows` runs it (the same start-up, configuration,
// command dispatcher and WebKitGTK shell, from HOME and XDG_DATA_HOME), with
// a probe on its window: once the page has loaded it drives the page through
// its own page API, takes a screenshot and prints one JSON report on standard
// output, then ends the program. Run twice on one XDG_DATA_HOME to see local
// storage kept.
//
//   window_smoke --screenshot FILE.png [LINK...]
//
// Links are taken as `ferrows` takes them; given one, the probe waits for the
// page's invitation dialog to show its invite (held until the page listens);
// given none, it does not wait for a dialog that never comes. With
// FEROWS_API_BASE_URL set, the probe also starts a browser sign-in there and
// reports how the opening of the authorize page went.
//
//   window_smoke --screenshot FILE.png --flood COUNT
//
// In its place, a flood: once the page listens, COUNT events of 1 MiB each
// (after a warm-up of 20), each sent as its predecessor's receipt comes back
// with a few under way; the report holds the program's resident size before
// and after them and what the page counted.
//
//   window_smoke --screenshot FILE.png --close-with-links COUNT
//
// In its place, a close while links arrive: once the page listens for
// invites, a later instance's hand-over (claim_instance, as `ferrows LINK`
// does it) runs every 2 ms; after COUNT were taken the window closes, and the
// close is held 2 s (a browser sign-in that never lets go) while the
// hand-overs go on. The report counts the links taken and not taken after
// the close began.
//
//   window_smoke --screenshot FILE.png --probe PROBE.js
//
// In its place, a probe of your own (the body of an async function, run once
// the page has loaded; what it returns is the report's "probe"), for trying
// the window by hand: the program runs until it returns.
//
//   window_smoke --screenshot FILE.png --plant-leak BYTES
//
// As the first form, with a leak of ours planted for the sanitized build's
// leak check to find: while the window's view is made, a small block holding
// a block of BYTES is hung on the view and never freed.
//
//   window_smoke --screenshot FILE.png --crash segv|abort
//
// In its place, a crash once the page has loaded (a fault on a null pointer,
// or an abort), for the test of the stack a crash leaves (crash_stack.hpp).
#include <atomic>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <iostream>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include <nlohmann/json.hpp>

#include "crash_stack.hpp"
#include "deep_link/instance.hpp"
#include "deep_link/invite.hpp"
#include "deep_link/links.hpp"
#include "main/startup.hpp"
#include "state/app_state.hpp"
#include "shell/webkit/web_window.hpp"
#include "shell/webkit/webkit_shell.hpp"

using namespace ferrows;

namespace {

// Runs in the page (an async function body), after lines that set
// `expectInvite` and `signIn`.
constexpr const char* kProbe = R"JS(
const shell = window.ferrowsShell;
const r = { apiType: typeof shell, title: document.title };
r.version = await shell.invoke('app_version', {});
r.config = await shell.invoke('get_config', {});
r.appVersion = await shell.appVersion();
try { await shell.invoke('no_such_command', {}); } catch (e) { r.unknownCommand = e; }
try { await shell.open('file:///etc/passwd'); r.fileOpened = true; } catch (e) { r.fileRefused = e; }
try { await shell.open('mailto:smoke@example.test'); r.mailOpened = true; } catch (e) { r.mailRefused = e; }
if (signIn) {
  // Browser sign-in against the given service base: how its opening of the
  // authorize page went.
  r.signIn = await new Promise(async (resolve) => {
    await shell.listen('auth-status', (e) => {
      if (e.payload.status !== 'opening_browser') resolve(e.payload);
    });
    shell.invoke('auth_login_browser', {}).catch((e) => resolve({ status: 'rejected', error: String(e) }));
  });
}
r.event = await new Promise((resolve) => { shell.listen('smoke-event', (e) => resolve(e.payload)); });
if (expectInvite) {
  const inviteToken = document.getElementById('modal-invite-confirm-token');
  while (!inviteToken.textContent) await new Promise((ok) => setTimeout(ok, 20));
  r.invite = inviteToken.textContent;
}
while (document.getElementById('app-version').textContent === '\u2026') await new Promise((ok) => setTimeout(ok, 20));
r.footer = document.getElementById('app-version').textContent;
r.navColour = getComputedStyle(document.getElementById('top-nav')).backgroundColor;
r.dotColour = getComputedStyle(document.getElementById('connection-dot')).backgroundColor;
const frame = document.createElement('iframe');
frame.srcdoc = '<p>inner</p>';
await new Promise((ok) => { frame.onload = ok; document.body.appendChild(frame); });
r.frameApiType = typeof frame.contentWindow.ferrowsShell;
frame.remove();
// Frames that post to the message handler themselves are refused, sandboxed
// or same-origin; a same-origin frame may call through its parent's page API.
const childScript = `async (id) => {
  const report = (result) => parent.postMessage({ id, result }, '*');
  const result = {};
  try { result.viaParent = await parent.ferrowsShell.invoke('app_version', {}); } catch (e) { result.viaParent = 'blocked'; }
  const handler = window.webkit && window.webkit.messageHandlers && window.webkit.messageHandlers.ferrows;
  if (!handler) { result.handler = 'missing'; return report(result); }
  try {
    const reply = JSON.parse(await handler.postMessage(JSON.stringify({ kind: 'invoke', name: 'get_config', args: '{}' })));
    if (reply.ok) result.answered = true; else result.refused = reply.error;
  } catch (e) { result.failed = String(e); }
  report(result);
}`;
const fromFrame = (sandbox) => new Promise((resolve) => {
  const id = String(Math.random());
  const child = document.createElement('iframe');
  if (sandbox !== undefined) child.setAttribute('sandbox', sandbox);
  const onMessage = (e) => {
    if (!e.data || e.data.id !== id) return;
    window.removeEventListener('message', onMessage);
    child.remove();
    resolve(e.data.result);
  };
  window.addEventListener('message', onMessage);
  child.srcdoc = '<script>(' + childScript + ')(' + JSON.stringify(id) + ')<\/script>';
  document.body.appendChild(child);
});
r.sandboxedFrame = await fromFrame('allow-scripts');
r.sameOriginFrame = await fromFrame();
// The top frame posting without the page API's secret is refused too.
try {
  const reply = JSON.parse(await window.webkit.messageHandlers.ferrows.postMessage(JSON.stringify(
    { secret: '0'.repeat(64), kind: 'invoke', name: 'get_config', args: '{}' })));
  r.topDirect = reply.ok ? 'answered' : reply.error;
} catch (e) { r.topDirect = String(e); }
r.configAfter = (await shell.invoke('get_config', {})).authToken;
r.storedBefore = localStorage.getItem('smoke-marker');
localStorage.setItem('smoke-marker', 'kept');
return r;
)JS";

// The flood's page side: counts the events and those that arrived whole.
constexpr const char* kFloodProbe = R"JS(
const shell = window.ferrowsShell;
let count = 0, whole = 0, finish;
const done = new Promise((ok) => { finish = ok; });
await shell.listen('smoke-flood', (e) => {
  count++;
  if (e.payload.text.length === floodSize) whole++;
  if (e.payload.last) finish();
});
await done;
return { count, whole };
)JS";

constexpr std::size_t kFloodSize = 1 << 20;
constexpr int kFloodWarmUp = 20;
constexpr int kFloodUnderWay = 4;

// VmRSS of this process, in KiB.
long resident_kib() {
  std::ifstream status("/proc/self/status");
  for (std::string line; std::getline(status, line);)
    if (line.starts_with("VmRSS:")) return std::stol(line.substr(6));
  return -1;
}

// Sends the flood's events one receipt after another, all on the main thread.
struct Flood {
  std::shared_ptr<ferrows::shell::AppHandle> app;
  int total = 0;  // warm-up included
  int sent = 0;
  int delivered = 0;
  long before_kib = 0;
  long after_kib = 0;
  std::string filler = std::string(kFloodSize, 'x');

  static void send(const std::shared_ptr<Flood>& f) {
    if (f->sent == f->total) return;
    const int n = f->sent++;
    const bool last = f->sent == f->total;
    std::string payload = std::string(R"({"n":)") + std::to_string(n) + R"(,"last":)" + (last ? "true" : "false") +
                          R"(,"text":")" + f->filler + R"("})";
    f->app->emit_with_receipt("smoke-flood", std::move(payload), [f] {
      ++f->delivered;
      if (f->delivered == kFloodWarmUp) f->before_kib = resident_kib();
      if (f->delivered == f->total) f->after_kib = resident_kib();
      send(f);
    });
  }
};

// Later instances handing over one link each, every 2 ms, until stopped. A
// hand-over counts as after the close began when it starts once the close
// has cancelled the held sign-in (which it does after it stopped taking
// links).
struct LateLinks {
  std::atomic<bool> stop = false;
  std::shared_ptr<rt::ChangeNotifier> sign_in;
  int taken_before = 0, taken_after = 0, refused_after = 0, own_after = 0;
  std::thread thread;

  void start(std::function<void()> close, int close_after) {
    thread = std::thread([this, close = std::move(close), close_after] {
      deep_link::Timings timings;
      timings.exchange = std::chrono::seconds(2);
      for (int i = 0; !stop; ++i) {
        const bool after = sign_in->version() > 0;
        auto claim = deep_link::claim_instance(deep_link::socket_path_from_env(),
                                               {"ferrows://invite/late-" + std::to_string(i)}, timings);
        if (claim.forwarded) ++(after ? taken_after : taken_before);
        else if (after && claim.socket) ++own_after;  // no listener: it would start as a program of its own
        else if (after) ++refused_after;
        if (taken_before == close_after && !after && claim.forwarded) close();
        std::this_thread::sleep_for(std::chrono::milliseconds(2));
      }
    });
  }
  void finish() {
    stop = true;
    if (thread.joinable()) thread.join();
  }
};

}  // namespace

// The planted leak (a function of its own, for the leak report's stack).
static std::size_t planted_bytes = 0;
[[gnu::noinline]] void* plant_view_leak() {
  auto** holder = static_cast<void**>(std::malloc(sizeof(void*)));
  *holder = std::malloc(planted_bytes);
  std::memset(*holder, 0x5a, planted_bytes);
  return holder;
}

int main(int argc, char** argv) {
  test::keep_crash_stacks();
  std::string screenshot;
  int flood_count = 0;
  std::string probe_file;
  const char* crash = nullptr;
  int close_after = 0;
  std::size_t plant_leak = 0;
  for (int i = 1; i + 1 < argc; i += 2) {
    if (std::string(argv[i]) == "--screenshot") screenshot = argv[i + 1];
    if (std::string(argv[i]) == "--flood") flood_count = std::stoi(argv[i + 1]);
    if (std::string(argv[i]) == "--probe") probe_file = argv[i + 1];
    if (std::string(argv[i]) == "--crash") crash = argv[i + 1];
    if (std::string(argv[i]) == "--close-with-links") close_after = std::stoi(argv[i + 1]);
    if (std::string(argv[i]) == "--plant-leak") plant_leak = std::stoul(argv[i + 1]);
  }
  if (plant_leak > 0) {
    planted_bytes = plant_leak;
    shell::webkit::WebWindow::made_with_view = &plant_view_leak;
  }
  const auto links = deep_link::links_from_args(std::vector<std::string>(argv, argv + argc));
  std::string own_probe;
  if (!probe_file.empty()) {
    std::ifstream in(probe_file);
    if (!in) {
      std::cerr << "window_smoke: cannot read " << probe_file << "\n";
      return 2;
    }
    own_probe.assign(std::istreambuf_iterator<char>(in), {});
  }
  // The page waits for invites until its window goes.
  if (close_after > 0) own_probe = "await new Promise(() => {});";
  const std::string probe =
      !own_probe.empty() ? own_probe
      : flood_count > 0
          ? "const floodSize = " + std::to_string(kFloodSize) + ";\n" + kFloodProbe
          : std::string("const expectInvite = ") + (links.empty() ? "false" : "true") + ";\n" +
                "const signIn = " + (std::getenv("FEROWS_API_BASE_URL") ? "true" : "false") + ";\n" + kProbe;
  auto flood = std::make_shared<Flood>();
  flood->total = flood_count > 0 ? flood_count + kFloodWarmUp : 0;
  nlohmann::json report;
  bool probed = false;
  LateLinks late;
  const int status = desktop::app_main(
      [&]() -> std::expected<std::unique_ptr<shell::Shell>, std::string> {
        auto made = shell::webkit::WebKitShell::create(std::vector<std::string>(argv, argv + argc));
        if (!made) return std::unexpected(made.error());
        auto& win = (*made)->window();
        const auto req = win.requested();
        report["requested"] = {{"width", req.default_width},   {"height", req.default_height},
                               {"minWidth", req.min_width},    {"minHeight", req.min_height},
                               {"maximized", req.maximize_requested}};
        auto app = (*made)->handle();
        app->when_page_listens("smoke-event", [app] {
          app->emit("smoke-event", R"({"text":"</script><b>\"quoted\"</b> 'single' \u2028"})");
        });
        if (flood->total > 0) {
          flood->app = app;
          app->when_page_listens("smoke-flood", [flood] {
            for (int i = 0; i < kFloodUnderWay; ++i) Flood::send(flood);
          });
        }
        if (close_after > 0) {
          app->when_page_listens(std::string(deep_link::kInviteEvent), [&, app, w = &win] {
            // A sign-in that never lets go holds the close for the 2 s the
            // program gives sign-ins.
            late.sign_in = app->state().get<desktop::AppState>()->sign_ins.add();
            late.start([w] { w->post([w] { w->close(); }); }, close_after);
          });
        }
        win.on_page_loaded([&] {
          if (probed) return;
          probed = true;
          if (crash) test::crash_on_purpose(crash);
          win.evaluate(probe, [&](bool ok, std::string text) {
            report["probeOk"] = ok;
            report["probe"] = ok ? nlohmann::json::parse(text, nullptr, false) : nlohmann::json(text);
            win.snapshot_png(screenshot, [&](bool ok, std::string error, int colours) {
              report["screenshot"] = {{"ok", ok}, {"colours", colours}};
              if (!ok) report["screenshot"]["error"] = error;
              win.quit();
            });
          });
        });
        return std::unique_ptr<shell::Shell>(std::move(*made));
      },
      {}, links);
  late.finish();
  if (close_after > 0)
    report["lateLinks"] = {{"takenBefore", late.taken_before},
                           {"takenAfterClose", late.taken_after},
                           {"refusedAfterClose", late.refused_after},
                           {"ownAfterClose", late.own_after}};
  if (flood_count > 0)
    report["flood"] = {{"delivered", flood->delivered},
                       {"residentBeforeKiB", flood->before_kib},
                       {"residentAfterKiB", flood->after_kib}};
  flood->app.reset();
  report["status"] = status;
  std::cout << report.dump() << std::endl;
  return status;
}
