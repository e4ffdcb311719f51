#pragma once
// The IPC dispatcher: matches a command call's name against the command table
// and runs the command as a task of its own on the async runtime.
//
// Names are compared by exact byte equality, in table order. `app_version` is
// answered at once on the caller's thread; every other command is started on
// the dispatcher's one strand of the runtime (an rt::Sequencer: nothing waits
// for a command or aborts it), so the handler never blocks. Commands start in
// the order the calls arrive (a `disconnect` sent behind a `connect` finds
// connect's pending run) and interleave only at their awaits, so a command
// never blocks: blocking work goes to a worker thread, and what a command
// starts to run on (an engine run, a subscription) goes to the runtime. An
// unknown name returns false and the shell rejects the call with "Command
// {name} not found".
//
// Inside the task a command reads its arguments in parameter order through
// its Call, and stops at the first one that cannot be read: that read gives
// the text the page receives, "invalid args `{key}` for command `{name}`:
// {reason}". The body's outcome goes through the call's resolver once: a JSON
// value, or one error text.
#include <cstdint>
#include <expected>
#include <functional>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include <boost/asio/awaitable.hpp>
#include <fmt/format.h>
#include <nlohmann/json.hpp>

#include "json/json.hpp"
#include "rt/task.hpp"
#include "shell/shell.hpp"

namespace ferrows::desktop::commands {

// A command's outcome: its result as JSON (keys in the order written), or the one error text the page sees.
using Answer = std::expected<nlohmann::ordered_json, std::string>;

inline std::unexpected<std::string> refuse(std::string text) { return std::unexpected(std::move(text)); }

// One call inside its command task.
class Call {
 public:
  Call(shell::InvokeCall call, std::shared_ptr<shell::AppHandle> app);

  const std::string& command() const { return call_.command; }
  const std::shared_ptr<shell::AppHandle>& app() const { return app_; }

  // Managed state registered with the shell; `name` is how error texts call
  // the parameter ("state", "updater").
  template <class T>
  std::expected<std::shared_ptr<T>, std::string> state(std::string_view name) const {
    if (auto s = app_->state().get<T>()) return s;
    return std::unexpected(fmt::format("state not managed for field `{}` on command `{}`", name, command()));
  }

  // A required payload argument under `key`.
  template <class T>
  std::expected<T, std::string> arg(std::string_view key) {
    auto v = find(key);
    if (!v) return std::unexpected(std::move(v.error()));
    if (!*v) return std::unexpected(invalid(key, fmt::format("command {} missing required key {}", command(), key)));
    auto out = json::convert<T>(**v, kReadOptions);
    if (!out) return std::unexpected(invalid(key, out.error().full_text()));
    return std::move(*out);
  }

  // An optional payload argument: absent or null read as nullopt.
  template <class T>
  std::expected<std::optional<T>, std::string> optional_arg(std::string_view key) {
    auto v = find(key);
    if (!v) return std::unexpected(std::move(v.error()));
    if (!*v || (*v)->kind() == json::Kind::null) return std::optional<T>();
    auto out = json::convert<T>(**v, kReadOptions);
    if (!out) return std::unexpected(invalid(key, out.error().full_text()));
    return std::optional<T>(std::move(*out));
  }

  // Answers the page once (later answers do nothing).
  void answer(const Answer& a) const;
  // The call is never answered (the program is being replaced): answer() then
  // does nothing.
  void leave_unanswered() { unanswered_ = true; }

  // Runs `fn` (on whichever thread lets go last) once the call has ended and
  // has let go of everything it held, the application handle included.
  void at_end(std::function<void()> fn) { at_end_.fns.push_back(std::move(fn)); }

 private:
  // Declared first, so destroyed last: its hooks run after the other members.
  struct EndHooks {
    EndHooks() = default;
    EndHooks(const EndHooks&) = delete;
    EndHooks& operator=(const EndHooks&) = delete;
    ~EndHooks() {
      for (auto& fn : fns) fn();
    }
    std::vector<std::function<void()>> fns;
  };
  EndHooks at_end_;

  static constexpr json::ReadOptions kReadOptions{json::Members::document_order, false, false};
  std::string invalid(std::string_view key, std::string_view reason) const;
  // The member under `key` (nullopt when absent), or the argument error when
  // the payload is bytes or not well-formed JSON.
  std::expected<std::optional<json::Value>, std::string> find(std::string_view key);

  shell::InvokeCall call_;
  std::shared_ptr<shell::AppHandle> app_;
  std::optional<json::Document> doc_;
  bool unanswered_ = false;
};

using CommandBody = boost::asio::awaitable<Answer> (*)(Call& call);

// One row of the command table.
struct Command {
  std::string_view name;
  CommandBody body;
};

class Dispatcher {
 public:
  // `table` in dispatch order; `version` answers `app_version`.
  Dispatcher(std::shared_ptr<shell::AppHandle> app, std::vector<Command> table, std::string version);

  // The shell's invoke handler; see the header comment.
  bool operator()(shell::InvokeCall& call) const;

  const std::vector<Command>& table() const { return table_; }

 private:
  std::shared_ptr<shell::AppHandle> app_;
  std::vector<Command> table_;
  std::string version_json_;
  // Every command runs here, in the order the calls arrive (the shell's main
  // thread makes them one after another).
  rt::Sequencer commands_;
};

// The table of every command this program serves, in dispatch order
// (`app_version` is the dispatcher's own and not in it).
std::vector<Command> command_table();

// A dispatcher over command_table() answering `app_version` with the
// program's version.
Dispatcher make_dispatcher(std::shared_ptr<shell::AppHandle> app);

}  // namespace ferrows::desktop::commands
