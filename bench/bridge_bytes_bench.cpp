// Byte arrays on the bridge: the hand-written codec against the generic JSON path.
// Prints, per size, the speed-up over the generic path and the throughput in MB/s of JSON text.
#include <benchmark/benchmark.h>

#include <cstdio>
#include <map>
#include <random>
#include <string>

#include "shell/args.hpp"
#include "shell/bridge_bytes.hpp"

namespace {

// Compressed documents look random byte for byte.
const shell::Bytes& sample(std::size_t size) {
  static std::map<std::size_t, shell::Bytes> cache;
  auto& b = cache[size];
  if (b.empty()) {
    std::mt19937_64 gen(size);
    b.resize(size);
    for (auto& x : b) x = static_cast<std::uint8_t>(gen());
  }
  return b;
}

const std::string& sample_text(std::size_t size) {
  static std::map<std::size_t, std::string> cache;
  auto& t = cache[size];
  if (t.empty()) t = shell::write_bridge_bytes(sample(size));
  return t;
}

void set_text_bytes(benchmark::State& state, std::size_t size) {
  state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * sample_text(size).size()));
}

void BM_EncodeFast(benchmark::State& state) {
  const auto size = static_cast<std::size_t>(state.range(0));
  const auto& bytes = sample(size);
  for (auto _ : state) {
    std::string text = shell::write_bridge_bytes(bytes);
    benchmark::DoNotOptimize(text.data());
  }
  set_text_bytes(state, size);
}

// The same into a buffer kept between calls: the codec alone, without the first touch of fresh
// memory (which dominates on virtual machines that hand pages to the guest on demand).
void BM_EncodeFastReused(benchmark::State& state) {
  const auto size = static_cast<std::size_t>(state.range(0));
  const auto& bytes = sample(size);
  std::string text;
  shell::append_bridge_bytes(text, bytes);  // the buffer is touched once, before timing
  for (auto _ : state) {
    text.clear();
    shell::append_bridge_bytes(text, bytes);
    benchmark::DoNotOptimize(text.data());
  }
  set_text_bytes(state, size);
}

void BM_EncodeGeneric(benchmark::State& state) {
  const auto size = static_cast<std::size_t>(state.range(0));
  const auto& bytes = sample(size);
  for (auto _ : state) {
    std::string text = shell::Json(bytes).dump();
    benchmark::DoNotOptimize(text.data());
  }
  set_text_bytes(state, size);
}

void BM_DecodeFast(benchmark::State& state) {
  const auto size = static_cast<std::size_t>(state.range(0));
  const auto& text = sample_text(size);
  for (auto _ : state) {
    auto bytes = shell::read_bridge_bytes_text(text);
    if (!bytes) state.SkipWithError(bytes.error().c_str());
    benchmark::DoNotOptimize(bytes->data());
  }
  set_text_bytes(state, size);
}

// A whole call body {"docxBytes":[...]} as the transport reads it, then the argument.
void BM_DecodeCallArgs(benchmark::State& state) {
  const auto size = static_cast<std::size_t>(state.range(0));
  const std::string body = "{\"docxBytes\":" + sample_text(size) + "}";
  shell::CommandCall call;
  call.name = "convert_docx_to_pdf";
  for (auto _ : state) {
    auto args = shell::parse_call_args(body);
    if (!args) state.SkipWithError(args.error().c_str());
    call.args = std::move(*args);
    auto bytes = shell::arg_bytes(call, "docxBytes");
    if (!bytes) state.SkipWithError(bytes.error().c_str());
    benchmark::DoNotOptimize(bytes->data());
  }
  set_text_bytes(state, size);
}

void BM_DecodeGeneric(benchmark::State& state) {
  const auto size = static_cast<std::size_t>(state.range(0));
  const auto& text = sample_text(size);
  for (auto _ : state) {
    auto bytes = shell::Json::parse(text).get<std::vector<std::uint8_t>>();
    benchmark::DoNotOptimize(bytes.data());
  }
  set_text_bytes(state, size);
}

// Fresh memory of the size of the encoded text, touched once: what any writer pays for a new
// buffer of that size before writing a single character.
void BM_FreshMemory(benchmark::State& state) {
  const auto size = static_cast<std::size_t>(state.range(0));
  const std::size_t n = sample_text(size).size();
  for (auto _ : state) {
    std::string text(n, '\0');
    benchmark::DoNotOptimize(text.data());
  }
  set_text_bytes(state, size);
}

constexpr std::int64_t kMiB = 1 << 20;
BENCHMARK(BM_EncodeFast)->Arg(kMiB)->Arg(16 * kMiB)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_EncodeFastReused)->Arg(kMiB)->Arg(16 * kMiB)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_EncodeGeneric)->Arg(kMiB)->Arg(16 * kMiB)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_DecodeFast)->Arg(kMiB)->Arg(16 * kMiB)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_DecodeCallArgs)->Arg(kMiB)->Arg(16 * kMiB)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_DecodeGeneric)->Arg(kMiB)->Arg(16 * kMiB)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_FreshMemory)->Arg(kMiB)->Arg(16 * kMiB)->Unit(benchmark::kMillisecond);

// Keeps the time per iteration of every run, for the summary.
class SummaryReporter : public benchmark::ConsoleReporter {
 public:
  void ReportRuns(const std::vector<Run>& runs) override {
    for (const auto& r : runs)
      if (r.run_type == Run::RT_Iteration && !r.error_occurred)
        seconds[r.benchmark_name()] = r.GetAdjustedRealTime() / 1e3;  // reported in ms
    ConsoleReporter::ReportRuns(runs);
  }
  std::map<std::string, double> seconds;
};

}  // namespace

int main(int argc, char** argv) {
  benchmark::Initialize(&argc, argv);
  if (benchmark::ReportUnrecognizedArguments(argc, argv)) return 1;
  SummaryReporter reporter;
  benchmark::RunSpecifiedBenchmarks(&reporter);
  benchmark::Shutdown();

  std::printf("\n%-14s %-7s %12s %12s %10s %8s\n", "op", "size", "fast MB/s", "generic MB/s", "speed-up", "target");
  bool all_met = true;
  struct Row {
    const char* label;
    const char* fast;
    const char* generic;
  };
  for (const Row& row : {Row{"encode", "EncodeFast", "EncodeGeneric"}, Row{"encode reused", "EncodeFastReused", "EncodeGeneric"},
                         Row{"decode", "DecodeFast", "DecodeGeneric"}, Row{"call args", "DecodeCallArgs", "DecodeGeneric"}}) {
    for (std::int64_t size : {kMiB, 16 * kMiB}) {
      auto name = [size](const char* base) { return "BM_" + std::string(base) + "/" + std::to_string(size); };
      auto fast = reporter.seconds.find(name(row.fast));
      auto generic = reporter.seconds.find(name(row.generic));
      if (fast == reporter.seconds.end() || generic == reporter.seconds.end()) continue;
      const double text_mb = static_cast<double>(sample_text(static_cast<std::size_t>(size)).size()) / 1e6;
      const double fast_mbs = text_mb / fast->second;
      const double generic_mbs = text_mb / generic->second;
      const double ratio = generic->second / fast->second;
      const bool met = ratio >= 5.0 && fast_mbs >= 1000.0;
      all_met = all_met && met;
      std::printf("%-14s %4lld MiB %12.0f %12.0f %9.1fx %8s\n", row.label, static_cast<long long>(size / kMiB), fast_mbs,
                  generic_mbs, ratio, met ? "met" : "MISSED");
    }
  }
  for (std::int64_t size : {kMiB, 16 * kMiB}) {
    auto fresh = reporter.seconds.find("BM_FreshMemory/" + std::to_string(size));
    if (fresh != reporter.seconds.end())
      std::printf("fresh memory for the %lld MiB text, touched once: %.2f ms\n", static_cast<long long>(size / kMiB),
                  fresh->second * 1e3);
  }
  std::printf("target: at least 5x the generic path and 1000 MB/s of JSON text: %s\n", all_met ? "met" : "MISSED");
  return 0;
}
