#include "desktop_fixture.hpp"

#include "rt/loop_pool.hpp"
#include "test_pki.hpp"

namespace ferrows::test {

desktop::RunSettings test_run_settings(const TempHome& home) {
  using namespace std::chrono_literals;
  desktop::RunSettings s;
  s.engine.trust_anchors_pem = TestPki::shared().ca_pem;
  s.engine.timings.first_backoff = 1ms;
  s.engine.timings.max_jitter = 1ms;
  const fs::path file = home.dir / "ferrows" / "client_id";
  s.engine.client_id_location = [file] { return std::optional<fs::path>(file); };
  // As in the program: data connections pinned to loops of their own.
  s.engine.data_loops = std::make_shared<rt::LoopPool>(2);
  return s;
}

}  // namespace ferrows::test
