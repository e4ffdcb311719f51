#pragma once
// The program's window: one GTK 3 window holding one WebKitGTK view that shows
// the embedded page from a custom URI scheme. This header names no toolkit
// type; web_window.cpp is the one file that includes GTK and WebKit.
//
// The page API (page_rules.hpp) posts to a script message handler with reply:
// command calls reach the invoke function on the main thread and are answered
// through their Reply from any thread; the answer is handed to the main loop,
// which completes the page's promise. Events go to the page through
// webkit_web_view_call_async_javascript_function with the name and the payload
// text as string arguments; its completion is the event's receipt.
//
// Threads: create(), run() and evaluate() on the main thread; emit(),
// when_page_listens(), open_url() and Reply from any thread. GTK and WebKit
// are called on the main thread alone: work handed over from other threads
// runs there while run()'s loop runs; once the loop has ended it is dropped
// unrun, and destroyed on the main thread (at the latest when the window is
// destroyed), as are the command replies and JavaScript contexts it holds.
// Once the window is destroyed nothing reaches its view. One window per
// process.
#include <expected>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace ferrows::shell::webkit {

// Looks up a page file by request path ("/index.html").
struct ServedFile {
  std::string_view bytes;
  std::string_view content_type;
};
using FileLookup = std::function<std::optional<ServedFile>(std::string_view path)>;

struct WindowOptions {
  std::string title;
  int width = 0;
  int height = 0;
  int min_width = 0;
  int min_height = 0;
  bool centred = true;
  bool maximized = false;
  std::string scheme;  // the asset scheme, e.g. "ferrows-app"
  std::string host;    // the page's host on it, e.g. "app"
  std::string entry;   // "index.html"
  std::string version;  // what the page API's appVersion() resolves to
  std::string data_dir;  // persistent web data (local storage); created if missing
  std::vector<std::string_view> icons;  // the window's icon in several sizes, PNG bytes the program carries
  // The program's name towards the desktop, set before the toolkit starts:
  // the window's class (WM_CLASS) follows it, which the desktop entry's
  // StartupWMClass names. Empty: left as it is.
  std::string program_name;
  FileLookup files;
};

// One answer to one command call: ok with the result's JSON text, or not ok
// with the error text. Call once; later calls do nothing.
using Reply = std::function<void(bool ok, std::string text)>;
// Receives each command call (name, raw JSON text of the arguments) on the
// main thread; must not block.
using InvokeFn = std::function<void(std::string name, std::string args_json, Reply reply)>;

// What the window asked the window system for, read back from the toolkit.
struct RequestedGeometry {
  int default_width = 0;
  int default_height = 0;
  int min_width = 0;
  int min_height = 0;
  bool maximize_requested = false;
};

class WebWindow {
 public:
  // Initialises GTK (fails without a display) and builds the window; the page
  // loads once run() starts the loop. The error is a short reason.
  static std::expected<std::unique_ptr<WebWindow>, std::string> create(WindowOptions options, InvokeFn invoke);
  ~WebWindow();
  WebWindow(const WebWindow&) = delete;
  WebWindow& operator=(const WebWindow&) = delete;

  // Runs the main loop until the window closes or quit(); returns 0.
  int run();
  // Ends run(); any thread.
  void quit();
  // Closes the window as its close button does: it is destroyed with its
  // view, and run() returns. Main thread.
  void close();
  // Runs `fn` on the main thread when the window is destroyed (its view is
  // out of reach by then), before run() returns. Before run().
  void on_destroyed(std::function<void()> fn);

  // Sends `event` with `payload_json` to the page's listeners. False when no
  // page is loaded (or one is being replaced). Any thread. `delivered`, when
  // given, runs once on the main thread when the page's listeners have run,
  // or when the event will never reach them (no page, page replaced, window
  // gone).
  bool emit(std::string event, std::string payload_json, std::function<void()> delivered = {});
  // Runs `ready` (on the main thread) once the current page listens to
  // `event`, at once when it already does. Any thread.
  void when_page_listens(std::string event, std::function<void()> ready);
  // Runs `fn` (on the main thread) each time a loaded page registers its
  // first listener for `event`. Any thread.
  void on_page_listens(std::string event, std::function<void()> fn);
  // Hands one of the program's own addresses to the system's handler: any
  // http, https, mailto or tel address (shell::openable_url); the page's own
  // opens keep the page's open rule. Any thread; the launch itself happens
  // on the main thread.
  bool open_url(std::string_view url, std::string* error = nullptr);

  // Runs `fn` on the main thread while the loop runs (dropped unrun once it
  // has ended). Any thread.
  void post(std::function<void()> fn);

  // Runs `on_load` on the main thread each time a page finished loading.
  void on_page_loaded(std::function<void()> on_load);
  // Evaluates an async function body in the page (main thread); `done`
  // receives ok and the result as JSON text, or the error.
  void evaluate(std::string body, std::function<void(bool ok, std::string text)> done);
  // Writes the visible page to a PNG file (main thread); `done` also gets the
  // number of distinct pixel colours (a blank page has one).
  void snapshot_png(std::string path, std::function<void(bool ok, std::string error, int colours)> done);

  RequestedGeometry requested() const;

  // For the leak check's own test: when set, called while the view is made;
  // the block it returns (from malloc) is hung on the view and never freed,
  // a leak the sanitized build must report once the view is gone.
  static inline void* (*made_with_view)() = nullptr;

 private:
  struct Impl;
  explicit WebWindow(std::unique_ptr<Impl> impl);
  std::unique_ptr<Impl> impl_;
};

}  // namespace ferrows::shell::webkit
