// The subscription's WebSocket frame reader on 1 MiB fed at once: as many
// 2-byte frames (empty pings' worth of framing: the worst case for work per
// byte) against one 1 MiB frame (the baseline). Before the reader kept an
// offset, taking each frame moved the rest of its input, so the small frames
// cost time quadratic in what one read brought. Run build/bench/ferrows_bench
// and compare the two.
#include <benchmark/benchmark.h>

#include <string>

#include "api/websocket.hpp"

namespace {

using ferrows::api::ws::FrameReader;

// Binary frames (FIN set, unmasked) of `payload` bytes each, `count` of them.
std::string frames(std::size_t count, std::size_t payload) {
  std::string one;
  one += static_cast<char>(0x82);
  if (payload < 126) {
    one += static_cast<char>(payload);
  } else {
    one += static_cast<char>(127);
    for (int shift = 56; shift >= 0; shift -= 8) one += static_cast<char>((payload >> shift) & 0xff);
  }
  one.append(payload, 'b');
  std::string out;
  out.reserve(one.size() * count);
  for (std::size_t i = 0; i < count; ++i) out += one;
  return out;
}

void read_all(benchmark::State& state, const std::string& bytes, std::size_t messages) {
  for (auto _ : state) {
    FrameReader reader;
    reader.feed(bytes);
    std::size_t n = 0;
    while (auto next = reader.next()) {
      if (!*next) break;
      ++n;
    }
    if (n != messages) state.SkipWithError("wrong message count");
  }
  state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * bytes.size()));
}

void BM_WsReaderSmallFrames(benchmark::State& state) {
  read_all(state, frames(512 * 1024, 0), 512 * 1024);
}
BENCHMARK(BM_WsReaderSmallFrames)->Unit(benchmark::kMillisecond);

void BM_WsReaderOneFrameBaseline(benchmark::State& state) {
  read_all(state, frames(1, 1024 * 1024 - 10), 1);
}
BENCHMARK(BM_WsReaderOneFrameBaseline)->Unit(benchmark::kMillisecond);

}  // namespace
