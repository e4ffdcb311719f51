// Fuzz target for the capture tees. Input: four option bytes, then the
// request stream and the response stream back to back.
//   [0] bit 0: team run (a small report channel); bit 1: body store attached
//   [1..2] length of the request stream, little-endian (clamped to what is there)
//   [3] seed of the cuts and of how the two directions interleave
// Both streams go through one HttpCapture in random chunks, then the
// connection closes out. Checked: nothing crashes, the recent list holds at
// most 50, every published transaction has a 16-hex id and this connection's
// addresses, the counters add up, the capture state stays bounded, and the
// close-out leaves nothing current or pending.
#include <algorithm>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <memory>
#include <string_view>
#include <variant>

#include "capture/capture.hpp"
#include "capture/tee.hpp"
#include "state/state.hpp"

namespace {

using namespace ferrows;
using capture::HttpCapture;
using capture::HttpCaptureState;

[[noreturn]] void fail(const char* what) {
  std::fprintf(stderr, "tee invariant broken: %s\n", what);
  std::abort();
}

void check(bool ok, const char* what) {
  if (!ok) fail(what);
}

std::uint32_t next(std::uint32_t& x) {
  x ^= x << 13;
  x ^= x >> 17;
  x ^= x << 5;
  return x;
}

bool is_hex_id(const std::string& id) {
  return id.size() == 16 &&
         std::all_of(id.begin(), id.end(), [](char c) { return (c >= '0' && c <= '9') || (c >= 'a' && c <= 'f'); });
}

void drain(rt::Broadcast<state::HttpTxn>::Receiver& rx) {
  while (auto r = rx.try_recv()) {
    if (const auto* t = std::get_if<state::HttpTxn>(&*r)) {
      check(is_hex_id(t->id), "published id is not 16 hex digits");
      check(t->ferrow_url == "https://f.example" && t->client_addr == "192.0.2.1:1", "addresses");
    }
  }
}

void check_bounded(const HttpCapture& capture, std::size_t max_chunk) {
  capture.inspect([&](const HttpCaptureState& s) {
    check(s.pending.size() <= HttpCapture::kMaxPending, "pending over the cap");
    check(s.early_request_body.bytes.size() <= state::CapturedBody::kMaxBytes, "early body over 64 KiB");
    const std::size_t framer_cap = 2 * 16384 + 2 * sizeof(http::FramerEvent) * (max_chunk + 2);
    check(s.request_framer.memory_held() <= framer_cap, "request framer memory");
    check(s.response_framer.memory_held() <= framer_cap, "response framer memory");
  });
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  if (size < 4) return 0;
  const bool team = data[0] & 1;
  const bool bodies = data[0] & 2;
  std::uint32_t rng = 0x9e3779b9u ^ data[3];
  const char* text = reinterpret_cast<const char*>(data + 4);
  const std::size_t rest = size - 4;
  const std::size_t req_len = std::min<std::size_t>(data[1] | (data[2] << 8), rest);
  std::string_view req(text, req_len), resp(text + req_len, rest - req_len);

  auto state = std::make_shared<state::ClientState>("disabled");
  if (bodies) state->attach_body_store(std::make_shared<state::BodyStore>());
  auto reports = team ? std::make_shared<capture::ReportChannel>(4) : nullptr;
  auto rx = state->txn_broadcast().subscribe();
  auto capture = std::make_shared<HttpCapture>("https://f.example", "192.0.2.1:1", capture::Clock::now(), state, reports);
  auto in = std::make_shared<capture::ByteCounter>(0), out = std::make_shared<capture::ByteCounter>(0);
  capture::RequestTee request_tee(capture, in);
  capture::ResponseTee response_tee(capture, out);

  const std::size_t max_chunk = 1 + next(rng) % 8192;
  while (!req.empty() || !resp.empty()) {
    const bool client_side = resp.empty() || (!req.empty() && (next(rng) & 1));
    std::string_view& from = client_side ? req : resp;
    const std::size_t n = std::min<std::size_t>(from.size(), 1 + next(rng) % max_chunk);
    const std::span chunk(reinterpret_cast<const std::uint8_t*>(from.data()), n);
    (client_side ? static_cast<capture::Tee&>(request_tee) : response_tee).on_chunk(chunk);
    from.remove_prefix(n);
    check_bounded(*capture, max_chunk);
    check(state->recent_txns().size() <= state::ClientState::kRecentMax, "recent list over 50");
    if (reports) check(reports->size() <= 4, "report channel over capacity");
    drain(rx);
  }
  capture->close_out();
  drain(rx);
  capture->inspect([](const HttpCaptureState& s) {
    check(!s.current && s.pending.empty() && !s.in_flight, "close-out left state behind");
  });
  check(in->load() == req_len && state->bytes_in.load() == req_len, "bytes in");
  check(out->load() == rest - req_len && state->bytes_out.load() == rest - req_len, "bytes out");
  for (const auto& t : state->recent_txns()) check(is_hex_id(t.id), "recent id");
  check(state->connections.load() <= 1, "connections counted twice");
  return 0;
}
