#pragma once
// Time limits and the name resolver of connection establishment. Production
// uses the defaults; tests shrink the limits and inject a resolver.
#include <chrono>
#include <cstdint>
#include <memory>

namespace ferrows::conn {

class Resolver;

struct Timings {
  // Delay before the next racing attempt starts while earlier ones are pending.
  std::chrono::milliseconds attempt_step{250};
  // Overall limit of one racing connect (resolution and all attempts).
  std::chrono::milliseconds connect_limit{10'000};
  // Limit of each proxy CONNECT step and of each TLS handshake.
  std::chrono::milliseconds step_limit{10'000};
  // Limit of each step of the version check.
  std::chrono::milliseconds version_step_limit{5'000};
};

struct ConnectOptions {
  Timings timings;
  // Null means the system resolver (a small pool of worker threads).
  std::shared_ptr<Resolver> resolver;
};

// Whole seconds of a limit, as the error texts show them.
inline long long whole_seconds(std::chrono::milliseconds d) {
  return std::chrono::duration_cast<std::chrono::seconds>(d).count();
}

}  // namespace ferrows::conn
