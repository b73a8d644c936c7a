// linetable-check: decodes every line table of a dump written by dump.py and
// compares each offset's line with the interpreter's own answer.
//
//   linetable-check <dump file, or - for standard input>
//   linetable-check --run <python> <dump.py> [arguments for dump.py...]
//
// The second form runs dump.py with the given interpreter and reads its
// output through a pipe. Exits 0 only when the dump is complete (its trailer
// is present and its counts match), holds at least one code object, and every
// offset agrees.
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "memtrack/src/python/linetable.h"

namespace {

using vantelo::memtrack::Linetable;
using vantelo::memtrack::LinetableFormat;

// Further mismatches are still counted, just not printed.
constexpr int kMaxReported = 20;

struct Totals {
  long code_objects = 0;
  long offsets = 0;         // offsets inside the bytecode
  long outside_probes = 0;  // before the first instruction, past the end
  long mismatches = 0;
};

// Status 2 means that the dump or the run is unusable; status 1 is kept for wrong lines. As this
// never returns, callers need no return value after it.
[[noreturn]] void fail(const std::string& message) {
  std::fprintf(stderr, "linetable-check: %s\n", message.c_str());
  std::exit(2);
}

// False only at the end of input with nothing read, so a last line without a newline still counts
// and a blank line comes back as an empty string.
bool read_line(FILE* in, std::string& line) {
  line.clear();
  int c;
  while ((c = std::getc(in)) != EOF) {
    if (c == '\n') return true;
    line.push_back(static_cast<char>(c));
  }
  return !line.empty();
}

// The parts are views into s. In check() the next read_line overwrites what they point to, so the
// format name and the label are copied. Runs of spaces never give an empty part.
std::vector<std::string_view> split(std::string_view s) {
  std::vector<std::string_view> parts;
  size_t i = 0;
  while (i < s.size()) {
    while (i < s.size() && s[i] == ' ') ++i;
    size_t j = i;
    while (j < s.size() && s[j] != ' ') ++j;
    if (j > i) parts.push_back(s.substr(i, j - i));
    i = j;
  }
  return parts;
}

long to_long(std::string_view s, long lineno) {
  std::string text(s);
  char* end = nullptr;
  errno = 0;
  const long v = std::strtol(text.c_str(), &end, 10);
  // Each test catches a case the others miss: an empty text, trailing characters as in 12x, and a
  // value out of range for long. errno is zeroed beforehand because strtol leaves it alone on
  // success.
  if (text.empty() || *end != '\0' || errno != 0) fail("dump line " + std::to_string(lineno) + ": bad number " + text);
  return v;
}

std::vector<uint8_t> from_hex(std::string_view s, long lineno) {
  std::vector<uint8_t> bytes;
  // An empty table is written as -, since split() would drop an empty field.
  if (s == "-") return bytes;
  if (s.size() % 2 != 0) fail("dump line " + std::to_string(lineno) + ": odd hex length");
  auto nibble = [&](char c) -> int {
    if (c >= '0' && c <= '9') return c - '0';
    if (c >= 'a' && c <= 'f') return c - 'a' + 10;
    fail("dump line " + std::to_string(lineno) + ": bad hex digit");
  };
  for (size_t i = 0; i < s.size(); i += 2) bytes.push_back(static_cast<uint8_t>(nibble(s[i]) << 4 | nibble(s[i + 1])));
  return bytes;
}

// Returns 0 if every offset agrees and 1 if not; a malformed dump ends in fail(). The order is a
// header, then for each code object a code line, its at lines and one outside line, then the
// trailer.
int check(FILE* in) {
  std::string line;
  long lineno = 0;
  if (!read_line(in, line)) fail("empty dump");
  ++lineno;
  const auto header = split(line);
  if (header.size() != 3 || header[0] != "vantelo-linetable-dump" || header[1] != "1") fail("not a dump: " + line);
  const std::string format_name(header[2]);
  LinetableFormat format;
  if (format_name == "lnotab") {
    format = LinetableFormat::Lnotab;
  } else if (format_name == "locations") {
    format = LinetableFormat::Locations;
  } else if (format_name == "ranges") {
    format = LinetableFormat::Ranges;
  } else {
    fail("unknown table format " + format_name);
  }

  Totals totals;
  Linetable table;
  std::string label;
  bool have_code = false;
  bool ended = false;
  while (read_line(in, line)) {
    ++lineno;
    if (ended) fail("records after the trailer");
    const auto parts = split(line);
    if (parts.empty()) fail("dump line " + std::to_string(lineno) + ": empty");
    if (parts[0] == "code") {
      if (parts.size() != 4) fail("dump line " + std::to_string(lineno) + ": bad code record");
      if (have_code) fail("dump line " + std::to_string(lineno) + ": code record without its offsets");
      table = Linetable{from_hex(parts[2], lineno), static_cast<int32_t>(to_long(parts[1], lineno)), format};
      label = std::string(parts[3]);
      have_code = true;
      ++totals.code_objects;
    } else if (parts[0] == "at" || parts[0] == "outside") {
      // "at": every offset of the bytecode; "outside": offsets before the
      // first instruction and past the end, which close the code record.
      const bool inside = parts[0] == "at";
      if (!have_code) fail("dump line " + std::to_string(lineno) + ": offsets without a code record");
      if (!inside) have_code = false;
      for (size_t i = 1; i < parts.size(); ++i) {
        const auto colon = parts[i].find(':');
        if (colon == std::string_view::npos) fail("dump line " + std::to_string(lineno) + ": bad pair");
        const long offset = to_long(parts[i].substr(0, colon), lineno);
        const std::string_view want_text = parts[i].substr(colon + 1);
        std::optional<int32_t> want;
        if (want_text != "-") want = static_cast<int32_t>(to_long(want_text, lineno));
        const std::optional<int32_t> got = table.get_line_number(static_cast<int32_t>(offset));
        ++(inside ? totals.offsets : totals.outside_probes);
        // The count rises only on a mismatch. Two empty optionals are equal, so having no line on
        // both sides agrees.
        if (got != want && ++totals.mismatches <= kMaxReported) {
          std::printf("MISMATCH %s offset %ld: interpreter %s, decoded %s\n", label.c_str(), offset,
                      want ? std::to_string(*want).c_str() : "none", got ? std::to_string(*got).c_str() : "none");
        }
      }
    } else if (parts[0] == "end") {
      if (parts.size() != 4) fail("bad trailer");
      const long files = to_long(parts[1], lineno);
      const long skipped = to_long(parts[2], lineno);
      // Code records lost in the middle of the dump show up here.
      if (to_long(parts[3], lineno) != totals.code_objects) fail("trailer count differs from the records read");
      std::printf(
          "%s: %ld files compiled (%ld skipped), %ld code objects, %ld offsets, %ld outside probes, %ld mismatches\n",
          format_name.c_str(), files, skipped, totals.code_objects, totals.offsets, totals.outside_probes,
          totals.mismatches);
      ended = true;
    } else {
      fail("dump line " + std::to_string(lineno) + ": unknown record");
    }
  }
  // A trailer that follows an open code record passes in the loop and is caught here.
  if (have_code) fail("last code record has no offsets");
  if (!ended) fail("dump has no trailer (the dumping interpreter failed or was cut short)");
  // Without this, a dump with nothing to compare would pass with zero mismatches.
  if (totals.code_objects == 0 || totals.offsets == 0) fail("dump holds no code objects");
  return totals.mismatches == 0 ? 0 : 1;
}

int run_and_check(int argc, char** argv) {
  int fds[2];
  if (pipe(fds) != 0) fail(std::string("pipe: ") + std::strerror(errno));
  const pid_t pid = fork();
  if (pid < 0) fail(std::string("fork: ") + std::strerror(errno));
  if (pid == 0) {
    dup2(fds[1], STDOUT_FILENO);
    close(fds[0]);
    close(fds[1]);
    execv(argv[0], argv);
    std::fprintf(stderr, "linetable-check: cannot run %s: %s\n", argv[0], std::strerror(errno));
    // _exit skips the exit handlers and stdio buffers inherited from the parent, which would
    // otherwise run or be flushed twice.
    _exit(127);
  }
  (void)argc;
  // While this process holds the write end open, check() cannot see the end of input and would
  // hang.
  close(fds[1]);
  FILE* in = fdopen(fds[0], "r");
  if (!in) fail("fdopen failed");
  // The dump is read before the wait: a child with more output than the pipe holds would block and
  // never exit.
  const int result = check(in);
  std::fclose(in);
  int status = 0;
  // A failed interpreter overrides the result, even when the dump was complete and matched.
  if (waitpid(pid, &status, 0) != pid || !WIFEXITED(status) || WEXITSTATUS(status) != 0) {
    fail(std::string(argv[0]) + " did not exit cleanly");
  }
  return result;
}

}  // namespace

int main(int argc, char** argv) {
  // Skipping two arguments makes the interpreter argv[0], and the array keeps the null end that
  // execv needs. An interpreter without a script gets the usage text.
  if (argc >= 4 && std::string_view(argv[1]) == "--run") return run_and_check(argc - 2, argv + 2);
  if (argc != 2) {
    std::fprintf(stderr, "usage: %s <dump | -> | --run <python> <dump.py> [args...]\n", argv[0]);
    return 2;
  }
  if (std::string_view(argv[1]) == "-") return check(stdin);
  FILE* in = std::fopen(argv[1], "r");
  if (!in) fail(std::string("cannot open ") + argv[1] + ": " + std::strerror(errno));
  const int result = check(in);
  std::fclose(in);
  return result;
}
