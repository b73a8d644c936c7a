// The memory flamegraph pipeline without the state thread: choosing stacks,
// writing lines, rendering with the profiler's settings, source lines and
// seeded hashing.
#include <gtest/gtest.h>

#include <algorithm>
#include <cstdint>
#include <map>
#include <numeric>
#include <string>
#include <unordered_map>
#include <vector>

#include "memtrack/src/flamegraph/flamegraph_callstacks.h"
#include "memtrack/src/flamegraph/get_flamegraph.h"
#include "memtrack/src/flamegraph/postprocess.h"
#include "memtrack/src/flamegraph/seeded_hash.h"
#include "memtrack/src/flamegraph/useful_callstacks.h"
#include "memtrack/src/linecache/line_cacher.h"
#include "memtrack/src/util/fatal.h"
#include "tests/unit/flamegraph_test_util.h"

namespace vantelo::memtrack {
namespace {

using Pairs = std::vector<std::pair<uint32_t, uint64_t>>;

// Ids first..first+n-1, each with count.
Pairs run_of(uint32_t first, uint32_t n, uint64_t count) {
  Pairs p;
  for (uint32_t i = 0; i < n; ++i) p.push_back({first + i, count});
  return p;
}
Pairs concat(std::initializer_list<Pairs> parts) {
  Pairs out;
  for (const Pairs& p : parts) out.insert(out.end(), p.begin(), p.end());
  return out;
}
uint64_t sum(const Pairs& p) {
  return std::accumulate(p.begin(), p.end(), uint64_t{0}, [](uint64_t s, const auto& x) { return s + x.second; });
}

TEST(FilterToUsefulCallstacks, Table) {
  struct Case {
    const char* name;
    Pairs in;
    Pairs expected;
    // What the graph does not draw: stacks with memory that were cut, and
    // their sum.
    LeftOutCallstacks left_out;
  };
  // 891 + 99 ones: the running sum is exactly 990 of 1000 after the 100th
  // stack, which is not past 99%, so the 101st is emitted.
  const Pairs at_990 = concat({{{0, 891}}, run_of(1, 109, 1)});
  // 892 + 99 ones: 991 after the 100th, past 99%: stop at 100.
  const Pairs at_991 = concat({{{0, 892}}, run_of(1, 108, 1)});
  // 149 ones and one stack holding 99.5%.
  const Pairs dominant = concat({run_of(0, 149, 1), {{149, 149 * 199}}});
  const Pairs equal_20000 = run_of(0, 20'000, 7);
  const Case cases[] = {
      {"no stacks", {}, {}, {}},
      {"all zero stacks are not counted as left out", run_of(0, 5, 0), {}, {}},
      {"zeros dropped, largest first, ties in input order",
       {{0, 5}, {1, 0}, {2, 9}, {3, 5}, {4, 1}},
       {{2, 9}, {0, 5}, {3, 5}, {4, 1}},
       {}},
      {"dominant stack still gets the floor of 100",
       dominant,
       concat({{{149, 149 * 199}}, run_of(0, 99, 1)}),
       {50, 50}},
      {"20,000 equal stacks: the first 10,000", equal_20000, run_of(0, 10'000, 7), {10'000, 70'000}},
      {"past the cap, a large last stack still comes first",
       concat({run_of(0, 20'000, 1), {{20'000, 3}}}),
       concat({{{20'000, 3}}, run_of(0, 9'999, 1)}),
       {10'001, 10'001}},
      {"running sum equal to 99% does not stop", at_990, concat({{{0, 891}}, run_of(1, 100, 1)}), {9, 9}},
      {"running sum past 99% stops", at_991, concat({{{0, 892}}, run_of(1, 99, 1)}), {9, 9}},
      // 300 ones: 99% of 300 is 297, so the walk stops once 298 are in.
      {"the 99% cut above the floor", run_of(0, 300, 1), run_of(0, 298, 1), {2, 2}},
      // 4,000 ones: the walk stops once 3,961 are in.
      {"4,000 equal stacks", run_of(0, 4'000, 1), run_of(0, 3'961, 1), {39, 39}},
      {"a few big stacks and many small ones: only small ones are left out",
       concat({run_of(0, 3, 1'000'000), run_of(3, 2'000, 100)}),
       concat({run_of(0, 3, 1'000'000), run_of(3, 1'681, 100)}),
       {319, 31'900}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const UsefulCallstacks<uint32_t> got = choose_useful_callstacks(c.in, sum(c.in));
    EXPECT_EQ(got.chosen.size(), c.expected.size());
    EXPECT_EQ(got.chosen, c.expected);
    EXPECT_EQ(got.left_out.stacks, c.left_out.stacks);
    EXPECT_EQ(got.left_out.count, c.left_out.count);
    // The graph's sum and what it leaves out make the total.
    EXPECT_EQ(sum(got.chosen) + got.left_out.count, sum(c.in));
    EXPECT_EQ(filter_to_useful_callstacks(c.in, sum(c.in)), c.expected);
  }
}

TEST(FilterToUsefulCallstacks, HugeTotalsDoNotWrapTheThreshold) {
  // total * 99 does not fit 64 bits; a wrapped product would make the
  // threshold tiny and cut after the floor.
  const uint64_t total = uint64_t{1} << 63;
  EXPECT_EQ(useful_callstacks_threshold(total), 9131138316486228049u);
  EXPECT_EQ(useful_callstacks_threshold(1000), 990u);
  EXPECT_EQ(useful_callstacks_threshold(199), 197u);  // rounds down
  // 200 stacks of total / 200: 198 of them hold just under 99%, the 199th
  // passes it. A wrapped threshold would stop at the floor of 100.
  const Pairs in = run_of(0, 200, total / 200);
  EXPECT_EQ(filter_to_useful_callstacks(in, total).size(), 199u);
}

TEST(FilterToUsefulCallstacks, FitsCombineCallstacks) {
  // The tracker passes the filter as a callable over (id, bytes) pairs.
  auto filter = filter_to_useful_callstacks<uint32_t>;
  EXPECT_EQ(filter({{0, 1}, {1, 2}}, 3), (Pairs{{1, 2}, {0, 1}}));
}

// A reader over a fixed table; unknown ids read as "?".
struct FakeReader {
  std::map<uint64_t, FunctionLocation> functions;
  FunctionLocation get_function_and_filename_and_display_filename(FunctionId id) const {
    auto it = functions.find(id.as_u64());
    return it == functions.end() ? FunctionLocation{"?", "?", "?"} : it->second;
  }
};

// Drops the outermost frame.
struct DropOutermost {
  Callstack cleanup(const Callstack& c) const {
    auto calls = c.to_vec();
    if (!calls.empty()) calls.erase(calls.begin());
    return Callstack::from_vec(std::move(calls));
  }
};
static_assert(CallstackCleaner<DropOutermost>);

Callstack stack_of(std::initializer_list<std::pair<uint64_t, uint32_t>> frames) {
  std::vector<CallSiteId> calls;
  for (auto [f, line] : frames) calls.push_back({FunctionId(f), LineNumberInfo::LineNumber(line)});
  return Callstack::from_vec(std::move(calls));
}

// Test source files: "src.py" line 3 has spaces, a tab and ";"; every other
// line reads "line N\n".
int FAKE_SOURCE_CALLS = 0;
// Every file has 20 lines, "line N"; line 3 of src.py is real code.
std::vector<std::string> fake_source(std::string_view filename) {
  ++FAKE_SOURCE_CALLS;
  std::vector<std::string> lines;
  for (int line = 1; line <= 20; ++line) lines.push_back("line " + std::to_string(line) + "\n");
  if (filename == "src.py") lines[2] = "    x = a;\tb  \n";
  if (filename == "bufs.py") lines[9] = lines[10] = lines[11] = "    buf = bytearray(n)\n";
  return lines;
}

class WithSourceLines : public ::testing::Test {
 protected:
  void SetUp() override { set_source_file_fetcher(fake_source); }
  void TearDown() override { set_source_file_fetcher(nullptr); }
};

const std::string NBSP = "\u00A0";
std::string repeat(const std::string& s, int n) {
  std::string out;
  for (int i = 0; i < n; ++i) out += s;
  return out;
}

TEST_F(WithSourceLines, LineCacherAsksTheInstalledLookupExceptForLineZero) {
  LineCacher cacher;
  EXPECT_EQ(cacher.get_source_line("a.py", 2), "line 2\n");
  EXPECT_EQ(cacher.get_source_line("a.py", 0), "");
  EXPECT_EQ(cacher.get_source_line("a.py", 20), "line 20\n");
  EXPECT_EQ(cacher.get_source_line("a.py", 21), "") << "past the end of the file";
  set_source_file_fetcher(nullptr);
  EXPECT_EQ(cacher.get_source_line("a.py", 2), "");
}

TEST_F(WithSourceLines, LineCacherAsksOncePerFile) {
  LineCacher cacher;
  FAKE_SOURCE_CALLS = 0;
  for (int round = 0; round < 3; ++round) {
    EXPECT_EQ(cacher.get_source_line("a.py", 2), "line 2\n");
    EXPECT_EQ(cacher.get_source_line("a.py", 3), "line 3\n");
    EXPECT_EQ(cacher.get_source_line("b.py", 2), "line 2\n");
    EXPECT_EQ(cacher.get_source_line("src.py", 3), "    x = a;\tb  \n");
  }
  EXPECT_EQ(FAKE_SOURCE_CALLS, 3);
}

// Files of a MiB each: only about two fit the cacher's budget at once.
int BIG_SOURCE_CALLS = 0;
std::vector<std::string> big_source(std::string_view filename) {
  ++BIG_SOURCE_CALLS;
  std::vector<std::string> lines;
  for (int line = 1; line <= 4096; ++line) lines.push_back(std::string(filename) + ":" + std::string(240, 'x'));
  lines[0] = std::string(filename) + " line 1";
  return lines;
}

TEST(LineCacherBudget, WholeFilesStayWithinTheBudgetAndLinesAskedBeforeAreNotFetchedAgain) {
  set_source_file_fetcher(big_source);
  LineCacher cacher;
  BIG_SOURCE_CALLS = 0;
  const std::vector<std::string> files = {"a.py", "b.py", "c.py", "d.py"};
  for (const std::string& f : files) EXPECT_EQ(cacher.get_source_line(f, 1), f + " line 1");
  EXPECT_EQ(BIG_SOURCE_CALLS, 4);
  // Every line asked for is kept, whether or not its file still is.
  for (const std::string& f : files) EXPECT_EQ(cacher.get_source_line(f, 1), f + " line 1");
  EXPECT_EQ(BIG_SOURCE_CALLS, 4);
  // The newest file is still whole; the oldest was let go and is fetched
  // again for a line not asked before.
  EXPECT_EQ(cacher.get_source_line("d.py", 2), "d.py:" + std::string(240, 'x'));
  EXPECT_EQ(BIG_SOURCE_CALLS, 4);
  EXPECT_EQ(cacher.get_source_line("a.py", 2), "a.py:" + std::string(240, 'x'));
  EXPECT_EQ(BIG_SOURCE_CALLS, 5);
  set_source_file_fetcher(nullptr);
}

TEST_F(WithSourceLines, ToLinesCleansAndRendersEveryStack) {
  FakeReader reader{{{1, {"main", "src.py", "src.py"}}, {2, {"f", "lib/m.py", "m.py"}}}};
  std::unordered_map<Callstack, uint64_t> data{{stack_of({{9, 1}, {1, 3}, {2, 7}}), 4096}};
  FlamegraphCallstacks graph(data, reader, DropOutermost{});
  EXPECT_EQ(graph.to_lines(false), std::vector<std::string>{"src.py:3 (main);m.py:7 (f) 4096"});
  // Source lines are looked up under the real file name, masked, and each
  // becomes its own frame after the location.
  EXPECT_EQ(graph.to_lines(true),
            std::vector<std::string>{"main (src.py:3)\u2063src.py:3;\u2800" + repeat("\u12E4", 4) +
                                     "x\u12E4=\u12E4a\uFF1B" + repeat("\u12E4", 8) +
                                     "b\u2063src.py:3;f (m.py:7)\u2063m.py:7;\u2800line\u12E47\u2063m.py:7 4096"});
}

TEST_F(WithSourceLines, SourceTextReachesTheSvgUnmasked) {
  FakeReader reader{{{1, {"main", "src.py", "src.py"}}}};
  std::unordered_map<Callstack, uint64_t> data{{stack_of({{0, 1}, {1, 3}}), 1 << 20}};
  FlamegraphCallstacks graph(data, reader, DropOutermost{});
  auto svg = get_flamegraph(graph.to_lines(true), false, "T", "sub", "MiB", true);
  ASSERT_TRUE(svg.ok()) << svg.error().message;
  const std::string source = repeat(NBSP, 4) + "x" + NBSP + "=" + NBSP + "a;" + repeat(NBSP, 8) + "b";
  // The source frame shows the line; its location is the tooltip's second line.
  const auto frames = testing::read_frames(*svg);
  ASSERT_EQ(frames.size(), 3u);
  EXPECT_EQ(frames[1].name, "main (src.py:3)");
  EXPECT_EQ(frames[2].name, source);
  for (const auto& f : {frames[1], frames[2]}) {
    EXPECT_EQ(f.detail, "src.py:3");
    EXPECT_EQ(f.count, 1u << 20);
  }
  for (const char* mark : {"\u2800", "\u12E4", "\uFF1B", "\u2063"}) {
    EXPECT_EQ(svg->find(mark), std::string::npos) << mark;
  }
}

TEST_F(WithSourceLines, ReversedGraphKeepsLinesWithTheSameTextApart) {
  // Three lines of one file read "buf = bytearray(n)": in the reversed graph
  // each is a root of its own, told apart by its location.
  FakeReader reader{{{1, {"main", "bufs.py", "bufs.py"}}, {2, {"fill", "bufs.py", "bufs.py"}}}};
  std::unordered_map<Callstack, uint64_t> data{{stack_of({{0, 1}, {1, 30}, {2, 10}}), 1 << 20},
                                               {stack_of({{0, 1}, {1, 31}, {2, 11}}), 2 << 20},
                                               {stack_of({{0, 1}, {1, 32}, {2, 12}}), 3 << 20}};
  FlamegraphCallstacks graph(data, reader, DropOutermost{});
  auto svg = get_flamegraph(graph.to_lines(true), true, "T", "sub", "MiB", true);
  ASSERT_TRUE(svg.ok()) << svg.error().message;
  std::vector<std::pair<std::string, std::uint64_t>> roots;
  for (const auto& f : testing::read_frames(*svg)) {
    if (f.depth == 1 && f.name.starts_with(repeat(NBSP, 4) + "buf" + NBSP + "=")) roots.emplace_back(f.detail, f.count);
  }
  std::sort(roots.begin(), roots.end());
  EXPECT_EQ(roots, (std::vector<std::pair<std::string, std::uint64_t>>{
                       {"bufs.py:10", 1 << 20}, {"bufs.py:11", 2 << 20}, {"bufs.py:12", 3 << 20}}));
}

TEST(GetFlamegraph, Settings) {
  const std::vector<std::string> lines{"outer;inner 52428800", "outer 10485760"};
  struct Case {
    const char* name;
    bool reversed;
    bool post_process;
    std::vector<std::string> present;
    std::vector<std::string> absent;
    std::vector<std::pair<std::string, std::uint64_t>> roots;  // the frames under "all"
  } cases[] = {
      {"normal",
       false,
       true,
       {">Peak<", ">my subtitle<", "monospace", "data-bytes=\"1\"", "data-total=\"62914560\""},
       {", Reversed", "__ORV", "data-count-name=\""},
       {{"outer", 62914560}}},
      {"reversed: innermost frame is the root",
       true,
       true,
       {">Peak, Reversed<"},
       {"__ORV"},
       {{"inner", 52428800}, {"outer", 10485760}}},
      {"no post-processing: no subtitle at all",
       false,
       false,
       {">Peak<"},
       {"my subtitle", "subtitle\">"},
       {{"outer", 62914560}}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    auto svg = get_flamegraph(lines, c.reversed, "Peak", "my subtitle", "MiB", c.post_process);
    ASSERT_TRUE(svg.ok()) << svg.error().message;
    for (const std::string& s : c.present) EXPECT_NE(svg->find(s), std::string::npos) << s;
    for (const std::string& s : c.absent) EXPECT_EQ(svg->find(s), std::string::npos) << s;
    std::vector<std::pair<std::string, std::uint64_t>> roots;
    for (const auto& f : testing::read_frames(*svg)) {
      if (f.depth == 1) roots.emplace_back(f.name, f.count);
    }
    EXPECT_EQ(roots, c.roots);
  }
}

TEST(GetFlamegraph, OtherCountNamesShowRawCounts) {
  auto svg = get_flamegraph({{"f 3"}}, false, "Runtime", "s", "samples", true);
  ASSERT_TRUE(svg.ok());
  EXPECT_EQ(testing::frames_attribute(*svg, "data-count-name"), "samples");
  EXPECT_EQ(testing::frames_attribute(*svg, "data-bytes"), "");
  const auto frames = testing::read_frames(*svg);
  ASSERT_EQ(frames.size(), 2u);
  EXPECT_EQ(frames[1].count, 3u);
}

TEST(GetFlamegraph, RendererErrorIsReturned) {
  auto svg = get_flamegraph({}, false, "T", "s", "MiB", true);
  ASSERT_FALSE(svg.ok());
  EXPECT_EQ(svg.error().message, "No stack counts found");
}

TEST(SeededHash, ParseHashSeed) {
  struct Case {
    const char* value;
    std::optional<uint64_t> seed;
  } ok_cases[] = {
      {nullptr, std::nullopt},
      {"random", std::nullopt},
      {"", std::nullopt},
      {"0", 0},
      {"18446744073709551615", UINT64_MAX},
      {"42", 42},
  };
  for (const Case& c : ok_cases) EXPECT_EQ(parse_hash_seed(c.value), c.seed) << (c.value ? c.value : "unset");
  for (const char* bad : {"-1", "+1", "abc", "1 ", " 1", "18446744073709551616", "Random"}) {
    EXPECT_THROW(parse_hash_seed(bad), InternalError) << bad;
  }
}

TEST(SeededHash, KeysFromSeedRepeatAndRandomKeysDiffer) {
  EXPECT_EQ(HashKeys::from_seed(7).keys, (std::array<uint64_t, 4>{7, 8, 9, 10}));
  EXPECT_EQ(HashKeys::from_seed(UINT64_MAX).keys, (std::array<uint64_t, 4>{UINT64_MAX, 0, 1, 2}));

  const Callstack c = stack_of({{1, 2}, {3, 4}});
  SeededHasher<Callstack> a(HashKeys::from_seed(7)), b(HashKeys::from_seed(7)), other(HashKeys::from_seed(8));
  EXPECT_EQ(a(c), b(c));
  EXPECT_NE(a(c), other(c));
  EXPECT_NE(a(c), a(stack_of({{1, 2}, {3, 5}})));
  EXPECT_NE(SeededHasher<Callstack>(HashKeys::random())(c), SeededHasher<Callstack>(HashKeys::random())(c));

  SeededHasher<std::string> text(HashKeys::from_seed(7));
  EXPECT_EQ(text("abc"), SeededHasher<std::string>(HashKeys::from_seed(7))("abc"));
  EXPECT_NE(text("abc"), text("abd"));
}

TEST(SeededHash, SameSeedSameIterationOrder) {
  auto fill = [](SeededHashMap<uint64_t, int> m) {
    for (uint64_t i = 0; i < 1000; ++i) m[i * 0x9E3779B97F4A7C15ull] = 0;
    std::vector<uint64_t> order;
    for (const auto& [k, v] : m) order.push_back(k);
    return order;
  };
  using Map = SeededHashMap<uint64_t, int>;
  const auto order = fill(Map(0, SeededHasher<uint64_t>(HashKeys::from_seed(5))));
  EXPECT_EQ(order, fill(Map(0, SeededHasher<uint64_t>(HashKeys::from_seed(5)))));
  EXPECT_NE(order, fill(Map(0, SeededHasher<uint64_t>(HashKeys::from_seed(6)))));
}

}  // namespace
}  // namespace vantelo::memtrack
