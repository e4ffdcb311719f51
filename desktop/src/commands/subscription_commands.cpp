// The live subscription commands: subscribe to a team's workspace events or
// to the shared Inspector of one of its ferrows, and unsubscribe. Each
// subscription is a task of its own, registered under a new id in AppState's
// table; only unsubscribing ends it. The task keeps a weak handle of the
// application, so a table entry never keeps the application alive.
#include <fmt/format.h>

#include "api/subscription.hpp"
#include "base/log.hpp"
#include "commands/commands.hpp"
#include "rt/task.hpp"
#include "text/ascii.hpp"

namespace ferrows::desktop::commands {
namespace {

namespace asio = boost::asio;

constexpr std::string_view kNoToken = "no auth token configured — sign in to Ferrows first";

std::shared_ptr<spdlog::logger> logger() { return log::get("ferows_desktop::commands"); }

struct WsTarget {
  std::string url;
  std::string token;
};

// The URL and the token of a new subscription, copied under the
// configuration lock: the team's own token when stored and not empty, else
// the account token (the active team plays no part).
asio::awaitable<std::expected<WsTarget, std::string>> build_ws_url(AppState& s, const std::string& team_id,
                                                                   const std::string& path) {
  auto guard = co_await s.config_lock.lock();
  std::string token;
  if (auto it = s.config.workspace_tokens.find(team_id); it != s.config.workspace_tokens.end()) token = it->second;
  if (token.empty()) token = s.config.auth_token;
  if (token.empty()) co_return std::unexpected(std::string(kNoToken));
  co_return WsTarget{api::ws_url(api::api_base_url_override(), s.config.server_addr, path), std::move(token)};
}

asio::awaitable<std::string> register_subscription(AppState& s, rt::Task task) {
  auto guard = co_await s.subscriptions_lock.lock();
  std::string id = api::new_subscription_id();
  s.subscriptions.emplace(id, std::move(task));
  co_return id;
}

// Takes the entry out and aborts its task; the caller waits for it once the
// lock is released. An unknown id gives an empty handle.
rt::Task remove_subscription(std::map<std::string, rt::Task>& table, const std::string& id) {
  auto it = table.find(id);
  if (it == table.end()) return {};
  rt::Task task = std::move(it->second);
  table.erase(it);
  task.abort();
  return task;
}

// Spawns the subscription's task with its own copies of everything it uses.
rt::Task spawn_subscription(const Call& call, const AppState& s, WsTarget target, std::string event_name) {
  std::weak_ptr<shell::AppHandle> app = call.app();
  // The shell gives the receipt back once the page has taken the event; the
  // subscription keeps a bounded number of them out.
  api::EventSink sink = [app, event_name](std::string payload, api::Delivered delivered) {
    if (auto a = app.lock()) a->emit_with_receipt(event_name, std::move(payload), std::move(delivered));
  };
  api::SubscriptionOptions options{s.settings.subscriptions, s.settings.api.trust_anchors_pem,
                                   s.settings.api.resolver};
  return rt::Task::spawn(call.app()->executor(),
                         [url = std::move(target.url), token = std::move(target.token), event_name,
                          sink = std::move(sink), options = std::move(options)]() -> asio::awaitable<void> {
                           return api::run_ws_subscription(url, token, event_name, sink, options);
                         });
}

// Both unsubscribe commands: any id leaves the one table, whatever its kind.
asio::awaitable<Answer> unsubscribe(Call& call, std::string_view record) {
  auto sp = call.state<AppState>("state");
  if (!sp) co_return refuse(sp.error());
  auto sub_id = call.arg<std::string>("subId");
  if (!sub_id) co_return refuse(sub_id.error());
  AppState& s = **sp;
  rt::Task task;
  {
    auto guard = co_await s.subscriptions_lock.lock();
    task = remove_subscription(s.subscriptions, *sub_id);
    logger()->info(fmt::runtime(record), *sub_id);
  }
  // Once the answer is out, the subscription sends nothing more.
  co_await task.join();
  co_return nullptr;
}

std::string path_segment(const std::string& value) { return text::encode_path_segment(value); }

}  // namespace

asio::awaitable<Answer> subscribe_workspace_events(Call& call) {
  auto sp = call.state<AppState>("state");
  if (!sp) co_return refuse(sp.error());
  auto team_id = call.arg<std::string>("teamId");
  if (!team_id) co_return refuse(team_id.error());
  AppState& s = **sp;
  const std::string path = fmt::format("/api/v1/teams/{}/events", path_segment(*team_id));
  auto target = co_await build_ws_url(s, *team_id, path);
  if (!target) co_return refuse(target.error());
  rt::Task task = spawn_subscription(call, s, std::move(*target), "workspace-event");
  std::string id = co_await register_subscription(s, std::move(task));
  logger()->info("workspace-events: subscribed team={} sub_id={}", *team_id, id);
  co_return id;
}

asio::awaitable<Answer> unsubscribe_workspace_events(Call& call) {
  return unsubscribe(call, "workspace-events: unsubscribed sub_id={}");
}

asio::awaitable<Answer> subscribe_shared_inspector(Call& call) {
  auto sp = call.state<AppState>("state");
  if (!sp) co_return refuse(sp.error());
  auto team_id = call.arg<std::string>("teamId");
  if (!team_id) co_return refuse(team_id.error());
  auto ferrow_id = call.arg<std::string>("ferrowId");
  if (!ferrow_id) co_return refuse(ferrow_id.error());
  AppState& s = **sp;
  const std::string path =
      fmt::format("/api/v1/teams/{}/ferrows/{}/events", path_segment(*team_id), path_segment(*ferrow_id));
  auto target = co_await build_ws_url(s, *team_id, path);
  if (!target) co_return refuse(target.error());
  rt::Task task = spawn_subscription(call, s, std::move(*target), "inspector-event");
  std::string id = co_await register_subscription(s, std::move(task));
  logger()->info("inspector: subscribed team={} ferrow={} sub_id={}", *team_id, *ferrow_id, id);
  co_return id;
}

asio::awaitable<Answer> unsubscribe_shared_inspector(Call& call) {
  return unsubscribe(call, "inspector: unsubscribed sub_id={}");
}

}  // namespace ferrows::desktop::commands
