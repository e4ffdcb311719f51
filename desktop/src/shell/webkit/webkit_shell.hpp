#pragma once
// The program's Shell over the WebKitGTK window: command calls go to the
// installed invoke handler with the raw text of their arguments, events go to
// the page and to native listeners, open-URL follows the manifest's rule, and
// restart executes the program file read at start-up.
#include <expected>
#include <memory>
#include <string>
#include <vector>

#include "shell/shell.hpp"

namespace ferrows::shell::webkit {

class WebWindow;

class WebKitShell : public Shell {
 public:
  // Builds the window from the manifest. `argv` is the program's command line
  // (argv[0] first), kept for restart. Web data lives in `data_dir` (empty:
  // web_data_dir() of the environment). The error is a short reason (no
  // display, ...).
  static std::expected<std::unique_ptr<WebKitShell>, std::string> create(std::vector<std::string> argv,
                                                                         std::string data_dir = {});
  ~WebKitShell() override;

  std::shared_ptr<AppHandle> handle() override;
  void set_invoke_handler(InvokeHandler handler) override;
  int run() override;

  // The window itself (for a probe that drives the page in tests).
  WebWindow& window();

 private:
  struct Handle;
  WebKitShell() = default;
  // Runs the on_closed function once, during run(): when the window is
  // destroyed (the user's close), else when the loop has ended.
  void close_once();
  std::shared_ptr<Handle> handle_;
  InvokeHandler handler_;
  bool running_ = false;
  bool closed_ = false;
};

}  // namespace ferrows::shell::webkit
