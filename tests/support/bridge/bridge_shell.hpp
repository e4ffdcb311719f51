#pragma once
// A Shell that carries the page API over a WebSocket on 127.0.0.1 instead of
// a window, so a browser (or a script) drives the real page against the
// program's own start-up, state and commands. A test host only: the program
// never builds it.
//
// One loopback port serves both:
//   http://127.0.0.1:PORT/SECRET/...   the embedded page's files, index.html
//                                      with the page API script first in its head
//   ws://127.0.0.1:PORT/SECRET/ws      the page API (messages.hpp)
// SECRET is random per run. Every request must name the host as exactly
// "127.0.0.1:PORT" (403 otherwise: no other name may reach it); a WebSocket
// handshake carrying an Origin must carry exactly "http://127.0.0.1:PORT"
// (403), so pages of other origins get no page API; a wrong secret or an
// unknown file is 404.
//
// Threads: run() runs the shell's main loop (one thread): every connection,
// every call of the invoke handler (one at a time), native listeners and the
// when_page_listens and on_page_listens callbacks (a page is one WebSocket)
// run there. Resolvers, emit, open_url and stop() are safe from any thread.
// Commands run on the Runtime, as in the program.
#include <cstdint>
#include <expected>
#include <functional>
#include <memory>
#include <string>

#include "shell/shell.hpp"

namespace ferrows::test::bridge {

struct BridgeOptions {
  std::uint16_t port = 0;  // 0: any free port
  // Receives each thing the host does in place of the desktop: "open {url}"
  // for an allowed open-URL (nothing is launched), "restart" for a restart
  // request. Called from any thread, one line at a time.
  std::function<void(const std::string& line)> report;
};

class BridgeShell : public shell::Shell {
 public:
  // Binds the listener (nothing is served before run()). The error is a short
  // reason.
  static std::expected<std::unique_ptr<BridgeShell>, std::string> create(BridgeOptions options);
  ~BridgeShell() override;

  std::string page_url() const;  // http://127.0.0.1:PORT/SECRET/index.html
  std::string ws_url() const;    // ws://127.0.0.1:PORT/SECRET/ws

  std::shared_ptr<shell::AppHandle> handle() override;
  void set_invoke_handler(shell::InvokeHandler handler) override;
  // Serves until stop(); returns 0.
  int run() override;
  // Ends run(); any thread. SIGINT and SIGTERM end it too.
  void stop();
  // stop() as a function that stays safe to call after the shell is gone.
  std::function<void()> stopper() const;

  struct Handle;

 private:
  BridgeShell() = default;
  std::shared_ptr<Handle> handle_;
};

}  // namespace ferrows::test::bridge
