#pragma once
// The desktop shell: what the rest of the program needs of the window that
// hosts the embedded page, independent of how the page is hosted. Only the
// implementations (shell/webkit/, and the recording shell of the tests) know
// the toolkit; nothing here includes it.
//
// The page reaches the native side in two ways:
//  - a command call: a name and a JSON object of arguments, answered exactly
//    once through the call's Resolver with a JSON value or an error text;
//  - listening to a named event, which the native side sends with a JSON
//    payload through AppHandle::emit.
//
// Threads: the shell calls the invoke handler on its main thread, one call at
// a time; the handler must not block. Everything else here (resolving a call,
// emitting, opening URLs, the managed state) is safe from any thread.
// Commands run on the program's async runtime, whose executor the AppHandle
// gives.
#include <any>
#include <expected>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <string_view>
#include <typeindex>
#include <unordered_map>

#include <boost/asio/any_io_executor.hpp>

namespace ferrows::shell {

// The one-shot answer channel of a command call. Copies share the same
// channel; the first resolve() or reject() answers the page and every later
// one does nothing. A call dropped without an answer is never answered (only
// when the program ends). Safe from any thread.
class Resolver {
 public:
  // Receives the answer: ok with the JSON text of the value, or not ok with the
  // error text.
  using Sink = std::function<void(bool ok, std::string text)>;

  Resolver() = default;  // answers nowhere
  explicit Resolver(Sink sink);

  // Answers with a JSON value, given as its JSON text.
  void resolve(std::string json_text) const;
  // Answers with an error: the page's call is rejected with exactly `text`.
  void reject(std::string text) const;
  // True once an answer went out.
  bool answered() const;

 private:
  struct Channel;
  std::shared_ptr<Channel> channel_;
};

// One command call as the shell hands it to the invoke handler.
struct InvokeCall {
  std::string command;
  // The arguments: the JSON text of an object (an empty text counts as {}).
  std::string args_json;
  // The page sent raw bytes instead of a JSON object; no command accepts them.
  bool bytes_payload = false;
  Resolver resolver;
};

// Called for each command call; returns true when it took the call (and will
// answer it), false for a name it does not know, which the shell then rejects
// with "Command {name} not found".
using InvokeHandler = std::function<bool(InvokeCall& call)>;

// The shell's text for a command name no handler knows.
std::string command_not_found_text(std::string_view command);

// Program-defined records shared with every command, one per type, registered
// at start-up and never replaced. Safe from any thread.
class ManagedState {
 public:
  // Registers `value`; false (and nothing changes) when a T is already there.
  template <class T>
  bool manage(std::shared_ptr<T> value) {
    std::lock_guard lock(mutex_);
    return entries_.emplace(std::type_index(typeid(T)), std::shared_ptr<void>(std::move(value))).second;
  }
  // The registered T, or null.
  template <class T>
  std::shared_ptr<T> get() const {
    std::lock_guard lock(mutex_);
    auto it = entries_.find(std::type_index(typeid(T)));
    return it == entries_.end() ? nullptr : std::static_pointer_cast<T>(it->second);
  }

 private:
  mutable std::mutex mutex_;
  std::unordered_map<std::type_index, std::shared_ptr<void>> entries_;
};

// The running application as commands and tasks see it. Shared (hold it by
// std::shared_ptr), so a task may keep it beyond the command that started it.
class AppHandle {
 public:
  virtual ~AppHandle() = default;

  // The program's multi-threaded async runtime: commands and the tasks they
  // start run there.
  virtual boost::asio::any_io_executor executor() const = 0;

  // Sends `event` with its payload (JSON text) to every listener of the page.
  // False when the shell could not send it (no page, page gone).
  virtual bool emit(std::string_view event, std::string payload_json) = 0;

  // emit() with a receipt: `delivered` runs once, on any thread, when the
  // page has taken the event (its listeners have run) or when it never will
  // (no page, the page replaced, the shell ending). A sender that holds back
  // while many receipts are outstanding bounds how far the page may fall
  // behind it. This default sends with emit() and gives the receipt at once.
  virtual bool emit_with_receipt(std::string_view event, std::string payload_json, std::function<void()> delivered);

  // Native listeners: `fn` runs (on the shell's main thread) with the payload
  // of each `event` sent to the native side. Returns an id for unlisten().
  virtual std::uint64_t listen(std::string event, std::function<void(std::string payload_json)> fn) = 0;
  virtual void unlisten(std::uint64_t id) = 0;

  // Sends `event` with its payload to the native listeners only, never to
  // the page: events between native parts (incoming deep links). Any thread;
  // the listeners run on the shell's main thread.
  virtual void emit_native(std::string_view event, std::string payload_json) = 0;

  // Runs `ready` once the page listens to `event`: at once (on the caller's
  // thread) when it already does, else on the shell's main thread when the
  // page first registers a listener for it. Lets a sender hold an event the
  // page could not receive yet.
  virtual void when_page_listens(std::string event, std::function<void()> ready) = 0;

  // Runs `fn` (on the shell's main thread) every time a page starts listening
  // to `event`: once per page load, when that page registers its first
  // listener for it. Kept for the life of the handle. Lets the native side
  // repeat a state the page forgot by reloading.
  virtual void on_page_listens(std::string event, std::function<void()> fn) = 0;

  // Opens `url` with the system's handler. Only http, https, mailto and tel
  // addresses are opened; anything else fails with a text.
  virtual bool open_url(std::string_view url, std::string* error = nullptr) = 0;

  // Ends the program and starts it again: the program file replaces this
  // process. The new program gets none of this one's sockets (each is
  // close-on-exec from the moment it is made, conn/cloexec.hpp) nor the
  // files it keeps open (opened O_CLOEXEC). Does not
  // return when that works; when it cannot, returns the reason and the
  // program goes on as it was. A stand-in shell that does not replace its
  // process (a test's) may return success.
  virtual std::expected<void, std::string> restart() = 0;
  // The program file this process runs, as read at start-up (before an update
  // could replace it); restart() starts this file again. Empty when unknown.
  virtual std::string program_path() const { return {}; }

  ManagedState& state() { return state_; }
  const ManagedState& state() const { return state_; }

 private:
  ManagedState state_;
};

// A shell: hosts the page, owns the main thread's event loop.
class Shell {
 public:
  virtual ~Shell() = default;
  virtual std::shared_ptr<AppHandle> handle() = 0;
  // Installs the handler of command calls; before run().
  virtual void set_invoke_handler(InvokeHandler handler) = 0;
  // Runs the event loop on the calling (main) thread until the program ends;
  // returns the exit status.
  virtual int run() = 0;

  // Runs `fn` on the main thread once the window has closed, while the
  // runtime still runs, before run() stops it: work parked on the runtime
  // can end there. Before run().
  void on_closed(std::function<void()> fn) { on_closed_ = std::move(fn); }

 protected:
  void closed() {
    if (on_closed_) on_closed_();
  }

 private:
  std::function<void()> on_closed_;
};

// True for the address forms open_url may hand to the system: "http://",
// "https://", "mailto:" and "tel:" (ASCII letters of the scheme in any case).
bool openable_url(std::string_view url);

}  // namespace ferrows::shell
