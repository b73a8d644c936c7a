/*
 * Turns paths, sizes and bytes into 512-byte tar blocks and reads such blocks back into entries.
 * When writing, add_file passes its path through archive_path, builds the block with gnu_header
 * and pushes header, data and padding to a sink; Writer does the same through a short-lived
 * StreamWriter over its own vector. When reading, Reader::next walks the stream by position, has
 * parse_header check and decode each block, and hands out views into the caller's bytes, which
 * must outlive the entries. finish comes last when writing, as it adds the end marker.
 */
#include "tar.h"

#include <algorithm>
#include <array>
#include <cstring>

namespace vantelo::report_archive::tar {
namespace {

// Field offsets and sizes of a tar header.
constexpr std::size_t NAME_AT = 0;
constexpr std::size_t SIZE_AT = 124, SIZE_LEN = 12;
constexpr std::size_t MTIME_AT = 136, MTIME_LEN = 12;
constexpr std::size_t CHKSUM_AT = 148, CHKSUM_LEN = 8;
constexpr std::size_t TYPE_AT = 156;
constexpr std::size_t LINK_AT = 157;
constexpr std::size_t MAGIC_AT = 257;
constexpr std::size_t PREFIX_AT = 345, PREFIX_LEN = 155;

constexpr std::string_view GNU_MAGIC("ustar  \0", 8);  // magic "ustar " + version " \0"
constexpr std::string_view POSIX_MAGIC("ustar\0", 6);

// Octal with a terminating NUL when the value fits, else GNU base-256
// (a leading 0x80 byte, then the value big-endian in the remaining bytes).
void put_number(Header& h, std::size_t at, std::size_t len, std::uint64_t value) {
  // One byte goes to the NUL, so a 12-byte field holds values below 8^11 = 8589934592 in octal;
  // that value and larger ones take the base-256 form.
  std::uint64_t octal_limit = 1;
  for (std::size_t i = 0; i + 1 < len; ++i) octal_limit *= 8;
  if (value < octal_limit) {
    for (std::size_t i = len - 1; i-- > 0;) {
      h[at + i] = static_cast<std::uint8_t>('0' + (value & 7));
      value >>= 3;
    }
    h[at + len - 1] = 0;
    return;
  }
  std::fill_n(h.begin() + at, len, 0);
  h[at] = 0x80;
  // Fills the last eight bytes, so len must be above 8: with 12, i runs from 11 down to 4 and the
  // 0x80 marker at byte 0 stays intact.
  for (std::size_t i = len - 1; i >= len - 8; --i) {
    h[at + i] = static_cast<std::uint8_t>(value & 0xff);
    value >>= 8;
  }
}

util::Result<std::uint64_t> get_number(const std::uint8_t* f, std::size_t len) {
  if (f[0] & 0x80) {
    // Base-256; negative numbers (0xff lead) are meaningless here.
    if (f[0] != 0x80) return util::Error{"invalid number in tar header"};
    std::uint64_t v = 0;
    for (std::size_t i = 1; i < len; ++i) {
      // A nonzero top byte would be shifted out by the next step, so the value is refused rather
      // than silently cut.
      if (v >> 56) return util::Error{"number too large in tar header"};
      v = (v << 8) | f[i];
    }
    return v;
  }
  std::size_t i = 0;
  while (i < len && f[i] == ' ') ++i;
  std::uint64_t v = 0;
  for (; i < len && f[i] != 0 && f[i] != ' '; ++i) {
    if (f[i] < '0' || f[i] > '7') return util::Error{"invalid number in tar header"};
    if (v >> 61) return util::Error{"number too large in tar header"};
    v = v * 8 + (f[i] - '0');
  }
  return v;
}

// NUL-terminated text of at most `len` bytes.
std::string get_text(const std::uint8_t* f, std::size_t len) {
  const std::uint8_t* end = std::find(f, f + len, 0);
  return std::string(reinterpret_cast<const char*>(f), static_cast<std::size_t>(end - f));
}

// The checksum is the sum of the header's bytes with the checksum field read
// as spaces; some old writers summed signed bytes, so either sum is accepted.
bool checksum_ok(const std::uint8_t* h, std::uint64_t stored) {
  std::uint64_t unsigned_sum = 0;
  std::int64_t signed_sum = 0;
  for (std::size_t i = 0; i < BLOCK; ++i) {
    bool in_field = i >= CHKSUM_AT && i < CHKSUM_AT + CHKSUM_LEN;
    unsigned_sum += in_field ? ' ' : h[i];
    // A byte of 0xC3 adds 195 to the unsigned sum and -61 to this one; the two sums agree when all
    // bytes are below 0x80.
    signed_sum += in_field ? ' ' : static_cast<std::int8_t>(h[i]);
  }
  return stored == unsigned_sum || static_cast<std::int64_t>(stored) == signed_sum;
}

}  // namespace

std::optional<std::vector<std::string_view>> path_components(std::string_view path) {
  std::vector<std::string_view> parts;
  std::size_t start = 0;
  // start moves past the slash each round, and after the last part it becomes size + 1, which ends
  // the loop. The path "a//./b" yields "a" and "b".
  while (start <= path.size()) {
    const std::size_t slash = std::min(path.find('/', start), path.size());
    const std::string_view part = path.substr(start, slash - start);
    start = slash + 1;
    if (part.empty() || part == ".") continue;
    if (part == "..") return std::nullopt;
    parts.push_back(part);
  }
  return parts;
}

util::Result<std::string> archive_path(std::string_view path) {
  auto refuse = [&](const char* why) { return util::Error{std::string(why) + ": " + std::string(path)}; };
  if (path.find('\0') != std::string_view::npos) return refuse("paths in archives must not contain NUL bytes");
  if (!path.empty() && path.front() == '/') return refuse("paths in archives must be relative");
  const auto parts = path_components(path);
  if (!parts) return refuse("paths in archives must not contain \"..\"");
  std::string out;
  for (std::string_view part : *parts) {
    if (!out.empty()) out += '/';
    out += part;
  }
  if (out.empty()) return refuse("paths in archives must name a file");
  // Measured on the rebuilt path, so dropped parts do not count against the limit: "./a//b" counts
  // as the 3 bytes of "a/b".
  if (out.size() > NAME_FIELD) return refuse("path is longer than the 100 bytes of the tar name field");
  return out;
}

util::Result<Header> gnu_header(const HeaderFields& fields) {
  if (fields.name.size() > NAME_FIELD)
    return util::Error{"name too long for a tar header: " + std::string(fields.name)};
  if (fields.link_name.size() > NAME_FIELD) {
    return util::Error{"link name too long for a tar header: " + std::string(fields.link_name)};
  }
  Header h{};
  std::copy(fields.name.begin(), fields.name.end(), h.begin() + NAME_AT);
  put_number(h, SIZE_AT, SIZE_LEN, fields.size);
  put_number(h, MTIME_AT, MTIME_LEN, fields.mtime);
  h[TYPE_AT] = static_cast<std::uint8_t>(fields.type);
  std::copy(fields.link_name.begin(), fields.link_name.end(), h.begin() + LINK_AT);
  std::copy(GNU_MAGIC.begin(), GNU_MAGIC.end(), h.begin() + MAGIC_AT);
  // Six octal digits, NUL, space: the traditional layout of the checksum.
  std::uint32_t sum = 0;
  // Runs after the other fields are set, since a later change to them would break the checksum.
  // The largest possible sum, 504 * 255 + 8 * 32 = 128776, is below 8^6 = 262144, so six digits
  // are enough.
  for (std::size_t i = 0; i < BLOCK; ++i) sum += (i >= CHKSUM_AT && i < CHKSUM_AT + CHKSUM_LEN) ? ' ' : h[i];
  for (std::size_t i = 6; i-- > 0;) {
    h[CHKSUM_AT + i] = static_cast<std::uint8_t>('0' + (sum & 7));
    sum >>= 3;
  }
  h[CHKSUM_AT + 6] = 0;
  h[CHKSUM_AT + 7] = ' ';
  return h;
}

util::Result<std::optional<ParsedHeader>> parse_header(const std::uint8_t* h) {
  // This test has to precede the checksum: a zero block stores 0, while its computed sum is that
  // of 8 spaces, 256, and it would be refused.
  if (std::all_of(h, h + BLOCK, [](std::uint8_t b) { return b == 0; })) return std::optional<ParsedHeader>();
  auto chk = get_number(h + CHKSUM_AT, CHKSUM_LEN);
  if (!chk || !checksum_ok(h, *chk)) return util::Error{"invalid tar header checksum"};
  auto size = get_number(h + SIZE_AT, SIZE_LEN);
  if (!size) return std::move(size).take_error();
  ParsedHeader p;
  p.size = *size;
  p.type = static_cast<char>(h[TYPE_AT]);
  p.name = get_text(h + NAME_AT, NAME_FIELD);
  // Only the POSIX magic marks the bytes at PREFIX_AT as a name prefix; GNU headers, whose magic
  // has a space where POSIX has a NUL, use that area differently.
  const bool posix = std::memcmp(h + MAGIC_AT, POSIX_MAGIC.data(), POSIX_MAGIC.size()) == 0;
  const std::string prefix = posix ? get_text(h + PREFIX_AT, PREFIX_LEN) : std::string();
  if (!prefix.empty()) p.name = prefix + "/" + p.name;
  p.link_name = get_text(h + LINK_AT, NAME_FIELD);
  return std::optional<ParsedHeader>(std::move(p));
}

std::string long_name_text(std::span<const std::uint8_t> data) { return get_text(data.data(), data.size()); }

util::Result<std::optional<Entry>> Reader::next() {
  std::optional<std::string> long_name, long_link;
  while (!ended_) {
    if (pos_ == stream_.size()) break;
    if (stream_.size() - pos_ < BLOCK) return util::Error{"truncated tar archive: partial header"};
    auto header = parse_header(stream_.data() + pos_);
    if (!header) return std::move(header).take_error();
    if (!*header) break;
    const std::uint64_t size = (*header)->size;
    std::uint64_t avail = stream_.size() - pos_ - BLOCK;
    // Compared before any addition or narrowing, so a huge claimed size cannot overflow pos_ or
    // the cast.
    if (size > avail) return util::Error{"truncated tar archive: entry data runs past the end"};

    Entry e;
    e.type = (*header)->type;
    e.data = stream_.subspan(pos_ + BLOCK, static_cast<std::size_t>(size));
    pos_ += BLOCK + static_cast<std::size_t>(size);
    // 700 data bytes are followed by 324 of padding. The clamp accepts a last entry whose padding
    // is absent and keeps pos_ within the stream, which the subtractions above rely on.
    pos_ = std::min(pos_ + padding(size), stream_.size());

    // The text is kept for the next ordinary entry within this same call. A repeated record
    // replaces the earlier one, and one with no entry after it is dropped at the end of the
    // stream.
    if (e.type == TYPE_GNU_LONG_NAME || e.type == TYPE_GNU_LONG_LINK) {
      (e.type == TYPE_GNU_LONG_NAME ? long_name : long_link) = long_name_text(e.data);
      continue;
    }
    e.path = long_name ? std::move(*long_name) : std::move((*header)->name);
    e.link_name = long_link ? std::move(*long_link) : std::move((*header)->link_name);
    return std::optional<Entry>(std::move(e));
  }
  ended_ = true;
  return std::optional<Entry>();
}

util::Status StreamWriter::put(std::span<const std::uint8_t> bytes) {
  written_ += bytes.size();
  return sink_(bytes);
}

util::Status StreamWriter::add_file(std::string_view path, std::string_view bytes, std::uint64_t mtime) {
  auto name = archive_path(path);
  if (!name) return std::move(name).take_error();
  HeaderFields fields;
  fields.name = *name;
  fields.size = bytes.size();
  fields.mtime = mtime;
  auto header = gnu_header(fields);
  if (!header) return std::move(header).take_error();
  static constexpr std::array<std::uint8_t, BLOCK> ZEROS{};
  // Path and header have been checked by now, so a refused file leaves the sink untouched; a sink
  // failure from here on can leave a partial entry behind.
  if (auto st = put(*header); !st) return st;
  if (auto st = put({reinterpret_cast<const std::uint8_t*>(bytes.data()), bytes.size()}); !st) return st;
  return put(std::span<const std::uint8_t>(ZEROS.data(), padding(bytes.size())));
}

util::Status StreamWriter::finish() {
  static constexpr std::array<std::uint8_t, END_MARKER> ZEROS{};
  return put(ZEROS);
}

util::Status Writer::add_file(std::string_view path, std::string_view bytes, std::uint64_t mtime) {
  return StreamWriter(vector_sink(stream_)).add_file(path, bytes, mtime);
}

std::vector<std::uint8_t> Writer::finish() {
  std::vector<std::uint8_t> out = std::move(stream_);
  // A moved-from vector has no promised contents, so it is cleared to make the writer empty. The
  // resize below then adds zero bytes, which form the end marker.
  stream_.clear();
  out.resize(out.size() + END_MARKER);
  return out;
}

}  // namespace vantelo::report_archive::tar
