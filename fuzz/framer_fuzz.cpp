// Fuzz target for HttpFramer. Input: four option bytes, then the stream.
//   [0] bit 0: response framer; bit 1: body capture on
//   [1] number of requests the response framer is told of (up to 69, past the cap)
//   [2] seed of those requests' HEAD/CONNECT flags
//   [3] seed of the random cuts
// The stream is framed whole, one byte at a time and at random cuts; every
// run must give well-formed events and all runs the same events, with heads
// within 8192 bytes, body bytes adding up to End's total and the framer's
// storage bounded.
#include <algorithm>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <string>
#include <string_view>
#include <vector>

#include "http/framer.hpp"

namespace {

using ferrows::http::FramerEvent;
using ferrows::http::HttpFramer;
using ferrows::http::RequestFlags;
using Kind = FramerEvent::Kind;

[[noreturn]] void fail(const char* what) {
  std::fprintf(stderr, "framer invariant broken: %s\n", what);
  std::abort();
}

void check(bool ok, const char* what) {
  if (!ok) fail(what);
}

struct Options {
  bool response = false;
  bool bodies = false;
  std::vector<RequestFlags> due;
};

std::uint32_t next(std::uint32_t& x) {
  x ^= x << 13;
  x ^= x >> 17;
  x ^= x << 5;
  return x;
}

// Follows the event grammar of one run and renders the events (adjacent
// Body events joined) for comparing runs.
class Checker {
 public:
  explicit Checker(const Options& options) : options_(options) {}

  void feed(HttpFramer& framer, std::string_view chunk) {
    const auto events = framer.feed(chunk);
    fed_ += chunk.size();
    check(events.size() <= chunk.size() + 1, "more events than bytes");
    for (const auto& e : events) apply(e);
    // Two line buffers of at most 8192 bytes (growth may double one), plus
    // an event list sized for the largest chunk so far.
    max_chunk_ = std::max(max_chunk_, chunk.size());
    check(framer.memory_held() <= 2 * 16384 + 2 * sizeof(FramerEvent) * (max_chunk_ + 2), "memory not bounded");
  }

  void finish(HttpFramer& framer) {
    const auto total = framer.finish_at_eof();
    if (!total) return;
    check(phase_ == Phase::Message, "eof End outside a message");
    check(!options_.bodies || *total == body_, "eof End total differs from body bytes");
    check(options_.response, "until-close body on the request side");
    out_.push_back("Eof:" + std::to_string(*total));
    phase_ = Phase::Idle;
  }

  const std::vector<std::string>& rendered() const { return out_; }

 private:
  enum class Phase { Idle, Message, Dead };

  void check_head(std::string_view head) {
    check(!head.empty() && head.size() <= ferrows::http::kMaxHeadBytes, "head size");
    const auto end = ferrows::http::find_head_end(head);
    check(end && *end == head.size(), "head does not end at its first empty line");
  }

  void apply(const FramerEvent& e) {
    check(phase_ != Phase::Dead, "event after GiveUp");
    switch (e.kind) {
      case Kind::Head:
        check(phase_ == Phase::Idle, "Head inside a message");
        check_head(e.bytes);
        phase_ = Phase::Message;
        body_ = 0;
        out_.push_back("Head:" + std::string(e.bytes));
        break;
      case Kind::Interim:
        check(phase_ == Phase::Idle, "Interim inside a message");
        check(options_.response, "Interim on the request side");
        check(e.bytes.starts_with("HTTP/"), "Interim without a status line");
        check_head(e.bytes);
        out_.push_back("Interim:" + std::string(e.bytes));
        break;
      case Kind::Body:
        check(phase_ == Phase::Message, "Body outside a message");
        check(options_.bodies, "Body without body capture");
        check(!e.bytes.empty(), "empty Body");
        body_ += e.bytes.size();
        if (!out_.empty() && out_.back().starts_with("Body:")) {
          out_.back() += e.bytes;
        } else {
          out_.push_back("Body:" + std::string(e.bytes));
        }
        break;
      case Kind::End:
        check(phase_ == Phase::Message, "End outside a message");
        check(!options_.bodies || e.total == body_, "End total differs from body bytes");
        check(e.total <= fed_, "End total larger than the stream");
        phase_ = Phase::Idle;
        out_.push_back("End:" + std::to_string(e.total));
        break;
      case Kind::GiveUp:
        phase_ = Phase::Dead;
        out_.push_back("GiveUp");
        break;
      default: fail("unknown event kind");
    }
  }

  const Options& options_;
  Phase phase_ = Phase::Idle;
  std::uint64_t body_ = 0;
  std::uint64_t fed_ = 0;
  std::size_t max_chunk_ = 0;
  std::vector<std::string> out_;
};

HttpFramer make_framer(const Options& options) {
  HttpFramer framer(options.response);
  framer.set_capture_bodies(options.bodies);
  std::size_t accepted = 0;
  for (const auto flags : options.due) accepted += framer.expect_response(flags);
  check(accepted == std::min(options.due.size(), HttpFramer::kMaxOutstandingRequests), "request cap");
  return framer;
}

std::vector<std::string> run(const Options& options, std::string_view stream, const std::vector<std::size_t>& sizes) {
  HttpFramer framer = make_framer(options);
  Checker checker(options);
  std::size_t at = 0;
  for (const std::size_t size : sizes) {
    // A copy per chunk, freed after the call: a view kept too long is caught.
    const std::string chunk(stream.substr(at, size));
    checker.feed(framer, chunk);
    at += size;
  }
  checker.finish(framer);
  return checker.rendered();
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  if (size < 4) return 0;
  Options options;
  options.response = data[0] & 1;
  options.bodies = data[0] & 2;
  std::uint32_t flag_seed = data[2] | 0x100u;
  for (unsigned i = 0; i < data[1] % 70u; ++i) {
    const auto r = next(flag_seed);
    options.due.push_back(RequestFlags{.was_head = (r & 3) == 0, .was_connect = (r & 12) == 0});
  }
  const std::string_view stream(reinterpret_cast<const char*>(data + 4), size - 4);

  const auto whole = run(options, stream, {stream.size()});

  std::vector<std::size_t> bytes(stream.size(), 1);
  if (run(options, stream, bytes) != whole) fail("byte-by-byte events differ from whole-stream events");

  std::uint32_t cut_seed = data[3] | 0x100u;
  const std::uint32_t max_piece = (data[3] & 1) ? 9 : 4000;
  std::vector<std::size_t> cuts;
  for (std::size_t left = stream.size(); left > 0;) {
    const std::size_t piece = std::min<std::size_t>(left, 1 + next(cut_seed) % max_piece);
    cuts.push_back(piece);
    left -= piece;
  }
  if (run(options, stream, cuts) != whole) fail("events at random cuts differ from whole-stream events");
  return 0;
}
