// The runtime primitives under real concurrency: one io_context run by four
// threads, every task on its own strand. Nothing here measures time; waits
// for "queued" states poll the primitives' own counters.
#include <atomic>
#include <chrono>
#include <functional>
#include <future>
#include <memory>
#include <mutex>
#include <optional>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/executor_work_guard.hpp>
#include <boost/asio/experimental/awaitable_operators.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/strand.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/asio/use_future.hpp>

#include "rt/async_mutex.hpp"
#include "rt/blocking.hpp"
#include "rt/broadcast.hpp"
#include "rt/channel.hpp"
#include "rt/notifier.hpp"
#include "rt/rw_lock.hpp"
#include "rt/select.hpp"
#include "rt/task.hpp"

namespace ferrows::rt {
namespace {

namespace asio = boost::asio;
using asio::awaitable;
using asio::use_awaitable;
using namespace std::chrono_literals;

class Runtime {
 public:
  Runtime() : work_(asio::make_work_guard(io_)) {
    for (int i = 0; i < 4; ++i) threads_.emplace_back([this] { io_.run(); });
  }
  ~Runtime() { stop(); }
  void stop() {
    work_.reset();
    io_.stop();
    for (auto& t : threads_) {
      if (t.joinable()) t.join();
    }
  }

  asio::any_io_executor ex() { return io_.get_executor(); }

  // Runs a coroutine on a fresh strand and blocks the test thread for its result.
  template <class T>
  T run(awaitable<T> a) {
    return asio::co_spawn(asio::make_strand(io_), std::move(a), asio::use_future).get();
  }
  void run(awaitable<void> a) { asio::co_spawn(asio::make_strand(io_), std::move(a), asio::use_future).get(); }

 private:
  asio::io_context io_;
  asio::executor_work_guard<asio::io_context::executor_type> work_;
  std::vector<std::thread> threads_;
};

awaitable<void> yield() { co_await asio::post(co_await asio::this_coro::executor, use_awaitable); }

awaitable<void> sleep(std::chrono::milliseconds d) {
  asio::steady_timer t(co_await asio::this_coro::executor, d);
  co_await t.async_wait(use_awaitable);
}

template <class Pred>
void wait_until(Pred pred) {
  while (!pred()) std::this_thread::yield();
}

// ---------------------------------------------------------------- Task

// What an aborted child may be waiting on when its owner stops it.
struct Blocker {
  std::string name;
  std::function<awaitable<void>(std::shared_ptr<void>& keep)> wait;
};

std::vector<Blocker> blockers() {
  return {
      {"timer", [](std::shared_ptr<void>&) -> awaitable<void> { co_await sleep(1h); }},
      {"channel receive",
       [](std::shared_ptr<void>& keep) -> awaitable<void> {
         auto ch = std::make_shared<Channel<int>>(1);
         keep = ch;
         co_await ch->receive();
       }},
      {"channel send to a full channel",
       [](std::shared_ptr<void>& keep) -> awaitable<void> {
         auto ch = std::make_shared<Channel<int>>(1);
         keep = ch;
         ch->try_send(1);
         co_await ch->send(2);
       }},
      {"mutex held by another",
       [](std::shared_ptr<void>& keep) -> awaitable<void> {
         auto m = std::make_shared<AsyncMutex>();
         keep = m;
         auto g = m->try_lock();
         auto g2 = co_await m->lock();
       }},
      {"change notifier",
       [](std::shared_ptr<void>& keep) -> awaitable<void> {
         auto n = std::make_shared<ChangeNotifier>();
         keep = n;
         auto l = n->listener();
         co_await l.changed();
       }},
      {"broadcast",
       [](std::shared_ptr<void>& keep) -> awaitable<void> {
         auto b = std::make_shared<Broadcast<int>>(4);
         keep = b;
         auto rx = b->subscribe();
         co_await rx.recv();
       }},
      {"select",
       [](std::shared_ptr<void>& keep) -> awaitable<void> {
         auto ch = std::make_shared<Channel<int>>(1);
         keep = ch;
         asio::steady_timer t(co_await asio::this_coro::executor, 1h);
         co_await select(0, recv(*ch), tick(t));
       }},
  };
}

TEST(Task, AbortThenJoinLetsTheOwnerFreeWhatTheChildUses) {
  Runtime rt;
  for (const auto& b : blockers()) {
    SCOPED_TRACE(b.name);
    rt.run([&]() -> awaitable<void> {
      struct Resource {
        std::atomic<int> touched{0};
        std::atomic<bool> child_unwound{false};
      };
      auto res = std::make_unique<Resource>();
      Resource* r = res.get();
      std::atomic<bool> waiting{false};
      Task child = Task::spawn(co_await asio::this_coro::executor, [r, &waiting, &b]() -> awaitable<void> {
        struct OnExit {
          Resource* r;
          ~OnExit() {
            r->touched++;  // the last touch, while unwinding
            r->child_unwound = true;
          }
        } on_exit{r};
        std::shared_ptr<void> keep;
        r->touched++;
        waiting = true;
        co_await b.wait(keep);
        r->touched++;  // never reached: the wait only ends by cancellation
      });
      while (!waiting) co_await yield();
      EXPECT_FALSE(child.finished());
      child.abort();
      co_await child.join();
      EXPECT_TRUE(child.finished());
      EXPECT_TRUE(r->child_unwound);
      EXPECT_EQ(r->touched, 2);
      EXPECT_EQ(child.failure(), nullptr);  // cancellation is not a failure
      child.abort();                        // after the end: does nothing
      res.reset();                          // safe: the child's frame is gone
    }());
  }
}

TEST(Task, HandleLifetimeAndOutcome) {
  Runtime rt;
  // Dropping the handle aborts; detach() lets it run on; abort before the
  // first step still stops it; a thrown error is kept, not rethrown.
  auto ended = std::make_shared<Channel<std::string>>(8);
  auto body = [ended](std::string name, bool wait_forever) -> awaitable<void> {
    struct OnExit {
      std::shared_ptr<Channel<std::string>> ch;
      std::string name;
      ~OnExit() { ch->try_send(name); }
    } on_exit{ended, name};
    if (wait_forever) co_await sleep(1h);
  };

  { Task dropped = Task::spawn(rt.ex(), body("dropped", true)); }
  EXPECT_EQ(rt.run(ended->receive()), "dropped");

  Task aborted_early = Task::spawn(rt.ex(), body("aborted early", true));
  aborted_early.abort();
  EXPECT_EQ(rt.run(ended->receive()), "aborted early");

  Channel<int> gate(1);
  {
    Task detached = Task::spawn(rt.ex(), [&gate, ended]() -> awaitable<void> {
      co_await gate.receive();
      ended->try_send("detached");
    });
    detached.detach();
  }
  gate.try_send(1);
  EXPECT_EQ(rt.run(ended->receive()), "detached");

  Task failing = Task::spawn(rt.ex(), []() -> awaitable<void> {
    co_await yield();
    throw std::runtime_error("boom");
  });
  rt.run(failing.join());
  ASSERT_NE(failing.failure(), nullptr);
  EXPECT_THROW(std::rethrow_exception(failing.failure()), std::runtime_error);
}

// ---------------------------------------------------------------- Sequencer

// A runtime with a sequencer on it. Its threads end before the sequencer
// goes: a worker still letting go of its copy of the sequencer's strand
// while the test thread drops its own is a handover that ThreadSanitizer
// cannot see (Asio orders it with a standalone fence) and reports as a race.
struct SequencedRuntime {
  Runtime rt;
  Sequencer seq{rt.ex()};
  ~SequencedRuntime() { rt.stop(); }
};

// Spawned one after another from one thread, bodies take a FIFO lock in
// spawn order (each reaches the lock before the next starts), whatever they
// await afterwards.
TEST(Sequencer, BodiesStartInSpawnOrder) {
  SequencedRuntime sequenced;
  auto& [rt, seq] = sequenced;
  AsyncMutex mutex;
  constexpr int kBodies = 300;
  std::mutex order_mutex;
  std::vector<int> order;
  std::atomic<int> ended{0};
  for (int i = 0; i < kBodies; ++i) {
    seq.spawn(
        [](AsyncMutex& m, std::mutex& om, std::vector<int>& order, int i) -> awaitable<void> {
          auto guard = co_await m.lock();
          {
            std::lock_guard g(om);
            order.push_back(i);
          }
          guard.unlock();
          co_await yield();
        }(mutex, order_mutex, order, i),
        [&](std::exception_ptr e) {
          EXPECT_EQ(e, nullptr);
          ended.fetch_add(1);
        });
  }
  wait_until([&] { return ended.load() == kBodies; });
  std::vector<int> expected(kBodies);
  for (int i = 0; i < kBodies; ++i) expected[i] = i;
  EXPECT_EQ(order, expected);
}

// The wait of a command that starts an engine run: a change of the run, its
// deadline and a cancel raced with `||`, with the change and the cancel
// notified from other threads just as the deadline passes. Asio's operators
// and cancellation slots are only safe on a strand; the sequencer's bodies
// are on one (under ThreadSanitizer this reports no race).
TEST(Sequencer, RacedWaitWithChangeDeadlineAndCancelArrivingTogether) {
  using namespace asio::experimental::awaitable_operators;
  SequencedRuntime sequenced;
  auto& [rt, seq] = sequenced;
  constexpr int kRounds = 400;
  std::atomic<int> ended{0};
  for (int round = 0; round < kRounds; ++round) {
    auto changes = std::make_shared<ChangeNotifier>();
    auto cancel = std::make_shared<ChangeNotifier>();
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::microseconds(50 + round % 100);
    seq.spawn(
        [](std::shared_ptr<ChangeNotifier> changes, std::shared_ptr<ChangeNotifier> cancel,
           std::chrono::steady_clock::time_point deadline) -> awaitable<void> {
          auto changed = changes->listener();
          auto cancelled = cancel->listener();
          asio::steady_timer timer(co_await asio::this_coro::executor, deadline);
          for (;;) {
            auto woke = co_await (changed.wait_ready() || timer.async_wait(use_awaitable) || cancelled.wait_ready());
            if (woke.index() != 0) co_return;
            changed.mark_seen();
          }
        }(changes, cancel, deadline),
        [&](std::exception_ptr e) {
          EXPECT_EQ(e, nullptr);
          ended.fetch_add(1);
        });
    asio::post(rt.ex(), [changes, deadline] {
      while (std::chrono::steady_clock::now() < deadline) {
      }
      changes->notify();
    });
    while (std::chrono::steady_clock::now() < deadline) {
    }
    cancel->notify();
    changes->notify();
  }
  wait_until([&] { return ended.load() == kRounds; });
}

// Blocking work runs on a worker thread: the strand stays free for other
// bodies meanwhile, and the caller resumes on its strand with the result (or
// the exception).
TEST(RunBlocking, LeavesTheStrandFreeAndResumesTheCallerOnIt) {
  SequencedRuntime sequenced;
  auto& [rt, seq] = sequenced;
  struct Seen {
    const asio::strand<asio::any_io_executor>* strand;
    std::shared_future<void> released;
    std::atomic<int> got{0};
    std::atomic<bool> on_strand{false}, other_ran{false}, thrown{false};
  } seen;
  seen.strand = seq.executor().target<asio::strand<asio::any_io_executor>>();
  ASSERT_NE(seen.strand, nullptr);
  std::promise<void> release;
  seen.released = release.get_future().share();
  std::atomic<int> ended{0};
  auto count_end = [&](std::exception_ptr e) {
    EXPECT_EQ(e, nullptr);
    ended.fetch_add(1);
  };
  seq.spawn(
      [](Seen& seen) -> awaitable<void> {
        seen.got = co_await run_blocking([&] {
          seen.released.wait();
          return 7;
        });
        seen.on_strand = seen.strand->running_in_this_thread();
        try {
          co_await run_blocking([]() -> int { throw std::runtime_error("disk full"); });
        } catch (const std::runtime_error& e) {
          seen.thrown = std::string(e.what()) == "disk full";
        }
      }(seen),
      count_end);
  seq.spawn(
      [](Seen& seen) -> awaitable<void> {
        seen.other_ran = true;
        co_return;
      }(seen),
      count_end);
  wait_until([&] { return seen.other_ran.load(); });
  release.set_value();
  wait_until([&] { return ended.load() == 2; });
  EXPECT_EQ(seen.got.load(), 7);
  EXPECT_TRUE(seen.on_strand.load());
  EXPECT_TRUE(seen.thrown.load());
}

// ---------------------------------------------------------------- AsyncMutex

TEST(AsyncMutex, ServesWaitersInArrivalOrderAndExcludesAcrossAwaits) {
  Runtime rt;
  AsyncMutex m;
  constexpr int kWaiters = 40;
  std::vector<int> order;  // written only while holding `m`
  std::atomic<int> inside{0};
  std::atomic<int> max_inside{0};

  auto holder = m.try_lock();
  ASSERT_TRUE(holder);
  std::vector<Task> tasks;
  for (int i = 0; i < kWaiters; ++i) {
    tasks.push_back(Task::spawn(rt.ex(), [&, i]() -> awaitable<void> {
      auto g = co_await m.lock();
      int now = ++inside;
      int seen = max_inside.load();
      while (now > seen && !max_inside.compare_exchange_weak(seen, now)) {
      }
      order.push_back(i);
      co_await yield();  // hold the lock across a suspension
      --inside;
    }));
    wait_until([&] { return m.waiting() == static_cast<std::size_t>(i + 1); });
  }
  holder.reset();
  for (auto& t : tasks) rt.run(t.join());

  std::vector<int> expected;
  for (int i = 0; i < kWaiters; ++i) expected.push_back(i);
  EXPECT_EQ(order, expected);
  EXPECT_EQ(max_inside, 1);
  EXPECT_TRUE(m.try_lock());
}

TEST(AsyncMutex, CancelledWaiterLeavesTheQueueAndNeverLeaksTheLock) {
  Runtime rt;
  AsyncMutex m;
  std::vector<std::string> got;
  auto waiter = [&](std::string name) {
    return Task::spawn(rt.ex(), [&, name]() -> awaitable<void> {
      auto g = co_await m.lock();
      got.push_back(name);
    });
  };
  auto holder = m.try_lock();
  Task a = waiter("a");
  wait_until([&] { return m.waiting() == 1; });
  Task b = waiter("b");
  wait_until([&] { return m.waiting() == 2; });
  Task c = waiter("c");
  wait_until([&] { return m.waiting() == 3; });
  b.abort();
  wait_until([&] { return m.waiting() == 2; });
  holder.reset();
  rt.run(a.join());
  rt.run(c.join());
  rt.run(b.join());
  EXPECT_EQ(got, (std::vector<std::string>{"a", "c"}));

  // Abort racing the hand-over: whichever wins, the lock is free afterwards.
  for (int round = 0; round < 200; ++round) {
    auto h = m.try_lock();
    ASSERT_TRUE(h) << round;
    Task w = Task::spawn(rt.ex(), [&]() -> awaitable<void> { auto g = co_await m.lock(); });
    wait_until([&] { return m.waiting() == 1; });
    w.abort();
    h.reset();
    rt.run(w.join());
    ASSERT_TRUE(m.try_lock()) << round;
  }
}

TEST(AsyncRwLock, ReadersShareAndAWaitingWriterHoldsBackLaterReaders) {
  Runtime rt;
  AsyncRwLock lock;
  std::vector<std::string> order;
  std::mutex order_mutex;
  auto note = [&](std::string s) {
    std::lock_guard g(order_mutex);
    order.push_back(std::move(s));
  };

  auto first_reader = rt.run(lock.read());
  auto second_reader = rt.run(lock.read());  // readers share
  Task writer = Task::spawn(rt.ex(), [&]() -> awaitable<void> {
    auto w = co_await lock.write();
    note("writer");
  });
  wait_until([&] { return lock.waiting() == 1; });
  Task late_reader = Task::spawn(rt.ex(), [&]() -> awaitable<void> {
    auto r = co_await lock.read();
    note("late reader");
  });
  wait_until([&] { return lock.waiting() == 2; });  // queued behind the writer
  first_reader.unlock();
  second_reader.unlock();
  rt.run(writer.join());
  rt.run(late_reader.join());
  EXPECT_EQ(order, (std::vector<std::string>{"writer", "late reader"}));
}

// ---------------------------------------------------------------- ChangeNotifier

TEST(ChangeNotifier, QuickChangesCoalesceAndNoneIsMissed) {
  Runtime rt;
  ChangeNotifier n;
  // A listener from the start that missed three notifications returns at once.
  auto fresh = n.listener();
  auto late = n.listener_from_now();
  n.notify();
  n.notify();
  n.notify();
  EXPECT_EQ(rt.run(fresh.changed()), 3u);
  EXPECT_FALSE(fresh.has_changed());
  EXPECT_EQ(rt.run(late.changed()), 3u);

  // Across threads: the writer stores a value then notifies; the listener
  // re-reads after each wake-up and must end up seeing the final value.
  for (int round = 0; round < 50; ++round) {
    std::atomic<int> value{0};
    constexpr int kLast = 200;
    auto l = n.listener_from_now();
    std::thread writer([&] {
      for (int i = 1; i <= kLast; ++i) {
        value.store(i);
        n.notify();
      }
    });
    int wakeups = rt.run([&]() -> awaitable<int> {
      int w = 0;
      while (value.load() != kLast) {
        co_await l.changed();
        ++w;
      }
      co_return w;
    }());
    writer.join();
    EXPECT_LE(wakeups, kLast);
  }
}

// ---------------------------------------------------------------- Broadcast

TEST(Broadcast, SlowReceiverLosesTheOldestAndIsToldHowMany) {
  Broadcast<int> b(4);
  EXPECT_EQ(b.send(-1), 0u);  // nobody subscribed: not an error, not seen later
  auto rx = b.subscribe();
  auto other = b.subscribe();
  EXPECT_EQ(b.send(0), 2u);
  for (int i = 1; i < 10; ++i) b.send(i);

  using R = Broadcast<int>::Recv;
  std::vector<R> got;
  while (auto r = rx.try_recv()) got.push_back(*r);
  EXPECT_EQ(got, (std::vector<R>{R(Lagged{6}), R(6), R(7), R(8), R(9)}));

  b.send(10);
  b.close();
  EXPECT_EQ(b.send(11), 0u);  // dropped after close
  got.clear();
  while (auto r = rx.try_recv()) {
    got.push_back(*r);
    if (std::holds_alternative<Closed>(*r)) break;
  }
  EXPECT_EQ(got, (std::vector<R>{R(10), R(Closed{})}));
  EXPECT_EQ(other.try_recv(), R(Lagged{7}));  // each receiver has its own cursor
}

TEST(Broadcast, ConcurrentSenderAndSlowReceiverKeepOrderAndAccountForEveryItem) {
  Runtime rt;
  Broadcast<int> b(256);
  auto rx = b.subscribe();
  constexpr int kItems = 20000;
  std::thread sender([&] {
    for (int i = 0; i < kItems; ++i) b.send(i);
    b.close();
  });
  auto [received, missed, in_order] = rt.run([&]() -> awaitable<std::tuple<int, std::uint64_t, bool>> {
    int received = 0;
    std::uint64_t missed = 0;
    int next = 0;
    bool in_order = true;
    for (;;) {
      auto r = co_await rx.recv();
      if (auto* v = std::get_if<int>(&r)) {
        in_order = in_order && *v == next;
        next = *v + 1;
        ++received;
        if (received % 64 == 0) co_await yield();  // be slow now and then
      } else if (auto* lag = std::get_if<Lagged>(&r)) {
        missed += lag->missed;
        next += static_cast<int>(lag->missed);
      } else {
        break;
      }
    }
    co_return std::make_tuple(received, missed, in_order);
  }());
  sender.join();
  EXPECT_TRUE(in_order);
  EXPECT_EQ(received + static_cast<int>(missed), kItems);
}

// ---------------------------------------------------------------- Channel

TEST(Channel, TrySendDropsWhenFullAndCloseDrainsBeforeEnding) {
  Runtime rt;
  Channel<int> ch(2);
  EXPECT_TRUE(ch.try_send(1));
  EXPECT_TRUE(ch.try_send(2));
  EXPECT_FALSE(ch.try_send(3));  // full: dropped
  ch.close();
  ch.close();  // idempotent
  EXPECT_FALSE(ch.try_send(4));
  EXPECT_FALSE(rt.run(ch.send(5)));
  // Items sent before the close are still delivered, in order, then "closed".
  EXPECT_EQ(rt.run(ch.receive()), 1);
  EXPECT_EQ(ch.try_receive()->item, 2);
  EXPECT_TRUE(ch.try_receive()->closed());
  EXPECT_EQ(rt.run(ch.receive()), std::nullopt);

  Channel<int> empty(2);
  EXPECT_FALSE(empty.try_receive().has_value());  // open and empty: nothing
}

TEST(Channel, CloseWakesWaitingSendersAndReceivers) {
  Runtime rt;
  // A sender waiting for room fails; the items already queued stay readable.
  Channel<int> full(1);
  full.try_send(1);
  std::promise<bool> sent;
  std::atomic<bool> sending{false};
  Task sender = Task::spawn(rt.ex(), [&]() -> awaitable<void> {
    sending = true;
    sent.set_value(co_await full.send(2));
  });
  wait_until([&] { return sending.load(); });
  full.close();
  EXPECT_FALSE(sent.get_future().get());
  EXPECT_EQ(rt.run(full.receive()), 1);
  EXPECT_EQ(rt.run(full.receive()), std::nullopt);

  // A receiver waiting on an empty channel sees the close.
  Channel<int> empty(4);
  std::promise<std::optional<int>> got;
  std::atomic<bool> started{false};
  Task receiver = Task::spawn(rt.ex(), [&]() -> awaitable<void> {
    started = true;
    got.set_value(co_await empty.receive());
  });
  wait_until([&] { return started.load(); });
  empty.close();
  EXPECT_EQ(got.get_future().get(), std::nullopt);
}

TEST(Channel, CancelledReceiveTakesNothing) {
  Runtime rt;
  Channel<int> ch(4);
  std::atomic<bool> started{false};
  Task r = Task::spawn(rt.ex(), [&]() -> awaitable<void> {
    started = true;
    co_await ch.receive();
    ADD_FAILURE() << "the aborted receive returned an item";
  });
  wait_until([&] { return started.load(); });
  r.abort();
  rt.run(r.join());
  ch.try_send(7);
  EXPECT_EQ(rt.run(ch.receive()), 7);
}

// ---------------------------------------------------------------- select

TEST(Select, NoItemIsLostWhileSourcesRaceAcrossThreads) {
  Runtime rt;
  constexpr int kItems = 5000;
  Channel<int> a(32);
  Channel<int> b(16);
  Broadcast<int> feed(512);
  auto feed_rx = feed.subscribe();
  auto producer = [&](Channel<int>& ch) {
    return Task::spawn(rt.ex(), [&]() -> awaitable<void> {
      for (int i = 0; i < kItems; ++i) co_await ch.send(i);
      ch.close();
    });
  };
  Task pa = producer(a);
  Task pb = producer(b);
  std::thread feeder([&] {
    for (int i = 0; i < kItems; ++i) feed.send(i);
    feed.close();
  });

  struct Seen {
    int next = 0;
    bool in_order = true;
    void take(int v) {
      in_order = in_order && v == next;
      next = v + 1;
    }
  };
  auto [sa, sb, sf] = rt.run([&]() -> awaitable<std::tuple<Seen, Seen, Seen>> {
    Seen sa, sb, sf;
    bool a_closed = false, b_closed = false, f_closed = false;
    std::size_t turn = 0;
    while (!(a_closed && b_closed && f_closed)) {
      auto [ra, rb, rf] = co_await select(turn++, recv_open(a), recv_open(b), recv(feed_rx));
      if (ra) sa.take(*ra->item);  // recv_open never reports the close
      if (rb) sb.take(*rb->item);
      if (rf) {
        if (auto* v = std::get_if<int>(&*rf)) {
          sf.take(*v);
        } else if (auto* lag = std::get_if<Lagged>(&*rf)) {
          sf.next += static_cast<int>(lag->missed);
        } else {
          f_closed = true;
        }
      }
      if (!a.is_open() && sa.next == kItems) a_closed = true;
      if (!b.is_open() && sb.next == kItems) b_closed = true;
    }
    co_return std::make_tuple(sa, sb, sf);
  }());
  feeder.join();
  rt.run(pa.join());
  rt.run(pb.join());
  EXPECT_EQ(sa.next, kItems);
  EXPECT_TRUE(sa.in_order);
  EXPECT_EQ(sb.next, kItems);
  EXPECT_TRUE(sb.in_order);
  EXPECT_EQ(sf.next, kItems);
  EXPECT_TRUE(sf.in_order);
}

TEST(Select, StartPositionClosedChannelsTicksAndChanges) {
  Runtime rt;
  rt.run([&]() -> awaitable<void> {
    auto ex = co_await asio::this_coro::executor;
    Channel<int> a(4), b(4);
    a.try_send(1);
    b.try_send(2);
    // Both ready: the non-blocking pass takes one item, from `start` on.
    auto [r1, r2] = co_await select(1, recv(a), recv(b));
    EXPECT_FALSE(r1);
    EXPECT_EQ(r2->item, 2);

    // recv() reports a closed, drained channel; recv_open() skips it.
    b.close();
    auto [c1, c2] = co_await select(1, recv(a), recv(b));
    EXPECT_FALSE(c1);
    EXPECT_TRUE(c2 && c2->closed());
    auto [s1, s2] = co_await select(1, recv(a), recv_open(b));
    EXPECT_EQ(s1->item, 1);
    EXPECT_FALSE(s2);

    // A timer fires once expired and keeps firing until re-armed; a listener
    // fires on a change and returns the version it marked seen.
    asio::steady_timer t(ex, asio::steady_timer::clock_type::now());
    ChangeNotifier n;
    auto l = n.listener();
    auto [t1, n1] = co_await select(0, tick(t), changed(l));
    EXPECT_TRUE(t1);
    EXPECT_FALSE(n1);
    t.expires_after(1h);
    n.notify();
    auto [t2, n2] = co_await select(0, tick(t), changed(l));
    EXPECT_FALSE(t2);
    EXPECT_EQ(n2, 1u);

    // Waiting: a change notified from another task wakes the select.
    Task later = Task::spawn(ex, [&]() -> awaitable<void> {
      co_await sleep(1ms);
      n.notify();
    });
    auto [t3, n3, b3] = co_await select(0, tick(t), changed(l), recv_open(b));
    EXPECT_FALSE(b3);
    EXPECT_FALSE(t3);
    EXPECT_EQ(n3, 2u);
    co_await later.join();
  }());
}

}  // namespace
}  // namespace ferrows::rt
