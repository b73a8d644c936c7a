// Writes the sample graphs that check_flamegraph.mjs opens in a browser:
// argv[1] a peak-memory flamegraph drawn with the memory report's settings
// (byte counts shown as MiB, source-line frames, post-processed), argv[2] a
// thread timeline drawn as a flame chart.
#include <cstdio>
#include <fstream>
#include <string>
#include <vector>

#include "memtrack/src/flamegraph/flamegraph.h"
#include "memtrack/src/flamegraph/get_flamegraph.h"

namespace fg = vantelo::memtrack::flamegraph;
namespace mt = vantelo::memtrack;

namespace {

constexpr std::uint64_t MIB = 1048576;
const std::string SPACE = "\xE1\x8B\xA4";      // masked space of a source line
const std::string SEMICOLON = "\xEF\xBC\x9B";  // masked ";" of a source line
const std::string SOURCE = "\xE2\xA0\x80";     // starts a source-line frame

std::string source_frame(const std::string& location, const std::string& code) {
  std::string masked;
  for (char c : code) masked += c == ' ' ? SPACE : c == ';' ? SEMICOLON : std::string(1, c);
  return location + ";" + SOURCE + masked;
}

bool write(const char* path, const std::string& text) {
  std::ofstream out(path, std::ios::binary);
  out << text;
  return static_cast<bool>(out);
}

}  // namespace

int main(int argc, char** argv) {
  if (argc != 3) {
    std::fprintf(stderr, "usage: %s MEMORY_SVG TIMELINE_SVG\n", argv[0]);
    return 2;
  }
  const std::string main_frame = source_frame("job.py:40 (<module>)", "main()");
  const std::string load = source_frame("job.py:12 (main)", "frame = load_data(path)");
  const std::string transform = source_frame("job.py:13 (main)", "result = transform(frame); save(result)");
  const std::vector<std::string> memory_lines = {
      main_frame + ";" + load + ";" + source_frame("io.py:88 (load_data)", "raw = f.read()") + " " +
          std::to_string(50 * MIB),
      main_frame + ";" + load + ";" + source_frame("io.py:91 (load_data)", "return parse(raw)") + ";" +
          source_frame("parse.py:7 (parse)", "    rows = [split(line) for line in raw]") + " " +
          std::to_string(30 * MIB),
      main_frame + ";" + transform + ";" + source_frame("ops.py:20 (transform)", "out = np.zeros((n, m))") + " " +
          std::to_string(15 * MIB),
      main_frame + ";" + transform + ";" + source_frame("ops.py:25 (transform)", "out[mask] = values * 2") + " " +
          std::to_string(4 * MIB),
      main_frame + ";" + source_frame("job.py:14 (main)", "cache = {k: <tag> & v}") + " " + std::to_string(MIB),
      // Far below the minimum width: must not be drawn.
      main_frame + ";" + source_frame("job.py:15 (main)", "tiny = []") + " 1024",
  };

  const fg::Options memory = mt::flamegraph_options(false, "Peak tracked memory usage (100.0 MiB)", "MiB");
  auto memory_done = mt::get_flamegraph_with_options(
      memory_lines, true, memory,
      std::string("\xE2\x9F\xB2 Left/right order has no semantic meaning in this graph \xE2\x9F\xB2"));
  if (!memory_done) {
    std::fprintf(stderr, "memory flamegraph: %s\n", memory_done.error().message.c_str());
    return 1;
  }

  // A thread that starts late, runs, waits and runs again; newest first.
  const std::string cpu = "\xE2\x9E\xA4 CPU \xE2\x9E\xA4";
  const std::string waiting = "\xE2\xA7\x97 Waiting \xE2\xA7\x97";
  std::vector<std::string> timeline_lines;
  for (int i = 0; i < 30; ++i) timeline_lines.push_back("job.py:40 (<module>);job.py:13 (main);" + cpu + " 47");
  for (int i = 0; i < 20; ++i) timeline_lines.push_back("job.py:40 (<module>);job.py:12 (main);" + waiting + " 47");
  for (int i = 0; i < 30; ++i) timeline_lines.push_back("job.py:40 (<module>);job.py:12 (main);" + cpu + " 47");
  for (int i = 0; i < 10; ++i) timeline_lines.push_back("\xE2\x96\xB7 (Unstarted thread) \xE2\x96\xB7 47");
  fg::Options timeline;
  timeline.title = "";
  timeline.count_name = "ms";
  timeline.font_type = "monospace";
  timeline.font_size = 16;
  timeline.frame_height = 22;
  timeline.background = fg::Rgb{252, 252, 252};
  timeline.inverted = true;
  timeline.no_sort = true;
  timeline.colour_by_width = true;
  timeline.flame_chart = true;
  timeline.function_attributes = cpu + "\tclass=running-frame\n" + waiting + "\tclass=waiting-frame\n";
  // Timelines restyle frames by class in place of the closing tags; the
  // colours must win over the renderer's own.
  timeline.document_end =
      "\n</svg>\n<style type=\"text/css\">\n"
      ".waiting-frame rect { fill: #ffb264; }\n"
      ".running-frame rect { fill: #b2b2ff; }\n"
      "#frames rect { clip-path: polygon(0% 0%, max(100% - 10px, 10px) 0%, 100% 50%, "
      "max(100% - 10px, 10px) 100%, 0% 100%); }\n"
      "</style>\n</svg>\n";
  auto timeline_svg = fg::render(timeline_lines, timeline);
  if (!timeline_svg) {
    std::fprintf(stderr, "timeline: %s\n", timeline_svg.error().message.c_str());
    return 1;
  }
  const std::string& timeline_text = *timeline_svg;
  if (!write(argv[1], *memory_done) || !write(argv[2], timeline_text)) {
    std::perror("write");
    return 1;
  }
  return 0;
}
