// The frames source (frame_stacks.h). Everything that reads a frame is
// written over the accessors of frame_layout_interpreter_frame.h; builds for
// 3.8 to 3.10 compile only the switch, which initialisation never turns on
// there.
#include "python/frame_stacks.h"

#include <Python.h>
#include <time.h>
#include <unistd.h>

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
extern "C" const Py_ssize_t* vantelo_code_extra_users_field(PyInterpreterState* interpreter);
#if PY_VERSION_HEX >= 0x030C0000
// The interpreter's own queueing of a pending call (exported for its test
// module), whose last argument says whether only the main thread may run it.
extern "C" int _PyEval_AddPendingCall(PyInterpreterState* interpreter, int (*func)(void*), void* arg, int flags);
#endif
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

// Any thread, with or without the lock: queueing takes neither the
// interpreter lock nor the allocator. From 3.12 on the pass may run on
// whichever thread runs Python next, not only the main thread, which may be
// waiting in join() for the threads that run the new functions;
// Py_AddPendingCall queues for the main thread only. 3.11 runs pending calls
// on the main thread only.
void queue_identification_pass() noexcept {
  if (PASS_QUEUED.exchange(true, std::memory_order_acq_rel)) return;
#if PY_VERSION_HEX >= 0x030C0000
  const int queued = _PyEval_AddPendingCall(PyInterpreterState_Main(), identification_pass, nullptr, 0);
#else
  const int queued = Py_AddPendingCall(identification_pass, nullptr);
#endif
  if (queued != 0) PASS_QUEUED.store(false, std::memory_order_release);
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
//
// One reader serves every walk of the sampler's (its ticks never overlap):
// its pages and index are kept between walks, so a walk allocates nothing
// once the first has sized them, and a walk starts by fetching, in a few
// calls of the kernel's, the pages the last one read (the thread states,
// frame stacks and code objects of threads that mostly sit still), before
// anything asks for them.
class PageReader {
 public:
  // Starts a walk: forgets the pages read so far, and reads again, in
  // batches, those of them that were readable.
  void begin_walk(const MemoryReader& reader) {
    reader_ = &reader;
    last_ = nullptr;
    remembered_.clear();
    for (size_t i = 0; i < used_; ++i)
      if (pages_[i]->ok && pages_[i]->touched) remembered_.push_back(pages_[i]->base);
    forget_pages();
    prefetch_bases(remembered_);
  }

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
    wanted_.clear();
    for (const uintptr_t address : addresses) {
      if (address == 0) continue;
      for (uintptr_t base = address & ~(PAGE - 1); base < address + size; base += PAGE) wanted_.push_back(base);
    }
    prefetch_bases(wanted_);
  }

 private:
  static constexpr uintptr_t PAGE = 4096;
  // Enough for the frame stacks and code objects of a walk of all threads;
  // beyond it the pages are read again.
  static constexpr size_t MAX_PAGES = 1024;
  // Open addressing, at most half full; a slot is empty unless its stamp is
  // the current one, so forgetting every page is one increment.
  static constexpr size_t INDEX_SLOTS = 2 * MAX_PAGES;
  struct Page {
    uintptr_t base;
    bool ok;
    // Whether the walk read from it (a page fetched ahead and never read is
    // not fetched ahead again).
    bool touched;
    std::array<char, PAGE> bytes;
  };
  struct Slot {
    uintptr_t base = 0;
    uint32_t page = 0;
    uint32_t stamp = 0;
  };

  static size_t slot_of(uintptr_t base) { return size_t(((base >> 12) * 0x9E3779B97F4A7C15ull) >> 53); }
  static_assert(INDEX_SLOTS == size_t(1) << 11);

  void forget_pages() {
    used_ = 0;
    last_ = nullptr;
    if (++stamp_ == 0) {
      for (Slot& slot : index_) slot = Slot{};
      stamp_ = 1;
    }
  }

  Page* find(uintptr_t base) const {
    for (size_t i = slot_of(base);; i = (i + 1) % INDEX_SLOTS) {
      const Slot& slot = index_[i];
      if (slot.stamp != stamp_) return nullptr;
      if (slot.base == base) return pages_[slot.page].get();
    }
  }

  // A page to fill at `base`, indexed; its bytes are read by the caller.
  Page* add(uintptr_t base) {
    if (used_ == MAX_PAGES) forget_pages();
    if (used_ == pages_.size()) pages_.push_back(std::make_unique<Page>());
    Page* page = pages_[used_].get();
    page->base = base;
    page->ok = false;
    page->touched = false;
    size_t i = slot_of(base);
    while (index_[i].stamp == stamp_) i = (i + 1) % INDEX_SLOTS;
    index_[i] = Slot{base, uint32_t(used_), stamp_};
    ++used_;
    return page;
  }

  void prefetch_bases(const std::vector<uintptr_t>& bases) {
    spans_.clear();
    filled_.clear();
    for (const uintptr_t base : bases) {
      if (find(base) != nullptr) continue;
      // Room for the whole batch, so that no page of it is forgotten while
      // it is being read.
      if (used_ + (bases.size() - spans_.size()) > MAX_PAGES && spans_.empty()) forget_pages();
      if (used_ == MAX_PAGES) break;
      Page* page = add(base);
      spans_.push_back({base, PAGE, page->bytes.data()});
      filled_.push_back(page);
    }
    if (spans_.empty()) return;
    ok_.assign(spans_.size(), 0);
    reader_->read_each(spans_.data(), spans_.size(), reinterpret_cast<bool*>(ok_.data()));
    for (size_t i = 0; i < spans_.size(); ++i) filled_[i]->ok = ok_[i] != 0;
  }

  const Page* page_at(uintptr_t base) {
    if (last_ != nullptr && last_->base == base) return last_->ok ? last_ : nullptr;
    Page* page = find(base);
    if (page == nullptr) {
      page = add(base);
      const MemoryReader::Span span{base, PAGE, page->bytes.data()};
      reader_->read_each(&span, 1, &page->ok);
    }
    page->touched = true;
    last_ = page;
    return page->ok ? page : nullptr;
  }

  const MemoryReader* reader_ = nullptr;
  std::vector<std::unique_ptr<Page>> pages_;
  size_t used_ = 0;
  std::array<Slot, INDEX_SLOTS> index_{};
  uint32_t stamp_ = 1;
  const Page* last_ = nullptr;
  // Scratch kept between walks.
  std::vector<uintptr_t> remembered_, wanted_;
  std::vector<MemoryReader::Span> spans_;
  std::vector<Page*> filled_;
  std::vector<unsigned char> ok_;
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

// What a walk found at a code object's address, so that the frames of one
// function (a recursion, or many threads in the same code) cost one lookup
// after the first. Kept for one walk only: a code object can be freed and
// its address reused between walks, and within a walk its page is read
// once anyway, so the walk sees what it saw at its first read.
struct CodeFound {
  CodeRead read = CodeRead::Torn;
  FunctionId id = UNIDENTIFIED_FUNCTION_ID;
  Py_ssize_t code_units = 0;
  bool unidentified = false;
};

class CodeCache {
 public:
  void begin_walk() {
    if (++stamp_ == 0) {
      for (Slot& slot : slots_) slot = Slot{};
      stamp_ = 1;
    }
    filled_ = 0;
  }
  const CodeFound* find(uintptr_t code) const {
    for (size_t i = slot_of(code);; i = (i + 1) % SLOTS) {
      const Slot& slot = slots_[i];
      if (slot.stamp != stamp_) return nullptr;
      if (slot.code == code) return &slot.found;
    }
  }
  // Past half full, further code objects are looked up anew.
  void add(uintptr_t code, const CodeFound& found) {
    if (filled_ == SLOTS / 2) return;
    size_t i = slot_of(code);
    while (slots_[i].stamp == stamp_) i = (i + 1) % SLOTS;
    slots_[i] = Slot{code, stamp_, found};
    ++filled_;
  }

 private:
  static constexpr size_t SLOTS = 4096;
  static size_t slot_of(uintptr_t code) { return size_t(((code >> 4) * 0x9E3779B97F4A7C15ull) >> 52); }
  struct Slot {
    uintptr_t code = 0;
    uint32_t stamp = 0;
    CodeFound found{};
  };
  std::array<Slot, SLOTS> slots_{};
  uint32_t stamp_ = 0;
  size_t filled_ = 0;
};

// The function of the code object at `code` (its type must be the code
// type), or why it has none.
CodeFound read_code(PageReader& pages, uintptr_t code) {
  CodeFound found{CodeRead::Torn, UNIDENTIFIED_FUNCTION_ID, 0, false};
  uintptr_t type = 0;
  if (!pages.read(code + offsetof(PyObject, ob_type), type)) return found;
  if (type != reinterpret_cast<uintptr_t>(&PyCode_Type)) return {CodeRead::NotCode, UNIDENTIFIED_FUNCTION_ID, 0, false};
  uintptr_t extra = 0;
  if (!pages.read(code + offsetof(PyVarObject, ob_size), found.code_units) ||
      !pages.read(code + layout::CODE_EXTRA_FIELD, extra) || found.code_units < 0)
    return found;
  if (layout::HAS_SHIM_CODE) {
    uintptr_t filename = 0, name = 0;
    if (!pages.read(code + layout::CODE_FILENAME_FIELD, filename) || !pages.read(code + layout::CODE_NAME_FIELD, name))
      return found;
    if (filename == name) return {CodeRead::Shim, UNIDENTIFIED_FUNCTION_ID, 0, false};
  }
  uintptr_t slot = 0;
  if (extra != 0 && PYCODE_INDEX >= 0) {
    Py_ssize_t slots = 0;
    if (!pages.read(extra, slots)) return found;
    if (slots > PYCODE_INDEX && !pages.read(extra + sizeof(Py_ssize_t) * (1 + size_t(PYCODE_INDEX)), slot))
      return found;
  }
  found.id = FunctionId(slot - 1);
  if (slot == 0) {
    found.unidentified = true;
    const auto read = identify_remote_code(pages, code);
    if (!read) return found;
    found.id = *read;
  }
  found.read = CodeRead::Function;
  return found;
}

// The function and offset of a frame whose code slot holds `code`, checked
// against the object found there: its type must be the code type and the
// position must lie in its bytecode.
CodeRead read_call_site(PageReader& pages, CodeCache& codes, const ReadFrame& frame, CallSiteId& out,
                        bool& unidentified) {
  const CodeFound* found = codes.find(frame.code);
  CodeFound fresh;
  if (found == nullptr) {
    fresh = read_code(pages, frame.code);
    if (fresh.read != CodeRead::Torn) codes.add(frame.code, fresh);
    found = &fresh;
  }
  if (found->read != CodeRead::Function) return found->read;
  unidentified |= found->unidentified;
  const int64_t offset = int64_t(frame.position - (frame.code + layout::CODE_BYTECODE_FIELD));
  // A new frame may point one code unit before its first instruction.
  if (offset < -2 || offset > int64_t(found->code_units) * 2) return CodeRead::Torn;
  out = CallSiteId{found->id, LineNumberInfo::BytecodeIndex(int32_t(offset))};
  return CodeRead::Function;
}

// A thread's stack as the last walk read it, and what says whether the
// thread can have moved since.
struct Remembered {
  uintptr_t tstate;
  uintptr_t frame;
  int64_t cpu_ns;
  std::optional<Callstack> stack;
};

// The CPU time the thread has run, in ns, as the scheduler counts it (every
// instruction it runs adds to it); -1 when it cannot be read.
int64_t thread_cpu_ns(pid_t tid) {
  // The clock id of a thread's scheduler clock (the kernel's encoding that
  // pthread_getcpuclockid gives for a thread of this process).
  const auto clock = static_cast<clockid_t>((~static_cast<unsigned>(tid) << 3) | 6);
  timespec now{};
  if (::clock_gettime(clock, &now) != 0) return -1;
  return int64_t(now.tv_sec) * 1'000'000'000 + now.tv_nsec;
}

// What a walk of all threads keeps between walks: the pages it read (see
// PageReader), and each thread's stack. A thread that has not run since the
// last walk (the same thread state and innermost frame, and not one ns more
// of CPU time) has the stack it had then: only a thread moves its own
// frames, and they keep their code objects alive. Most threads of a program
// with many wait most of the time, and cost two reads instead of a walk.
struct Walker {
  PageReader pages;
  CodeCache codes;
  std::vector<FrameKey> keys;
  std::unordered_map<pid_t, Remembered> threads, next_threads;
  // The process the stacks above are of: a forked child starts afresh.
  pid_t process = 0;
};

// The stack whose innermost frame is at `frame`; none when it has no Python
// frame or is torn.
std::optional<Callstack> read_stack(Walker& walker, uintptr_t frame, bool& unidentified) {
  std::vector<CallSiteId> calls;
  std::vector<FrameKey>& keys = walker.keys;
  keys.clear();
  for (size_t n = 0; frame != 0; ++n) {
    if (n == MAX_FRAMES) return std::nullopt;
    ReadFrame f;
    if (!read_frame(walker.pages, frame, f)) return std::nullopt;
    const uintptr_t here = frame;
    frame = f.previous;
    if (layout::is_shim_owner(f.owner) || f.code == 0) continue;
    CallSiteId call = make_call_site(0, 0);
    switch (read_call_site(walker.pages, walker.codes, f, call, unidentified)) {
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

// The sampler's walker, taken by one walk at a time; a walk that finds it
// taken (a diagnostic beside a tick) uses a walker of its own. The holder
// is named by process id, so a child forked in the middle of a walk takes
// over the walker its copy of the parent's thread left taken.
constinit std::atomic<pid_t> WALKER_HOLDER{0};

Walker* take_walker() {
  static auto* walker = new Walker();
  const pid_t self = ::getpid();
  pid_t holder = 0;
  if (WALKER_HOLDER.compare_exchange_strong(holder, self, std::memory_order_acquire)) return walker;
  if (holder != self && WALKER_HOLDER.compare_exchange_strong(holder, self, std::memory_order_acquire)) return walker;
  return nullptr;
}

void give_back_walker() { WALKER_HOLDER.store(0, std::memory_order_release); }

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

namespace {

// The slots of the code objects whose slot arrays are at `extras` (null for
// none), read through the fault-free reader; 0 for a slot that is not there
// or cannot be read. For a thread that does not hold the lock: another
// thread that holds it may be growing one of those arrays (another tool
// writing a later slot of its own moves the array and frees the old one).
// A slot read from an array freed the moment before is the value it had,
// or 0, which identifies the function from its fields.
void read_slots_unlocked(const std::vector<uintptr_t>& extras, std::vector<uintptr_t>& slots) {
  slots.assign(extras.size(), 0);
  auto reader = MemoryReader::open();
  if (!reader.ok() || PYCODE_INDEX < 0) return;
  // Each array once (a recursion repeats its code object).
  std::vector<uintptr_t> arrays(extras);
  std::sort(arrays.begin(), arrays.end());
  arrays.erase(std::unique(arrays.begin(), arrays.end()), arrays.end());
  if (!arrays.empty() && arrays.front() == 0) arrays.erase(arrays.begin());
  struct Head {
    Py_ssize_t size = 0;
    uintptr_t slot = 0;
  };
  std::vector<Head> heads(arrays.size());
  std::vector<MemoryReader::Span> spans;
  for (size_t k = 0; k < arrays.size(); ++k) {
    // The array's size, then our slot.
    spans.push_back({arrays[k], sizeof(Py_ssize_t), &heads[k].size});
    spans.push_back({arrays[k] + sizeof(Py_ssize_t) * (1 + size_t(PYCODE_INDEX)), sizeof(uintptr_t), &heads[k].slot});
  }
  std::unique_ptr<bool[]> ok(new bool[spans.size()]);
  reader.value().read_each(spans.data(), spans.size(), ok.get());
  for (size_t k = 0; k < arrays.size(); ++k) {
    if (!ok[2 * k] || !ok[2 * k + 1] || size_t(heads[k].size) <= size_t(PYCODE_INDEX)) heads[k].slot = 0;
  }
  for (size_t i = 0; i < extras.size(); ++i) {
    if (extras[i] == 0) continue;
    const size_t k = size_t(std::lower_bound(arrays.begin(), arrays.end(), extras[i]) - arrays.begin());
    slots[i] = heads[k].slot;
  }
}

}  // namespace

std::optional<Callstack> current_thread_frames_callstack() {
  // The thread-state lookup through the thread's own key, which works
  // without the lock (PyThreadState_Get would give the lock holder's).
  PyThreadState* tstate = PyGILState_GetThisThreadState();
  if (tstate == nullptr) return std::nullopt;
  // Without the lock (an extension allocating with it released) the frames
  // are still the thread's own, but a slot array may move under the read
  // when some other tool uses the code objects' extra slots too: an array is
  // sized for the slots handed out when it was made, and grows when a later
  // one is written. When ours is the only slot ever handed out, no array can
  // move. Otherwise the arrays are read as the sampler reads them.
  const bool direct = PyGILState_Check() == 1 ||
                      (PYCODE_INDEX == 0 && __atomic_load_n(vantelo_code_extra_users_field(PyInterpreterState_Main()),
                                                            __ATOMIC_RELAXED) == 1);
  std::vector<CallSiteId> calls;
  std::vector<FrameKey> keys;
  std::vector<PyCodeObject*> codes;
  std::vector<uintptr_t> extras, slots;
  for (Frame* f = layout::current_frame_of(tstate); f != nullptr; f = layout::previous_of(f)) {
    if (layout::is_shim_owner(f->owner)) continue;
    PyObject* executable = layout::executable_of(f);
    if (executable == nullptr || !PyCode_Check(executable)) continue;
    auto* code = reinterpret_cast<PyCodeObject*>(executable);
    if (layout::is_shim_code(code)) continue;
    if (direct) {
      slots.push_back(reinterpret_cast<uintptr_t>(PyCode_GetExtraFast(code, PYCODE_INDEX)));
    } else {
      extras.push_back(
          reinterpret_cast<uintptr_t>(std::atomic_ref<void*>(code->co_extra).load(std::memory_order_relaxed)));
    }
    codes.push_back(code);
    calls.push_back(CallSiteId{UNIDENTIFIED_FUNCTION_ID, LineNumberInfo::BytecodeIndex(layout::offset_of(f))});
    keys.push_back({reinterpret_cast<uintptr_t>(f), reinterpret_cast<uintptr_t>(code)});
  }
  if (!direct) read_slots_unlocked(extras, slots);
  bool unidentified = false;
  for (size_t i = 0; i < calls.size(); ++i) {
    FunctionId id = FunctionId(slots[i] - 1);
    if (slots[i] == 0) {
      unidentified = true;
      id = identify_in_place(codes[i]);
    }
    calls[i].function = id;
  }
  drop_frames_running_at_start(calls, keys);
  if (unidentified) queue_identification_pass();
  if (calls.empty()) return std::nullopt;
  return outermost_first(calls);
}

namespace {

std::vector<std::pair<pid_t, Callstack>> walk_all_threads(Walker& walker, const MemoryReader& reader) {
  std::vector<std::pair<pid_t, Callstack>> result;
  if (walker.process != ::getpid()) {
    walker.threads.clear();
    walker.process = ::getpid();
  }
  PageReader& pages = walker.pages;
  pages.begin_walk(reader);
  walker.codes.begin_walk();
  bool unidentified = false;
  uintptr_t tstate = 0;
  if (!pages.read(reinterpret_cast<uintptr_t>(vantelo_threads_head_field(PyInterpreterState_Main())), tstate))
    return result;
  // The thread states first, then each level of what hangs from them for
  // all threads at once.
  struct Thread {
    pid_t tid;
    uintptr_t tstate;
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
      threads.push_back({tid, tstate, frame_field, layout::CURRENT_FRAME_INDIRECT ? 0 : frame_field});
    tstate = next;
  }
  result.reserve(threads.size());
  if (layout::CURRENT_FRAME_INDIRECT) {
    std::vector<uintptr_t> fields;
    for (const Thread& t : threads) fields.push_back(t.frame_field + layout::CFRAME_FRAME_FIELD);
    pages.prefetch(fields, sizeof(uintptr_t));
    for (Thread& t : threads) {
      if (!pages.read(t.frame_field + layout::CFRAME_FRAME_FIELD, t.frame)) t.frame = 0;
    }
  }
  // Which threads have run since the last walk: only their frames are read,
  // the innermost of them all at once.
  std::vector<int64_t> cpu_ns(threads.size(), -1);
  std::vector<Remembered*> still(threads.size(), nullptr);
  std::vector<uintptr_t> frames;
  for (size_t i = 0; i < threads.size(); ++i) {
    const Thread& t = threads[i];
    if (t.frame == 0) continue;
    // Read before the frames, so that a thread that moves after its frames
    // are read shows a later time at the next walk.
    cpu_ns[i] = thread_cpu_ns(t.tid);
    auto last = walker.threads.find(t.tid);
    if (cpu_ns[i] >= 0 && last != walker.threads.end() && last->second.cpu_ns == cpu_ns[i] &&
        last->second.tstate == t.tstate && last->second.frame == t.frame)
      still[i] = &last->second;
    else
      frames.push_back(t.frame);
  }
  pages.prefetch(frames, layout::FRAME_HEADER_SIZE);
  walker.next_threads.clear();
  for (size_t i = 0; i < threads.size(); ++i) {
    const Thread& t = threads[i];
    panics::failpoint("perf_get_callstacks");
    if (t.frame == 0) continue;
    std::optional<Callstack> stack;
    // (Taken once: a torn thread list may name a thread twice.)
    if (still[i] != nullptr) stack.swap(still[i]->stack);
    if (!stack) stack = read_stack(walker, t.frame, unidentified);
    if (stack) result.emplace_back(t.tid, *stack);
    // A torn stack is not kept: the next walk reads the thread again.
    if (cpu_ns[i] >= 0 && stack)
      walker.next_threads.emplace(t.tid, Remembered{t.tstate, t.frame, cpu_ns[i], std::move(stack)});
  }
  std::swap(walker.threads, walker.next_threads);
  if (unidentified) queue_identification_pass();
  return result;
}

}  // namespace

std::vector<std::pair<pid_t, Callstack>> all_threads_frames_callstacks() {
  auto reader = MemoryReader::open();
  if (!reader.ok()) return {};
  Walker* shared = take_walker();
  if (shared == nullptr) {
    auto own = std::make_unique<Walker>();
    return walk_all_threads(*own, reader.value());
  }
  struct GiveBack {
    ~GiveBack() { give_back_walker(); }
  } give_back;
  return walk_all_threads(*shared, reader.value());
}

#endif

}  // namespace vantelo::python
