// Framer throughput beside the C parser http_parser on the same buffers, in
// 8 KiB reads as a data connection delivers them. After the runs it prints,
// per workload, framer throughput / http_parser throughput.
//
//   build/bench/ferrows_framer_bench [--benchmark_filter=...]   (Release build)
#include <benchmark/benchmark.h>
#include <http_parser.h>

#include <cstdio>
#include <map>
#include <stdexcept>
#include <string>
#include <string_view>

#include "http/framer.hpp"

namespace {

constexpr std::size_t kReadSize = 8192;

struct Workload {
  const char* name;
  bool response;
  std::string bytes;
  std::size_t messages;
};

std::string pipelined_gets(std::size_t count) {
  std::string out;
  for (std::size_t i = 0; i < count; ++i) {
    out += "GET /api/items/" + std::to_string(1000 + i) +
           "?view=full HTTP/1.1\r\n"
           "Host: demo.ferrow.test\r\n"
           "User-Agent: bench/1.0\r\n"
           "Accept: */*\r\n"
           "Accept-Encoding: gzip, deflate\r\n"
           "Connection: keep-alive\r\n\r\n";
  }
  return out;
}

std::string length_body(std::size_t size) {
  return "HTTP/1.1 200 OK\r\nContent-Type: application/octet-stream\r\nContent-Length: " + std::to_string(size) +
         "\r\n\r\n" + std::string(size, 'b');
}

std::string chunked_body(std::size_t chunk, std::size_t count) {
  std::string out = "HTTP/1.1 200 OK\r\nContent-Type: text/plain\r\nTransfer-Encoding: chunked\r\n\r\n";
  char size_line[32];
  std::snprintf(size_line, sizeof size_line, "%zx\r\n", chunk);
  for (std::size_t i = 0; i < count; ++i) {
    out += size_line;
    out.append(chunk, 'c');
    out += "\r\n";
  }
  return out + "0\r\n\r\n";
}

const Workload& workload(int index) {
  static const Workload all[] = {
      {"pipelined_get", false, pipelined_gets(512), 512},
      {"length_1MiB", true, length_body(1 << 20), 1},
      {"chunked_16B", true, chunked_body(16, 8192), 1},
      {"chunked_4KiB", true, chunked_body(4096, 256), 1},
  };
  return all[index];
}

template <class Feed>
void for_each_read(std::string_view bytes, Feed&& feed) {
  for (std::size_t at = 0; at < bytes.size(); at += kReadSize) feed(bytes.substr(at, kReadSize));
}

void BM_Framer(benchmark::State& state) {
  const Workload& w = workload(static_cast<int>(state.range(0)));
  ferrows::http::HttpFramer framer(w.response);
  std::size_t ends = 0;
  for (auto _ : state) {
    if (w.response) {
      for (std::size_t i = 0; i < w.messages; ++i) framer.expect_response({});
    }
    for_each_read(w.bytes, [&](std::string_view read) {
      for (const auto& e : framer.feed(read)) ends += e.kind == ferrows::http::FramerEvent::Kind::End;
    });
  }
  if (ends != w.messages * state.iterations()) state.SkipWithError("framer lost messages");
  state.SetBytesProcessed(static_cast<int64_t>(w.bytes.size()) * state.iterations());
}

int count_message(http_parser* parser) {
  ++*static_cast<std::size_t*>(parser->data);
  return 0;
}
int noop(http_parser*) { return 0; }

void BM_HttpParser(benchmark::State& state) {
  const Workload& w = workload(static_cast<int>(state.range(0)));
  http_parser_settings settings{};
  settings.on_headers_complete = noop;
  settings.on_message_complete = count_message;
  http_parser parser{};
  http_parser_init(&parser, w.response ? HTTP_RESPONSE : HTTP_REQUEST);
  std::size_t ends = 0;
  parser.data = &ends;
  for (auto _ : state) {
    for_each_read(w.bytes, [&](std::string_view read) {
      if (http_parser_execute(&parser, &settings, read.data(), read.size()) != read.size()) {
        state.SkipWithError(http_errno_name(HTTP_PARSER_ERRNO(&parser)));
      }
    });
  }
  if (ends != w.messages * state.iterations()) state.SkipWithError("http_parser lost messages");
  state.SetBytesProcessed(static_cast<int64_t>(w.bytes.size()) * state.iterations());
}

// Each pair runs back to back, repeated, so that a busy machine slows both
// sides of a ratio alike; the ratio uses the medians.
void register_pairs() {
  for (int i = 0; i < 4; ++i) {
    const std::string name = workload(i).name;
    benchmark::RegisterBenchmark(("framer/" + name).c_str(), BM_Framer)->Arg(i)->Repetitions(5);
    benchmark::RegisterBenchmark(("http_parser/" + name).c_str(), BM_HttpParser)->Arg(i)->Repetitions(5);
  }
}

// Prints as usual and keeps each run's throughput for the ratio table.
class RatioReporter : public benchmark::ConsoleReporter {
 public:
  void ReportRuns(const std::vector<Run>& runs) override {
    ConsoleReporter::ReportRuns(runs);
    for (const auto& run : runs) {
      if (run.error_occurred || run.run_type != Run::RT_Aggregate || run.aggregate_name != "median") continue;
      const auto it = run.counters.find("bytes_per_second");
      if (it == run.counters.end()) continue;
      // "framer/<workload>/<arg>..." or "http_parser/<workload>/<arg>..."
      const std::string name = run.run_name.function_name;
      const auto slash = name.find('/');
      (name.starts_with("framer/") ? framer_ : baseline_)[name.substr(slash + 1)] = it->second.value;
    }
  }

  void print_ratios() const {
    std::printf("\n%-16s %14s %14s %8s   (medians)\n", "workload", "framer MB/s", "http_parser", "ratio");
    for (int i = 0; i < 4; ++i) {
      const std::string name = workload(i).name;
      const auto framer = framer_.find(name);
      const auto base = baseline_.find(name);
      if (framer == framer_.end() || base == baseline_.end() || base->second <= 0) continue;
      std::printf("%-16s %14.1f %14.1f %7.2fx\n", name.c_str(), framer->second / 1e6, base->second / 1e6,
                  framer->second / base->second);
    }
  }

 private:
  std::map<std::string, double> framer_, baseline_;
};

}  // namespace

int main(int argc, char** argv) {
  register_pairs();
  benchmark::Initialize(&argc, argv);
  if (benchmark::ReportUnrecognizedArguments(argc, argv)) return 1;
  RatioReporter reporter;
  benchmark::RunSpecifiedBenchmarks(&reporter);
  reporter.print_ratios();
  benchmark::Shutdown();
  return 0;
}
