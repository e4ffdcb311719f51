#pragma once
// A shell without a window for the tests: the test plays the page. It calls
// commands as the page would (invoke), sees every event sent to the page, can
// make the page listen to an event name, and records URLs opened and
// restarts. Commands run on a real multi-threaded runtime of its own.
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <functional>
#include <future>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <set>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "shell/runtime.hpp"
#include "shell/shell.hpp"

namespace ferrows::test {

// The page's view of one answer.
struct Answer {
  bool ok = false;
  std::string text;  // the JSON text of the value, or the error text
  nlohmann::json value() const { return nlohmann::json::parse(text); }
};

struct SentEvent {
  std::string name;
  std::string payload;  // JSON text
  nlohmann::json json() const { return nlohmann::json::parse(payload); }
};

class RecordingShell final : public shell::Shell, public shell::AppHandle, public std::enable_shared_from_this<RecordingShell> {
 public:
  static std::shared_ptr<RecordingShell> make(unsigned threads = 4);
  explicit RecordingShell(unsigned threads);
  ~RecordingShell() override;

  // --- the page's side
  // Calls a command; the future holds its one answer. Unknown names are
  // rejected at once with the shell's text.
  std::future<Answer> invoke(std::string command, std::string args_json = "{}", bool bytes_payload = false);
  // invoke() and wait for the answer (a guard limit of `limit`; a missing
  // answer fails with text "no answer").
  Answer call(std::string command, std::string args_json = "{}",
              std::chrono::milliseconds limit = std::chrono::seconds(60));
  // The page starts listening to `event`. Each call counts as a page's first
  // listener for it (as after a page load): on_page_listens callbacks run.
  void page_listen(const std::string& event);
  // The native side receives `event` (as if the shell sent it).
  void deliver_native(const std::string& event, const std::string& payload_json);

  std::vector<SentEvent> events(const std::string& name) const;
  // Waits until at least `count` events named `name` were sent; false when
  // `limit` passes first (a guard against hanging, not a timing check).
  bool wait_events(const std::string& name, std::size_t count,
                   std::chrono::milliseconds limit = std::chrono::seconds(60)) const;
  // Whether emit() succeeds (default true); events are recorded either way.
  void set_emit_result(bool ok) { emit_ok_ = ok; }
  // Whether the page takes events (default true). While it does not, the
  // receipts of events sent with one are held, as a page that stopped would
  // hold them; taking again gives the held ones back, in order.
  void set_page_taking(bool taking);
  std::size_t held_receipts() const;
  std::vector<std::string> opened_urls() const;
  int restarts() const;
  // Later restarts fail with `reason` (as a failed exec would).
  void fail_restart(std::string reason);
  // Waits until at least `count` restarts were asked for (a guard limit).
  bool wait_restarts(int count, std::chrono::milliseconds limit = std::chrono::seconds(60)) const;
  // The program file program_path() reports (empty by default).
  void set_program_path(std::string path);

  // --- Shell
  std::shared_ptr<shell::AppHandle> handle() override { return shared_from_this(); }
  void set_invoke_handler(shell::InvokeHandler handler) override;
  int run() override { return 0; }

  // --- AppHandle
  boost::asio::any_io_executor executor() const override { return runtime_.executor(); }
  bool emit(std::string_view event, std::string payload_json) override;
  bool emit_with_receipt(std::string_view event, std::string payload_json, std::function<void()> delivered) override;
  std::uint64_t listen(std::string event, std::function<void(std::string)> fn) override;
  void unlisten(std::uint64_t id) override;
  void when_page_listens(std::string event, std::function<void()> ready) override;
  // Callbacks run on the thread that calls page_listen().
  void on_page_listens(std::string event, std::function<void()> fn) override;
  bool open_url(std::string_view url, std::string* error) override;
  // Counts the restart; succeeds (without replacing anything) unless
  // fail_restart() gave a reason.
  std::expected<void, std::string> restart() override;
  // Native listeners run at once, on the caller's thread.
  void emit_native(std::string_view event, std::string payload_json) override;
  std::string program_path() const override;

  // Stops the runtime and lets go of the invoke handler. A command's call
  // holds this shell (as its AppHandle) until its coroutine has ended, a
  // little after it answered; left in the stopped runtime, that call would
  // keep the shell, and so the runtime holding it, alive forever. So stop()
  // first waits (a guard limit) for every answered call to be gone; commands
  // still running unanswered are dropped. The handler's dispatcher holds this
  // shell too.
  void stop();

 private:
  shell::Runtime runtime_;
  std::mutex invoke_mutex_;  // the shell's main thread: one call at a time
  shell::InvokeHandler handler_;

  mutable std::mutex mutex_;
  mutable std::condition_variable changed_;
  std::vector<SentEvent> events_;
  std::set<std::string> page_listening_;
  std::multimap<std::string, std::function<void()>> waiting_for_page_;
  std::multimap<std::string, std::function<void()>> each_page_;
  std::map<std::uint64_t, std::pair<std::string, std::function<void(std::string)>>> listeners_;
  std::uint64_t next_listener_ = 1;
  std::vector<std::string> opened_;
  int restarts_ = 0;
  std::string restart_failure_;
  std::string program_path_;
  std::atomic<bool> emit_ok_{true};
  bool page_taking_ = true;
  std::vector<std::function<void()>> held_;

  // Calls that answered and are not yet destroyed.
  struct Settling {
    std::mutex mutex;
    std::condition_variable gone;
    int answered_alive = 0;
  };
  std::shared_ptr<Settling> settling_ = std::make_shared<Settling>();
};

}  // namespace ferrows::test
