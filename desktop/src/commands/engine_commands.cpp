// disconnect and inspector_status: the registered run (or the one connect is
// still starting) as the page sees it.
#include "commands/commands.hpp"
#include "state/run.hpp"

namespace ferrows::desktop::commands {

namespace asio = boost::asio;
using ojson = nlohmann::ordered_json;

asio::awaitable<Answer> disconnect(Call& call) {
  auto s = call.state<AppState>("state");
  if (!s) co_return refuse(s.error());
  co_await stop_engine(**s);
  co_return nullptr;
}

asio::awaitable<Answer> inspector_status(Call& call) {
  auto sp = call.state<AppState>("state");
  if (!sp) co_return refuse(sp.error());
  AppState& s = **sp;
  auto guard = co_await s.engine_lock.lock();
  // The registered run, or the one connect is still starting once its state
  // exists.
  const ferrows::state::ClientState* shared = nullptr;
  if (s.engine.run) {
    shared = s.engine.run->shared.get();
  } else if (s.engine.pending) {
    shared = s.engine.pending->shared.get();
  }
  if (!shared) co_return ojson{{"url", nullptr}, {"detail", "Not connected"}};
  using Kind = ferrows::state::InspectorState::Kind;
  const ferrows::state::InspectorState st = shared->inspector_state();
  switch (st.kind) {
    case Kind::Serving:
      co_return ojson{{"url", "http://" + st.detail}, {"detail", "Serving on " + st.detail}};
    case Kind::Failed:
      co_return ojson{{"url", nullptr}, {"detail", st.detail}};
    case Kind::Disabled:
      co_return ojson{{"url", nullptr}, {"detail", "Disabled in ~/.ferrows"}};
    case Kind::Starting:
      break;
  }
  co_return ojson{{"url", nullptr}, {"detail", "Starting"}};
}

}  // namespace ferrows::desktop::commands
