// Hot-path value helpers: the JSON writer on a typical event arguments map,
// percent-encoding, SHA-1 hex and parsing.
#include <benchmark/benchmark.h>

#include "nuvari/config.h"
#include "util/json.h"
#include "util/log.h"
#include "util/zp_utils_values.h"

namespace {

using nuvari::Map;
using nuvari::Value;

// Input shared by the JSON and escape-heavy encoding benchmarks. Every value is a string, and the
// quotes inside "store" make a JSON writer escape them.
Map eventArguments() {
  return Map{{"level", "12"},
             {"character", "wizard"},
             {"score", "4500"},
             {"is_revenue_event", "false"},
             {"store", "main/arena \"east\""}};
}

void BM_DictionaryToJsonString_EventArgs(benchmark::State& state) {
  const Map args = eventArguments();
  for (auto _ : state) benchmark::DoNotOptimize(nuvari::ZpUtils::dictionaryToJsonString(&args));
}
BENCHMARK(BM_DictionaryToJsonString_EventArgs);

void BM_NewZpJSON_EventArgs(benchmark::State& state) {
  const Value args(eventArguments());
  for (auto _ : state) benchmark::DoNotOptimize(nuvari::newZpJSON(args));
}
BENCHMARK(BM_NewZpJSON_EventArgs);

// Same five entries as BM_NewZpJSON_EventArgs plus one Value::other, so the gap between the two
// results is the cost of that extra entry.
void BM_NewZpJSON_FallbackWithDate(benchmark::State& state) {
  Map m = eventArguments();
  m.set("when", Value::other("2024-05-01 12:00:00 +0000"));
  const Value args(std::move(m));
  for (auto _ : state) benchmark::DoNotOptimize(nuvari::newZpJSON(args));
}
BENCHMARK(BM_NewZpJSON_FallbackWithDate);

void BM_JsonStringToDictionary_EventArgs(benchmark::State& state) {
  const Map args = eventArguments();
  // Written once before the loop, so only parsing is timed, on text in the form the library's own
  // writer produces.
  const std::string text = nuvari::ZpUtils::dictionaryToJsonString(&args);
  for (auto _ : state) benchmark::DoNotOptimize(nuvari::ZpUtils::jsonStringToDictionary(text));
}
BENCHMARK(BM_JsonStringToDictionary_EventArgs);

void BM_CreateUrlencode(benchmark::State& state) {
  const Map args = eventArguments();
  const std::string text = nuvari::ZpUtils::dictionaryToJsonString(&args);  // ~100 bytes, many escapes
  for (auto _ : state) benchmark::DoNotOptimize(nuvari::ZpUtils::createUrlencode(text));
  // Counts input bytes, so the reported throughput does not grow with the length of the escaped
  // output.
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * text.size()));
}
BENCHMARK(BM_CreateUrlencode);

// Counterpart to BM_CreateUrlencode: 36 hex digits and hyphens, all unreserved characters in a
// URL.
void BM_CreateUrlencode_Uuid(benchmark::State& state) {
  const std::string text = "5B9E4C1A-7D3F-4E2B-9A61-0C8D2F7E4B13";
  for (auto _ : state) benchmark::DoNotOptimize(nuvari::ZpUtils::createUrlencode(text));
}
BENCHMARK(BM_CreateUrlencode_Uuid);

void BM_SHA1Hex_Query(benchmark::State& state) {
  // The argument is the text length. SHA-1 pads its input and works in 64-byte blocks, so 64 bytes
  // take 2 blocks and 1024 take 17.
  const std::string text(static_cast<size_t>(state.range(0)), 'q');
  for (auto _ : state) benchmark::DoNotOptimize(nuvari::ZpUtils::getSHA1HexFromString(text));
}
BENCHMARK(BM_SHA1Hex_Query)->Arg(64)->Arg(1024);

}  // namespace

// A diagnostics line on a path that runs for every report: what it costs
// while the level is off (the default), and with a handler that keeps nothing.
static void BM_LogLine(benchmark::State& state) {
  auto config = nuvari::NuvariConfig::create("key", "secret");
  config->setLogHandler([](nuvari::NuvariLogLevel, const std::string& line) { benchmark::DoNotOptimize(line.size()); });
  config->setLogLevel(state.range(0) ? nuvari::NuvariLogLevel::Debug : nuvari::NuvariLogLevel::Off);
  nuvari::log::follow(config);
  const std::string name = "level_done";
  int64_t i = 0;
  // Nothing after the loop reads i, so it does not matter whether the macro evaluates its
  // arguments while the level is off.
  for (auto _ : state) NUVARI_LOG(Debug, "event '", name, "' #", ++i, " stored");
  nuvari::log::flush();
  // The benchmark library may call this function several times per argument, so each call detaches
  // the config it attached, after the flush.
  nuvari::log::follow(nullptr);
  state.SetLabel(state.range(0) ? "debug, to a handler" : "off");
}
BENCHMARK(BM_LogLine)->Arg(0)->Arg(1);

BENCHMARK_MAIN();
