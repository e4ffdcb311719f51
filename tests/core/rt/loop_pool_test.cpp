// The event loops data connections are pinned to: a loop's work stays on its
// one thread, loops are handed out in turn, and a pool destroyed with work
// still pending stops and drops it.
#include <gtest/gtest.h>

#include <chrono>
#include <future>
#include <memory>
#include <thread>
#include <vector>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/strand.hpp>
#include <boost/asio/use_awaitable.hpp>

#include "rt/loop_pool.hpp"

namespace ferrows::rt {
namespace {

namespace asio = boost::asio;
using namespace std::chrono_literals;

// The threads a coroutine on a strand of `ex` runs on across a few waits.
std::vector<std::thread::id> threads_across_waits(asio::any_io_executor ex) {
  std::promise<std::vector<std::thread::id>> seen;
  asio::co_spawn(
      asio::make_strand(ex),
      [&seen]() -> asio::awaitable<void> {
        std::vector<std::thread::id> ids;
        asio::steady_timer timer(co_await asio::this_coro::executor);
        for (int i = 0; i < 5; ++i) {
          ids.push_back(std::this_thread::get_id());
          timer.expires_after(1ms);
          co_await timer.async_wait(asio::use_awaitable);
          co_await asio::post(co_await asio::this_coro::executor, asio::use_awaitable);
        }
        seen.set_value(ids);
      },
      asio::detached);
  return seen.get_future().get();
}

TEST(LoopPool, WorkStaysOnItsLoopsThreadAndLoopsComeInTurn) {
  LoopPool pool(2);
  EXPECT_EQ(pool.size(), 2u);
  const auto first = pool.next(), second = pool.next(), third = pool.next();
  const auto a = threads_across_waits(first);
  const auto b = threads_across_waits(second);
  const auto c = threads_across_waits(third);
  for (const auto& ids : {a, b, c}) {
    for (const auto& id : ids) EXPECT_EQ(id, ids.front());
  }
  EXPECT_NE(a.front(), b.front());
  EXPECT_EQ(a.front(), c.front());  // two loops: the third turn is the first loop again
  EXPECT_NE(a.front(), std::this_thread::get_id());
}

TEST(LoopPool, DestroyingThePoolDropsPendingWork) {
  auto alive = std::make_shared<int>(0);
  std::weak_ptr<int> watch = alive;
  {
    LoopPool pool(1);
    std::promise<void> waiting;
    asio::co_spawn(
        pool.next(),
        [held = std::move(alive), &waiting]() -> asio::awaitable<void> {
          asio::steady_timer timer(co_await asio::this_coro::executor, std::chrono::hours(1));
          waiting.set_value();
          co_await timer.async_wait(asio::use_awaitable);
        },
        asio::detached);
    waiting.get_future().wait();
  }
  EXPECT_TRUE(watch.expired());  // the waiting coroutine went with its loop
}

}  // namespace
}  // namespace ferrows::rt
