// Packing a report: ArchiverV1 (tar + zstd at the level archive_compression
// picks for its size + encryption) against zstd level 19 alone over the same
// ~5 MB of report-like text, in one run. The ratio printed at the end is what
// the archive costs against compressing the same text at level 19.
#include <benchmark/benchmark.h>

#include <cstdio>
#include <map>
#include <random>
#include <string>
#include <utility>
#include <vector>

#include "archiver.h"
#include "combo_key.h"
#include "zstd_stream.h"

namespace {

using vantelo::report_archive::ArchiverV1;

// This is 5,242,880 bytes and a lower bound: generation stops after the file that reaches it, so
// the input ends up somewhat larger.
constexpr std::size_t TARGET_BYTES = 5 << 20;

// Flamegraph-like SVG and timeline-like JSON files, as a report holds them:
// repetitive markup with varying names and numbers.
std::vector<std::pair<std::string, std::string>> report_like_files() {
  std::mt19937_64 rng(7);
  const char* funcs[] = {"numpy/core/fromnumeric.py:sum", "pandas/core/frame.py:merge", "json/decoder.py:raw_decode",
                         "app/pipeline.py:transform",     "app/io.py:read_chunk",       "re/__init__.py:compile"};
  std::vector<std::pair<std::string, std::string>> files;
  std::size_t total = 0;
  // Even n gives an SVG and odd n a timeline, so the two kinds alternate, starting with an SVG.
  for (int n = 0; total < TARGET_BYTES; ++n) {
    std::string body;
    if (n % 2 == 0) {
      body = "<svg xmlns=\"http://www.w3.org/2000/svg\" width=\"1200\" height=\"800\">\n";
      for (int i = 0; i < 2500; ++i) {
        const char* f = funcs[rng() % 6];
        char line[256];
        // The order in which function arguments are evaluated is unspecified, so the rng draws may
        // land in different fields under another compiler. Compare output sizes within one build.
        std::snprintf(line, sizeof line,
                      "<g><title>%s:%u (%u samples, %.2f%%)</title><rect x=\"%.1f\" y=\"%u\" width=\"%.1f\" "
                      "height=\"15\" fill=\"rgb(%u,%u,%u)\"/></g>\n",
                      f, static_cast<unsigned>(rng() % 900), static_cast<unsigned>(rng() % 5000),
                      (rng() % 10000) / 100.0, (rng() % 12000) / 10.0, static_cast<unsigned>(rng() % 50) * 16,
                      (rng() % 3000) / 10.0, static_cast<unsigned>(200 + rng() % 56),
                      static_cast<unsigned>(rng() % 200), static_cast<unsigned>(rng() % 80));
        body += line;
      }
      body += "</svg>\n";
      files.emplace_back("performance/thread-" + std::to_string(n) + ".svg", std::move(body));
    } else {
      body = "{\"timeline\": [";
      for (int i = 0; i < 12000; ++i) {
        char item[64];
        // The first item gets no separator, which keeps the array valid JSON. The longest item, ",
        // [563953, 3]", has 13 characters and fits the buffer.
        std::snprintf(item, sizeof item, "%s[%u, %u]", i ? ", " : "", static_cast<unsigned>(i * 47),
                      static_cast<unsigned>(rng() % 4));
        body += item;
      }
      body += "]}\n";
      files.emplace_back("performance/timeline-" + std::to_string(n) + ".json", std::move(body));
    }
    // The body has been moved from by now, so its size is read from the stored copy.
    total += files.back().second.size();
  }
  return files;
}

// The input is built on the first call and kept, so both benchmarks read identical bytes.
const auto& files() {
  static const auto f = report_like_files();
  return f;
}

// Counts file contents only, not paths, which matches what the plain compression benchmark is fed.
std::size_t input_bytes() {
  std::size_t n = 0;
  for (const auto& [p, b] : files()) n += b.size();
  return n;
}

// Both fields hold seconds per iteration.
struct Times {
  double real = 0;
  double cpu = 0;
};
// Filled by RatioReporter while the benchmarks run and read by main afterwards, keyed by bare
// function name.
std::map<std::string, Times> median_seconds;

void BM_ZstdLevel19Alone(benchmark::State& state) {
  std::vector<std::uint8_t> all;
  // Joining the files happens before the loop, so only compression is timed.
  for (const auto& [path, bytes] : files()) all.insert(all.end(), bytes.begin(), bytes.end());
  std::size_t out = 0;
  for (auto _ : state) {
    // The empty braces take the default options; the "level 19" labels printed in main depend on
    // that default.
    auto compressed = vantelo::report_archive::zstd_compress(all, {});
    if (!compressed) return state.SkipWithError(compressed.error().message.c_str());
    out = compressed->size();
    benchmark::DoNotOptimize(compressed->data());
  }
  state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * input_bytes()));
  state.counters["out_bytes"] = static_cast<double>(out);
}

void BM_ArchiverV1PackAndEncrypt(benchmark::State& state) {
  // One key serves all iterations and is made outside the timed loop.
  auto key = vantelo::report_archive::generate_combo_key();
  if (!key) return state.SkipWithError(key.error().message.c_str());
  std::size_t out = 0;
  for (auto _ : state) {
    // A new output vector each time keeps archives from piling up. It is declared before the
    // archiver so that it outlives the archiver whose sink writes into it.
    std::vector<std::uint8_t> file;
    auto archiver = ArchiverV1::create(*key, vantelo::report_archive::vector_sink(file));
    if (!archiver) return state.SkipWithError(archiver.error().message.c_str());
    for (const auto& [path, bytes] : files()) {
      auto st = archiver->add_file(path, bytes);
      if (!st) return state.SkipWithError(st.error().message.c_str());
    }
    auto finished = archiver->finish();
    if (!finished) return state.SkipWithError(finished.error().message.c_str());
    // The size is taken only after finish has succeeded, so it covers whatever finishing writes.
    out = file.size();
    benchmark::DoNotOptimize(file.data());
  }
  state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * input_bytes()));
  state.counters["out_bytes"] = static_cast<double>(out);
}

// Level 19 takes seconds per 5 MB: one iteration per repetition, and three
// repetitions so that noise on a shared machine shows in the spread.
BENCHMARK(BM_ZstdLevel19Alone)->Unit(benchmark::kMillisecond)->Iterations(1)->Repetitions(3);
// Repetitions also make the library compute the median aggregate that RatioReporter picks up.
BENCHMARK(BM_ArchiverV1PackAndEncrypt)->Unit(benchmark::kMillisecond)->Iterations(1)->Repetitions(3);

// Keeps the median real time of each benchmark for the closing ratio.
class RatioReporter : public benchmark::ConsoleReporter {
 public:
  RatioReporter() : ConsoleReporter(OO_Tabular) {}
  void ReportRuns(const std::vector<Run>& runs) override {
    // The base class still prints the usual table; this override only adds the bookkeeping.
    ConsoleReporter::ReportRuns(runs);
    for (const auto& run : runs) {
      // Single repetitions have an empty aggregate name, and mean or stddev rows carry other
      // names, so just the median is kept.
      if (run.aggregate_name == "median") {
        // Accumulated times are totals in seconds whatever the display unit, hence the division by
        // iterations. function_name lacks the iteration and repetition suffixes, so main can look
        // it up by the plain name.
        median_seconds[run.run_name.function_name] = {run.real_accumulated_time / run.iterations,
                                                      run.cpu_accumulated_time / run.iterations};
      }
    }
  }
};

}  // namespace

int main(int argc, char** argv) {
  benchmark::Initialize(&argc, argv);
  if (benchmark::ReportUnrecognizedArguments(argc, argv)) return 1;
  // Calling files() here also generates the input before any benchmark starts, keeping that work
  // out of the timings.
  std::printf("input: %zu files, %zu bytes\n", files().size(), input_bytes());
  RatioReporter reporter;
  benchmark::RunSpecifiedBenchmarks(&reporter);
  auto zstd = median_seconds.find("BM_ZstdLevel19Alone");
  auto pack = median_seconds.find("BM_ArchiverV1PackAndEncrypt");
  // A command-line filter can leave out either benchmark, and then its median is missing and no
  // ratio is printed. The cpu check prevents a division by zero. With medians of 2.0 s for zstd
  // and 2.5 s for the archive, the ratio is 1.250.
  if (zstd != median_seconds.end() && pack != median_seconds.end() && zstd->second.cpu > 0) {
    // CPU time is the steadier figure on a machine shared with other work.
    std::printf("median cpu time: zstd level 19 alone %.3f s, archive (pack+compress+encrypt) %.3f s, ratio %.3f\n",
                zstd->second.cpu, pack->second.cpu, pack->second.cpu / zstd->second.cpu);
    std::printf("median real time: zstd level 19 alone %.3f s, archive (pack+compress+encrypt) %.3f s, ratio %.3f\n",
                zstd->second.real, pack->second.real, pack->second.real / zstd->second.real);
  }
  benchmark::Shutdown();
  return 0;
}
