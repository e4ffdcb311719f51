#include "rt/blocking.hpp"

#include <mutex>

#include <boost/asio/execution.hpp>
#include <boost/asio/execution_context.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/prefer.hpp>
#include <boost/asio/query.hpp>
#include <boost/asio/thread_pool.hpp>

#include "rt/context_life.hpp"

namespace ferrows::rt::detail {
namespace {

boost::asio::thread_pool& workers() {
  // Never destroyed: work still running at exit must not be joined.
  static auto* pool = new boost::asio::thread_pool(2);
  return *pool;
}

}  // namespace

void post_blocking(const boost::asio::any_io_executor& ex, std::move_only_function<void()> work,
                   std::move_only_function<void()> resume) {
  struct Pending {
    boost::asio::any_io_executor tracked;  // keeps the caller's context running meanwhile
    std::move_only_function<void()> resume;
  };
  auto life = boost::asio::use_service<ContextLife>(boost::asio::query(ex, boost::asio::execution::context)).state();
  auto pending = std::make_unique<Pending>(
      Pending{boost::asio::prefer(ex, boost::asio::execution::outstanding_work.tracked), std::move(resume)});
  boost::asio::post(workers(), [life, work = std::move(work), pending = std::move(pending)]() mutable {
    work();
    std::lock_guard lock(life->mutex);
    if (life->alive) {
      auto p = std::move(pending);
      boost::asio::post(p->tracked, std::move(p->resume));
    } else {
      // The caller's frame and work count belong to a context that is gone:
      // touching either would reach freed memory, so both are left.
      (void)pending.release();
    }
  });
}

}  // namespace ferrows::rt::detail

namespace ferrows::rt {

void run_blocking_detached(std::move_only_function<void()> fn) { boost::asio::post(detail::workers(), std::move(fn)); }

}  // namespace ferrows::rt
