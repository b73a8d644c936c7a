#pragma once
// The tar layer of the archive: GNU-format headers for the regular files we
// write, and a reader of the entries of a tar stream.
//
// Written headers carry only the name, the size, the modification time and
// the checksum, with the GNU magic "ustar " and version " \0"; every other
// field (mode, owner ids and names, the type byte) is zero, which readers
// take as a regular file. Numbers use octal, or the GNU base-256 form when
// they do not fit. Each file's data is padded with zeros to a multiple of 512
// bytes, and the stream ends with two zero blocks.
#include <array>
#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "byte_sink.h"
#include "vantelo/util/result.h"

namespace vantelo::report_archive::tar {

inline constexpr std::size_t BLOCK = 512;
inline constexpr std::size_t NAME_FIELD = 100;
inline constexpr std::size_t END_MARKER = 2 * BLOCK;

using Header = std::array<std::uint8_t, BLOCK>;

// Type bytes.
inline constexpr char TYPE_REGULAR_OLD = '\0';
inline constexpr char TYPE_REGULAR = '0';
inline constexpr char TYPE_HARD_LINK = '1';
inline constexpr char TYPE_SYMLINK = '2';
inline constexpr char TYPE_DIRECTORY = '5';
inline constexpr char TYPE_CONTIGUOUS = '7';
inline constexpr char TYPE_GNU_LONG_NAME = 'L';
inline constexpr char TYPE_GNU_LONG_LINK = 'K';

// The components of a "/"-separated path, empty and "." ones dropped; none
// at all if one is "..". Views into `path`.
std::optional<std::vector<std::string_view>> path_components(std::string_view path);

// A path as it goes into the archive: relative, "/"-separated, with empty
// and "." components dropped. Absolute paths, "..", NUL bytes, paths with no
// component and paths longer than the 100-byte name field are refused.
util::Result<std::string> archive_path(std::string_view path);

// Exactly the fields given, no path checks: what add_file writes for a
// regular file (type TYPE_REGULAR_OLD, no link name), and what tests use to
// craft other entries. Fails if the name or link name exceeds 100 bytes.
struct HeaderFields {
  std::string_view name;
  std::uint64_t size = 0;
  std::uint64_t mtime = 0;
  char type = TYPE_REGULAR_OLD;
  std::string_view link_name;
};
util::Result<Header> gnu_header(const HeaderFields& fields);

// Zero bytes that follow `size` bytes of file data.
inline std::size_t padding(std::uint64_t size) { return static_cast<std::size_t>((BLOCK - size % BLOCK) % BLOCK); }

// A tar stream of regular files with checked paths, written piece by piece
// into a sink as files are added (a header, the data, the padding): nothing
// of it is held here. Not thread-safe.
class StreamWriter {
 public:
  explicit StreamWriter(ByteSink sink) : sink_(std::move(sink)) {}
  // Paths as `archive_path` takes them; `mtime` in seconds since the epoch.
  util::Status add_file(std::string_view path, std::string_view bytes, std::uint64_t mtime);
  // Writes the end marker.
  util::Status finish();
  // Bytes written so far.
  std::uint64_t size() const { return written_; }

 private:
  util::Status put(std::span<const std::uint8_t> bytes);
  ByteSink sink_;
  std::uint64_t written_ = 0;
};

// A tar stream built in memory: regular files with checked paths. Not
// thread-safe.
class Writer {
 public:
  void reserve(std::size_t bytes) { stream_.reserve(bytes); }
  // Paths as `archive_path` takes them; `mtime` in seconds since the epoch.
  util::Status add_file(std::string_view path, std::string_view bytes, std::uint64_t mtime);
  std::size_t size() const { return stream_.size(); }
  // The stream with its end marker; the writer is empty afterwards.
  std::vector<std::uint8_t> finish();

 private:
  std::vector<std::uint8_t> stream_;
};

// The fields of one header block as a reader needs them.
struct ParsedHeader {
  // The name field, or a POSIX ustar prefix joined to it (GNU long names
  // come in entries of their own and are applied by the reader).
  std::string name;
  char type = TYPE_REGULAR_OLD;
  std::string link_name;
  std::uint64_t size = 0;
};

// One header block; none for a zero block (the end marker). A bad checksum
// or a bad number is an error.
util::Result<std::optional<ParsedHeader>> parse_header(const std::uint8_t* block);

// The text of a GNU long-name entry's data.
std::string long_name_text(std::span<const std::uint8_t> data);

struct Entry {
  // The entry's name as stored (a GNU long name if one precedes it, or a
  // POSIX ustar prefix joined to the name); not checked here.
  std::string path;
  char type = TYPE_REGULAR_OLD;
  std::string link_name;
  std::span<const std::uint8_t> data;

  bool is_regular_file() const { return type == TYPE_REGULAR_OLD || type == TYPE_REGULAR || type == TYPE_CONTIGUOUS; }
};

// Walks the entries of an in-memory tar stream. The stream ends at a zero
// block or, without an end marker, at the end of the bytes on a block
// boundary; a header with a bad checksum, a bad number, or data running past
// the end is an error. GNU long-name records are applied to the entry that
// follows them and are not returned themselves.
class Reader {
 public:
  explicit Reader(std::span<const std::uint8_t> stream) : stream_(stream) {}
  // The next entry, or none at the end of the stream.
  util::Result<std::optional<Entry>> next();

 private:
  std::span<const std::uint8_t> stream_;
  std::size_t pos_ = 0;
  bool ended_ = false;
};

}  // namespace vantelo::report_archive::tar
