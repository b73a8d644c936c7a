#include "flamegraph/layout.h"

#include <algorithm>
#include <charconv>
#include <limits>
#include <unordered_map>

namespace vantelo::memtrack::flamegraph {
namespace {

constexpr std::string_view ROOT_NAME = "all";

struct Node {
  std::string_view name;
  std::uint64_t count = 0;
  std::vector<std::uint32_t> children;
};

struct ChildKey {
  std::uint32_t parent;
  std::string_view name;
  bool operator==(const ChildKey&) const = default;
};

struct ChildKeyHash {
  std::size_t operator()(const ChildKey& k) const noexcept {
    return std::hash<std::string_view>{}(k.name) * 31 + k.parent;
  }
};

std::uint64_t saturating_add(std::uint64_t a, std::uint64_t b) {
  return b > std::numeric_limits<std::uint64_t>::max() - a ? std::numeric_limits<std::uint64_t>::max() : a + b;
}

struct ParsedLine {
  std::string_view stack;
  std::uint64_t count = 0;
};

// "a;b;c 123" -> ("a;b;c", 123). The count follows the last space, so frame
// names may themselves contain spaces.
bool parse_line(std::string_view line, ParsedLine& out) {
  while (!line.empty() && (line.back() == '\r' || line.back() == '\n' || line.back() == ' ')) line.remove_suffix(1);
  const std::size_t space = line.rfind(' ');
  if (space == std::string_view::npos || space == 0) return false;
  const std::string_view digits = line.substr(space + 1);
  std::uint64_t count = 0;
  const auto [end, ec] = std::from_chars(digits.data(), digits.data() + digits.size(), count);
  if (ec != std::errc() || end != digits.data() + digits.size()) return false;
  out.stack = line.substr(0, space);
  out.count = count;
  return true;
}

class TreeBuilder {
 public:
  explicit TreeBuilder(const Options& options) : options_(options) { nodes_.push_back(Node{ROOT_NAME, 0, {}}); }

  void add(std::string_view stack, std::uint64_t count) {
    split_frames(stack);
    if (options_.reverse_stack_order) std::reverse(frames_.begin(), frames_.end());
    std::uint32_t node = 0;
    nodes_[0].count = saturating_add(nodes_[0].count, count);
    for (std::string_view name : frames_) {
      node = child(node, name);
      nodes_[node].count = saturating_add(nodes_[node].count, count);
    }
  }

  Layout finish() && {
    if (!options_.flame_chart && !options_.no_sort) {
      for (Node& n : nodes_) {
        std::sort(n.children.begin(), n.children.end(),
                  [this](std::uint32_t a, std::uint32_t b) { return nodes_[a].name < nodes_[b].name; });
      }
    }
    Layout layout;
    layout.total = nodes_[0].count;
    layout.frames.reserve(nodes_.size());
    // Iterative pre-order walk: input stacks may be arbitrarily deep.
    struct Pending {
      std::uint32_t node;
      std::uint32_t depth;
      std::uint64_t start;
    };
    std::vector<Pending> stack{{0, 0, 0}};
    while (!stack.empty()) {
      const Pending p = stack.back();
      stack.pop_back();
      const Node& n = nodes_[p.node];
      if (n.count == 0) continue;
      layout.frames.push_back(FrameBox{n.name, p.depth, p.start, n.count});
      // Children are pushed right to left so that they pop left to right.
      std::uint64_t end = p.start;
      for (std::uint32_t c : n.children) end += nodes_[c].count;
      for (auto it = n.children.rbegin(); it != n.children.rend(); ++it) {
        end -= nodes_[*it].count;
        stack.push_back(Pending{*it, p.depth + 1, end});
      }
    }
    return layout;
  }

 private:
  void split_frames(std::string_view stack) {
    frames_.clear();
    std::size_t begin = 0;
    while (true) {
      const std::size_t semi = stack.find(';', begin);
      frames_.push_back(stack.substr(begin, semi == std::string_view::npos ? std::string_view::npos : semi - begin));
      if (semi == std::string_view::npos) break;
      begin = semi + 1;
    }
  }

  std::uint32_t child(std::uint32_t parent, std::string_view name) {
    if (options_.flame_chart) {
      // Only the neighbouring column can continue a frame: time order is kept.
      const auto& children = nodes_[parent].children;
      if (!children.empty() && nodes_[children.back()].name == name) return children.back();
      return new_child(parent, name);
    }
    const auto [it, inserted] = index_.try_emplace(ChildKey{parent, name}, 0);
    if (inserted) it->second = new_child(parent, name);
    return it->second;
  }

  std::uint32_t new_child(std::uint32_t parent, std::string_view name) {
    const auto id = static_cast<std::uint32_t>(nodes_.size());
    nodes_.push_back(Node{name, 0, {}});
    nodes_[parent].children.push_back(id);
    return id;
  }

  const Options& options_;
  std::vector<Node> nodes_;
  std::unordered_map<ChildKey, std::uint32_t, ChildKeyHash> index_;
  std::vector<std::string_view> frames_;
};

}  // namespace

util::Result<Layout> layout_frames(std::span<const std::string> lines, const Options& options) {
  TreeBuilder builder(options);
  std::size_t valid = 0;
  std::size_t skipped = 0;
  auto add_line = [&](const std::string& line) {
    if (line.find_first_not_of(" \t\r\n") == std::string::npos) return;
    ParsedLine parsed;
    if (!parse_line(line, parsed)) {
      ++skipped;
      return;
    }
    ++valid;
    builder.add(parsed.stack, parsed.count);
  };
  // A flame chart's input is newest first; drawing it reversed puts time
  // left to right.
  if (options.flame_chart) {
    for (auto it = lines.rbegin(); it != lines.rend(); ++it) add_line(*it);
  } else {
    for (const std::string& line : lines) add_line(line);
  }
  if (valid == 0) return util::Error::of("No stack counts found");
  Layout layout = std::move(builder).finish();
  layout.skipped_lines = skipped;
  return layout;
}

}  // namespace vantelo::memtrack::flamegraph
