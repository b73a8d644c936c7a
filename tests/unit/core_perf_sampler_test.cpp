// The sampler: its schedule, procfs states, the per-process sample and its
// encoding, and a job's runtime outputs end to end (without the thread).
#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <map>
#include <memory>
#include <nlohmann/json.hpp>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include "memtrack/src/util/wire.h"
#include "native_thread/native_thread.h"
#include "performance/linux/procfs.h"
#include "performance/process_sample.h"
#include "report/process_titles.h"
#include "report/thread_status_names.h"
#include "sampler/performance_tracker.h"
#include "tests/unit/flamegraph_test_util.h"
#include "util/descriptors.h"

namespace vantelo::performance {
namespace {

using namespace std::chrono_literals;
using Clock = DeadlineSchedule::Clock;

// ---- schedule ----

TEST(DeadlineSchedule, SleepsUntilTheDeadlineAndAdvancesByTheInterval) {
  // The clock's epoch serves as the start, so the cases below are plain offsets and no real time
  // passes.
  const Clock::time_point start{};
  DeadlineSchedule schedule(start, 47ms);
  struct Case {
    Clock::duration now;
    std::optional<Clock::duration> sleep;
  };
  // The first deadline is one interval after the start. Before it the remainder is returned
  // without rounding to milliseconds (46.3 ms leaves 700 us); at the deadline or later there is
  // nothing to sleep and the tick is due at once.
  const Case cases[] = {
      {0ms, 47ms}, {46ms, 1ms}, {46ms + 300us, 700us}, {47ms, std::nullopt}, {500ms, std::nullopt},
  };
  for (const Case& c : cases) EXPECT_EQ(schedule.sleep_before_tick(start + c.now), c.sleep) << c.now.count();
  // The next deadline is the previous one plus the interval, 47 + 47 = 94, and does not depend on
  // the late times asked about above. Counting from the current time instead would let the
  // schedule drift.
  schedule.advance();
  EXPECT_EQ(schedule.deadline(), start + 94ms);
}

// A fake clock: sleeping and ticking move it forward.
struct FakeRun {
  Clock::time_point now{};
  std::vector<Clock::duration> tick_times;
  Clock::duration sleep_total{};

  // tick_cost(k) is how long the k-th tick (from 0) takes.
  template <class Cost>
  void run(std::size_t ticks, Cost tick_cost) {
    const Clock::time_point start = now;
    // The loop takes its clock, its sleep, its stop condition and its tick as callables, in that
    // order. Here sleeping only moves `now`, so a run is exact and takes no real time.
    run_sampling_loop([&] { return now; }, [&](Clock::duration d) { now += d, sleep_total += d; },
                      [&] { return tick_times.size() < ticks; },
                      [&] {
                        // The time is recorded before the cost is added, so tick_times holds the
                        // starts of the ticks. The entry just pushed also gives the tick's index,
                        // size() - 1.
                        tick_times.push_back(now - start);
                        now += tick_cost(tick_times.size() - 1);
                      });
  }
};

TEST(SamplingLoop, TicksLandOnTheScheduleWhateverTheyCost) {
  FakeRun run;
  // Each tick costs less than the interval, so the loop sleeps the other 42 ms and tick k starts
  // at 47 x (k + 1) ms exactly.
  run.run(20, [](std::size_t) { return 5ms; });
  for (std::size_t k = 0; k < run.tick_times.size(); ++k) EXPECT_EQ(run.tick_times[k], 47ms * (k + 1)) << k;
}

TEST(SamplingLoop, AnOverrunTickIsFollowedBackToBackWithoutSkippingOrDrifting) {
  FakeRun run;
  // The second tick takes 150 ms: deadlines 141, 188 and 235 have passed
  // when it ends at 244.
  run.run(8, [](std::size_t k) { return k == 1 ? 150ms : 1ms; });
  // The tick at 94 ends at 244. The three missed deadlines are then served at 244, 245 and 246,
  // each tick costing 1 ms. At 247 the next deadline, 282, is ahead again, so the loop sleeps and
  // is back on multiples of 47. No tick is dropped, so the number of ticks still matches the time
  // that has passed.
  const std::vector<Clock::duration> expected = {47ms, 94ms, 244ms, 245ms, 246ms, 282ms, 329ms, 376ms};
  EXPECT_EQ(run.tick_times, expected);
}

// ---- procfs ----

TEST(ProcStat, StateLetterFollowsTheLastClosingParenthesis) {
  struct Case {
    const char* record;
    std::optional<char> state;
  };
  // A command name may itself hold spaces and parentheses, so the first closing one proves
  // nothing: in "42 (my prog) (x) R" the state is R, not "(". A record with no closing
  // parenthesis, or with nothing but a space after it, gives no state instead of a wrong letter.
  const Case cases[] = {
      {"1234 (python3) S 1 1234 1234 0 -1", 'S'},
      {"42 (my prog) (x) R 1 2 3", 'R'},
      {"7 (a)) b) D 0", 'D'},
      {"9 ( ) Z 1", 'Z'},
      {"10 (idle) I\n", 'I'},
      {"", std::nullopt},
      {"12 python S 1", std::nullopt},
      {"12 (unterminated S 1", std::nullopt},
      {"12 (x)", std::nullopt},
      {"12 (x) ", std::nullopt},
  };
  for (const Case& c : cases) EXPECT_EQ(linux::parse_stat_state(c.record), c.state) << c.record;
}

class FakeProc : public ::testing::Test {
 protected:
  // The process id in the name keeps test processes that run at the same time apart. Leftovers of
  // an earlier process with the same id are removed first, since a stray task directory would show
  // up as an extra thread.
  void SetUp() override {
    root_ = std::filesystem::temp_directory_path() / ("fakeproc-" + std::to_string(::getpid()));
    std::filesystem::remove_all(root_);
  }
  void TearDown() override { std::filesystem::remove_all(root_); }
  // Writing a path again replaces its content, which is how a test moves a task's counters
  // forward. The stream is a temporary, so the file is flushed and closed before the next
  // statement reads it.
  void write(const std::string& relative, const std::string& content) {
    const auto path = root_ / relative;
    std::filesystem::create_directories(path.parent_path());
    std::ofstream(path) << content;
  }
  std::filesystem::path root_;
};

TEST(ProcStat, CpuTicksAreUtimePlusStime) {
  // Fields 14 and 15 (utime, stime) counted after the command name, which
  // may hold spaces and parentheses.
  const std::string tail = " 1 100 100 0 -1 4194560 100 0 0 0 ";
  // `tail` holds the ten fields 4 to 13. With the state as field 3 before it, the two numbers
  // appended in each case land on fields 14 and 15.
  struct Case {
    std::string record;
    std::optional<std::uint64_t> ticks;
  };
  // The second case needs more than 32 bits: 123456789012 + 1 = 123456789013. A record that is cut
  // short or holds a negative number gives no value at all, not a partial sum.
  const Case cases[] = {
      {"5 (python) R" + tail + "7 3 0 0 20 0 1 0 5 0 0", 10},
      {"5 (a) (b)) S" + tail + "123456789012 1 0 0", 123456789013},
      {"5 (x) R" + tail + "0 0", 0},
      {"5 (x) R" + tail + "7", std::nullopt},     // cut before stime
      {"5 (x) R" + tail + "7 -3", std::nullopt},  // not a count
      {"5 (x) R 1 100", std::nullopt},
      {"garbage", std::nullopt},
  };
  for (const Case& c : cases) EXPECT_EQ(linux::parse_stat_cpu_ticks(c.record), c.ticks) << c.record;
}

// A stat record with the given state and utime + stime.
std::string stat_record(ThreadId tid, const std::string& name, char state, std::uint64_t utime,
                        std::uint64_t stime = 0) {
  // The ten numbers after the state fill fields 4 to 13, so that utime and stime land on fields 14
  // and 15, where the parser looks for them.
  return std::to_string(tid) + " (" + name + ") " + state + " 1 100 100 0 -1 4194560 100 0 0 0 " +
         std::to_string(utime) + " " + std::to_string(stime) + " 0 0 20 0 1 0 5 0 0";
}

TEST_F(FakeProc, EveryTaskGetsItsStateAndTheMainThreadTheProcessState) {
  // The process record says S and the main thread's own task record says R. The two disagree on
  // purpose: the expected Waiting for thread 100 shows that the process state is the one used.
  write("100/stat", "100 (my (odd) prog) S 1 100 100 0");
  write("100/task/100/stat", "100 (my (odd) prog) R 1 100 100 0");
  write("100/task/101/stat", "101 (worker) R 1 100 100 0");
  write("100/task/102/stat", "102 (io) D 1 100 100 0");
  write("100/task/103/stat", "103 (stopped) t 1 100 100 0");
  write("100/task/104/stat", "104 (wait) S 1");
  // A task with an unreadable record is left out of the result, just like task 106, which has no
  // record. One bad task does not spoil the listing.
  write("100/task/105/stat", "garbage");
  std::filesystem::create_directories(root_ / "100/task/106");  // ended: no stat
  linux::ProcessInfo info(root_.string());
  const auto record = info.refresh_process(100);
  ASSERT_TRUE(record);
  EXPECT_EQ(record->state, 'S');
  // The CPU use is empty everywhere, because this is the first listing of this ProcessInfo and
  // there is no earlier one to compare with.
  const std::unordered_map<ThreadId, linux::TaskState> expected = {{100, {ThreadStatus::Waiting, {}}},
                                                                   {101, {ThreadStatus::Running, {}}},
                                                                   {102, {ThreadStatus::Uninterruptible, {}}},
                                                                   {103, {ThreadStatus::Other, {}}},
                                                                   {104, {ThreadStatus::Waiting, {}}}};
  EXPECT_EQ(info.get_thread_statuses(*record, 1'000'000), expected);
  EXPECT_FALSE(info.refresh_process(999));
}

// Each listing gives the CPU time every task used since the previous one:
// nothing to compare with at the first listing; from zero for a task that
// started since (or a new task under a reused id); the main thread's from its
// own task, not the process's total.
TEST_F(FakeProc, EachListingGivesTheCpuTimeSinceThePreviousOne) {
  // The length of a clock tick depends on the system, so it is asked for. With 100 ticks a second,
  // one tick is 10,000 us.
  const std::uint64_t tick_us = 1'000'000 / static_cast<std::uint64_t>(::sysconf(_SC_CLK_TCK));
  // The process total of 900 ticks is far from the main thread's 12, so a mix-up of the two would
  // show in the second listing.
  write("100/stat", stat_record(100, "prog", 'R', 900));
  write("100/task/100/stat", stat_record(100, "prog", 'R', 10, 2));
  write("100/task/101/stat", stat_record(101, "busy", 'R', 50));
  linux::ProcessInfo info(root_.string());
  // The time is passed in, so the intervals are exact. Without a record the lambda returns an
  // empty map, and the at() calls below then throw instead of using a missing record.
  auto listing = [&](std::uint64_t now_us) {
    const auto record = info.refresh_process(100);
    EXPECT_TRUE(record);
    return record ? info.get_thread_statuses(*record, now_us) : std::unordered_map<ThreadId, linux::TaskState>{};
  };
  auto first = listing(1'000'000);
  EXPECT_FALSE(first.at(100).cpu);
  EXPECT_FALSE(first.at(101).cpu);

  write("100/task/100/stat", stat_record(100, "prog", 'R', 13, 3));
  write("100/task/101/stat", stat_record(101, "busy", 'R', 51));
  write("100/task/102/stat", stat_record(102, "new", 'S', 2));
  auto second = listing(1'047'000);
  // Thread 100 went from 10 + 2 to 13 + 3 ticks, which is 4; thread 101 from 50 to 51, which is 1.
  // Thread 102 is new and counts from zero. The interval is 1,047,000 - 1,000,000 us.
  EXPECT_EQ(second.at(100).cpu, (CpuUse{4 * tick_us, 47'000}));
  EXPECT_EQ(second.at(101).cpu, (CpuUse{1 * tick_us, 47'000}));
  EXPECT_EQ(second.at(102).cpu, (CpuUse{2 * tick_us, 47'000}));

  // 101 ended and its id went to a new task; 102 ended.
  write("100/task/101/stat", stat_record(101, "reused", 'R', 3));
  std::filesystem::remove_all(root_ / "100/task/102");
  auto third = listing(1'100'000);
  // The new task's 3 ticks are below the 51 seen under this id before, and an unsigned subtraction
  // would wrap to a huge number. The expected use is the new task's own 3 ticks, over 1,100,000 -
  // 1,047,000 us.
  EXPECT_EQ(third.at(101).cpu, (CpuUse{3 * tick_us, 53'000}));
  EXPECT_FALSE(third.contains(102));
}

TEST(ProcStat, ARunnableThreadThatUsedLessThanHalfTheTimeWaitsForACpu) {
  struct Case {
    ThreadStatus letter;
    std::optional<CpuUse> use;
    ThreadStatus status;
  };
  // Only the Running letter is looked at again, because procfs gives the same R to a thread on a
  // CPU and to one queued for it. Half of 47,000 is 23,500: that still counts as running, 20,000
  // does not. Without a measured use, or with no time passed, the letter stands.
  const Case cases[] = {
      {ThreadStatus::Running, CpuUse{47'000, 47'000}, ThreadStatus::Running},
      {ThreadStatus::Running, CpuUse{40'000, 47'000}, ThreadStatus::Running},  // one tick short
      {ThreadStatus::Running, CpuUse{23'500, 47'000}, ThreadStatus::Running},  // exactly half
      {ThreadStatus::Running, CpuUse{20'000, 47'000}, ThreadStatus::WaitingForCpu},
      {ThreadStatus::Running, CpuUse{0, 47'000}, ThreadStatus::WaitingForCpu},
      {ThreadStatus::Running, CpuUse{0, 0}, ThreadStatus::Running},  // no time passed
      {ThreadStatus::Running, std::nullopt, ThreadStatus::Running},  // first sample
      {ThreadStatus::Waiting, CpuUse{0, 47'000}, ThreadStatus::Waiting},
      {ThreadStatus::Uninterruptible, CpuUse{0, 47'000}, ThreadStatus::Uninterruptible},
      {ThreadStatus::Other, CpuUse{47'000, 47'000}, ThreadStatus::Other},
  };
  for (const Case& c : cases) {
    // 999 in a failure message stands for a case without a CPU use.
    EXPECT_EQ(python_thread_status(c.letter, c.use), c.status)
        << static_cast<int>(c.letter) << " " << (c.use ? c.use->cpu_us : 999);
  }
}

TEST(ProcStat, ReadsTheLiveProcessWithASleepingThread) {
  std::mutex m;
  std::condition_variable cv;
  bool done = false;
  std::atomic<ThreadId> tid{0};
  std::thread waiter([&] {
    // The id is published before the thread starts to wait, so seeing it does not yet mean that
    // the thread sleeps. The 20 ms pause after the yield loop gives it time to block.
    tid = linux::gettid();
    std::unique_lock<std::mutex> l(m);
    cv.wait(l, [&] { return done; });
  });
  while (tid == 0) std::this_thread::yield();
  std::this_thread::sleep_for(20ms);
  linux::ProcessInfo info;
  const auto record = info.refresh_process(::getpid());
  ASSERT_TRUE(record);
  const auto statuses = info.get_thread_statuses(*record, 0);
  // The calling thread is on a CPU while it reads its own record, so it has to show as running.
  EXPECT_EQ(statuses.at(linux::gettid()).status, ThreadStatus::Running);
  EXPECT_EQ(statuses.at(tid).status, ThreadStatus::Waiting);
  {
    // The flag changes under the mutex. Otherwise the waiter could test it, miss the notification
    // and then sleep on, and join() would hang.
    std::lock_guard<std::mutex> l(m);
    done = true;
  }
  cv.notify_all();
  waiter.join();
}

// The program's descriptors as a set of numbers.
std::set<int> open_descriptors() {
  // Descriptors are compared as sets of numbers, so a file that was closed and reopened under the
  // same number looks unchanged.
  std::set<int> fds;
  for (const auto& entry : std::filesystem::directory_iterator("/proc/self/fd")) {
    fds.insert(std::stoi(entry.path().filename().string()));
  }
  return fds;  // includes the listing's own, which is closed again by now
}

std::set<int> minus(const std::set<int>& a, const std::set<int>& b) {
  std::set<int> out;
  // set_difference needs both ranges sorted, which std::set guarantees.
  std::set_difference(a.begin(), a.end(), b.begin(), b.end(), std::inserter(out, out.end()));
  return out;
}

// Sampling many times a second must not open a descriptor per sample: the
// files are opened once, far above the numbers the program uses, follow the
// threads as they come and go, and are all closed in a forked child.
TEST(ProcStat, KeepsItsFilesOpenAboveTheProgramsDescriptors) {
  // Taken before the ProcessInfo exists, so that whatever the sampler opens shows up as a
  // difference from this set.
  const std::set<int> before = open_descriptors();
  auto sample = [](linux::ProcessInfo& info) {
    const auto record = info.refresh_process(::getpid());
    EXPECT_TRUE(record);
    return record ? info.get_thread_statuses(*record, 0).size() : 0u;
  };
  auto info = std::make_unique<linux::ProcessInfo>();
  std::atomic<bool> stop{false};
  std::thread worker([&] {
    while (!stop) std::this_thread::sleep_for(1ms);
  });
  const std::size_t with_worker = sample(*info);
  // The listing's own descriptor takes the lowest free number. The sampler's files sit far above,
  // so that number is the same in both listings and drops out of the difference; what remains are
  // the sampler's files.
  const std::set<int> kept = minus(open_descriptors(), before);
  ASSERT_FALSE(kept.empty());
  for (int fd : kept) EXPECT_GE(fd, 64) << "a kept file at a low number";
  for (int i = 0; i < 20; ++i) sample(*info);
  EXPECT_EQ(minus(open_descriptors(), before), kept) << "files opened afresh on later samples";

  const pid_t child = ::fork();
  ASSERT_GE(child, 0);
  if (child == 0) {
    // This has to come before the handle is used again: the inherited files describe the parent.
    // Once their numbers are closed, F_GETFD fails on each of them, which is what the loop checks.
    util::close_kept_descriptors_after_fork();
    bool all_closed = true;
    for (int fd : kept) all_closed = all_closed && ::fcntl(fd, F_GETFD) < 0;
    // The inherited handle must open files of its own process, not reuse the
    // closed numbers.
    const bool sees_itself = info->refresh_process(::getpid()).has_value();
    // _exit ends the child without running the parent's exit handlers or further tests. The exit
    // code is the only way the result gets back, since a failed expectation in the child would not
    // reach the parent's test result.
    _exit(all_closed && sees_itself ? 0 : 1);
  }
  int status = 0;
  ASSERT_EQ(::waitpid(child, &status, 0), child);
  EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << status;

  stop = true;
  worker.join();
  // The worker is gone, so one task fewer is listed. This same sample also has to close that
  // thread's file, which the next line checks.
  EXPECT_EQ(sample(*info), with_worker - 1);
  EXPECT_EQ(minus(open_descriptors(), before).size(), kept.size() - 1) << "an ended thread's file kept open";
  // Destroying the handle closes the rest, so the process is back at exactly the descriptors it
  // started with.
  info.reset();
  EXPECT_EQ(open_descriptors(), before);
}

// ---- one process's sample ----

Callstack stack(std::initializer_list<uint64_t> functions) {
  std::vector<memtrack::CallSiteId> calls;
  for (uint64_t f : functions) calls.push_back({FunctionId(f), memtrack::LineNumberInfo::LineNumber(1)});
  return Callstack::from_vec(calls);
}

TEST(ProcessSample, PythonThreadsTakeTheirStateAndOtherThreadsAreCountedPerLibrary) {
  const FunctionId numpy(11), libc(22);
  // The threads registered as started through the library: two of numpy, one of libc, and 204
  // without an id, which marks the profiler's own. Thread 300 is missing on purpose.
  native_thread::NativeThreadsIdentifier identifier({{201, numpy}, {202, numpy}, {203, libc}, {204, std::nullopt}});
  const CpuUse starved{5'000, 47'000};  // runnable, but mostly queued
  const std::unordered_map<ThreadId, linux::TaskState> statuses = {
      {100, {ThreadStatus::Running, CpuUse{45'000, 47'000}}},
      {101, {ThreadStatus::Waiting, CpuUse{1'000, 47'000}}},
      {103, {ThreadStatus::Running, starved}},
      {104, {ThreadStatus::Running, std::nullopt}},
      {201, {ThreadStatus::Running, starved}},
      {202, {ThreadStatus::Waiting, {}}},
      {203, {ThreadStatus::Waiting, {}}},
      {204, {ThreadStatus::Running, {}}},
      {300, {ThreadStatus::Other, {}}}};
  // 102 ended between the two reads.
  auto sample = ProcessPerformanceSample::from_parts(
      100, {{101, stack({1})}, {100, stack({1, 2})}, {102, stack({3})}, {103, stack({4})}, {104, stack({5})}}, statuses,
      identifier);
  EXPECT_EQ(sample.pid, 100u);
  // The order is that of the stacks passed in. 102 has no status, so it becomes Other with no CPU
  // time. 103 used 5,000 of 47,000 us, less than half, and waits for a CPU. 104 has no measured
  // use, so it stays Running and adds 0.
  const std::vector<PythonThreadSample> expected_threads = {{101, stack({1}), ThreadStatus::Waiting, 1'000},
                                                            {100, stack({1, 2}), ThreadStatus::Running, 45'000},
                                                            {102, stack({3}), ThreadStatus::Other, 0},
                                                            {103, stack({4}), ThreadStatus::WaitingForCpu, 5'000},
                                                            {104, stack({5}), ThreadStatus::Running, 0}};
  EXPECT_EQ(sample.python_thread_callstacks, expected_threads);
  // 204 is the profiler's own; 300 was not started through the library.
  // Native threads keep their letter's state.
  const std::unordered_map<FunctionId, ThreadStatusCounts> expected_native = {
      {numpy, ThreadStatusCounts{{1, 1, 0, 0}}},
      {libc, ThreadStatusCounts{{0, 1, 0, 0}}},
      {native_thread::UNIDENTIFIED_THREAD, ThreadStatusCounts{{0, 0, 0, 1}}}};
  EXPECT_EQ(sample.native_threads, expected_native);
}

TEST(ProcessSample, AnUnreadableProcessGivesOtherForPythonThreadsAndNoNativeCounts) {
  // No status map stands for a process that could not be read. The stacks are kept with an unknown
  // state instead of being dropped, so their samples are not lost.
  auto sample = ProcessPerformanceSample::from_parts(5, {{5, stack({1})}}, std::nullopt,
                                                     native_thread::NativeThreadsIdentifier({}));
  ASSERT_EQ(sample.python_thread_callstacks.size(), 1u);
  EXPECT_EQ(sample.python_thread_callstacks[0].status, ThreadStatus::Other);
  EXPECT_TRUE(sample.native_threads.empty());
}

TEST(ProcessSample, CurrentProcessSeesTheCallingThread) {
  linux::ProcessInfo info;
  const auto sample = ProcessPerformanceSample::current_process(info);
  EXPECT_EQ(sample.pid, static_cast<ProcessUid>(::getpid()));
  // The test's main thread never went through the library.
  float total = 0;
  // Summed over states and libraries, because the state of the calling thread and the number of
  // other threads do not matter here.
  for (const auto& [id, counts] : sample.native_threads) {
    for (float slot : counts.slots) total += slot;
  }
  EXPECT_GE(total, 1.0f);
  EXPECT_TRUE(sample.native_threads.contains(native_thread::UNIDENTIFIED_THREAD));
}

// ---- encoding ----

std::vector<uint8_t> encode(const ProcessPerformanceSample& s) {
  memtrack::wire::Encoder e;
  e.value(s);
  return e.take();
}

TEST(ProcessSampleWire, LayoutIsPidThenThreadsThenCounts) {
  ProcessPerformanceSample s;
  s.pid = 0x0102;
  s.python_thread_callstacks.push_back({7, Callstack(), ThreadStatus::Uninterruptible, 0x0304});
  s.native_threads[FunctionId(9)] = ThreadStatusCounts{{1.0f, 0, 0, 2.0f}};
  // Numbers are little-endian: 0x0102 is written as 02 01. Lengths and ids take 8 bytes and the
  // state 4. The map has a single entry because an unordered_map has no fixed order, and two
  // entries could be written either way round.
  const std::vector<uint8_t> expected = {
      0x02, 0x01, 0,    0,    0, 0, 0, 0,  // pid
      1,    0,    0,    0,    0, 0, 0, 0,  // one Python thread
      7,    0,    0,    0,    0, 0, 0, 0,  // tid
      0,    0,    0,    0,    0, 0, 0, 0,  // no frames
      0,                                   // no cached id
      2,    0,    0,    0,                 // Uninterruptible
      4,    3,    0,    0,    0, 0, 0, 0,  // CPU microseconds
      1,    0,    0,    0,    0, 0, 0, 0,  // one library
      9,    0,    0,    0,    0, 0, 0, 0,  // its FunctionId
      0,    0,    0x80, 0x3f,              // 1.0 running
      0,    0,    0,    0,    0, 0, 0, 0,  // waiting, uninterruptible
      0,    0,    0,    0x40,              // 2.0 other
  };
  EXPECT_EQ(encode(s), expected);
}

TEST(ProcessSampleWire, RoundTripsAndRejectsBadStatesAndShortInput) {
  ProcessPerformanceSample s;
  s.pid = 4242;
  s.python_thread_callstacks = {{1, stack({5, 6}), ThreadStatus::Running, 47'000},
                                {2, stack({}), ThreadStatus::Other, 0},
                                {3, stack({7}), ThreadStatus::WaitingForCpu, 9'000}};
  s.native_threads[FunctionId(3)] = ThreadStatusCounts{{0.5f, 1, 2, 3}};
  s.native_threads[native_thread::UNIDENTIFIED_THREAD] = ThreadStatusCounts{{0, 4, 0, 0}};
  const std::vector<uint8_t> bytes = encode(s);
  {
    // Decoding does not report errors by itself. finish() tells whether the input was whole and
    // valid, so a decoded value counts only after that check.
    memtrack::wire::Decoder d{std::span<const uint8_t>(bytes)};
    EXPECT_EQ(ProcessPerformanceSample::decode(d), s);
    EXPECT_TRUE(d.finish().ok());
  }
  // The cuts fall inside the process id, right after it, in the middle and just before the last
  // byte. The last one shows that even a single missing byte is noticed.
  for (std::size_t cut : {std::size_t{4}, std::size_t{8}, bytes.size() / 2, bytes.size() - 1}) {
    memtrack::wire::Decoder d{std::span<const uint8_t>(bytes.data(), cut)};
    (void)ProcessPerformanceSample::decode(d);
    EXPECT_FALSE(d.finish().ok()) << cut;
  }
  ProcessPerformanceSample one;
  one.python_thread_callstacks.push_back({7, Callstack(), ThreadStatus::Other});
  std::vector<uint8_t> bad = encode(one);
  // The offset skips the process id, the thread count, the tid and the frame count, 8 bytes each,
  // and the 1-byte cached-id flag: 33 in all. This is the low byte of the state, and 5 is not the
  // index of any state.
  bad[8 + 8 + 8 + 8 + 1] = 5;  // the state index
  memtrack::wire::Decoder d{std::span<const uint8_t>(bad)};
  (void)ProcessPerformanceSample::decode(d);
  EXPECT_FALSE(d.finish().ok());
}

// ---- a job's runtime outputs ----

state_thread::FunctionLocationsReader reader(const std::map<uint64_t, std::pair<std::string, std::string>>& functions) {
  // Gives each plain function number a file and a name, so that the expected stack lines can be
  // written by hand.
  auto map = std::make_shared<state_thread::FunctionLocationMap>();
  for (const auto& [id, location] : functions) (*map)[FunctionId(id)] = location;
  return state_thread::FunctionLocationsReader({}, map);
}

// An archive in memory: `order` keeps the sequence of the writes and `content` the last bytes of
// each path. The function from add() holds a pointer to this object, which must therefore outlive
// it and stay in place. The bytes are copied because a view need not outlast the call.
struct Files {
  std::vector<std::string> order;
  std::map<std::string, std::string> content;
  AddFile add() {
    return [this](std::string_view path, std::string_view bytes) -> util::Status {
      order.emplace_back(path);
      content[std::string(path)] = std::string(bytes);
      return util::ok_status();
    };
  }
};

ProcessPerformanceSample process(ProcessUid pid, std::vector<PythonThreadSample> threads,
                                 std::unordered_map<FunctionId, ThreadStatusCounts> native = {}) {
  return ProcessPerformanceSample{pid, std::move(threads), std::move(native)};
}

TEST(RuntimeOutputs, AJobWithoutTicksHasTheNoDataLineAndEmptyTimelines) {
  PerformanceTrackerInner inner;
  Files files;
  auto result = PerformanceTracker::dump_profile_of(inner, files.add(), reader({}), state_thread::CallstackCleanup());
  ASSERT_TRUE(result.ok()) << result.error().message;
  EXPECT_TRUE(result.value().empty());
  EXPECT_EQ(files.content["performance.prof"], NO_RUNTIME_DATA_LINE);
  EXPECT_EQ(files.content["cpu-time.prof"], NO_RUNTIME_DATA_LINE);
  // The outputs with fixed names are written even without samples. Only the numbered files per
  // thread and per library are missing.
  const std::vector<std::string> expected = {"performance.prof",
                                             "performance.svg",
                                             "performance-reversed.svg",
                                             "cpu-time.prof",
                                             "performance/timeline_axis.svg",
                                             "performance.speedscope.json"};
  EXPECT_EQ(files.order, expected);
  EXPECT_NE(files.content["performance/timeline_axis.svg"].find(">0.000s<"), std::string::npos);
}

TEST(ProcessTitles, RolesFromFunctionsAndShortCommandLines) {
  struct Case {
    std::vector<std::pair<std::string_view, std::string_view>> functions;
    std::string role;
  };
  // The more specific function wins: a pool's worker inside _bootstrap is a pool worker, while
  // _bootstrap alone is just a process. The last case calls map from pool.py in an ordinary
  // program: using a pool does not make a process a worker, so the role stays empty.
  for (const Case& c : std::vector<Case>{
           {{{"/usr/lib/python3.11/multiprocessing/process.py", "_bootstrap"},
             {"/usr/lib/python3.11/multiprocessing/pool.py", "worker"}},
            "multiprocessing worker (pool)"},
           {{{"/usr/lib/python3.11/multiprocessing/process.py", "_bootstrap"}}, "multiprocessing process"},
           {{{"/usr/lib/python3.11/concurrent/futures/process.py", "_process_worker"}}, "process pool worker"},
           {{{"/sp/distributed/nanny.py", "run"}}, "dask worker"},
           {{{"/usr/lib/python3.11/multiprocessing/pool.py", "map"}, {"/app/job.py", "<module>"}}, ""},
       }) {
    EXPECT_EQ(process_role(c.functions), c.role);
  }
  // The launcher's own part is left out: the program is what tells.
  for (const auto& [line, shown] : std::vector<std::pair<std::string, std::string>>{
           {"/usr/bin/python3.11 -m vantelo run -o /tmp/r/out /home/me/job.py --n 3", "python3.11 job.py --n 3"},
           {"python3 -X dev -m vantelo run --job-id x --open-browser -m pkg.tool -v", "python3 -X dev -m pkg.tool -v"},
           {"python3 -m vantelo run -- -odd.py", "python3 -odd.py"},
           {"python3 -m vantelo run -c print(1)", "python3 -c print(1)"},
           {"/usr/bin/python3 /srv/worker.py --queue a/b", "python3 worker.py --queue b"},
           {"python3 -m vantelo", "python3 -m vantelo"},
       }) {
    // Paths are cut to their last part, even in arguments (a/b becomes b). "-m vantelo run" goes
    // together with its options and a "--", but the interpreter's own options before it, such as
    // -X dev, stay. Without "run" there is no program to show, so the line is kept.
    EXPECT_EQ(short_command_line(line), shown) << line;
  }
  const std::string long_line = "python3 -c " + std::string(80, 'x');
  const std::string shortened = short_command_line(long_line);
  // The ellipsis takes the place of one character within the limit, although it is three bytes
  // long in UTF-8. Counting bytes here would give a different length.
  EXPECT_EQ(shortened, long_line.substr(0, MAX_COMMAND_TEXT - 1) + "…");
}

TEST(RuntimeOutputs, TimelinesChartsAndCountsOfTwoProcesses) {
  PerformanceTrackerInner inner;
  const FunctionId lib(77);
  // Parent 4999010 with a Python thread; child 4999020 answers in ticks 1
  // and 3 only (process ids above the kernel's limit: no command line to
  // read for either).
  inner.add_samples(
      {process(4999020, {{21, stack({2}), ThreadStatus::Running, 40'000}}),
       process(4999010, {{10, stack({1}), ThreadStatus::Waiting, 1'000}}, {{lib, ThreadStatusCounts{{2, 1, 0, 0}}}})});
  // Tick 2 lacks the child altogether. The tests below expect this gap to show in its timeline and
  // its speedscope profile, not to be closed up.
  inner.add_samples({process(4999010, {{10, stack({1}), ThreadStatus::WaitingForCpu, 9'000}},
                             {{lib, ThreadStatusCounts{{2, 1, 0, 0}}}})});
  inner.add_samples({process(4999020, {{21, stack({2}), ThreadStatus::Running, 30'000}}),
                     process(4999010, {{10, stack({1, 3}), ThreadStatus::Running, 45'000}},
                             {{lib, ThreadStatusCounts{{0, 0, 0, 0}}}})});
  // One count per Python thread and tick: 2 + 1 + 2. Native threads add nothing to it.
  EXPECT_EQ(inner.total_flamegraph_count(), 5u);
  // 40,000 + 1,000 in tick 1, 9,000 in tick 2, and 30,000 + 45,000 in tick 3.
  EXPECT_EQ(inner.total_cpu_time_us(), 125'000u);

  Files files;
  auto r = reader({{1, {"/app/main.py", "main"}},
                   {2, {"/app/child.py", "work"}},
                   {3, {"/app/main.py", "crunch"}},
                   {77, {"/usr/lib/libfoo.so.1", "non-python-thread"}}});
  auto result = PerformanceTracker::dump_profile_of(inner, files.add(), r, state_thread::CallstackCleanup());
  ASSERT_TRUE(result.ok()) << result.error().message;

  // Largest count first (equal counts in no particular order); the state is
  // the innermost frame.
  const std::string prof = files.content["performance.prof"];
  ASSERT_TRUE(prof.starts_with("/app/child.py:1 (work);➤ CPU ➤ 2\n")) << prof;
  std::set<std::string> ones;
  // Starts at the end of the first line, checked above, and collects each later one. The last line
  // has no newline after it, so its end is npos, which also ends the loop.
  for (std::size_t at = prof.find('\n'); at != std::string::npos;) {
    const std::size_t next = prof.find('\n', at + 1);
    ones.insert(prof.substr(at + 1, next == std::string::npos ? std::string::npos : next - at - 1));
    at = next;
  }
  const std::set<std::string> expected_ones = {"/app/main.py:1 (main);⧗ Waiting ⧗ 1",
                                               "/app/main.py:1 (main);⧗ Waiting for a CPU ⧗ 1",
                                               "/app/main.py:1 (main);/app/main.py:1 (crunch);➤ CPU ➤ 1"};
  EXPECT_EQ(ones, expected_ones) << prof;
  // CPU time per stack, whatever the state, in microseconds and without a
  // state frame: the whole is what the threads used.
  EXPECT_EQ(files.content["cpu-time.prof"],
            "/app/child.py:1 (work) 70000\n"
            "/app/main.py:1 (main);/app/main.py:1 (crunch) 45000\n"
            "/app/main.py:1 (main) 10000");

  // The parent comes first although the child's sample was first in tick 1: the order of a tick's
  // samples does not decide the order in the report. The file numbers follow the report's order.
  const std::vector<TimelineHTMLElement> expected = {
      ProcessHeading{"Process 4999010"}, ThreadTimeline{"Thread 10 timeline", "performance/thread-1.svg"},
      NativeThreadCounts{"libfoo.so.1 threads", "performance/nativethreads-1.svg"}, ProcessHeading{"Process 4999020"},
      ThreadTimeline{"Thread 21 timeline", "performance/thread-2.svg"}};
  EXPECT_EQ(result.value(), expected);

  // The child's timeline shows the tick it missed as finished; every
  // timeline SVG gets the frame styles and no zooming.
  const std::string& child = files.content["performance/thread-2.svg"];
  EXPECT_NE(child.find("▪ (Finished thread) ▪"), std::string::npos);
  EXPECT_NE(child.find(EXTRA_CONTENT_FOR_TIMELINE_SVG), std::string::npos);
  EXPECT_EQ(child.find("</svg></svg>"), std::string::npos);
  // The three ticks stay separate values, and the largest total is 2 + 1 = 3. The zeros of the
  // last tick are kept, since dropping them would shift the chart against the timelines.
  EXPECT_EQ(files.content["performance/nativethreads-1.json"],
            R"({"max_threads":3,"status_counts":{"Running":[2.0,2.0,0.0],"Waiting":[1.0,1.0,0.0],)"
            R"("Uninterruptible":null,"Other":null},"num_samples":3,"shared_library":"libfoo.so.1"})");
  // The axis ends at the total time: three ticks of 47 ms are 141 ms.
  EXPECT_NE(files.content["performance/timeline_axis.svg"].find(">0.141s<"), std::string::npos);
  const std::string& main_timeline = files.content["performance/thread-1.svg"];
  const auto drawn = vantelo::testing::read_frames(main_timeline);
  // Timelines use their own glyphs around the state names, different from those in the .prof
  // lines, so a search for the flame graph's name would find nothing here.
  const auto* waiting_for_cpu = vantelo::testing::find_frame(drawn, "◦ Waiting for a CPU ◦");
  ASSERT_NE(waiting_for_cpu, nullptr);
  EXPECT_EQ(waiting_for_cpu->css_class, "cpu-wait-frame");

  // One speedscope profile per thread, in time order: the child's thread
  // starts at 0 and misses the middle tick, which stays an empty sample.
  const auto doc = nlohmann::json::parse(files.content["performance.speedscope.json"]);
  const auto& frames = doc.at("shared").at("frames");
  // A speedscope sample holds indexes into the shared frame table. Turning them into names makes
  // the checks independent of the table's order.
  auto names_of = [&](const nlohmann::json& sample) {
    std::vector<std::string> names;
    for (const auto& i : sample) names.push_back(frames.at(i.get<std::size_t>()).at("name"));
    return names;
  };
  const auto& profiles = doc.at("profiles");
  ASSERT_EQ(profiles.size(), 2u);
  EXPECT_EQ(profiles[0].at("name"), "Process 4999010 / Thread 10");
  EXPECT_EQ(profiles[1].at("name"), "Process 4999020 / Thread 21");
  using Names = std::vector<std::string>;
  const std::vector<Names> main_samples = {
      {"main", "⧗ Waiting ⧗"}, {"main", "⧗ Waiting for a CPU ⧗"}, {"main", "crunch", "➤ CPU ➤"}};
  std::vector<Names> seen;
  for (const auto& sample : profiles[0].at("samples")) seen.push_back(names_of(sample));
  EXPECT_EQ(seen, main_samples);
  seen.clear();
  for (const auto& sample : profiles[1].at("samples")) seen.push_back(names_of(sample));
  // The empty middle sample keeps the child's later tick at its true time; without it the third
  // tick would move to the second's place.
  EXPECT_EQ(seen, (std::vector<Names>{{"work", "➤ CPU ➤"}, {}, {"work", "➤ CPU ➤"}}));
  for (const auto& profile : profiles) {
    EXPECT_EQ(profile.at("startValue"), 0);
    // 3 x 47 = 141 for both threads, including the one with the gap, so that the profiles line up
    // in time.
    EXPECT_EQ(profile.at("endValue"), 141);
    EXPECT_EQ(profile.at("weights"), nlohmann::json::array({47, 47, 47}));
  }

  // Dumping empties the timelines but keeps the counts.
  Files again;
  // The first dump took the timelines with it, so there are no elements left to list. The counts
  // behind performance.prof are only read, and the same text comes out again.
  auto second = PerformanceTracker::dump_profile_of(inner, again.add(), r, state_thread::CallstackCleanup());
  ASSERT_TRUE(second.ok());
  EXPECT_TRUE(second.value().empty());
  EXPECT_EQ(again.content["performance.prof"], files.content["performance.prof"]);
}

TEST(RuntimeOutputs, AnArchiveErrorStopsTheDumpWithItsContext) {
  PerformanceTrackerInner inner;
  inner.add_samples({process(1, {{1, stack({1}), ThreadStatus::Running}})});
  // Refuses just the first thread timeline and accepts the other paths, so the dump gets past the
  // earlier outputs and fails in a known step.
  AddFile failing = [](std::string_view path, std::string_view) -> util::Status {
    if (path == "performance/thread-1.svg") return util::Error::of("disk full");
    return util::ok_status();
  };
  auto result = PerformanceTracker::dump_profile_of(inner, failing, reader({}), state_thread::CallstackCleanup());
  ASSERT_FALSE(result.ok());
  // The step that failed is put in front of the archive's own message, which is kept as it is.
  EXPECT_EQ(result.error().message, "Failed to dump timelines: disk full");
}

TEST(PerformanceTrackerThread, SamplesUntilStoppedAndJoinsOnce) {
  // A thread of the test counted under a library of its own, so that the
  // samples show in a chart. The test's other threads are of unidentified
  // origin (not started through the library), like a process's main thread,
  // which is a Python thread outside Python code whenever it is not sampled
  // as one: no chart calls them "UNKNOWN threads".
  std::mutex lock;
  std::condition_variable changed;
  bool registered = false;
  bool done = false;
  std::thread library_thread([&] {
    // A std::thread does not pass through the library's thread creation, so the entry is made by
    // hand, under the kernel's thread id that procfs also uses.
    native_thread::TID_TO_SHARED_OBJECT->insert(static_cast<native_thread::ThreadId>(::gettid()), FunctionId(78));
    std::unique_lock<std::mutex> g(lock);
    registered = true;
    changed.notify_all();
    changed.wait(g, [&] { return done; });
  });
  {
    std::unique_lock<std::mutex> g(lock);
    // The tracker starts only once the thread is registered, so that even its first sample finds
    // the library.
    changed.wait(g, [&] { return registered; });
  }
  PerformanceTracker tracker;
  // Leaves room for about three ticks of 47 ms. The test does not rely on an exact number, since a
  // loaded machine may delay them.
  std::this_thread::sleep_for(150ms);
  tracker.stop();
  const auto before = Clock::now();
  tracker.join();
  // stop() only asks the thread to end and join() waits for it. The limit shows that the wait does
  // not go on for many intervals.
  EXPECT_LT(Clock::now() - before, 100ms);
  tracker.join();  // returns at once
  {
    std::lock_guard<std::mutex> g(lock);
    // The library thread is released only after the tracker has ended, so it is alive during each
    // sample.
    done = true;
  }
  changed.notify_all();
  library_thread.join();
  Files files;
  auto result = tracker.dump_profile(files.add(), reader({{78, {"/lib/libfoo.so.1", "non-python-thread"}}}),
                                     state_thread::CallstackCleanup());
  ASSERT_TRUE(result.ok());
  // Just two elements: the heading of this process and the chart of the one identified library.
  // std::get throws if the second is of another kind.
  ASSERT_EQ(result.value().size(), 2u);
  EXPECT_EQ(std::get<NativeThreadCounts>(result.value()[1]).title, "libfoo.so.1 threads");
  EXPECT_TRUE(files.content.contains("performance/nativethreads-1.json"));
  EXPECT_FALSE(files.content.contains("performance/nativethreads-2.json"));
}

}  // namespace
}  // namespace vantelo::performance
