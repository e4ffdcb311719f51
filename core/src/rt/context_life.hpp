#pragma once
// Whether an execution context still runs, for work done outside it (a file
// write or a host-name lookup on a worker thread) that must not be posted back
// into a context that is gone. The context's own shutdown clears the flag
// under `State::mutex`; a worker holds that mutex while it posts. Get it with
// `boost::asio::use_service<ContextLife>(context).state()`.

#include <memory>
#include <mutex>

#include <boost/asio/execution_context.hpp>

namespace ferrows::rt {

class ContextLife final : public boost::asio::execution_context::service {
 public:
  struct State {
    std::mutex mutex;
    bool alive = true;
  };
  static inline boost::asio::execution_context::id id;

  explicit ContextLife(boost::asio::execution_context& context) : service(context) {}
  std::shared_ptr<State> state() const { return state_; }

 private:
  void shutdown() override {
    std::lock_guard lock(state_->mutex);
    state_->alive = false;
  }
  std::shared_ptr<State> state_ = std::make_shared<State>();
};

}  // namespace ferrows::rt
