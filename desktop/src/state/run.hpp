#pragma once
// Supervision of the registered engine run: ending it on request
// (stop_engine), ending its registration when the engine stops by itself
// (engine_exited), the status watcher that turns the run's changes into
// "state-changed" events, and the run's local Inspector.
//
// A registered run ends exactly once, by whichever of stop_engine and
// engine_exited takes it out of the engine slot first. Its watcher sends
// nothing after the end; after engine_exited the run's last event is the one
// with status "error".
#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include <boost/asio/awaitable.hpp>

#include "shell/shell.hpp"
#include "state/app_state.hpp"

namespace ferrows::desktop {

// Takes the registered run out of the slot and stops its tasks (nothing is
// sent to the service or the page); logs "engine disconnected". A run that
// connect is still starting is cancelled instead: connect stops its tasks,
// registers nothing and answers "Connection cancelled.". With no run, does
// nothing. Returns once the aborted tasks have ended (waited for after the
// slot's lock is released: an aborted engine may itself be waiting for that
// lock in engine_exited); true when there was a run to stop.
boost::asio::awaitable<bool> stop_engine(AppState& app_state);

// Ends the registration of run `engine_id` if it is still the registered run:
// stops its watcher and Inspector (not its engine: the engine is the caller or
// has ended), logs "engine stopped by itself: {message}" and sends
// "state-changed" with status "error". Otherwise does nothing.
boost::asio::awaitable<void> engine_exited(std::shared_ptr<shell::AppHandle> app, AppState& app_state,
                                           std::uint64_t engine_id, std::string message);

// The status watcher of one run: on every change notification of `state`,
// reads the run's state and sends "state-changed", until `run_end` is ended.
boost::asio::awaitable<void> status_watcher_task(std::shared_ptr<shell::AppHandle> app,
                                                 std::shared_ptr<ferrows::state::ClientState> state,
                                                 std::shared_ptr<RunEnd> run_end);

// Sends the registered run's current state as "state-changed" once, unless
// the run has ended meanwhile. With no run registered it sends nothing; a run
// connect is still starting is marked (PendingRun::page_waits), and connect
// sends its state when it registers it.
boost::asio::awaitable<void> send_run_state(std::shared_ptr<shell::AppHandle> app, AppState& app_state);

// Whenever a page (a new load of it: a reload forgets everything) starts
// listening to "state-changed", sends it the registered run's state once
// (send_run_state), so a page loaded while ferrows run can show them.
// Registered once at start-up; holds `app` weakly.
void resend_run_state_to_new_pages(const std::shared_ptr<shell::AppHandle>& app,
                                   std::shared_ptr<AppState> app_state);

// What connect decided about the run's Inspector, before the state exists.
struct InspectorPlan {
  enum class Kind { disabled, refused, bind } kind = Kind::bind;
  std::string addr;          // the address to bind (Kind::bind)
  bool is_default = false;   // the address came from no setting: busy ports fall back
  std::string refusal;       // the kept message (Kind::refused)
  // The address text the run's ClientState is made with.
  std::string state_addr() const { return kind == Kind::bind ? addr : "disabled"; }
};

// The loopback rule: "disabled" switches the Inspector off; any other host
// part must be empty, a loopback IP (IPv4 127.x.y.z or exactly ::1) or exactly
// "localhost", else the Inspector is refused (a warning is logged). No
// `inspect_addr` means `default_addr` (RunSettings::default_inspect_addr).
InspectorPlan plan_inspector(const std::optional<std::string>& inspect_addr,
                             std::string_view default_addr = "127.0.0.1:4040");

// Carries out the plan: sets the run's Inspector state (Serving, Failed or
// left Disabled/Starting) and returns the Inspector task, empty when none was
// started. A failure here never fails the run.
boost::asio::awaitable<rt::Task> start_inspector(const InspectorPlan& plan,
                                                 std::shared_ptr<ferrows::state::ClientState> state,
                                                 const inspect::InspectorOptions& options);

}  // namespace ferrows::desktop
