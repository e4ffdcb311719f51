/*
 * Implements the windowless test shell. Each invoke wraps the command in a resolver that fills a
 * promise and, through a CallLife, counts answered calls that are not yet destroyed, so stop() can
 * wait for them. Events sent to the page are recorded under mutex_ and wake waiters through
 * changed_. Their receipts are held while the page is not taking. Page-listen callbacks and native
 * listeners are gathered under the lock and run after it is released.
 */
#include "recording_shell.hpp"

namespace ferrows::test {

std::shared_ptr<RecordingShell> RecordingShell::make(unsigned threads) {
  return std::make_shared<RecordingShell>(threads);
}

RecordingShell::RecordingShell(unsigned threads) : runtime_(threads) {}

RecordingShell::~RecordingShell() { runtime_.stop(); }

void RecordingShell::stop() {
  {
    // Waits at most ten seconds for answered calls to be destroyed. Unanswered calls never raised
    // the count, so they cannot hold this wait up.
    std::unique_lock lock(settling_->mutex);
    settling_->gone.wait_for(lock, std::chrono::seconds(10), [&] { return settling_->answered_alive == 0; });
  }
  runtime_.stop();
  // The handler is swapped out under the lock but destroyed when this local ends, after the lock
  // is released.
  shell::InvokeHandler handler;
  {
    std::lock_guard lock(invoke_mutex_);
    handler.swap(handler_);
  }
}

void RecordingShell::set_invoke_handler(shell::InvokeHandler handler) {
  std::lock_guard lock(invoke_mutex_);
  handler_ = std::move(handler);
}

namespace {

// Lives as long as the call's resolver, so as long as the call itself; once
// the call answered, its end is counted.
struct CallLife {
  std::function<void()> on_gone;
  ~CallLife() {
    if (on_gone) on_gone();
  }
};

}  // namespace

std::future<Answer> RecordingShell::invoke(std::string command, std::string args_json, bool bytes_payload) {
  auto promise = std::make_shared<std::promise<Answer>>();
  auto future = promise->get_future();
  // The lambda's copy becomes the only owner once `life` is reset below. When the resolver is
  // destroyed, ~CallLife runs on_gone. If the call never answered, on_gone is empty and nothing is
  // counted.
  auto life = std::make_shared<CallLife>();
  shell::InvokeCall call{command, std::move(args_json), bytes_payload,
                         shell::Resolver([promise, life, settling = settling_](bool ok, std::string text) {
                           {
                             std::lock_guard lock(settling->mutex);
                             // This is raised before set_value. A caller woken by the future
                             // therefore already sees the call counted, and stop() cannot find
                             // zero between the answer and the destruction.
                             ++settling->answered_alive;
                           }
                           life->on_gone = [settling] {
                             {
                               std::lock_guard lock(settling->mutex);
                               --settling->answered_alive;
                             }
                             settling->gone.notify_all();
                           };
                           promise->set_value(Answer{ok, std::move(text)});
                         })};
  life.reset();
  std::lock_guard lock(invoke_mutex_);
  // A handler that returns false, or no handler at all, means the shell rejects the call at once
  // with its not-found text.
  if (!handler_ || !handler_(call)) call.resolver.reject(shell::command_not_found_text(command));
  return future;
}

Answer RecordingShell::call(std::string command, std::string args_json, std::chrono::milliseconds limit) {
  auto f = invoke(std::move(command), std::move(args_json));
  // On timeout the call is left running and only the answer text reports it.
  if (f.wait_for(limit) != std::future_status::ready) return Answer{false, "no answer"};
  return f.get();
}

void RecordingShell::page_listen(const std::string& event) {
  std::vector<std::function<void()>> ready;
  {
    std::lock_guard lock(mutex_);
    page_listening_.insert(event);
    auto [b, e] = waiting_for_page_.equal_range(event);
    // One-shot waiters are moved out and erased, while each_page_ callbacks are copied and kept. A
    // second page_listen therefore runs only the latter again.
    for (auto it = b; it != e; ++it) ready.push_back(std::move(it->second));
    waiting_for_page_.erase(b, e);
    auto [eb, ee] = each_page_.equal_range(event);
    for (auto it = eb; it != ee; ++it) ready.push_back(it->second);
  }
  // This runs outside mutex_, so a callback may emit or listen without deadlocking.
  for (auto& fn : ready) fn();
}

void RecordingShell::on_page_listens(std::string event, std::function<void()> fn) {
  std::lock_guard lock(mutex_);
  each_page_.emplace(std::move(event), std::move(fn));
}

void RecordingShell::deliver_native(const std::string& event, const std::string& payload_json) {
  std::vector<std::function<void(std::string)>> fns;
  {
    std::lock_guard lock(mutex_);
    for (auto& [id, l] : listeners_) {
      // Matching listeners are copied so they run outside the lock. A listener removed meanwhile
      // may still get this payload.
      if (l.first == event) fns.push_back(l.second);
    }
  }
  for (auto& fn : fns) fn(payload_json);
}

std::vector<SentEvent> RecordingShell::events(const std::string& name) const {
  std::lock_guard lock(mutex_);
  std::vector<SentEvent> out;
  for (const auto& e : events_) {
    if (e.name == name) out.push_back(e);
  }
  return out;
}

bool RecordingShell::wait_events(const std::string& name, std::size_t count, std::chrono::milliseconds limit) const {
  std::unique_lock lock(mutex_);
  return changed_.wait_for(lock, limit, [&] {
    std::size_t n = 0;
    // Matching events are recounted on every wake, so a count already reached returns at once.
    for (const auto& e : events_) n += e.name == name ? 1 : 0;
    return n >= count;
  });
}

std::vector<std::string> RecordingShell::opened_urls() const {
  std::lock_guard lock(mutex_);
  return opened_;
}

int RecordingShell::restarts() const {
  std::lock_guard lock(mutex_);
  return restarts_;
}

void RecordingShell::fail_restart(std::string reason) {
  std::lock_guard lock(mutex_);
  restart_failure_ = std::move(reason);
}

bool RecordingShell::emit(std::string_view event, std::string payload_json) {
  {
    std::lock_guard lock(mutex_);
    events_.push_back(SentEvent{std::string(event), std::move(payload_json)});
  }
  changed_.notify_all();
  // The event is recorded whatever this returns.
  return emit_ok_;
}

bool RecordingShell::emit_with_receipt(std::string_view event, std::string payload_json,
                                       std::function<void()> delivered) {
  const bool ok = emit(event, std::move(payload_json));
  {
    std::lock_guard lock(mutex_);
    if (!page_taking_) {
      // The receipt is held unrun. The flood test checks this count reaching 256 with the page
      // stopped.
      held_.push_back(std::move(delivered));
      return ok;
    }
  }
  if (delivered) delivered();
  return ok;
}

void RecordingShell::set_page_taking(bool taking) {
  std::vector<std::function<void()>> given;
  {
    std::lock_guard lock(mutex_);
    page_taking_ = taking;
    // Only resuming releases held receipts, which then run in the order they were held. Stopping
    // again holds new ones.
    if (taking) given.swap(held_);
  }
  for (auto& fn : given)
    if (fn) fn();
}

std::size_t RecordingShell::held_receipts() const {
  std::lock_guard lock(mutex_);
  return held_.size();
}

std::uint64_t RecordingShell::listen(std::string event, std::function<void(std::string)> fn) {
  std::lock_guard lock(mutex_);
  // Ids start at 1 and only grow, so an unlistened id is never handed out again.
  const auto id = next_listener_++;
  listeners_.emplace(id, std::pair{std::move(event), std::move(fn)});
  return id;
}

void RecordingShell::unlisten(std::uint64_t id) {
  std::lock_guard lock(mutex_);
  listeners_.erase(id);
}

void RecordingShell::when_page_listens(std::string event, std::function<void()> ready) {
  {
    std::lock_guard lock(mutex_);
    // If the page already listens, `ready` runs at once on the caller's thread. Otherwise it waits
    // for the next page_listen of that name.
    if (!page_listening_.contains(event)) {
      waiting_for_page_.emplace(std::move(event), std::move(ready));
      return;
    }
  }
  ready();
}

bool RecordingShell::open_url(std::string_view url, std::string* error) {
  if (!shell::openable_url(url)) {
    // The error is optional; a refused URL is never recorded.
    if (error) *error = "refusing to open " + std::string(url) + ": only http, https, mailto and tel addresses open";
    return false;
  }
  std::lock_guard lock(mutex_);
  opened_.emplace_back(url);
  return true;
}

std::expected<void, std::string> RecordingShell::restart() {
  std::string failure;
  {
    std::lock_guard lock(mutex_);
    // A failing restart is counted too, so wait_restarts sees it.
    ++restarts_;
    failure = restart_failure_;
  }
  changed_.notify_all();
  if (!failure.empty()) return std::unexpected(std::move(failure));
  return {};
}

bool RecordingShell::wait_restarts(int count, std::chrono::milliseconds limit) const {
  std::unique_lock lock(mutex_);
  return changed_.wait_for(lock, limit, [&] { return restarts_ >= count; });
}

void RecordingShell::set_program_path(std::string path) {
  std::lock_guard lock(mutex_);
  program_path_ = std::move(path);
}

std::string RecordingShell::program_path() const {
  std::lock_guard lock(mutex_);
  return program_path_;
}

void RecordingShell::emit_native(std::string_view event, std::string payload_json) {
  deliver_native(std::string(event), payload_json);
}

}  // namespace ferrows::test
