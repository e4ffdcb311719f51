// A live subscription flooded in the real window: the desktop program (the
// same start-up, dispatcher and WebKitGTK shell as `ferrows`) subscribes to a
// shared Inspector whose server sends 1 KB text messages as fast as the
// socket takes them, while the page counts the events it receives and times
// a 100 ms timer of its own. Every second the resident size of this process
// (the UI process) and of its web processes is read; at the end the page
// unsubscribes and times the answer. It prints one JSON report: the peak and
// last resident sizes, events received and their rate, the timer's worst
// lateness, and unsubscribe's answer time as the page saw it.
//
// With --messages N the server sends N messages only and then stays silent:
// the cost of a few large messages (e.g. one of 16 MiB, the largest the
// reader takes). The report then also gives the UI process's own peak
// resident size (VmHWM) before and after them and the CPU time its threads
// spent from the subscribe to the end.
//
//   xvfb-run -a build/bench/ferrows_flood_bench [--seconds S] [--size BYTES] [--messages N]
//   (or scripts/bench flood [options]; defaults: 60 s of 1000-byte messages)
//
// The program runs in a fresh HOME and XDG folders of its own under /tmp,
// with FEROWS_API_BASE_URL naming the flood server on 127.0.0.1.
#include <openssl/evp.h>
#include <openssl/sha.h>
#include <sys/resource.h>
#include <sys/types.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <iostream>
#include <mutex>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/read_until.hpp>
#include <boost/asio/streambuf.hpp>
#include <boost/asio/write.hpp>
#include <nlohmann/json.hpp>

#include "main/startup.hpp"
#include "shell/webkit/web_window.hpp"
#include "shell/webkit/webkit_shell.hpp"

namespace {

namespace asio = boost::asio;
using asio::ip::tcp;

// The flood server: answers one WebSocket upgrade (by hand, from RFC 6455),
// then writes text frames of `size` bytes with blocking writes until the
// client goes. Its own thread.
class FloodServer {
 public:
  FloodServer(std::size_t size, std::uint64_t messages)
      : size_(size), messages_(messages), acceptor_(io_, tcp::endpoint(asio::ip::make_address("127.0.0.1"), 0)) {
    thread_ = std::thread([this] { serve(); });
  }
  ~FloodServer() {
    stop_ = true;
    boost::system::error_code ignored;
    // A blocking accept does not notice the acceptor's close: a connection
    // of our own wakes it.
    tcp::socket poke(io_);
    poke.connect(acceptor_.local_endpoint(), ignored);
    poke.close(ignored);
    acceptor_.close(ignored);
    if (thread_.joinable()) thread_.join();
  }
  unsigned short port() const { return acceptor_.local_endpoint().port(); }
  std::uint64_t sent() const { return sent_.load(); }

 private:
  static std::string accept_for(const std::string& key) {
    const std::string input = key + "258EAFA5-E914-47DA-95CA-C5AB0DC85B11";
    unsigned char digest[SHA_DIGEST_LENGTH];
    SHA1(reinterpret_cast<const unsigned char*>(input.data()), input.size(), digest);
    unsigned char out[64];
    const int n = EVP_EncodeBlock(out, digest, SHA_DIGEST_LENGTH);
    return std::string(reinterpret_cast<const char*>(out), static_cast<std::size_t>(n));
  }

  void serve() {
    while (!stop_) {
      boost::system::error_code ec;
      tcp::socket s(io_);
      acceptor_.accept(s, ec);
      if (ec) return;
      asio::streambuf head;
      asio::read_until(s, head, "\r\n\r\n", ec);
      if (ec) continue;
      std::string request(asio::buffers_begin(head.data()), asio::buffers_end(head.data()));
      std::string key;
      std::istringstream lines(request);
      for (std::string line; std::getline(lines, line);) {
        if (line.rfind("Sec-WebSocket-Key:", 0) == 0) {
          key = line.substr(18);
          while (!key.empty() && (key.front() == ' ')) key.erase(0, 1);
          while (!key.empty() && (key.back() == '\r' || key.back() == ' ')) key.pop_back();
        }
      }
      const std::string answer = "HTTP/1.1 101 Switching Protocols\r\nUpgrade: websocket\r\nConnection: Upgrade\r\n"
                                 "Sec-WebSocket-Accept: " + accept_for(key) +
                                 "\r\nSec-WebSocket-Protocol: ferows-v1\r\n\r\n";
      asio::write(s, asio::buffer(answer), ec);
      // One shape of frame, its payload a JSON object as an Inspector event is.
      std::string payload = R"({"id":"flood","n":0,"pad":")";
      payload.append(size_ > payload.size() + 2 ? size_ - payload.size() - 2 : 0, 'x');
      payload += "\"}";
      std::string frame;
      frame += static_cast<char>(0x81);
      if (payload.size() < 126) {
        frame += static_cast<char>(payload.size());
      } else if (payload.size() <= 0xffff) {
        frame += static_cast<char>(126);
        frame += static_cast<char>(payload.size() >> 8);
        frame += static_cast<char>(payload.size() & 0xff);
      } else {
        frame += static_cast<char>(127);
        for (int shift = 56; shift >= 0; shift -= 8) frame += static_cast<char>((payload.size() >> shift) & 0xff);
      }
      frame += payload;
      if (messages_ != 0) {
        // A few messages, one write each, then silence until the end.
        for (std::uint64_t i = 0; i < messages_ && !ec; ++i) {
          asio::write(s, asio::buffer(frame), ec);
          if (!ec) ++sent_;
        }
        char drain[4096];
        while (!stop_ && !ec) s.read_some(asio::buffer(drain), ec);
        continue;
      }
      // 64 frames per write, so the server is never the bottleneck.
      std::string batch;
      for (int i = 0; i < 64; ++i) batch += frame;
      while (!stop_ && !ec) {
        asio::write(s, asio::buffer(batch), ec);
        if (!ec) sent_ += 64;
      }
    }
  }

  std::size_t size_;
  std::uint64_t messages_;
  asio::io_context io_;
  tcp::acceptor acceptor_;
  std::thread thread_;
  std::atomic<bool> stop_ = false;
  std::atomic<std::uint64_t> sent_ = 0;
};

// A size in KiB from a process's status ("VmRSS:", "VmHWM:"), 0 when it is gone.
long status_kib(pid_t pid, const std::string& field) {
  std::ifstream status("/proc/" + std::to_string(pid) + "/status");
  for (std::string line; std::getline(status, line);) {
    if (line.rfind(field, 0) == 0) return std::atol(line.c_str() + field.size());
  }
  return 0;
}
long rss_kib(pid_t pid) { return status_kib(pid, "VmRSS:"); }

// CPU time (user and system) of every thread of this process so far.
double cpu_seconds() {
  rusage u{};
  getrusage(RUSAGE_SELF, &u);
  return static_cast<double>(u.ru_utime.tv_sec + u.ru_stime.tv_sec) +
         static_cast<double>(u.ru_utime.tv_usec + u.ru_stime.tv_usec) / 1e6;
}

// This process's children (WebKit's web and network processes).
std::vector<pid_t> children() {
  std::vector<pid_t> out;
  std::error_code ec;
  for (const auto& task : std::filesystem::directory_iterator("/proc/self/task", ec)) {
    std::ifstream list(task.path() / "children");
    for (pid_t pid; list >> pid;) out.push_back(pid);
  }
  return out;
}

std::string make_dir(const std::filesystem::path& p) {
  std::filesystem::create_directories(p);
  return p.string();
}

constexpr const char* kStart = R"JS(
const shell = window.ferrowsShell;
window.__flood = { events: 0, bytes: 0, late: 0 };
let last = performance.now();
setInterval(() => {
  const now = performance.now();
  window.__flood.late = Math.max(window.__flood.late, now - last - 100);
  last = now;
}, 100);
await shell.listen('inspector-event', (e) => {
  window.__flood.events += 1;
  window.__flood.bytes += typeof e.payload === 'string' ? e.payload.length : 0;
});
window.__flood.subId = await shell.invoke('subscribe_shared_inspector', { teamId: 'bench', ferrowId: 'flood' });
return window.__flood.subId;
)JS";

constexpr const char* kStop = R"JS(
const t0 = performance.now();
await window.ferrowsShell.invoke('unsubscribe_shared_inspector', { subId: window.__flood.subId });
const unsubscribeMs = performance.now() - t0;
return { unsubscribeMs, events: window.__flood.events, bytes: window.__flood.bytes, timerLateMs: window.__flood.late };
)JS";

}  // namespace

int main(int argc, char** argv) {
  int seconds = 60;
  std::size_t size = 1000;
  std::uint64_t messages = 0;  // 0: as many as the socket takes
  for (int i = 1; i + 1 < argc; i += 2) {
    const std::string a = argv[i];
    if (a == "--seconds") seconds = std::atoi(argv[i + 1]);
    else if (a == "--size") size = static_cast<std::size_t>(std::atol(argv[i + 1]));
    else if (a == "--messages") messages = static_cast<std::uint64_t>(std::atoll(argv[i + 1]));
  }

  const auto work = std::filesystem::temp_directory_path() / ("ferrows-flood-" + std::to_string(::getpid()));
  ::setenv("HOME", make_dir(work / "home").c_str(), 1);
  ::setenv("XDG_DATA_HOME", make_dir(work / "data").c_str(), 1);
  ::setenv("XDG_CONFIG_HOME", make_dir(work / "config").c_str(), 1);
  ::setenv("XDG_CACHE_HOME", make_dir(work / "cache").c_str(), 1);
  std::filesystem::create_directories(work / "runtime");
  std::filesystem::permissions(work / "runtime", std::filesystem::perms::owner_all);
  ::setenv("XDG_RUNTIME_DIR", (work / "runtime").c_str(), 1);
  std::ofstream(work / "home" / ".ferrows") << "auth_token: bench-token\n";

  FloodServer server(size, messages);
  ::setenv("FEROWS_API_BASE_URL", ("http://127.0.0.1:" + std::to_string(server.port())).c_str(), 1);

  nlohmann::json report;
  report["seconds"] = seconds;
  report["messageBytes"] = size;
  if (messages != 0) report["messages"] = messages;
  double cpu_at_subscribe = 0;
  long hwm_at_subscribe = 0;
  std::mutex mutex;
  long peak_ui = 0, peak_web = 0, last_ui = 0, last_web = 0;
  bool started = false;
  std::thread sampler;
  const int status = ferrows::desktop::app_main(
      [&]() -> std::expected<std::unique_ptr<ferrows::shell::Shell>, std::string> {
        auto made = ferrows::shell::webkit::WebKitShell::create(std::vector<std::string>(argv, argv + 1));
        if (!made) return std::unexpected(made.error());
        auto& win = (*made)->window();
        win.on_page_loaded([&] {
          if (started) return;
          started = true;
          cpu_at_subscribe = cpu_seconds();
          hwm_at_subscribe = status_kib(::getpid(), "VmHWM:");
          win.evaluate(kStart, [&](bool ok, std::string text) {
            if (!ok) {
              report["error"] = "subscribe: " + text;
              win.quit();
              return;
            }
            // Samples from a thread of its own; the end goes back to the
            // main thread, where the window lives.
            sampler = std::thread([&] {
              const auto t0 = std::chrono::steady_clock::now();
              while (std::chrono::steady_clock::now() - t0 < std::chrono::seconds(seconds)) {
                std::this_thread::sleep_for(std::chrono::seconds(1));
                const long ui = rss_kib(::getpid());
                long web = 0;
                for (pid_t child : children()) web += rss_kib(child);
                std::lock_guard lock(mutex);
                last_ui = ui;
                last_web = web;
                peak_ui = std::max(peak_ui, ui);
                peak_web = std::max(peak_web, web);
              }
              win.post([&] {
                win.evaluate(kStop, [&](bool ok, std::string text) {
                  report["page"] = ok ? nlohmann::json::parse(text, nullptr, false) : nlohmann::json(text);
                  win.quit();
                });
              });
            });
          });
        });
        return std::unique_ptr<ferrows::shell::Shell>(std::move(*made));
      },
      {});
  if (sampler.joinable()) sampler.join();
  report["status"] = status;
  report["uiCpuSeconds"] = cpu_seconds() - cpu_at_subscribe;
  report["uiHwmAtSubscribeMiB"] = hwm_at_subscribe / 1024.0;
  report["uiHwmMiB"] = status_kib(::getpid(), "VmHWM:") / 1024.0;
  report["peakUiRssMiB"] = peak_ui / 1024.0;
  report["peakWebRssMiB"] = peak_web / 1024.0;
  report["lastUiRssMiB"] = last_ui / 1024.0;
  report["lastWebRssMiB"] = last_web / 1024.0;
  report["serverSent"] = server.sent();
  if (report.contains("page") && report["page"].is_object() && seconds > 0) {
    report["eventsPerSecond"] = report["page"]["events"].get<double>() / seconds;
  }
  std::error_code ec;
  std::filesystem::remove_all(work, ec);
  std::cout << report.dump() << std::endl;
  return status;
}
