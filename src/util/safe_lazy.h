#pragma once
// SafeLazyWrapper: a process-wide value built on first use, never destroyed,
// and re-creatable in a forked child.
//
// The storage is constant-initialised, so the wrapper may be used before any
// constructor has run (the allocator entry points run that early). After
// `fork` the child calls reinitialize(), which places a fresh, unconstructed
// cell over the old one without running the old value's destructor or
// touching any lock it may hold: other threads of the parent that held those
// locks do not exist in the child.
#include <mutex>
#include <new>

namespace vantelo::util {

template <class T, T (*Init)()>
class SafeLazyWrapper {
 public:
  constexpr SafeLazyWrapper() = default;
  SafeLazyWrapper(const SafeLazyWrapper&) = delete;
  SafeLazyWrapper& operator=(const SafeLazyWrapper&) = delete;

  // Thread-safe: the first caller runs Init(), concurrent callers wait.
  T& get() {
    std::call_once(cell_.once, [this] { cell_.value = ::new (static_cast<void*>(cell_.storage)) T(Init()); });
    return *cell_.value;
  }
  T& operator*() { return get(); }
  T* operator->() { return &get(); }

  // Only meaningful in a single-threaded context (a forked child).
  bool is_initialized() const { return cell_.value != nullptr; }

  // After fork, in the child only: forget the old value without destroying it.
  void reinitialize() { ::new (static_cast<void*>(&cell_)) Cell(); }

 private:
  struct Cell {
    std::once_flag once;
    T* value = nullptr;
    alignas(T) unsigned char storage[sizeof(T)];
  };
  Cell cell_{};
};

}  // namespace vantelo::util
