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
  stack->push(false, 0, caller.live(), 1, FunctionId(1));
  for (auto _ : state) {
    benchmark::DoNotOptimize(&callee);
    stack->push(true, caller.f_lasti, callee.live(), 7, FunctionId(42));
    stack->pop(true, caller.live());
    benchmark::ClobberMemory();
  }
  stack->pop(false, {});
}
BENCHMARK(BM_PushPop);

// The same pair preceded by the native-stack check the hook makes on every
// frame (two thread-local words and one comparison): side by side with
// BM_PushPop, the check's own cost.
void BM_StackCheckPushPop(benchmark::State& state) {
  ThreadStack* stack = current_thread_stack();  // records the stack bounds too
  Frame caller, callee;
  stack->push(false, 0, caller.live(), 1, FunctionId(1));
  for (auto _ : state) {
    benchmark::DoNotOptimize(&callee);
    if (native_stack_nearly_exhausted()) [[unlikely]]
      state.SkipWithError("stack nearly exhausted");
    stack->push(true, caller.f_lasti, callee.live(), 7, FunctionId(42));
    stack->pop(true, caller.live());
    benchmark::ClobberMemory();
  }
  stack->pop(false, {});
}
BENCHMARK(BM_StackCheckPushPop);

void BM_CurrentThreadFingerprint(benchmark::State& state) {
  ThreadStack* stack = current_thread_stack();
  std::vector<Frame> frames(state.range(0));
  for (size_t i = 0; i < frames.size(); ++i) stack->push(i > 0, 10, frames[i].live(), 1, FunctionId(i));
  for (auto _ : state) benchmark::DoNotOptimize(get_current_thread_callstack_fingerprint());
  for (size_t i = 0; i < frames.size(); ++i) stack->pop(true, frames[0].live());
}
BENCHMARK(BM_CurrentThreadFingerprint)->Arg(10)->Arg(100);

}  // namespace
}  // namespace vantelo::python
