/*
 * Checks how a Callstack is rendered as text, how file names are shortened, and how stacks decode,
 * compare and hash. Rendering looks up each frame's function id through a reader; with the first
 * argument true it also fetches the source line and adds a second piece of text for it. FakeReader
 * and FakeLines supply those answers from fixed maps, so the expected strings can be written out
 * in full.
 */
#include <gtest/gtest.h>

#include <map>
#include <string>
#include <unordered_set>

#include "memtrack/src/memorytracking/callstack.h"
#include "memtrack/src/util/fatal.h"
#include "memtrack/src/util/wire.h"

namespace vantelo::memtrack {
namespace {

// A reader with two known functions and the registry's placeholder for the rest.
struct FakeReader {
  // The strings are function name, real file name and display name. The short file name is left
  // unset here.
  std::map<uint64_t, FunctionLocation> known = {
      {1, {"main", "/src/app.py", "app.py"}},
      {2, {"load", "/src/io.py", "io.py"}},
  };
  FunctionLocation get_function_and_filename_and_display_filename(FunctionId id) const {
    auto it = known.find(id.as_u64());
    return it != known.end() ? it->second : FunctionLocation{"UNKNOWN", "UNKNOWN", "UNKNOWN"};
  }
};

// Source lines by real file name; records what was asked.
struct FakeLines {
  // Keyed by the real file name, so a lookup by display name such as "app.py" would find nothing.
  // The texts keep their indentation, trailing blanks and newline to exercise the clean-up.
  std::map<std::pair<std::string, uint32_t>, std::string> lines = {
      {{"/src/app.py", 10}, "    x = load(path); y = 1  \n"},
      {{"/src/io.py", 3}, "\treturn f.read()\n"},
  };
  std::string get_source_line(std::string_view filename, uint32_t line) {
    auto it = lines.find({std::string(filename), line});
    // An unknown line gives empty text, not a failure; its source frame is then drawn with no text
    // after the leading U+2800.
    return it != lines.end() ? it->second : "";
  }
};

CallSiteId frame(uint64_t f, uint32_t line) { return CallSiteId{FunctionId(f), LineNumberInfo::LineNumber(line)}; }

TEST(CallstackAsString, RendersFramesOutermostFirst) {
  FakeReader reader;
  FakeLines lines;
  // Function 99 is not in the reader's map, so its frame shows the placeholder names but keeps its
  // line number.
  Callstack stack = Callstack::from_vec({frame(1, 10), frame(2, 3), frame(99, 7)});
  EXPECT_EQ(stack.as_string(false, reader, ";", lines), "app.py:10 (main);io.py:3 (load);UNKNOWN:7 (UNKNOWN)");
  EXPECT_EQ(stack.as_string(false, reader, " <- ", lines), "app.py:10 (main) <- io.py:3 (load) <- UNKNOWN:7 (UNKNOWN)");
}

TEST(CallstackAsString, EmptyStackHasItsOwnText) {
  FakeReader reader;
  FakeLines lines;
  EXPECT_EQ(Callstack().as_string(false, reader, ";", lines), "[No Python stack]");
  EXPECT_EQ(Callstack().as_string(true, reader, ";", lines), "[No Python stack]");
}

TEST(CallstackAsString, PostProcessingDrawsFunctionFirstAndAddsMaskedSourceLineFrames) {
  FakeReader reader;
  // Only function 2 gets a short name. The others show the fallback to the display name, as in
  // "main (app.py:10)".
  reader.known[2].short_filename = "pkg/io.py";
  FakeLines lines;
  Callstack stack = Callstack::from_vec({frame(1, 10), frame(2, 3), frame(99, 7)});
  // Stands for each blank in source text. A tab becomes eight of them, trailing blanks and the
  // newline are dropped, and a semicolon turns into U+FF1B because a plain one would read as the
  // separator between frames.
  const std::string sp = "\u12E4";
  // Separates the text shown for a frame from its detail.
  const std::string detail = "\u2063";
  // Each location is "function (short file:line)" with the display name in
  // its detail; each source frame keeps its location as its detail, so equal
  // source texts of different lines never merge.
  std::string expected = "main (app.py:10)" + detail + "app.py:10;\u2800" + sp + sp + sp + sp + "x" + sp + "=" + sp +
                         "load(path)\uFF1B" + sp + "y" + sp + "=" + sp + "1" + detail + "app.py:10;" +
                         "load (pkg/io.py:3)" + detail + "io.py:3;\u2800" + sp + sp + sp + sp + sp + sp + sp + sp +
                         "return" + sp + "f.read()" + detail + "io.py:3;" + "UNKNOWN (UNKNOWN:7)" + detail +
                         "UNKNOWN:7;\u2800" + detail + "UNKNOWN:7";
  EXPECT_EQ(stack.as_string(true, reader, ";", lines), expected);
  // The collapsed-stack form is untouched by short names.
  EXPECT_EQ(stack.as_string(false, reader, ";", lines), "app.py:10 (main);io.py:3 (load);UNKNOWN:7 (UNKNOWN)");
}

TEST(ShortenFilename, TheLongestMatchingRootWins) {
  // The first two roots overlap: the shorter one would leave "site-packages/pandas/core/frame.py"
  // for the pandas file. The closing slash is what keeps "/home/u/job/" from matching
  // "/home/u/jobs.py".
  const std::vector<std::string> roots = {"/usr/lib/python3.11/site-packages/", "/usr/lib/python3.11/", "/home/u/job/"};
  struct Case {
    const char* path;
    const char* shown;
  } cases[] = {
      {"/usr/lib/python3.11/threading.py", "threading.py"},
      {"/usr/lib/python3.11/site-packages/pandas/core/frame.py", "pandas/core/frame.py"},
      {"/home/u/job/etl/load.py", "etl/load.py"},
      {"/home/u/jobs.py", "/home/u/jobs.py"},            // a prefix of text, not of directories
      {"/usr/lib/python3.11/", "/usr/lib/python3.11/"},  // nothing would be left
      {"<frozen importlib._bootstrap>", "<frozen importlib._bootstrap>"},
  };
  for (const Case& c : cases) EXPECT_EQ(shorten_filename(c.path, roots), c.shown) << c.path;
  EXPECT_EQ(shorten_filename("/a/b.py", {}), "/a/b.py");
}

TEST(CallstackAsString, UntranslatedFrameIsAnInternalFailure) {
  FakeReader reader;
  FakeLines lines;
  // Rendering needs line numbers, so bytecode indexes must be translated beforehand. Printing the
  // 4 as if it were a line would mislead, hence the exception.
  Callstack stack = Callstack::from_vec({CallSiteId{FunctionId(1), LineNumberInfo::BytecodeIndex(4)}});
  try {
    stack.as_string(false, reader, ";", lines);
    FAIL() << "rendered a bytecode index";
  } catch (const InternalError& e) {
    EXPECT_STREQ(e.what(), "This should never happen.");
  }
}

TEST(Callstack, EqualityAndHashIgnoreCachedId) {
  std::vector<uint8_t> bytes = {1, 0, 0, 0, 0, 0, 0, 0,  // one frame
                                5, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 8,
                                0, 0, 0, 1, 1, 0, 0, 0, 2, 0, 0, 0};  // cached id (1, 2)
  wire::Decoder d{std::span<const uint8_t>(bytes)};
  Callstack decoded = Callstack::decode(d);
  ASSERT_TRUE(d.finish().ok());
  ASSERT_TRUE(decoded.cached_callstack_id().has_value());
  Callstack plain = Callstack::from_vec({frame(5, 8)});
  // If the cached id took part in equality or the hash, the same frames with and without one would
  // become two keys in a hash container.
  EXPECT_EQ(decoded, plain);
  EXPECT_EQ(std::hash<Callstack>()(decoded), std::hash<Callstack>()(plain));
  Callstack copy = decoded;
  EXPECT_EQ(copy.cached_callstack_id(), decoded.cached_callstack_id());
}

TEST(Callstack, FramesDifferingInVariantOrOrderDiffer) {
  std::unordered_set<Callstack> set = {
      Callstack::from_vec({frame(1, 2), frame(3, 4)}),
      Callstack::from_vec({frame(3, 4), frame(1, 2)}),
      Callstack::from_vec({frame(1, 2), CallSiteId{FunctionId(3), LineNumberInfo::BytecodeIndex(4)}}),
      Callstack::from_vec({frame(1, 2)}),
      Callstack(),
  };
  EXPECT_EQ(set.size(), 5u);
}

}  // namespace
}  // namespace vantelo::memtrack
