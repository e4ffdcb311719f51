#include "conn/happy/happy.hpp"

#include <charconv>
#include <deque>
#include <map>
#include <mutex>
#include <set>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/experimental/channel.hpp>
#include <boost/asio/strand.hpp>
#include <fmt/format.h>

#include "conn/cloexec.hpp"
#include "conn/happy/resolver.hpp"
#include "conn/timeout.hpp"
#include "rt/task.hpp"

namespace ferrows::conn {

std::optional<std::uint16_t> parse_port(std::string_view s) {
  if (s.starts_with('+')) s.remove_prefix(1);
  if (s.empty() || s.front() < '0' || s.front() > '9') return std::nullopt;
  std::uint16_t v = 0;
  auto [p, ec] = std::from_chars(s.data(), s.data() + s.size(), v);
  if (ec != std::errc{} || p != s.data() + s.size()) return std::nullopt;
  return v;
}

namespace {

namespace asio = boost::asio;
using asio::ip::tcp;
using Clock = std::chrono::steady_clock;
using namespace asio::experimental::awaitable_operators;

struct Cache {
  std::mutex mu;
  std::map<std::string, Candidate, std::less<>> entries;
};

Cache& cache() {
  static Cache c;
  return c;
}

// A literal "IPv4:port" or "[IPv6]:port" needs no resolution.
std::optional<Candidate> literal_socket_address(std::string_view target) {
  auto colon = target.rfind(':');
  if (colon == std::string_view::npos) return std::nullopt;
  auto port = parse_port(target.substr(colon + 1));
  if (!port) return std::nullopt;
  std::string_view host = target.substr(0, colon);
  boost::system::error_code ec;
  if (host.size() >= 2 && host.front() == '[' && host.back() == ']') {
    auto a = asio::ip::make_address_v6(std::string(host.substr(1, host.size() - 2)), ec);
    if (ec) return std::nullopt;
    return Candidate(a, *port);
  }
  auto a = asio::ip::make_address_v4(std::string(host), ec);
  if (ec) return std::nullopt;
  return Candidate(a, *port);
}

// The state of one race. Everything runs on the race's strand, so no locking.
struct Race {
  explicit Race(asio::any_io_executor s, std::size_t n) : strand(s), wake(s, n + 1) {}
  asio::any_io_executor strand;
  std::vector<Candidate> candidates;
  std::vector<std::unique_ptr<tcp::socket>> sockets;
  std::deque<std::pair<std::size_t, boost::system::error_code>> done;
  // Only a wake-up signal: results live in `done`, so a signal lost to the
  // timer at the same wake-up loses nothing.
  asio::experimental::channel<void(boost::system::error_code)> wake;

  void abandon_all() {
    for (auto& s : sockets) {
      boost::system::error_code ignored;
      if (s) s->close(ignored);
    }
  }
};

asio::awaitable<void> attempt(std::shared_ptr<Race> race, std::size_t i) {
  auto ec = co_await connect_cloexec(*race->sockets[i], race->candidates[i]);
  race->done.emplace_back(i, ec);
  race->wake.try_send(boost::system::error_code{});
}

std::string join(const std::vector<std::string>& parts) {
  std::string out;
  for (const auto& p : parts) {
    if (!out.empty()) out += "; ";
    out += p;
  }
  return out;
}

// Runs on a strand of its own (the race's task); the sockets belong to `io`,
// the caller's executor, so the winner is handed over ready for its owner.
asio::awaitable<Result<tcp::socket>> race_attempts(asio::any_io_executor io, std::string target,
                                                   std::vector<Candidate> candidates, Clock::time_point deadline,
                                                   std::chrono::milliseconds limit, std::chrono::milliseconds step) {
  const auto strand = co_await asio::this_coro::executor;
  auto race = std::make_shared<Race>(strand, candidates.size());
  race->candidates = std::move(candidates);
  const std::size_t n = race->candidates.size();
  race->sockets.resize(n);
  // Whatever way this call ends (success, failure, cancellation by the caller),
  // attempts still in flight are abandoned.
  struct Abandon {
    Race& r;
    ~Abandon() { r.abandon_all(); }
  } abandon{*race};

  std::size_t next = 0;
  std::set<std::size_t> in_flight;
  std::vector<std::size_t> started;
  std::vector<std::string> failures;
  auto next_start = Clock::now();
  asio::steady_timer timer(strand);

  for (;;) {
    while (next < n) {
      auto now = Clock::now();
      if (!in_flight.empty() && now < next_start) break;
      race->sockets[next] = std::make_unique<tcp::socket>(io);
      asio::co_spawn(strand, attempt(race, next), asio::detached);
      in_flight.insert(next);
      started.push_back(next);
      ++next;
      next_start = saturating_deadline(now, step);
    }
    if (in_flight.empty()) {
      co_return fail(fmt::format("failed to connect to {}: {}", target, join(failures)));
    }

    timer.expires_at(next < n ? std::min(next_start, deadline) : deadline);
    co_await (race->wake.async_receive(asio::as_tuple(asio::use_awaitable)) ||
              timer.async_wait(asio::as_tuple(asio::use_awaitable)));
    if ((co_await asio::this_coro::cancellation_state).cancelled() != asio::cancellation_type::none) {
      throw boost::system::system_error(asio::error::operation_aborted);
    }

    while (!race->done.empty()) {
      auto [i, ec] = race->done.front();
      race->done.pop_front();
      in_flight.erase(i);
      if (!ec) {
        tcp::socket winner = std::move(*race->sockets[i]);
        race->sockets[i].reset();
        address_cache_put(target, race->candidates[i]);
        // Each message leaves in one write and must not wait for the peer's
        // delayed acknowledgement of the previous one.
        boost::system::error_code ignored;
        winner.set_option(tcp::no_delay(true), ignored);
        co_return winner;
      }
      failures.push_back(candidate_text(race->candidates[i]) + " " + ec.message());
      next_start = Clock::now();
    }

    if (Clock::now() >= deadline) {
      std::vector<std::string> tried = failures;
      for (std::size_t i : started) {
        std::string prefix = candidate_text(race->candidates[i]) + " ";
        bool failed = std::any_of(failures.begin(), failures.end(),
                                  [&](const std::string& f) { return f.starts_with(prefix); });
        if (!failed) tried.push_back(candidate_text(race->candidates[i]) + " timed out");
      }
      co_return fail(fmt::format("timed out after {}s connecting to {} (tried {})", whole_seconds(limit), target,
                                 join(tried)));
    }
  }
}

}  // namespace

std::string candidate_text(const Candidate& c) {
  if (c.address().is_v6()) return fmt::format("[{}]:{}", c.address().to_string(), c.port());
  return fmt::format("{}:{}", c.address().to_string(), c.port());
}

std::vector<Candidate> interleave_families(const std::vector<Candidate>& resolved,
                                           const std::optional<Candidate>& cached) {
  std::vector<Candidate> out;
  if (resolved.empty()) return out;
  const bool lead_v6 = resolved.front().address().is_v6();
  std::vector<Candidate> lead, other;
  for (const auto& c : resolved) (c.address().is_v6() == lead_v6 ? lead : other).push_back(c);
  for (std::size_t i = 0; i < std::max(lead.size(), other.size()); ++i) {
    if (i < lead.size()) out.push_back(lead[i]);
    if (i < other.size()) out.push_back(other[i]);
  }
  if (cached) {
    auto it = std::find(out.begin(), out.end(), *cached);
    if (it != out.end()) std::rotate(out.begin(), it, it + 1);
  }
  return out;
}

std::optional<Candidate> address_cache_get(std::string_view target) {
  auto& c = cache();
  std::lock_guard lock(c.mu);
  auto it = c.entries.find(target);
  if (it == c.entries.end()) return std::nullopt;
  return it->second;
}

void address_cache_put(std::string_view target, const Candidate& candidate) {
  auto& c = cache();
  std::lock_guard lock(c.mu);
  c.entries.insert_or_assign(std::string(target), candidate);
}

asio::awaitable<Result<tcp::socket>> happy_eyeballs_connect(std::string target, std::chrono::milliseconds limit,
                                                            const ConnectOptions& options) {
  const auto deadline = saturating_deadline(Clock::now(), limit);
  std::vector<Candidate> resolved;
  if (auto literal = literal_socket_address(target)) {
    resolved.push_back(*literal);
  } else {
    auto colon = target.rfind(':');
    if (colon == std::string::npos) {
      co_return fail(Error("invalid socket address").context(fmt::format("failed to connect to {}", target)));
    }
    std::string host = target.substr(0, colon);
    const auto port = parse_port(std::string_view(target).substr(colon + 1));
    if (!port) {
      co_return fail(Error("invalid port value").context(fmt::format("failed to connect to {}", target)));
    }
    auto resolver = options.resolver ? options.resolver : system_resolver();
    auto remaining = deadline - Clock::now();
    // The resolver gets the number; the target keeps its text as written.
    // (Named, not a temporary: g++ 12 mishandles temporaries inside co_await
    // expressions.)
    std::string service = std::to_string(*port);
    auto r = co_await with_timeout(remaining, resolver->resolve(std::move(host), std::move(service)));
    if (!r) {
      co_return fail(fmt::format("timed out after {}s connecting to {} (resolving the name)", whole_seconds(limit),
                                 target));
    }
    if (!*r) co_return fail(std::move(r->error()).context(fmt::format("failed to connect to {}", target)));
    resolved = std::move(**r);
    if (resolved.empty()) co_return fail(fmt::format("failed to connect to {}: the name has no address", target));
  }

  auto ordered = interleave_families(resolved, address_cache_get(target));
  auto io = co_await asio::this_coro::executor;
  // The race runs as a task on a strand of its own and hands its outcome over
  // through `outcome`. Awaiting it with co_spawn(..., use_awaitable) instead
  // would let the caller's cancellation cross from the caller's strand to the
  // race's, and Boost 1.81 emits it there on a signal that may already be
  // freed when the race ends at that moment. Here a cancelled caller stops
  // only its join; dropping the handle then aborts the race on the race's own
  // strand, which closes every attempt (a winner found meanwhile is closed
  // with `outcome`).
  auto outcome = std::make_shared<std::optional<Result<tcp::socket>>>();
  rt::Task race = rt::Task::spawn(
      rt::runtime_executor(io),
      [io, outcome, target, ordered = std::move(ordered), deadline, limit,
       step = options.timings.attempt_step]() mutable -> asio::awaitable<void> {
        outcome->emplace(co_await race_attempts(io, std::move(target), std::move(ordered), deadline, limit, step));
      });
  co_await race.join();
  if (auto thrown = race.failure()) std::rethrow_exception(thrown);
  if (!*outcome) throw boost::system::system_error(asio::error::operation_aborted);
  co_return std::move(**outcome);
}

}  // namespace ferrows::conn
