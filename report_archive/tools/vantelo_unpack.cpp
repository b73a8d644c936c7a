// vantelo-unpack [--max-unpacked-bytes N] ARCHIVE COMBO_KEY OUTPUT_DIR
//
// Unpacks an encrypted report archive (for example one downloaded from the
// storage service) into OUTPUT_DIR, which is created if missing. An archive
// from elsewhere is outside input: unpacking stops with an error once its
// content would pass N bytes (default 1 GiB) instead of filling the disk.
// COMBO_KEY "-" reads the key from the first line of standard input, which
// keeps it out of the process list. On any failure (bad usage, wrong key,
// damaged or foreign file, bound passed) it prints one line on standard
// error and exits with a non-zero status: 2 for bad usage, 1 otherwise.
#include <cstdint>
#include <cstdio>
#include <iostream>
#include <string>
#include <string_view>
#include <vector>

#include "archiver.h"

namespace {

constexpr const char* USAGE = "usage: vantelo-unpack [--max-unpacked-bytes N] ARCHIVE COMBO_KEY OUTPUT_DIR";
constexpr std::string_view MAX_OPTION = "--max-unpacked-bytes";

// A key pasted from a terminal or a file often carries surrounding blanks or
// a newline; none of them can be part of a key.
std::string_view trim(std::string_view s) {
  constexpr std::string_view blanks = " \t\r\n";
  std::size_t b = s.find_first_not_of(blanks);
  if (b == std::string_view::npos) return {};
  return s.substr(b, s.find_last_not_of(blanks) - b + 1);
}

bool parse_bytes(std::string_view text, std::uint64_t* out) {
  if (text.empty() || text.size() > 19) return false;
  std::uint64_t v = 0;
  for (char c : text) {
    if (c < '0' || c > '9') return false;
    v = v * 10 + static_cast<std::uint64_t>(c - '0');
  }
  *out = v;
  return true;
}

int usage() {
  std::fprintf(stderr, "%s\n", USAGE);
  return 2;
}

}  // namespace

int main(int argc, char** argv) {
  if (argc == 2 && (std::string_view(argv[1]) == "-h" || std::string_view(argv[1]) == "--help")) {
    std::printf("%s\nUnpacks an encrypted report archive into OUTPUT_DIR.\n", USAGE);
    return 0;
  }
  std::uint64_t max_bytes = vantelo::report_archive::DEFAULT_MAX_UNPACKED_BYTES;
  std::vector<std::string_view> positional;
  for (int i = 1; i < argc; ++i) {
    std::string_view arg = argv[i];
    if (arg == MAX_OPTION) {
      if (i + 1 >= argc || !parse_bytes(argv[i + 1], &max_bytes)) return usage();
      ++i;
    } else if (arg.starts_with(std::string(MAX_OPTION) + "=")) {
      if (!parse_bytes(arg.substr(MAX_OPTION.size() + 1), &max_bytes)) return usage();
    } else {
      positional.push_back(arg);
    }
  }
  if (positional.size() != 3 || positional[0].empty() || positional[2].empty()) return usage();
  std::string key(trim(positional[1]));
  if (key == "-") {
    std::string line;
    std::getline(std::cin, line);
    key = std::string(trim(line));
  }
  const std::string output_dir(positional[2]);
  auto result = vantelo::report_archive::unpack_file(std::string(positional[0]), key, output_dir, max_bytes);
  if (!result) {
    std::fprintf(stderr, "vantelo-unpack: %s\n", result.error().message.c_str());
    return 1;
  }
  if (result->entries_skipped > 0) {
    std::fprintf(stderr, "vantelo-unpack: skipped %zu unsafe or non-file entries\n", result->entries_skipped);
  }
  std::printf("Unpacked %zu files into %s\n", result->files_written, output_dir.c_str());
  return 0;
}
