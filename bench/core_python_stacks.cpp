// Hot paths of the Python call-stack tracking that do not need an
// interpreter: the push/pop pair that the evaluation hook adds to every frame
// (the rest of the hook's fast path is one code-object slot read), and the
// fingerprint taken on each sampled allocation.
#include <benchmark/benchmark.h>

#include <memory>

#include "python/fingerprint.h"
#include "python/thread_stack.h"

namespace vantelo::python {
namespace {

struct Frame {
  int32_t f_lasti = 0;
  LivePosition live() { return {reinterpret_cast<uintptr_t>(&f_lasti)}; }
};

// Baseline: the same loop without the stack.
void BM_CallBaseline(benchmark::State& state) {
  Frame caller, callee;
  for (auto _ : state) {
    benchmark::DoNotOptimize(&caller);
    benchmark::DoNotOptimize(&callee);
    benchmark::ClobberMemory();
  }
}
BENCHMARK(BM_CallBaseline);

void BM_PushPop(benchmark::State& state) {
  ThreadStack* stack = current_thread_stack();
  Frame caller, callee;
  stack->push(caller.live(), FunctionId(1));
  for (auto _ : state) {
    benchmark::DoNotOptimize(&callee);
    stack->push(callee.live(), FunctionId(42));
    stack->pop();
    benchmark::ClobberMemory();
  }
  stack->pop();
}
BENCHMARK(BM_PushPop);

// The pair as the hook makes it where frames lie scattered (3.8 to 3.10):
// the push records the caller's offset too.
void BM_PushRecordingCallerPop(benchmark::State& state) {
  ThreadStack* stack = current_thread_stack();
  Frame caller, callee;
  stack->push(caller.live(), FunctionId(1));
  for (auto _ : state) {
    benchmark::DoNotOptimize(&callee);
    stack->push_recording_caller(true, caller.f_lasti, callee.live(), FunctionId(42));
    stack->pop();
    benchmark::ClobberMemory();
  }
  stack->pop();
}
BENCHMARK(BM_PushRecordingCallerPop);

// The same pair preceded by the native-stack check the hook makes on every
// frame (two thread-local words and one comparison): side by side with
// BM_PushPop, the check's own cost.
void BM_StackCheckPushPop(benchmark::State& state) {
  ThreadStack* stack = current_thread_stack();  // records the stack bounds too
  Frame caller, callee;
  stack->push(caller.live(), FunctionId(1));
  for (auto _ : state) {
    benchmark::DoNotOptimize(&callee);
    if (native_stack_nearly_exhausted()) [[unlikely]]
      state.SkipWithError("stack nearly exhausted");
    stack->push(callee.live(), FunctionId(42));
    stack->pop();
    benchmark::ClobberMemory();
  }
  stack->pop();
}
BENCHMARK(BM_StackCheckPushPop);

void BM_CurrentThreadFingerprint(benchmark::State& state) {
  ThreadStack* stack = current_thread_stack();
  std::vector<Frame> frames(state.range(0));
  for (size_t i = 0; i < frames.size(); ++i) stack->push(frames[i].live(), FunctionId(i));
  for (auto _ : state) benchmark::DoNotOptimize(get_current_thread_callstack_fingerprint());
  for (size_t i = 0; i < frames.size(); ++i) stack->pop();
}
BENCHMARK(BM_CurrentThreadFingerprint)->Arg(10)->Arg(100);

}  // namespace
}  // namespace vantelo::python
