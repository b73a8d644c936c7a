#pragma once
// Address range maps: which recorded anonymous mapping owns which bytes.
//
// Each recorded mapping is a half-open address range with a value (the call
// stack id that made it). Entries are never merged and may overlap (each
// recorded mapping stays its own entry). A release by address range cuts
// every entry it touches and reports, per entry touched, how many bytes it
// lost, so the tracker can charge exactly the released bytes to the right
// call stacks.
//
// Two implementations with identical results:
//  - LinearRangeMap: an insertion-ordered list scanned and rebuilt on every
//    release. Simple; the reference behaviour.
//  - RangeMap: an ordered map keyed by start address, which visits only the
//    entries that can intersect the release. Used by the tracker, since a
//    process may hold thousands of live mappings.
// "List order" below is the order of LinearRangeMap: insertion order, where
// a cut entry keeps its place and a split entry's low piece comes first.
// RangeMap reproduces it by giving each added entry a sequence number that
// its pieces inherit; list order is then (sequence, start).
//
// Single-threaded: each map belongs to the allocation tracker on the memory
// state thread.
#include <algorithm>
#include <cstdint>
#include <map>
#include <optional>
#include <set>
#include <utility>
#include <vector>

#include "util/fatal.h"

namespace vantelo::memtrack {

struct Range {
  uint64_t start;
  uint64_t end;  // one past the last byte

  // [start, start + length). Length 0, or a range past the end of the address
  // space, is an internal failure.
  static Range with_length(uint64_t start, uint64_t length) {
    if (length == 0) fatal("assertion failed: length > 0");
    if (start + length < start) fatal("assertion failed: range end overflows the address space");
    return Range{start, start + length};
  }

  uint64_t size() const { return end - start; }
  std::optional<Range> intersection(const Range& other) const {
    uint64_t s = std::max(start, other.start);
    uint64_t e = std::min(end, other.end);
    if (s >= e) return std::nullopt;
    return Range{s, e};
  }
  friend bool operator==(const Range&, const Range&) = default;
};

template <class V>
struct RangeEntry {
  Range range;
  V value;
  friend bool operator==(const RangeEntry&, const RangeEntry&) = default;
};

// (value, bytes removed) for one entry touched by a release.
template <class V>
using RemovedBytes = std::pair<V, uint64_t>;

template <class V>
class LinearRangeMap {
 public:
  // Records [start, start + length) with value; length 0 records nothing.
  void add(uint64_t start, uint64_t length, V value) {
    if (length == 0) return;
    ranges_.push_back({Range::with_length(start, length), value});
  }

  // Releases [start, start + length): one (value, overlapping bytes) pair per
  // entry touched, in list order. Length 0 releases nothing.
  std::vector<RemovedBytes<V>> remove(uint64_t start, uint64_t length) {
    std::vector<RemovedBytes<V>> out;
    if (length == 0) return out;
    Range r = Range::with_length(start, length);
    std::vector<RangeEntry<V>> kept;
    kept.reserve(ranges_.size() + 1);
    for (const RangeEntry<V>& e : ranges_) {
      std::optional<Range> i = e.range.intersection(r);
      if (!i) {
        kept.push_back(e);
        continue;
      }
      if (i->start > e.range.start) kept.push_back({Range{e.range.start, i->start}, e.value});
      if (i->end < e.range.end) kept.push_back({Range{i->end, e.range.end}, e.value});
      out.emplace_back(e.value, i->size());
    }
    ranges_ = std::move(kept);
    return out;
  }

  // Total bytes of all entries (overlaps counted once per entry).
  uint64_t size() const {
    uint64_t total = 0;
    for (const RangeEntry<V>& e : ranges_) total += e.range.size();
    return total;
  }

  // The entries in list order.
  std::vector<RangeEntry<V>> entries() const { return ranges_; }

 private:
  std::vector<RangeEntry<V>> ranges_;
};

template <class V>
class RangeMap {
 public:
  void add(uint64_t start, uint64_t length, V value) {
    if (length == 0) return;
    Range r = Range::with_length(start, length);
    insert(r, next_sequence_++, value);
  }

  std::vector<RemovedBytes<V>> remove(uint64_t start, uint64_t length) {
    std::vector<RemovedBytes<V>> out;
    if (length == 0 || entries_.empty()) return out;
    Range r = Range::with_length(start, length);

    // An entry [s, e) meets r iff s < r.end and e > r.start; since
    // e <= s + longest, every such entry has s > r.start - longest.
    uint64_t longest = *lengths_.rbegin();
    uint64_t from = r.start >= longest ? r.start - longest + 1 : 0;
    struct Touched {
      uint64_t sequence;
      Range range;
      V value;
    };
    std::vector<Touched> touched;
    for (auto it = entries_.lower_bound(Key{from, 0}); it != entries_.end() && it->first.start < r.end;) {
      Range range{it->first.start, it->second.end};
      if (range.end <= r.start) {
        ++it;
        continue;
      }
      touched.push_back({it->first.sequence, range, it->second.value});
      lengths_.erase(lengths_.find(range.size()));
      total_ -= range.size();
      it = entries_.erase(it);
    }
    std::sort(touched.begin(), touched.end(), [](const Touched& a, const Touched& b) {
      return a.sequence != b.sequence ? a.sequence < b.sequence : a.range.start < b.range.start;
    });
    out.reserve(touched.size());
    for (const Touched& t : touched) {
      Range i = *t.range.intersection(r);
      if (i.start > t.range.start) insert(Range{t.range.start, i.start}, t.sequence, t.value);
      if (i.end < t.range.end) insert(Range{i.end, t.range.end}, t.sequence, t.value);
      out.emplace_back(t.value, i.size());
    }
    return out;
  }

  uint64_t size() const { return total_; }
  size_t entry_count() const { return entries_.size(); }

  // The entries in list order (for tests and diagnostics; O(n log n)).
  std::vector<RangeEntry<V>> entries() const {
    std::vector<std::pair<uint64_t, RangeEntry<V>>> all;
    all.reserve(entries_.size());
    for (const auto& [k, v] : entries_) all.push_back({k.sequence, {Range{k.start, v.end}, v.value}});
    std::stable_sort(all.begin(), all.end(), [](const auto& a, const auto& b) { return a.first < b.first; });
    std::vector<RangeEntry<V>> out;
    out.reserve(all.size());
    for (auto& [seq, e] : all) out.push_back(e);
    return out;
  }

 private:
  // Start first so that a range query is one ordered walk; the sequence
  // number keeps entries with equal starts apart.
  struct Key {
    uint64_t start;
    uint64_t sequence;
    friend auto operator<=>(const Key&, const Key&) = default;
  };
  struct Item {
    uint64_t end;
    V value;
  };

  void insert(Range r, uint64_t sequence, V value) {
    entries_.emplace(Key{r.start, sequence}, Item{r.end, value});
    lengths_.insert(r.size());
    total_ += r.size();
  }

  std::map<Key, Item> entries_;
  // Every entry's length, to bound how far below a release an entry that
  // reaches into it can start.
  std::multiset<uint64_t> lengths_;
  uint64_t total_ = 0;
  uint64_t next_sequence_ = 0;
};

}  // namespace vantelo::memtrack
