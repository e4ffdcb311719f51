// Framer throughput beside the C parser http_parser on the same buffers, fed
// in 8 KiB reads as a data connection delivers them.
//
// Both sides hand every body byte to the same consumer, as a capture with
// body capture on does: the framer's `Body` events and http_parser's on_body
// go to a sink that copies the bytes into a 64 KiB buffer (the most a
// captured body keeps), wrapping when it is full so that every byte is
// copied, and counts each message's body. Neither side can therefore skip
// over a body; the body workloads measure delivering the bytes, not the cost
// of a call per read. Before any timing each side's bodies are checked byte
// for byte against the workload, and every timed run checks its message
// count and body sizes.
//
// The two sides are measured in interleaved rounds (framer, http_parser,
// framer, http_parser, ...), each side running the workload for at least
// --min-time seconds per round, and within a round the two take turns in 8
// slices, so that a busy moment on the machine falls on both sides alike.
// Per workload it prints each round, then each side's median throughput and
// the median of the per-round ratios framer / http_parser, each with its
// spread (min..max over the rounds). Throughput counts every byte of the
// stream (heads and chunk lines included).
//
//   build/bench/ferrows_framer_bench [--rounds R] [--min-time S] [--workloads a,b,...]
//   (Release build; defaults: 5 rounds of at least 0.25 s per side)
#include <benchmark/benchmark.h>
#include <http_parser.h>

#include <algorithm>
#include <chrono>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <string_view>
#include <vector>

#include "http/framer.hpp"
#include "stats.hpp"

namespace {

using Clock = std::chrono::steady_clock;

constexpr std::size_t kReadSize = 8192;
constexpr int kSlicesPerRound = 8;

struct Workload {
  const char* name;
  bool response;
  std::string bytes;     // the whole stream
  std::string body;      // the body of each of its messages
  std::size_t messages;  // messages in the stream
};

// Body bytes follow a pattern that does not line up with the chunk sizes,
// so a byte delivered twice, dropped or taken from a chunk line shows.
std::string pattern(std::size_t size) {
  std::string out(size, '\0');
  for (std::size_t i = 0; i < size; ++i) out[i] = static_cast<char>('a' + i % 23);
  return out;
}

Workload pipelined_gets(std::size_t count) {
  Workload w{"pipelined_get", false, {}, {}, count};
  for (std::size_t i = 0; i < count; ++i) {
    w.bytes += "GET /api/items/" + std::to_string(1000 + i) +
               "?view=full HTTP/1.1\r\n"
               "Host: demo.ferrow.test\r\n"
               "User-Agent: bench/1.0\r\n"
               "Accept: */*\r\n"
               "Accept-Encoding: gzip, deflate\r\n"
               "Connection: keep-alive\r\n\r\n";
  }
  return w;
}

Workload length_body(const char* name, std::size_t size) {
  Workload w{name, true, {}, pattern(size), 1};
  w.bytes = "HTTP/1.1 200 OK\r\nContent-Type: application/octet-stream\r\nContent-Length: " + std::to_string(size) +
            "\r\n\r\n" + w.body;
  return w;
}

Workload chunked_body(const char* name, std::size_t chunk, std::size_t count) {
  Workload w{name, true, {}, pattern(chunk * count), 1};
  w.bytes = "HTTP/1.1 200 OK\r\nContent-Type: text/plain\r\nTransfer-Encoding: chunked\r\n\r\n";
  char size_line[32];
  std::snprintf(size_line, sizeof size_line, "%zx\r\n", chunk);
  for (std::size_t i = 0; i < count; ++i) {
    w.bytes += size_line;
    w.bytes.append(w.body, i * chunk, chunk);
    w.bytes += "\r\n";
  }
  w.bytes += "0\r\n\r\n";
  return w;
}

const std::vector<Workload>& workloads() {
  static const std::vector<Workload> all = {
      pipelined_gets(512),
      length_body("length_1MiB", 1 << 20),
      chunked_body("chunked_16B", 16, 8192),
      chunked_body("chunked_4KiB", 4096, 256),
  };
  return all;
}

template <class Feed>
void for_each_read(std::string_view bytes, Feed&& feed) {
  for (std::size_t at = 0; at < bytes.size(); at += kReadSize) feed(bytes.substr(at, kReadSize));
}

// The consumer of the timed runs: copies every body byte into a 64 KiB
// buffer and checks each message's body size.
class CopySink {
 public:
  static constexpr std::size_t kBufferBytes = 65536;

  explicit CopySink(std::size_t body_size) : buffer_(kBufferBytes), body_size_(body_size) {}

  void begin() { body_ = 0; }
  void take(const char* data, std::size_t n) {
    body_ += n;
    while (n > 0) {
      const std::size_t k = std::min(n, kBufferBytes - at_);
      std::memcpy(buffer_.data() + at_, data, k);
      at_ = (at_ + k) % kBufferBytes;
      data += k;
      n -= k;
    }
  }
  void end() {
    ++messages_;
    wrong_ += body_ != body_size_;
  }

  std::size_t messages() const { return messages_; }
  std::size_t wrong_sizes() const { return wrong_; }
  void reset_counts() { messages_ = wrong_ = 0; }
  const char* buffer() const { return buffer_.data(); }

 private:
  std::vector<char> buffer_;
  std::size_t at_ = 0;
  std::size_t body_size_;
  std::size_t body_ = 0;
  std::size_t messages_ = 0;
  std::size_t wrong_ = 0;
};

// The consumer of the check before timing: keeps every body whole.
class KeepSink {
 public:
  void begin() { bodies.emplace_back(); }
  void take(const char* data, std::size_t n) {
    if (bodies.empty()) bodies.emplace_back();  // body bytes before any head: kept to fail the check
    bodies.back().append(data, n);
  }
  void end() { ++ends; }

  std::vector<std::string> bodies;
  std::size_t ends = 0;
};

template <class Sink>
class FramerSide {
 public:
  FramerSide(const Workload& w, Sink& sink) : w_(w), sink_(sink), framer_(w.response) {
    framer_.set_capture_bodies(true);
  }

  bool run_once() {
    if (w_.response) {
      for (std::size_t i = 0; i < w_.messages; ++i) framer_.expect_response({});
    }
    bool ok = true;
    for_each_read(w_.bytes, [&](std::string_view read) {
      for (const auto& e : framer_.feed(read)) {
        switch (e.kind) {
          case ferrows::http::FramerEvent::Kind::Head: sink_.begin(); break;
          case ferrows::http::FramerEvent::Kind::Body: sink_.take(e.bytes.data(), e.bytes.size()); break;
          case ferrows::http::FramerEvent::Kind::End: sink_.end(); break;
          case ferrows::http::FramerEvent::Kind::GiveUp:
          case ferrows::http::FramerEvent::Kind::Interim: ok = false; break;
        }
      }
    });
    return ok;
  }

 private:
  const Workload& w_;
  Sink& sink_;
  ferrows::http::HttpFramer framer_;
};

template <class Sink>
class ParserSide {
 public:
  ParserSide(const Workload& w, Sink& sink) : w_(w) {
    http_parser_settings_init(&settings_);
    settings_.on_message_begin = [](http_parser* p) {
      static_cast<Sink*>(p->data)->begin();
      return 0;
    };
    settings_.on_headers_complete = [](http_parser*) { return 0; };
    settings_.on_body = [](http_parser* p, const char* at, std::size_t n) {
      static_cast<Sink*>(p->data)->take(at, n);
      return 0;
    };
    settings_.on_message_complete = [](http_parser* p) {
      static_cast<Sink*>(p->data)->end();
      return 0;
    };
    http_parser_init(&parser_, w.response ? HTTP_RESPONSE : HTTP_REQUEST);
    parser_.data = &sink;
  }

  bool run_once() {
    bool ok = true;
    for_each_read(w_.bytes, [&](std::string_view read) {
      ok &= http_parser_execute(&parser_, &settings_, read.data(), read.size()) == read.size();
    });
    return ok;
  }

 private:
  const Workload& w_;
  http_parser_settings settings_{};
  http_parser parser_{};
};

[[noreturn]] void fail(const std::string& what) {
  std::fprintf(stderr, "ferrows_framer_bench: %s\n", what.c_str());
  std::exit(1);
}

// Feeds the stream twice (so a second message stream on the same parser is
// covered) and compares every body with the workload's.
template <template <class> class Side>
void check_bodies(const Workload& w, const char* side_name) {
  KeepSink sink;
  Side<KeepSink> side(w, sink);
  for (int pass = 0; pass < 2; ++pass) {
    if (!side.run_once()) fail(std::string(side_name) + " stopped framing " + w.name);
  }
  bool same = sink.ends == 2 * w.messages && sink.bodies.size() == 2 * w.messages;
  for (const auto& body : sink.bodies) same = same && body == w.body;
  if (!same) fail(std::string(side_name) + " delivered other bodies than " + w.name + " holds");
}

// One side's running total over a round's slices.
struct Tally {
  double seconds = 0;
  double bytes = 0;
  double per_second() const { return bytes / seconds; }
};

// Runs the workload for at least `min_seconds` and adds the time and the
// bytes of stream to `tally`.
template <class Side>
void measure(Side& side, CopySink& sink, const Workload& w, double min_seconds, const char* side_name, Tally& tally) {
  sink.reset_counts();
  std::size_t iterations = 0;
  bool ok = true;
  const auto start = Clock::now();
  const auto until = start + std::chrono::duration<double>(min_seconds);
  Clock::time_point now;
  do {
    ok &= side.run_once();
    benchmark::ClobberMemory();
    ++iterations;
    now = Clock::now();
  } while (now < until);
  benchmark::DoNotOptimize(sink.buffer());
  if (!ok || sink.messages() != w.messages * iterations || sink.wrong_sizes() != 0) {
    fail(std::string(side_name) + " lost messages or body bytes in " + w.name);
  }
  tally.seconds += std::chrono::duration<double>(now - start).count();
  tally.bytes += static_cast<double>(w.bytes.size()) * static_cast<double>(iterations);
}

using ferrows::bench::Spread;
using ferrows::bench::spread_of;

struct Result {
  const char* name;
  Spread framer, parser, ratio;
};

Result run_workload(const Workload& w, int rounds, double min_seconds) {
  check_bodies<FramerSide>(w, "framer");
  check_bodies<ParserSide>(w, "http_parser");

  CopySink framer_sink(w.body.size()), parser_sink(w.body.size());
  FramerSide<CopySink> framer(w, framer_sink);
  ParserSide<CopySink> parser(w, parser_sink);
  // Untimed: warms caches, the framer's storage and the branch predictors.
  Tally warm;
  measure(framer, framer_sink, w, min_seconds / 4, "framer", warm);
  measure(parser, parser_sink, w, min_seconds / 4, "http_parser", warm);

  // Within a round the sides also take turns, in slices, so that a pause of
  // the machine shorter than a round falls on both about equally.
  std::vector<double> f, p, ratio;
  for (int r = 1; r <= rounds; ++r) {
    Tally framer_round, parser_round;
    for (int slice = 0; slice < kSlicesPerRound; ++slice) {
      measure(framer, framer_sink, w, min_seconds / kSlicesPerRound, "framer", framer_round);
      measure(parser, parser_sink, w, min_seconds / kSlicesPerRound, "http_parser", parser_round);
    }
    f.push_back(framer_round.per_second());
    p.push_back(parser_round.per_second());
    ratio.push_back(f.back() / p.back());
    std::printf("%-14s round %2d: framer %10.1f MB/s   http_parser %10.1f MB/s   ratio %5.2f\n", w.name, r,
                f.back() / 1e6, p.back() / 1e6, ratio.back());
    std::fflush(stdout);
  }
  return {w.name, spread_of(f), spread_of(p), spread_of(ratio)};
}

void usage() {
  std::fprintf(stderr, "usage: ferrows_framer_bench [--rounds R] [--min-time SECONDS] [--workloads NAME,...]\n");
  std::fprintf(stderr, "workloads:");
  for (const auto& w : workloads()) std::fprintf(stderr, " %s", w.name);
  std::fprintf(stderr, "\n");
}

std::string mbps(const Spread& s) {
  char out[64];
  std::snprintf(out, sizeof out, "%.1f (%.1f..%.1f)", s.median / 1e6, s.min / 1e6, s.max / 1e6);
  return out;
}

}  // namespace

int main(int argc, char** argv) {
  int rounds = 5;
  double min_seconds = 0.25;
  std::string only;
  for (int i = 1; i < argc; ++i) {
    const std::string_view arg = argv[i];
    const char* value = i + 1 < argc ? argv[i + 1] : nullptr;
    if (arg == "--rounds" && value) {
      rounds = std::atoi(value);
      ++i;
    } else if (arg == "--min-time" && value) {
      min_seconds = std::atof(value);
      ++i;
    } else if (arg == "--workloads" && value) {
      only = "," + std::string(value) + ",";
      ++i;
    } else {
      usage();
      return 2;
    }
  }
  if (rounds < 1 || !(min_seconds > 0)) {
    usage();
    return 2;
  }

  std::vector<const Workload*> chosen;
  for (const auto& w : workloads()) {
    if (only.empty() || only.find("," + std::string(w.name) + ",") != std::string::npos) chosen.push_back(&w);
  }
  if (chosen.empty()) {
    usage();
    return 2;
  }

  std::printf("framer against http_parser: 8 KiB reads, every body byte copied to a 64 KiB buffer,\n"
              "%d interleaved rounds of at least %.2f s per side, taken in %d alternating slices\n\n",
              rounds, min_seconds, kSlicesPerRound);
  std::vector<Result> results;
  for (const Workload* w : chosen) results.push_back(run_workload(*w, rounds, min_seconds));

  std::printf("\nmedian (min..max) over %d rounds\n", rounds);
  std::printf("%-14s %-30s %-30s %s\n", "workload", "framer MB/s", "http_parser MB/s", "framer / http_parser");
  for (const auto& r : results) {
    std::printf("%-14s %-30s %-30s %.2f (%.2f..%.2f)\n", r.name, mbps(r.framer).c_str(), mbps(r.parser).c_str(),
                r.ratio.median, r.ratio.min, r.ratio.max);
  }
  return 0;
}
