#pragma once
// PersistentVector<T>: a vector whose copies share storage.
//
// Copying costs O(1) (one reference count), however long the vector is; a
// write to one copy duplicates only the nodes on the path to the written
// element (at most one 32-slot node per level, log32(n) levels), leaving the
// other copies untouched. The allocation tracker snapshots its per-call-stack
// usage on every new peak, so the snapshot must not cost O(number of call
// stacks).
//
// Layout: a radix tree of fixed depth, 32 slots per node; leaves hold the
// values. Element i sits at the path given by its base-32 digits. A node
// whose reference count is 1 belongs to this vector alone and is written in
// place; a shared node is copied first (copy-on-write).
//
// Single-threaded: every copy that may share storage with another must be
// used on the same thread (the tracker keeps both of its vectors on the
// memory state thread). The reference counts are plain integers: a copy
// bumps one count, but a copied node bumps the counts of all 32 children,
// and atomic increments made the snapshot several times slower.
#include <cstddef>
#include <cstdint>
#include <type_traits>
#include <utility>
#include <vector>

namespace vantelo::memtrack {

template <class T>
class PersistentVector {
  static_assert(std::is_trivially_copyable_v<T> && std::is_default_constructible_v<T>,
                "values are copied bytewise between nodes");

 public:
  PersistentVector() = default;
  // n copies of value.
  PersistentVector(size_t n, T value) {
    for (size_t i = 0; i < n; ++i) push_back(value);
  }
  PersistentVector(const PersistentVector& other) : root_(other.root_), size_(other.size_), shift_(other.shift_) {
    if (root_) ++root_->refs;
  }
  PersistentVector(PersistentVector&& other) noexcept
      : root_(std::exchange(other.root_, nullptr)),
        size_(std::exchange(other.size_, 0)),
        shift_(std::exchange(other.shift_, 0)) {}
  PersistentVector& operator=(PersistentVector other) noexcept {
    swap(other);
    return *this;
  }
  ~PersistentVector() { release(root_, shift_); }

  void swap(PersistentVector& other) noexcept {
    std::swap(root_, other.root_);
    std::swap(size_, other.size_);
    std::swap(shift_, other.shift_);
  }

  size_t size() const { return size_; }
  bool empty() const { return size_ == 0; }

  // Element i; i < size().
  T operator[](size_t i) const {
    const Node* n = root_;
    for (unsigned s = shift_; s > 0; s -= BITS) n = static_cast<const Inner*>(n)->child[(i >> s) & MASK];
    return static_cast<const Leaf*>(n)->value[i & MASK];
  }

  // A reference to element i (i < size()) that only this copy sees. It stays
  // valid until this vector is next copied, assigned or changed.
  T& make_mut(size_t i) {
    Node** slot = &root_;
    for (unsigned s = shift_; s > 0; s -= BITS) {
      Inner* n = unique<Inner>(slot, s);
      slot = &n->child[(i >> s) & MASK];
    }
    return unique<Leaf>(slot, 0)->value[i & MASK];
  }
  void set(size_t i, T value) { make_mut(i) = value; }

  void push_back(T value) {
    if (!root_) {
      root_ = new Leaf();
      shift_ = 0;
    } else if (size_ == (size_t{WIDTH} << shift_)) {
      // Full at this depth: the old tree becomes slot 0 of a new root.
      Inner* up = new Inner();
      up->child[0] = root_;
      root_ = up;
      shift_ += BITS;
    }
    ++size_;
    make_mut(size_ - 1) = value;
  }

  // Calls f(index, value) for every element in index order.
  template <class F>
  void for_each(F&& f) const {
    if (root_) visit(root_, shift_, 0, f);
  }

  std::vector<T> to_std_vector() const {
    std::vector<T> out;
    out.reserve(size_);
    for_each([&out](size_t, T v) { out.push_back(v); });
    return out;
  }

  // True when both copies share their whole storage (for tests).
  bool shares_storage_with(const PersistentVector& other) const { return root_ == other.root_; }

 private:
  static constexpr unsigned BITS = 5;
  static constexpr unsigned WIDTH = 1u << BITS;
  static constexpr size_t MASK = WIDTH - 1;

  struct Node {
    uint64_t refs = 1;
  };
  struct Inner : Node {
    Node* child[WIDTH] = {};
  };
  struct Leaf : Node {
    T value[WIDTH] = {};
  };

  // Makes *slot a node owned by this copy alone and returns it: creates a
  // missing node, copies a shared one.
  template <class N>
  static N* unique(Node** slot, unsigned shift) {
    Node* n = *slot;
    if (!n) {
      N* fresh = new N();
      *slot = fresh;
      return fresh;
    }
    if (n->refs == 1) return static_cast<N*>(n);
    N* copy = new N();
    if constexpr (std::is_same_v<N, Inner>) {
      const Inner* from = static_cast<const Inner*>(n);
      for (unsigned k = 0; k < WIDTH; ++k) {
        copy->child[k] = from->child[k];
        if (copy->child[k]) ++copy->child[k]->refs;
      }
    } else {
      const Leaf* from = static_cast<const Leaf*>(n);
      for (unsigned k = 0; k < WIDTH; ++k) copy->value[k] = from->value[k];
    }
    release(n, shift);
    *slot = copy;
    return copy;
  }

  static void release(Node* n, unsigned shift) {
    if (!n || --n->refs != 0) return;
    if (shift == 0) {
      delete static_cast<Leaf*>(n);
      return;
    }
    Inner* in = static_cast<Inner*>(n);
    for (Node* c : in->child) release(c, shift - BITS);
    delete in;
  }

  template <class F>
  void visit(const Node* n, unsigned shift, size_t base, F& f) const {
    if (shift == 0) {
      const Leaf* leaf = static_cast<const Leaf*>(n);
      for (size_t k = 0; k < WIDTH && base + k < size_; ++k) f(base + k, leaf->value[k]);
      return;
    }
    const Inner* in = static_cast<const Inner*>(n);
    for (size_t k = 0; k < WIDTH; ++k) {
      size_t child_base = base + (k << shift);
      if (!in->child[k] || child_base >= size_) return;
      visit(in->child[k], shift - BITS, child_base, f);
    }
  }

  Node* root_ = nullptr;
  size_t size_ = 0;
  unsigned shift_ = 0;  // bits below the root's level; 0 when the root is a leaf
};

}  // namespace vantelo::memtrack
