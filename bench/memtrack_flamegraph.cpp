// Rendering cost of the peak-memory flamegraph at its largest: 10,000 call
// stacks (the most the report ever draws) of depth 40.
#include <benchmark/benchmark.h>

#include <algorithm>
#include <random>
#include <string>
#include <vector>

#include "memtrack/src/flamegraph/flamegraph.h"
#include "memtrack/src/flamegraph/get_flamegraph.h"
#include "memtrack/src/flamegraph/layout.h"

namespace fg = vantelo::memtrack::flamegraph;

namespace {

constexpr int STACKS = 10000;
constexpr int DEPTH = 40;

// Realistic shape: each level picks one of a few callees with a skewed
// choice, so stacks share long prefixes and fan out towards the leaves, and
// sizes are heavy-tailed bytes. With distinct_roots every stack is unrelated
// from its first frame on: the worst case for merging.
std::vector<std::string> make_lines(bool distinct_roots) {
  std::mt19937_64 rng(42);
  std::geometric_distribution<int> callee(0.45);
  std::lognormal_distribution<double> bytes(14.0, 2.5);
  std::vector<std::string> lines;
  lines.reserve(STACKS);
  for (int s = 0; s < STACKS; ++s) {
    std::string line;
    for (int d = 0; d < DEPTH; ++d) {
      const int k = distinct_roots && d == 0 ? s : callee(rng) % 12;
      if (d > 0) line += ';';
      line += "pkg/module_" + std::to_string(d) + ".py:" + std::to_string(10 + k * 7) + " (function_" +
              std::to_string(d) + "_" + std::to_string(k) + ")";
    }
    line += ' ';
    line += std::to_string(static_cast<std::uint64_t>(bytes(rng)) + 1);
    lines.push_back(std::move(line));
  }
  return lines;
}

// The profiler's own settings for the peak memory graph.
fg::Options memory_options() {
  return vantelo::memtrack::flamegraph_options(false, "Peak tracked memory usage (1234.5 MiB)", "MiB");
}

void BM_Layout(benchmark::State& state) {
  const auto lines = make_lines(state.range(0) != 0);
  const fg::Options options = memory_options();
  std::size_t frames = 0;
  for (auto _ : state) {
    auto layout = fg::layout_frames(lines, options);
    frames = layout->frames.size();
    benchmark::DoNotOptimize(layout);
  }
  state.counters["frames_laid_out"] = static_cast<double>(frames);
}

void BM_RenderMemoryFlamegraph(benchmark::State& state) {
  const auto lines = make_lines(state.range(0) != 0);
  const fg::Options options = memory_options();
  std::size_t size = 0;
  for (auto _ : state) {
    auto done = vantelo::memtrack::get_flamegraph_with_options(lines, true, options,
                                                               std::string("Left/right order has no meaning"));
    size = done->size();
    benchmark::DoNotOptimize(done);
  }
  state.counters["svg_MB"] = static_cast<double>(size) / 1e6;
  auto svg = fg::render(lines, options);
  // Four numbers a frame in the frame data.
  const std::size_t begin = svg->find("\"frames\":[");
  const std::size_t numbers =
      static_cast<std::size_t>(std::count(svg->begin() + static_cast<std::ptrdiff_t>(begin),
                                          svg->begin() + static_cast<std::ptrdiff_t>(svg->find(']', begin)), ',') +
                               1);
  state.counters["frames_drawn"] = static_cast<double>(numbers / 4);
}

}  // namespace

BENCHMARK(BM_Layout)->Arg(0)->Arg(1)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_RenderMemoryFlamegraph)->Arg(0)->Arg(1)->Unit(benchmark::kMillisecond);
