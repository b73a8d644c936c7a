#include "extract.h"

#include <errno.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cstring>
#include <optional>
#include <set>
#include <string>
#include <string_view>
#include <system_error>
#include <utility>
#include <vector>

#include "tar.h"

namespace vantelo::report_archive {
namespace {

class Fd {
 public:
  explicit Fd(int fd = -1) : fd_(fd) {}
  Fd(Fd&& o) noexcept : fd_(o.release()) {}
  Fd& operator=(Fd&& o) noexcept {
    if (this != &o) reset(o.release());
    return *this;
  }
  ~Fd() { reset(-1); }
  int get() const { return fd_; }
  int release() { return std::exchange(fd_, -1); }
  void reset(int fd) {
    if (fd_ >= 0) ::close(fd_);
    fd_ = fd;
  }

 private:
  int fd_;
};

util::Error os_error(const std::string& what, int err) { return util::Error{what + ": " + std::strerror(err)}; }

// The components of an entry's path, or none if the entry must not be
// written: an absolute path or a ".." could put it outside the target.
std::optional<std::vector<std::string>> safe_components(std::string_view path) {
  if (path.empty() || path.front() == '/') return std::nullopt;
  const auto parts = tar::path_components(path);
  if (!parts || parts->empty()) return std::nullopt;
  return std::vector<std::string>(parts->begin(), parts->end());
}

bool is_symlink_at(int dir, const std::string& name) {
  struct stat st;
  return ::fstatat(dir, name.c_str(), &st, AT_SYMLINK_NOFOLLOW) == 0 && S_ISLNK(st.st_mode);
}

// Opens (creating if missing) the subdirectory `name` of `dir` without
// following a symbolic link. None: `name` is a symbolic link, skip the entry.
// `*created` is set when this call made the directory.
util::Result<std::optional<Fd>> open_subdir(int dir, const std::string& name, const std::string& shown,
                                            bool* created = nullptr) {
  for (int attempt = 0; attempt < 2; ++attempt) {
    int fd = ::openat(dir, name.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
    if (fd >= 0) return std::optional<Fd>(Fd(fd));
    int err = errno;
    if (err == ELOOP || ((err == ENOTDIR) && is_symlink_at(dir, name))) return std::optional<Fd>();
    if (err != ENOENT) return os_error("could not open directory " + shown, err);
    if (::mkdirat(dir, name.c_str(), 0777) == 0) {
      if (created != nullptr) *created = true;
    } else if (errno != EEXIST) {
      return os_error("could not create directory " + shown, errno);
    }
  }
  return util::Error{"could not open directory " + shown + ": it keeps changing"};
}

util::Status write_all(int fd, std::span<const std::uint8_t> data) {
  while (!data.empty()) {
    ssize_t n = ::write(fd, data.data(), data.size());
    if (n < 0) {
      if (errno == EINTR) continue;
      return util::Error{std::strerror(errno)};
    }
    data = data.subspan(static_cast<std::size_t>(n));
  }
  return util::ok_status();
}

// A new, empty temporary file in `dir`: its name and its descriptor.
util::Result<std::pair<std::string, Fd>> create_temporary(int dir, const std::string& shown) {
  static std::atomic<std::uint64_t> counter{0};
  std::string tmp;
  Fd fd;
  for (int attempt = 0; attempt < 16 && fd.get() < 0; ++attempt) {
    tmp = ".vantelo-unpack-" + std::to_string(::getpid()) + "-" + std::to_string(counter.fetch_add(1));
    fd.reset(::openat(dir, tmp.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0666));
    if (fd.get() < 0 && errno != EEXIST) return os_error("could not write " + shown, errno);
  }
  if (fd.get() < 0) return util::Error{"could not write " + shown + ": no free temporary name"};
  return std::make_pair(std::move(tmp), std::move(fd));
}

// Writes `data` to a new temporary file in `dir`; returns its name. Nothing
// is left behind on failure.
util::Result<std::string> write_temporary(int dir, std::span<const std::uint8_t> data, const std::string& shown) {
  auto created = create_temporary(dir, shown);
  if (!created) return std::move(created).take_error();
  std::string tmp = std::move(created->first);
  Fd fd = std::move(created->second);
  util::Status st = write_all(fd.get(), data);
  int close_rc = ::close(fd.release());
  if (st && close_rc != 0) st = util::Error{std::strerror(errno)};
  if (!st) {
    ::unlinkat(dir, tmp.c_str(), 0);
    return util::Error{"could not write " + shown + ": " + st.error().message};
  }
  return tmp;
}

// Writes `data` as `name` in `dir` through a temporary file and a rename, so
// an existing entry of that name is replaced rather than written through.
util::Status replace_file(int dir, const std::string& name, std::span<const std::uint8_t> data,
                          const std::string& shown) {
  auto tmp = write_temporary(dir, data, shown);
  if (!tmp) return std::move(tmp).take_error();
  if (::renameat(dir, tmp->c_str(), dir, name.c_str()) != 0) {
    const int err = errno;
    ::unlinkat(dir, tmp->c_str(), 0);
    return os_error("could not write " + shown, err);
  }
  return util::ok_status();
}

std::string join_components(const std::vector<std::string>& parts) {
  std::string out;
  for (const std::string& part : parts) {
    if (!out.empty()) out += '/';
    out += part;
  }
  return out;
}

// The lines of the regular file `name` in `dir` (not followed if a link);
// nothing when it is missing or unreadable.
std::vector<std::string> read_lines(int dir, const char* name) {
  std::vector<std::string> lines;
  Fd fd(::openat(dir, name, O_RDONLY | O_NOFOLLOW | O_CLOEXEC));
  if (fd.get() < 0) return lines;
  std::string text;
  char buffer[4096];
  for (;;) {
    ssize_t n = ::read(fd.get(), buffer, sizeof buffer);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) break;
    text.append(buffer, static_cast<std::size_t>(n));
  }
  std::size_t start = 0;
  while (start < text.size()) {
    std::size_t end = std::min(text.find('\n', start), text.size());
    if (end > start) lines.push_back(text.substr(start, end - start));
    start = end + 1;
  }
  return lines;
}

// Removes the regular file at `parts` below `root`; walks the directories
// without following links and creates nothing. Anything else (missing, a
// link on the way or at the end, a directory) is left as it is.
void remove_regular_file(int root, const std::vector<std::string>& parts) {
  Fd holder;
  int dir = root;
  for (std::size_t i = 0; i + 1 < parts.size(); ++i) {
    Fd sub(::openat(dir, parts[i].c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC));
    if (sub.get() < 0) return;
    holder = std::move(sub);
    dir = holder.get();
  }
  struct stat st;
  if (::fstatat(dir, parts.back().c_str(), &st, AT_SYMLINK_NOFOLLOW) == 0 && S_ISREG(st.st_mode)) {
    ::unlinkat(dir, parts.back().c_str(), 0);
  }
}

}  // namespace

namespace {

// The directory at `parts` below `root`, walked without following links and
// without creating anything; none when it cannot be opened that way.
std::optional<Fd> open_existing_dir(int root, const std::vector<std::string>& parts) {
  Fd dir(::dup(root));
  for (const std::string& part : parts) {
    if (dir.get() < 0) return std::nullopt;
    dir.reset(::openat(dir.get(), part.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC));
  }
  if (dir.get() < 0) return std::nullopt;
  return dir;
}

// A file written under a temporary name, waiting for its rename.
struct Staged {
  std::vector<std::string> parent;  // below the target
  std::string temporary;
  std::string name;
};

// What one extraction has put on disk so far, taken away again if it fails.
struct Extraction {
  Fd root;
  std::filesystem::path target_dir;
  bool created_target = false;
  std::vector<std::vector<std::string>> created_dirs;  // in creation order
  std::vector<Staged> staged;
  std::size_t renamed = 0;

  void undo() {
    if (root.get() >= 0) {
      for (std::size_t i = renamed; i < staged.size(); ++i) {
        if (auto dir = open_existing_dir(root.get(), staged[i].parent)) {
          ::unlinkat(dir->get(), staged[i].temporary.c_str(), 0);
        }
      }
      // Emptied again, the directories this extraction made go too (a
      // directory that holds anything else stays).
      for (auto it = created_dirs.rbegin(); it != created_dirs.rend(); ++it) {
        std::vector<std::string> parent(it->begin(), it->end() - 1);
        if (auto dir = open_existing_dir(root.get(), parent)) ::unlinkat(dir->get(), it->back().c_str(), AT_REMOVEDIR);
      }
      root.reset(-1);
    }
    if (created_target) ::rmdir(target_dir.c_str());
  }
};

}  // namespace

// The state of one extraction, fed the tar stream piece by piece.
struct TarExtractor::State {
  std::filesystem::path target_dir;
  ExtractSummary summary;
  Extraction done;
  bool spent = false;

  enum class Phase { Header, Data, Padding, Ended };
  Phase phase = Phase::Header;
  tar::Header header{};
  std::size_t header_fill = 0;
  std::uint64_t data_left = 0;
  std::size_t padding_left = 0;

  // The entry whose data is coming: a GNU long name or link being read, a
  // file being written under its temporary name, or neither (skipped).
  enum class Sink { Skip, LongName, LongLink, File };
  Sink sink = Sink::Skip;
  std::vector<std::uint8_t> long_text;
  std::optional<std::string> long_name, long_link;
  Fd file;
  int file_dir = -1;
  Fd file_dir_holder;
  std::string file_shown;

  util::Status begin_entry(const tar::ParsedHeader& h);
  util::Status end_entry();
  util::Status take(std::span<const std::uint8_t> bytes);
};

util::Status TarExtractor::State::begin_entry(const tar::ParsedHeader& h) {
  sink = Sink::Skip;
  if (h.type == tar::TYPE_GNU_LONG_NAME || h.type == tar::TYPE_GNU_LONG_LINK) {
    sink = h.type == tar::TYPE_GNU_LONG_NAME ? Sink::LongName : Sink::LongLink;
    long_text.clear();
    return util::ok_status();
  }
  const std::string path = long_name ? std::move(*long_name) : h.name;
  long_name.reset();
  long_link.reset();
  const bool regular = h.type == tar::TYPE_REGULAR_OLD || h.type == tar::TYPE_REGULAR || h.type == tar::TYPE_CONTIGUOUS;

  // Links, directories and special files are never created: a link could
  // point a later entry outside the target, and directories are created as
  // parents of the files that need them. An entry that could land outside
  // the target is skipped rather than failing the unpack: nothing of it
  // can be written safely, and the rest of the report is still worth
  // having. The caller learns how many were skipped.
  auto parts = regular ? safe_components(path) : std::nullopt;
  if (!parts) {
    ++summary.entries_skipped;
    return util::ok_status();
  }
  if (done.root.get() < 0) {
    std::error_code ec;
    done.created_target = std::filesystem::create_directories(target_dir, ec);
    if (ec) return util::Error{"could not create directory " + target_dir.string() + ": " + ec.message()};
    done.root.reset(::open(target_dir.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
    if (done.root.get() < 0) return os_error("could not open directory " + target_dir.string(), errno);
  }
  std::filesystem::path shown = target_dir;
  Fd dir_holder;
  int dir = done.root.get();
  std::vector<std::string> parent;
  for (std::size_t i = 0; i + 1 < parts->size(); ++i) {
    shown /= (*parts)[i];
    parent.push_back((*parts)[i]);
    bool created = false;
    auto sub = open_subdir(dir, (*parts)[i], shown.string(), &created);
    if (created) done.created_dirs.push_back(parent);
    if (!sub) return std::move(sub).take_error();
    if (!*sub) {
      // A symbolic link on disk could lead anywhere; skipped, as above.
      ++summary.entries_skipped;
      return util::ok_status();
    }
    dir_holder = std::move(**sub);
    dir = dir_holder.get();
  }
  shown /= parts->back();
  file_shown = shown.string();
  auto tmp = create_temporary(dir, file_shown);
  if (!tmp) return std::move(tmp).take_error();
  file = std::move(tmp->second);
  file_dir = dir;
  file_dir_holder = std::move(dir_holder);
  done.staged.push_back(Staged{std::move(parent), std::move(tmp->first), parts->back()});
  summary.written.push_back(join_components(*parts));
  sink = Sink::File;
  return util::ok_status();
}

util::Status TarExtractor::State::take(std::span<const std::uint8_t> bytes) {
  switch (sink) {
    case Sink::Skip:
      return util::ok_status();
    case Sink::LongName:
    case Sink::LongLink:
      long_text.insert(long_text.end(), bytes.begin(), bytes.end());
      return util::ok_status();
    case Sink::File:
      if (auto st = write_all(file.get(), bytes); !st) {
        return util::Error{"could not write " + file_shown + ": " + st.error().message};
      }
      return util::ok_status();
  }
  return util::ok_status();
}

util::Status TarExtractor::State::end_entry() {
  if (sink == Sink::LongName) long_name = tar::long_name_text(long_text);
  if (sink == Sink::LongLink) long_link = tar::long_name_text(long_text);
  if (sink == Sink::File) {
    // The file stays staged (and is removed again on failure) whether or
    // not its close succeeds.
    if (::close(file.release()) != 0) return os_error("could not write " + file_shown, errno);
    file_dir_holder.reset(-1);
    file_dir = -1;
  }
  sink = Sink::Skip;
  return util::ok_status();
}

TarExtractor::TarExtractor(const std::filesystem::path& target_dir) : s_(std::make_unique<State>()) {
  s_->target_dir = target_dir;
  s_->done.target_dir = target_dir;
}

TarExtractor::~TarExtractor() {
  if (s_ && !s_->spent) {
    s_->file.reset(-1);
    s_->done.undo();
  }
}

util::Status TarExtractor::write(std::span<const std::uint8_t> bytes) {
  State& s = *s_;
  if (s.spent) return util::Error{"the extraction is already finished"};
  auto fail = [&](util::Error error) {
    s.spent = true;
    s.file.reset(-1);
    s.done.undo();
    return error;
  };
  while (!bytes.empty()) {
    switch (s.phase) {
      case State::Phase::Ended:
        return util::ok_status();  // whatever follows the end marker
      case State::Phase::Header: {
        const std::size_t take = std::min(tar::BLOCK - s.header_fill, bytes.size());
        std::copy_n(bytes.begin(), take, s.header.begin() + static_cast<std::ptrdiff_t>(s.header_fill));
        s.header_fill += take;
        bytes = bytes.subspan(take);
        if (s.header_fill < tar::BLOCK) break;
        s.header_fill = 0;
        auto parsed = tar::parse_header(s.header.data());
        if (!parsed) return fail(std::move(parsed).take_error());
        if (!*parsed) {
          s.phase = State::Phase::Ended;
          break;
        }
        if (auto st = s.begin_entry(**parsed); !st) return fail(st.error());
        s.data_left = (*parsed)->size;
        s.padding_left = tar::padding((*parsed)->size);
        s.phase = State::Phase::Data;
        if (s.data_left == 0) {
          if (auto st = s.end_entry(); !st) return fail(st.error());
          s.phase = s.padding_left > 0 ? State::Phase::Padding : State::Phase::Header;
        }
        break;
      }
      case State::Phase::Data: {
        const std::size_t take = static_cast<std::size_t>(std::min<std::uint64_t>(s.data_left, bytes.size()));
        if (auto st = s.take(bytes.first(take)); !st) return fail(st.error());
        s.data_left -= take;
        bytes = bytes.subspan(take);
        if (s.data_left == 0) {
          if (auto st = s.end_entry(); !st) return fail(st.error());
          s.phase = s.padding_left > 0 ? State::Phase::Padding : State::Phase::Header;
        }
        break;
      }
      case State::Phase::Padding: {
        const std::size_t take = std::min(s.padding_left, bytes.size());
        s.padding_left -= take;
        bytes = bytes.subspan(take);
        if (s.padding_left == 0) s.phase = State::Phase::Header;
        break;
      }
    }
  }
  return util::ok_status();
}

util::Result<ExtractSummary> TarExtractor::finish() {
  State& s = *s_;
  if (s.spent) return util::Error{"the extraction is already finished"};
  s.spent = true;
  auto fail = [&](util::Error error) -> util::Result<ExtractSummary> {
    s.file.reset(-1);
    s.done.undo();
    return error;
  };
  // The stream may end at a zero block or, without an end marker, on a block
  // boundary (missing padding after the last entry is tolerated).
  if (s.phase == State::Phase::Header && s.header_fill > 0) {
    return fail(util::Error{"truncated tar archive: partial header"});
  }
  if (s.phase == State::Phase::Data) return fail(util::Error{"truncated tar archive: entry data runs past the end"});
  // Every file was written under a temporary name beside its final one;
  // only now that all of them are whole are they renamed into place, so
  // that a full disk or a failing write never leaves half a report. Renames
  // take no room on the disk. The parent is walked again without following
  // links, as when the file was written.
  Extraction& done = s.done;
  for (; done.renamed < done.staged.size(); ++done.renamed) {
    const Staged& file = done.staged[done.renamed];
    auto dir = open_existing_dir(done.root.get(), file.parent);
    const std::string shown = (s.target_dir / s.summary.written[done.renamed]).string();
    if (!dir) return fail(util::Error{"could not write " + shown + ": its directory changed"});
    if (::renameat(dir->get(), file.temporary.c_str(), dir->get(), file.name.c_str()) != 0) {
      return fail(os_error("could not write " + shown, errno));
    }
    ++s.summary.files_written;
  }
  return std::move(s.summary);
}

util::Result<ExtractSummary> extract_tar(std::span<const std::uint8_t> tar_stream,
                                         const std::filesystem::path& target_dir) {
  TarExtractor extractor(target_dir);
  if (auto st = extractor.write(tar_stream); !st) return st.error();
  return extractor.finish();
}

util::Status replace_previous_report(const std::filesystem::path& target_dir, const std::vector<std::string>& written) {
  Fd root(::open(target_dir.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
  if (root.get() < 0) return os_error("could not open directory " + target_dir.string(), errno);
  const std::set<std::string> now(written.begin(), written.end());
  for (const std::string& previous : read_lines(root.get(), REPORT_MANIFEST)) {
    auto parts = safe_components(previous);
    if (parts && !now.count(join_components(*parts))) remove_regular_file(root.get(), *parts);
  }
  std::string manifest;
  for (const std::string& path : written) manifest += path + "\n";
  const auto* bytes = reinterpret_cast<const std::uint8_t*>(manifest.data());
  return replace_file(root.get(), REPORT_MANIFEST, {bytes, manifest.size()}, (target_dir / REPORT_MANIFEST).string());
}

}  // namespace vantelo::report_archive
