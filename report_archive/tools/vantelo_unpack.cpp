// vantelo-unpack ARCHIVE COMBO_KEY OUTPUT_DIR
//
// Unpacks an encrypted report archive (for example one downloaded from the
// storage service) into OUTPUT_DIR, which is created if missing. On any
// failure (bad usage, wrong key, damaged or foreign file) it prints one line
// on standard error and exits with a non-zero status: 2 for bad usage, 1
// otherwise.
#include <cstdio>
#include <string>
#include <string_view>

#include "archiver.h"

namespace {

constexpr const char* USAGE = "usage: vantelo-unpack ARCHIVE COMBO_KEY OUTPUT_DIR";

// A key pasted from a terminal or a file often carries surrounding blanks or
// a newline; none of them can be part of a key.
std::string_view trim(std::string_view s) {
  constexpr std::string_view blanks = " \t\r\n";
  std::size_t b = s.find_first_not_of(blanks);
  if (b == std::string_view::npos) return {};
  return s.substr(b, s.find_last_not_of(blanks) - b + 1);
}

}  // namespace

int main(int argc, char** argv) {
  if (argc == 2 && (std::string_view(argv[1]) == "-h" || std::string_view(argv[1]) == "--help")) {
    std::printf("%s\nUnpacks an encrypted report archive into OUTPUT_DIR.\n", USAGE);
    return 0;
  }
  if (argc != 4 || std::string_view(argv[1]).empty() || std::string_view(argv[3]).empty()) {
    std::fprintf(stderr, "%s\n", USAGE);
    return 2;
  }
  auto result = vantelo::report_archive::unpack_file(argv[1], trim(argv[2]), argv[3]);
  if (!result) {
    std::fprintf(stderr, "vantelo-unpack: %s\n", result.error().c_str());
    return 1;
  }
  if (result->entries_skipped > 0) {
    std::fprintf(stderr, "vantelo-unpack: skipped %zu unsafe or non-file entries\n", result->entries_skipped);
  }
  std::printf("Unpacked %zu files into %s\n", result->files_written, argv[3]);
  return 0;
}
