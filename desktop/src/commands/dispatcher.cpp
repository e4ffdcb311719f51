/*
 * Matches a call's name against the table, moves the shell's call into a shared Call and runs the
 * body on the sequencer; the coroutine answers with the body's result, and the completion handler
 * answers only when the body threw. Call parses its JSON arguments once, on the first read.
 */
#include "commands/dispatcher.hpp"

#include <exception>


#include "base/log.hpp"

namespace ferrows::desktop::commands {

namespace asio = boost::asio;

Call::Call(shell::InvokeCall call, std::shared_ptr<shell::AppHandle> app)
    : call_(std::move(call)), app_(std::move(app)) {}

void Call::answer(const Answer& a) const {
  if (unanswered_) return;
  if (a) {
    // dump(-1, ' ', false, replace) writes compact JSON and replaces invalid UTF-8 in strings
    // rather than throwing, so answering cannot fail on bad text.
    call_.resolver.resolve(a->dump(-1, ' ', false, nlohmann::ordered_json::error_handler_t::replace));
  } else {
    call_.resolver.reject(a.error());
  }
}

std::string Call::invalid(std::string_view key, std::string_view reason) const {
  return fmt::format("invalid args `{}` for command `{}`: {}", key, command(), reason);
}

std::expected<std::optional<json::Value>, std::string> Call::find(std::string_view key) {
  if (call_.bytes_payload) {
    return std::unexpected(invalid(
        key, fmt::format("command {} expected a value for key {} but the IPC call used a bytes payload", command(), key)));
  }
  // An empty argument text reads as an empty object, so a missing argument gives "missing required
  // key" rather than a parse error; doc_ is reused by every later read.
  if (!doc_) doc_.emplace(call_.args_json.empty() ? std::string_view("{}") : std::string_view(call_.args_json));
  if (doc_->error()) return std::unexpected(invalid(key, doc_->error()->full_text()));
  const json::Value root = doc_->root();
  if (!root.is_object()) return std::optional<json::Value>();
  return root.find(key);
}

Dispatcher::Dispatcher(std::shared_ptr<shell::AppHandle> app, std::vector<Command> table, std::string version)
    : app_(std::move(app)),
      table_(std::move(table)),
      version_json_(nlohmann::json(version).dump()),
      commands_(app_->executor()) {}

bool Dispatcher::operator()(shell::InvokeCall& call) const {
  if (call.command == "app_version") {
    call.resolver.resolve(version_json_);
    return true;
  }
  for (const Command& c : table_) {
    if (c.name != call.command) continue;
    // From here the shell's InvokeCall no longer holds the call; `owned` is shared by the
    // coroutine and the completion handler.
    auto owned = std::make_shared<Call>(std::move(call), app_);
    commands_.spawn(
        [](std::shared_ptr<Call> owned, CommandBody body) -> asio::awaitable<void> {
          Answer a = co_await body(*owned);
          owned->answer(a);
        }(owned, c.body),
        [owned](std::exception_ptr e) {
          // A null exception means the body returned and the coroutine has already answered.
          if (!e) return;
          // A body that throws is a bug; the page still gets one answer.
          try {
            std::rethrow_exception(e);
          } catch (const std::exception& ex) {
            log::get("ferows_desktop::commands")->error("command {} failed: {}", owned->command(), ex.what());
            owned->answer(refuse(fmt::format("command {} failed: {}", owned->command(), ex.what())));
          } catch (...) {
            owned->answer(refuse(fmt::format("command {} failed", owned->command())));
          }
        });
    return true;
  }
  return false;
}

}  // namespace ferrows::desktop::commands
