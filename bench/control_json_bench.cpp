// Decoding control messages against a plain parse of the same bytes by
// nlohmann::json (the baseline): run build/bench/ferrows_bench and compare.
#include <benchmark/benchmark.h>

#include <nlohmann/json.hpp>

#include "json/json.hpp"
#include "protocol/messages.hpp"

namespace {

// Builds one encoded InspectorReport whose transaction object holds `members` entries named
// header_0, header_1 and so on, each a small object carrying the same name and value text plus its
// index as n, so Arg(1) and Arg(1000) compare a tiny body with a wide one.
std::string report_body(std::size_t members) {
  nlohmann::json txn = nlohmann::json::object();
  for (std::size_t i = 0; i < members; ++i) {
    txn["header_" + std::to_string(i)] = {{"name", "X-Example-Header"}, {"value", "some value, with text"}, {"n", i}};
  }
  return *ferrows::protocol::encode_message(ferrows::protocol::InspectorReport{"https://a.example", 1, txn});
}

void BM_DecodeMessage(benchmark::State& state) {
  // The body is built once, outside the timed loop, so only decoding is timed; SetBytesProcessed
  // then reports throughput as iterations times body size.
  const std::string body = report_body(static_cast<std::size_t>(state.range(0)));
  for (auto _ : state) benchmark::DoNotOptimize(ferrows::protocol::decode_message(body));
  state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * body.size()));
}
BENCHMARK(BM_DecodeMessage)->Arg(1)->Arg(1000);

void BM_StrictTreeOnly(benchmark::State& state) {
  const std::string body = report_body(static_cast<std::size_t>(state.range(0)));
  // Times only building a ferrows::json::Document from the same bytes, so it sits between the full
  // message decode above and the nlohmann baseline below.
  for (auto _ : state) benchmark::DoNotOptimize(ferrows::json::Document(body));
  state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * body.size()));
}
BENCHMARK(BM_StrictTreeOnly)->Arg(1)->Arg(1000);

void BM_BaselineNlohmannParse(benchmark::State& state) {
  const std::string body = report_body(static_cast<std::size_t>(state.range(0)));
  for (auto _ : state) benchmark::DoNotOptimize(nlohmann::json::parse(body));
  state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * body.size()));
}
BENCHMARK(BM_BaselineNlohmannParse)->Arg(1)->Arg(1000);

}  // namespace
