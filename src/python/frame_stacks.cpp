// The frames source (frame_stacks.h). Everything that reads a frame is
// written over the accessors of frame_layout_interpreter_frame.h; builds for
// 3.8 to 3.10 compile only the switch, which initialisation never turns on
// there.
#include "python/frame_stacks.h"

#include <Python.h>

#include <algorithm>
#include <array>
#include <atomic>
#include <cstring>
#include <memory>
#include <string>
#include <unordered_map>
#include <unordered_set>

#include "panics/panics.h"
#include "python/stack_source.h"
#include "python/thread_stack.h"

#if PY_VERSION_HEX >= 0x030B0000
#include "memory/thread_state/thread_state.h"
#include "python/announcements.h"
#include "python/eval_hook.h"
#include "python/fixed_hash.h"
#include "python/frame_compat.h"
#include "python/frame_layout_interpreter_frame.h"
#include "python/function_ids.h"
#include "python/memory_reader.h"

extern "C" PyThreadState* const* vantelo_threads_head_field(PyInterpreterState* interpreter);
#endif

namespace vantelo::python {

#if PY_VERSION_HEX < 0x030B0000

void activate_frames_source() noexcept {}

bool frames_source_available() noexcept { return false; }
std::optional<Callstack> current_thread_frames_callstack() { return std::nullopt; }
std::vector<std::pair<pid_t, Callstack>> all_threads_frames_callstacks() { return {}; }

#else

bool frames_source_available() noexcept { return true; }

namespace {

using compat::layout::Frame;
namespace layout = compat::layout;

// A chain longer than this is a torn read (a loop of stale pointers); the
// interpreter's own recursion limit keeps real chains far below it.
constexpr size_t MAX_FRAMES = 1'000'000;
constexpr size_t MAX_THREADS = 100'000;

// At most one identification pass is queued at a time: set by whoever
// queues it, cleared by the pass as it starts.
constinit std::atomic<bool> PASS_QUEUED{false};

int identification_pass(void*);

// Any thread, with or without the lock: Py_AddPendingCall takes neither the
// interpreter lock nor the allocator.
void queue_identification_pass() noexcept {
  if (PASS_QUEUED.exchange(true, std::memory_order_acq_rel)) return;
  if (Py_AddPendingCall(identification_pass, nullptr) != 0) PASS_QUEUED.store(false, std::memory_order_release);
}

// Under the lock, at a safe point of the main thread: every code object on
// every thread's chain gets its slot.
int identification_pass(void*) {
  PASS_QUEUED.store(false, std::memory_order_release);
  if (panics::PROFILING_BROKEN.is_broken()) return 0;
  PyInterpreterState* interpreter = PyInterpreterState_Main();
  for (PyThreadState* t = PyInterpreterState_ThreadHead(interpreter); t != nullptr; t = PyThreadState_Next(t)) {
    for (Frame* f = layout::current_frame_of(t); f != nullptr; f = layout::previous_of(f)) {
      if (layout::is_shim_owner(f->owner)) continue;
      PyObject* executable = layout::executable_of(f);
      if (executable == nullptr || !PyCode_Check(executable)) continue;
      auto* code = reinterpret_cast<PyCodeObject*>(executable);
      // Contains its own failures and keeps any pending exception.
      if (!layout::is_shim_code(code) && PyCode_GetExtraFast(code, PYCODE_INDEX) == nullptr) identify_code_object(code);
    }
  }
  return 0;
}

// A str's text as UTF-8, as PyUnicode_AsEncodedString(s, "utf-8", "replace")
// gives it (a lone surrogate becomes '?'), read straight from the object:
// no call into the interpreter, which may be in the middle of allocating.
std::string utf8_of_code_points(int kind, const void* data, Py_ssize_t n) {
  std::string out;
  out.reserve(size_t(n));
  for (Py_ssize_t i = 0; i < n; ++i) {
    const Py_UCS4 c = PyUnicode_READ(kind, data, i);
    if (c < 0x80) {
      out.push_back(char(c));
    } else if (c < 0x800) {
      out.push_back(char(0xC0 | (c >> 6)));
      out.push_back(char(0x80 | (c & 0x3F)));
    } else if (c >= 0xD800 && c <= 0xDFFF) {
      out.push_back('?');
    } else if (c < 0x10000) {
      out.push_back(char(0xE0 | (c >> 12)));
      out.push_back(char(0x80 | ((c >> 6) & 0x3F)));
      out.push_back(char(0x80 | (c & 0x3F)));
    } else {
      out.push_back(char(0xF0 | (c >> 18)));
      out.push_back(char(0x80 | ((c >> 12) & 0x3F)));
      out.push_back(char(0x80 | ((c >> 6) & 0x3F)));
      out.push_back(char(0x80 | (c & 0x3F)));
    }
  }
  return out;
}

std::string utf8_of(PyObject* s) {
  if (s == nullptr || !PyUnicode_Check(s) || !PyUnicode_IS_READY(s)) return std::string();
  if (PyUnicode_IS_COMPACT_ASCII(s))
    return std::string(static_cast<const char*>(PyUnicode_DATA(s)), size_t(PyUnicode_GET_LENGTH(s)));
  return utf8_of_code_points(PyUnicode_KIND(s), PyUnicode_DATA(s), PyUnicode_GET_LENGTH(s));
}

// The ids announced by identify_in_place, so that a function whose slot is
// still empty is announced once, not at every sample until the pass runs.
// Lock-free (any thread, inside the allocator); when full, ids are announced
// again, which is harmless. 0 marks a free cell (an id of 0 is announced
// every time).
constexpr size_t IN_PLACE_CELLS = 4096;
constinit std::array<std::atomic<uint64_t>, IN_PLACE_CELLS> IN_PLACE_ANNOUNCED{};

// True when `id` was not yet in IN_PLACE_ANNOUNCED (and is now, if room).
bool first_in_place(uint64_t id) {
  if (id == 0) return true;
  for (size_t probe = 0, i = size_t(id % IN_PLACE_CELLS); probe < 16; ++probe, i = (i + 1) % IN_PLACE_CELLS) {
    uint64_t seen = IN_PLACE_ANNOUNCED[i].load(std::memory_order_relaxed);
    if (seen == id) return false;
    if (seen == 0 && IN_PLACE_ANNOUNCED[i].compare_exchange_strong(seen, id, std::memory_order_relaxed)) return true;
    if (seen == id) return false;
  }
  return true;
}

// The id the hook would give `code`, and its announcement, from the code
// object's immutable fields; the slot stays empty (see frame_stacks.h).
FunctionId identify_in_place(PyCodeObject* code) {
  if (panics::PROFILING_BROKEN.is_broken()) return UNIDENTIFIED_FUNCTION_ID;
  std::string filename = utf8_of(code->co_filename), name = utf8_of(code->co_name);
  const FunctionId id = calculate_function_id(filename, name, code->co_firstlineno);
  if (first_in_place(id.as_u64()))
    send_register_function(id.as_u64(), std::move(filename), std::move(name), compat::linetable_of(code));
  return id;
}

// A frame as the walks meet it: where it lies and the code it runs.
struct FrameKey {
  uintptr_t frame;
  uintptr_t code;
  friend bool operator==(const FrameKey&, const FrameKey&) = default;
};

// The frames that were running when the source was chosen, outermost first:
// the launcher's own, below which the hook would have been installed. The
// hook never sees a frame that was running when it was installed, so a
// stack whose outermost frames are still those (same frames, same code)
// leaves them out, and reads as the hook's does. (A frame entered later at
// the address of one of them, running the same code and with the same
// callers, is taken for it: the launcher calling the same function again.)
// Written once, under the lock, before any reader runs.
constexpr size_t MAX_START_FRAMES = 256;
constinit std::array<FrameKey, MAX_START_FRAMES> START_FRAMES{};
constinit size_t START_FRAME_COUNT = 0;

// Drops from `calls` (innermost first, with `keys` beside them) the
// outermost frames that have been running since the start.
void drop_frames_running_at_start(std::vector<CallSiteId>& calls, const std::vector<FrameKey>& keys) {
  const size_t n = keys.size();
  size_t k = 0;
  while (k < START_FRAME_COUNT && k < n && keys[n - 1 - k] == START_FRAMES[k]) ++k;
  calls.erase(calls.end() - ptrdiff_t(k), calls.end());
}

// The outermost THREAD_STACK_ENTRIES of `innermost_first`, outermost first.
Callstack outermost_first(std::vector<CallSiteId>& innermost_first) {
  std::reverse(innermost_first.begin(), innermost_first.end());
  if (innermost_first.size() > THREAD_STACK_ENTRIES)
    innermost_first.erase(innermost_first.begin() + THREAD_STACK_ENTRIES, innermost_first.end());
  return Callstack::from_vec(std::move(innermost_first));
}

// Reads another thread's memory a page at a time through the reader, so that
// frames lying together in a thread's frame stack and the fields of one
// object cost one read of the kernel's between them. Pages are read once per
// walk: what the walk sees is a mix of moments, which it validates.
class PageReader {
 public:
  explicit PageReader(const MemoryReader& reader) : reader_(reader) {}

  bool read(uintptr_t address, void* out, size_t size) {
    auto* to = static_cast<char*>(out);
    while (size != 0) {
      const uintptr_t base = address & ~(PAGE - 1);
      const Page* page = page_at(base);
      if (page == nullptr) return false;
      const size_t in_page = std::min<size_t>(size, PAGE - (address - base));
      std::memcpy(to, page->bytes.data() + (address - base), in_page);
      to += in_page;
      address += in_page;
      size -= in_page;
    }
    return true;
  }

  template <typename T>
  bool read(uintptr_t address, T& out) {
    return read(address, &out, sizeof out);
  }

  // Reads the pages holding `size` bytes at each of `addresses` that are not
  // read yet, in as few calls of the kernel's as it takes (it reads many
  // ranges per call): the walk of many threads fetches each level of them,
  // whose addresses it knows together, at once.
  void prefetch(const std::vector<uintptr_t>& addresses, size_t size) {
    std::vector<std::unique_ptr<Page>> fresh;
    std::vector<uintptr_t> bases;
    std::vector<MemoryReader::Span> spans;
    for (const uintptr_t address : addresses) {
      if (address == 0) continue;
      for (uintptr_t base = address & ~(PAGE - 1); base < address + size; base += PAGE) {
        if (index_.count(base) != 0 || std::find(bases.begin(), bases.end(), base) != bases.end()) continue;
        fresh.push_back(std::make_unique<Page>());
        bases.push_back(base);
        spans.push_back({base, PAGE, fresh.back()->bytes.data()});
      }
    }
    if (spans.empty()) return;
    if (index_.size() + spans.size() > MAX_PAGES) index_.clear();
    std::unique_ptr<bool[]> ok(new bool[spans.size()]);
    reader_.read_each(spans.data(), spans.size(), ok.get());
    for (size_t i = 0; i < spans.size(); ++i) {
      fresh[i]->ok = ok[i];
      index_.emplace(bases[i], std::move(fresh[i]));
    }
  }

 private:
  static constexpr uintptr_t PAGE = 4096;
  // Enough for the frame stacks and code objects of a walk of all threads;
  // beyond it the pages are read again.
  static constexpr size_t MAX_PAGES = 1024;
  struct Page {
    bool ok;
    std::array<char, PAGE> bytes;
  };

  const Page* page_at(uintptr_t base) {
    if (auto it = index_.find(base); it != index_.end()) return it->second->ok ? it->second.get() : nullptr;
    if (index_.size() == MAX_PAGES) index_.clear();
    auto page = std::make_unique<Page>();
    const MemoryReader::Span span{base, PAGE, page->bytes.data()};
    reader_.read_each(&span, 1, &page->ok);
    const Page* read = page->ok ? page.get() : nullptr;
    index_.emplace(base, std::move(page));
    return read;
  }

  const MemoryReader& reader_;
  std::unordered_map<uintptr_t, std::unique_ptr<Page>> index_;
};

// One frame's fields as read from another thread.
struct ReadFrame {
  uintptr_t previous = 0;
  uintptr_t code = 0;
  uintptr_t position = 0;
  int owner = 0;
};

bool read_frame(PageReader& pages, uintptr_t address, ReadFrame& out) {
  alignas(8) char header[layout::FRAME_HEADER_SIZE];
  if (!pages.read(address, header, sizeof header)) return false;
  std::memcpy(&out.previous, header + layout::PREVIOUS_FIELD, sizeof out.previous);
  std::memcpy(&out.code, header + layout::CODE_FIELD, sizeof out.code);
  std::memcpy(&out.position, header + layout::POSITION_FIELD, sizeof out.position);
  char owner = 0;
  std::memcpy(&owner, header + layout::OWNER_FIELD, sizeof owner);
  out.owner = owner;
  return true;
}

// Longer names and line tables are taken for torn reads.
constexpr size_t MAX_REMOTE_TEXT = 1 << 20;

// The text of the str object at `address`, as utf8_of gives it; none when
// the object is not a compact str (every code object's names are).
std::optional<std::string> read_remote_text(PageReader& pages, uintptr_t address) {
  PyCompactUnicodeObject header;
  if (address == 0 || !pages.read(address, &header, sizeof header)) return std::nullopt;
  if (reinterpret_cast<uintptr_t>(header._base.ob_base.ob_type) != reinterpret_cast<uintptr_t>(&PyUnicode_Type))
    return std::nullopt;
  const auto& state = header._base.state;
  const auto length = header._base.length;
  if (!state.compact || length < 0 || size_t(length) > MAX_REMOTE_TEXT) return std::nullopt;
  if (state.ascii) {
    std::string out(size_t(length), '\0');
    if (!pages.read(address + sizeof(PyASCIIObject), out.data(), out.size())) return std::nullopt;
    return out;
  }
  const int kind = int(state.kind);
  if (kind != PyUnicode_1BYTE_KIND && kind != PyUnicode_2BYTE_KIND && kind != PyUnicode_4BYTE_KIND) return std::nullopt;
  std::vector<char> data(size_t(length) * size_t(kind));
  if (!pages.read(address + sizeof(PyCompactUnicodeObject), data.data(), data.size())) return std::nullopt;
  return utf8_of_code_points(kind, data.data(), length);
}

// The bytes of the bytes object at `address`.
std::optional<std::vector<uint8_t>> read_remote_bytes(PageReader& pages, uintptr_t address) {
  PyVarObject header;
  if (address == 0 || !pages.read(address, &header, sizeof header)) return std::nullopt;
  if (reinterpret_cast<uintptr_t>(header.ob_base.ob_type) != reinterpret_cast<uintptr_t>(&PyBytes_Type) ||
      header.ob_size < 0 || size_t(header.ob_size) > MAX_REMOTE_TEXT)
    return std::nullopt;
  std::vector<uint8_t> out(size_t(header.ob_size));
  if (!pages.read(address + offsetof(PyBytesObject, ob_sval), out.data(), out.size())) return std::nullopt;
  return out;
}

// The ids this process has announced from the sampler's reads; ids are
// derived from the function's texts, never from an address, so a code
// object at a freed one's address cannot inherit its id. Sampler thread
// only (its ticks never overlap); a forked child starts with none.
std::unordered_set<uint64_t>& sampler_announced() {
  static auto* ids = new std::unordered_set<uint64_t>();
  return *ids;
}

// The id of the code object at `code` whose slot is still empty, from its
// fields as another thread reads them, announced the first time; the same
// id and announcement the hook would make. None when a field cannot be
// read whole (the caller takes the stack as torn).
std::optional<FunctionId> identify_remote_code(PageReader& pages, uintptr_t code) {
  alignas(8) char fields[sizeof(PyCodeObject)];
  if (!pages.read(code, fields, sizeof fields)) return std::nullopt;
  const auto* c = reinterpret_cast<const PyCodeObject*>(fields);
  auto filename = read_remote_text(pages, reinterpret_cast<uintptr_t>(c->co_filename));
  auto name = read_remote_text(pages, reinterpret_cast<uintptr_t>(c->co_name));
  auto table =
      read_remote_bytes(pages, reinterpret_cast<uintptr_t>(layout::line_table_of(const_cast<PyCodeObject*>(c))));
  if (!filename || !name || !table) return std::nullopt;
  const FunctionId id = calculate_function_id(*filename, *name, c->co_firstlineno);
  if (!panics::PROFILING_BROKEN.is_broken() && sampler_announced().insert(id.as_u64()).second) {
    Linetable linetable;
    linetable.table = std::move(*table);
    linetable.function_line_number = c->co_firstlineno;
    linetable.format = layout::LINETABLE_FORMAT;
    send_register_function(id.as_u64(), std::move(*filename), std::move(*name), std::move(linetable));
  }
  return id;
}

enum class CodeRead { Function, Shim, NotCode, Torn };

// The function and offset of a frame whose code slot holds `code`, checked
// against the object found there: its type must be the code type and the
// position must lie in its bytecode.
CodeRead read_call_site(PageReader& pages, const ReadFrame& frame, CallSiteId& out, bool& unidentified) {
  uintptr_t type = 0;
  if (!pages.read(frame.code + offsetof(PyObject, ob_type), type)) return CodeRead::Torn;
  if (type != reinterpret_cast<uintptr_t>(&PyCode_Type)) return CodeRead::NotCode;
  Py_ssize_t code_units = 0;
  uintptr_t extra = 0;
  if (!pages.read(frame.code + offsetof(PyVarObject, ob_size), code_units) ||
      !pages.read(frame.code + layout::CODE_EXTRA_FIELD, extra))
    return CodeRead::Torn;
  if (layout::HAS_SHIM_CODE) {
    uintptr_t filename = 0, name = 0;
    if (!pages.read(frame.code + layout::CODE_FILENAME_FIELD, filename) ||
        !pages.read(frame.code + layout::CODE_NAME_FIELD, name))
      return CodeRead::Torn;
    if (filename == name) return CodeRead::Shim;
  }
  const int64_t offset = int64_t(frame.position - (frame.code + layout::CODE_BYTECODE_FIELD));
  // A new frame may point one code unit before its first instruction.
  if (code_units < 0 || offset < -2 || offset > int64_t(code_units) * 2) return CodeRead::Torn;
  uintptr_t slot = 0;
  if (extra != 0 && PYCODE_INDEX >= 0) {
    Py_ssize_t slots = 0;
    if (!pages.read(extra, slots)) return CodeRead::Torn;
    if (slots > PYCODE_INDEX && !pages.read(extra + sizeof(Py_ssize_t) * (1 + size_t(PYCODE_INDEX)), slot))
      return CodeRead::Torn;
  }
  FunctionId id = FunctionId(slot - 1);
  if (slot == 0) {
    unidentified = true;
    const auto read = identify_remote_code(pages, frame.code);
    if (!read) return CodeRead::Torn;
    id = *read;
  }
  out = CallSiteId{id, LineNumberInfo::BytecodeIndex(int32_t(offset))};
  return CodeRead::Function;
}

// The stack whose innermost frame is at `frame`; none when it has no Python
// frame or is torn.
std::optional<Callstack> read_stack(PageReader& pages, uintptr_t frame, bool& unidentified) {
  std::vector<CallSiteId> calls;
  std::vector<FrameKey> keys;
  for (size_t n = 0; frame != 0; ++n) {
    if (n == MAX_FRAMES) return std::nullopt;
    ReadFrame f;
    if (!read_frame(pages, frame, f)) return std::nullopt;
    const uintptr_t here = frame;
    frame = f.previous;
    if (layout::is_shim_owner(f.owner) || f.code == 0) continue;
    CallSiteId call = make_call_site(0, 0);
    switch (read_call_site(pages, f, call, unidentified)) {
      case CodeRead::Function:
        calls.push_back(call);
        keys.push_back({here, f.code});
        break;
      case CodeRead::Shim:
        break;
      case CodeRead::NotCode:
        // 3.11 and 3.12 frames always hold code: anything else is torn. 3.13
        // frames of the C stack may hold other objects, which the owner
        // check above has left out, so the same holds there.
        return std::nullopt;
      case CodeRead::Torn:
        return std::nullopt;
    }
  }
  drop_frames_running_at_start(calls, keys);
  if (calls.empty()) return std::nullopt;
  return outermost_first(calls);
}

}  // namespace

void activate_frames_source() noexcept {
  // Under the lock, on the thread that initialises: its frames now are the
  // ones the hook would never have seen.
  std::array<FrameKey, MAX_START_FRAMES> innermost_first{};
  size_t n = 0;
  for (Frame* f = layout::current_frame_of(PyThreadState_Get()); f != nullptr; f = layout::previous_of(f)) {
    if (layout::is_shim_owner(f->owner)) continue;
    PyObject* executable = layout::executable_of(f);
    if (executable == nullptr || !PyCode_Check(executable) ||
        layout::is_shim_code(reinterpret_cast<PyCodeObject*>(executable)))
      continue;
    if (n == MAX_START_FRAMES) {
      n = 0;
      break;
    }
    innermost_first[n++] = {reinterpret_cast<uintptr_t>(f), reinterpret_cast<uintptr_t>(executable)};
  }
  for (size_t i = 0; i < n; ++i) START_FRAMES[i] = innermost_first[n - 1 - i];
  START_FRAME_COUNT = n;
  install_frames_source(FramesSource{current_thread_frames_callstack, all_threads_frames_callstacks});
}

std::optional<Callstack> current_thread_frames_callstack() {
  // The thread-state lookup through the thread's own key, which works
  // without the lock (PyThreadState_Get would give the lock holder's).
  PyThreadState* tstate = PyGILState_GetThisThreadState();
  if (tstate == nullptr) return std::nullopt;
  std::vector<CallSiteId> calls;
  std::vector<FrameKey> keys;
  bool unidentified = false;
  for (Frame* f = layout::current_frame_of(tstate); f != nullptr; f = layout::previous_of(f)) {
    if (layout::is_shim_owner(f->owner)) continue;
    PyObject* executable = layout::executable_of(f);
    if (executable == nullptr || !PyCode_Check(executable)) continue;
    auto* code = reinterpret_cast<PyCodeObject*>(executable);
    if (layout::is_shim_code(code)) continue;
    const uintptr_t slot = reinterpret_cast<uintptr_t>(PyCode_GetExtraFast(code, PYCODE_INDEX));
    FunctionId id = FunctionId(slot - 1);
    if (slot == 0) {
      unidentified = true;
      id = identify_in_place(code);
    }
    calls.push_back(CallSiteId{id, LineNumberInfo::BytecodeIndex(layout::offset_of(f))});
    keys.push_back({reinterpret_cast<uintptr_t>(f), reinterpret_cast<uintptr_t>(code)});
  }
  drop_frames_running_at_start(calls, keys);
  if (unidentified) queue_identification_pass();
  if (calls.empty()) return std::nullopt;
  return outermost_first(calls);
}

std::vector<std::pair<pid_t, Callstack>> all_threads_frames_callstacks() {
  std::vector<std::pair<pid_t, Callstack>> result;
  auto reader = MemoryReader::open();
  if (!reader.ok()) return result;
  PageReader pages(reader.value());
  bool unidentified = false;
  uintptr_t tstate = 0;
  if (!pages.read(reinterpret_cast<uintptr_t>(vantelo_threads_head_field(PyInterpreterState_Main())), tstate))
    return result;
  // The thread states first, then each level of what hangs from them for
  // all threads at once.
  struct Thread {
    pid_t tid;
    uintptr_t frame_field;
    uintptr_t frame;
  };
  std::vector<Thread> threads;
  for (size_t n = 0; tstate != 0 && n < MAX_THREADS; ++n) {
    uintptr_t next = 0, frame_field = 0;
    unsigned long native_id = 0;
    if (!pages.read(tstate + layout::THREAD_NEXT_FIELD, next) ||
        !pages.read(tstate + layout::THREAD_NATIVE_ID_FIELD, native_id) ||
        !pages.read(tstate + layout::THREAD_FRAME_FIELD, frame_field))
      break;
    const auto tid = static_cast<pid_t>(native_id);
    if (frame_field != 0 && native_id != 0 && native_id == static_cast<unsigned long>(tid) &&
        !thread_kept_out_of_samples(tid))
      threads.push_back({tid, frame_field, layout::CURRENT_FRAME_INDIRECT ? 0 : frame_field});
    tstate = next;
  }
  if (layout::CURRENT_FRAME_INDIRECT) {
    std::vector<uintptr_t> fields;
    for (const Thread& t : threads) fields.push_back(t.frame_field + layout::CFRAME_FRAME_FIELD);
    pages.prefetch(fields, sizeof(uintptr_t));
    for (Thread& t : threads) {
      if (!pages.read(t.frame_field + layout::CFRAME_FRAME_FIELD, t.frame)) t.frame = 0;
    }
  }
  std::vector<uintptr_t> frames;
  for (const Thread& t : threads) frames.push_back(t.frame);
  pages.prefetch(frames, layout::FRAME_HEADER_SIZE);
  for (const Thread& t : threads) {
    panics::failpoint("perf_get_callstacks");
    if (t.frame == 0) continue;
    if (auto stack = read_stack(pages, t.frame, unidentified)) result.emplace_back(t.tid, std::move(*stack));
  }
  if (unidentified) queue_identification_pass();
  return result;
}

#endif

}  // namespace vantelo::python
