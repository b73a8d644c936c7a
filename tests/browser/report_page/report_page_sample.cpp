// Writes a sample report into a directory through the real report writer,
// with placeholder graphs standing in for the flamegraphs and the runtime
// outputs. The browser check opens the resulting index.html.
//
// Usage: report-page-sample <output directory> [version-check address]
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

#include "report/report_writer.h"
#include "report/speedscope.h"

namespace {

using vantelo::report::AddFile;
using vantelo::report::NativeThreadCounts;
using vantelo::report::ProcessHeading;
using vantelo::report::ThreadTimeline;
using vantelo::report::TimelineHTMLElement;
using vantelo::util::Error;
using vantelo::util::Result;
using vantelo::util::Status;

// A flamegraph-shaped placeholder: fixed pixel size with a view box, like the
// renderer's output, so the page has to scale it.
std::string placeholder_flamegraph(const std::string& title, const std::string& colour) {
  std::string svg =
      "<?xml version=\"1.0\" standalone=\"no\"?>\n"
      "<svg version=\"1.1\" width=\"1200\" height=\"230\" viewBox=\"0 0 1200 230\" "
      "xmlns=\"http://www.w3.org/2000/svg\">\n"
      "<rect x=\"0\" y=\"0\" width=\"1200\" height=\"230\" fill=\"#eeeeee\"/>\n"
      "<text id=\"title\" x=\"600\" y=\"30\" text-anchor=\"middle\" font-size=\"20\">" +
      title + "</text>\n";
  const char* names[] = {"main", "run_job", "load", "parse", "compute"};
  // Bars stack upwards from main: level 0 is 1180 wide at y 200, level 4 is 380 wide at y 80. Each
  // is 28 high in steps of 30, which leaves a gap of 2. The names array needs an entry for each
  // level.
  for (int level = 0; level < 5; ++level) {
    const int width = 1180 - level * 200;
    svg += "<rect class=\"frame\" x=\"10\" y=\"" + std::to_string(200 - level * 30) + "\" width=\"" +
           std::to_string(width) + "\" height=\"28\" fill=\"" + colour + "\"/>\n";
    svg +=
        "<text x=\"15\" y=\"" + std::to_string(219 - level * 30) + "\" font-size=\"14\">" + names[level] + "</text>\n";
  }
  return svg + "</svg>\n";
}

// A timeline-shaped placeholder: one column per time slice with a label every
// tenth of the run, so zooming and shifting are visible.
std::string placeholder_timeline(int thread) {
  std::string svg =
      "<?xml version=\"1.0\" standalone=\"no\"?>\n"
      "<svg version=\"1.1\" width=\"1200\" height=\"180\" viewBox=\"0 0 1200 180\" "
      "xmlns=\"http://www.w3.org/2000/svg\">\n"
      "<rect x=\"0\" y=\"0\" width=\"1200\" height=\"180\" fill=\"#fcfcfc\"/>\n";
  for (int slice = 0; slice < 100; ++slice) {
    // The state flips every 5 + thread slices, so the threads look different: thread 1 runs in
    // slices 0 to 5 and not in 6 to 11, while thread 3 changes every 8.
    const bool running = (slice / (5 + thread)) % 2 == 0;
    // Gives 2 to 5 levels: for thread 1, slice 0 has 2 + 1 % 4 = 3 and slice 1 has 2 + 8 % 4 = 2.
    // Five levels end at y 128, clear of the labels at 170.
    const int depth = 2 + (slice * 7 + thread) % 4;
    for (int level = 0; level < depth; ++level) {
      svg += "<rect x=\"" + std::to_string(slice * 12) + "\" y=\"" + std::to_string(10 + level * 24) +
             "\" width=\"12\" height=\"22\" fill=\"" +
             (level + 1 == depth ? (running ? "#b2b2ff" : "#ffb264") : "#e0a070") + "\"/>\n";
    }
  }
  for (int tenth = 0; tenth <= 10; ++tenth) {
    svg += "<text x=\"" + std::to_string(tenth * 120 + 2) + "\" y=\"170\" font-size=\"14\">T" + std::to_string(thread) +
           " " + std::to_string(tenth * 10) + "%</text>\n";
  }
  return svg + "</svg>\n";
}

// The time axis for the timelines. Width and height of 100% let it fill its container, while the
// view box keeps the coordinates at 1200 by 50.
std::string placeholder_axis() {
  std::string svg =
      "<?xml version=\"1.0\" standalone=\"no\"?>\n"
      "<svg id=\"svg\" width=\"100%\" height=\"100%\" xmlns=\"http://www.w3.org/2000/svg\" viewBox=\"0 0 1200 50\">\n"
      "<style>text { font: 14px monospace; fill: #000000; } svg { background-color: #fcfcfc; }</style>\n"
      "<path d=\"M0 36 H1199\" stroke=\"#000000\" stroke-width=\"1\" fill=\"none\"/>\n";
  for (int i = 0; i <= 10; ++i) {
    // Integer division makes i / 10 zero except at the last tick, which moves from 1200 to 1199,
    // the end of the base line, and so stays off the edge of the view box.
    const int x = i * 1200 / 10 - i / 10;
    // The outer labels grow inwards from their ticks; centred, half of each would fall outside the
    // view box.
    const char* anchor = i == 0 ? "start" : (i == 10 ? "end" : "middle");
    svg += "<path d=\"M" + std::to_string(x) + " 36 V26\" stroke=\"#000000\" stroke-width=\"1\" fill=\"none\"/>\n";
    svg += "<text x=\"" + std::to_string(x) + "\" y=\"24\" text-anchor=\"" + anchor + "\">" + std::to_string(i * 470) +
           "ms</text>\n";
  }
  return svg + "</svg>\n";
}

std::string placeholder_chart() {
  // Like the chart library's output after the width is dropped: only a view
  // box and preserveAspectRatio="none", so it stretches to the page width.
  std::string svg =
      "<svg  preserveAspectRatio=\"none\" height=\"288\" viewBox=\"0 0 1150 288\" "
      "xmlns=\"http://www.w3.org/2000/svg\">\n"
      "<rect x=\"0\" y=\"0\" width=\"1150\" height=\"288\" fill=\"#ffffff\"/>\n"
      "<polyline fill=\"none\" stroke=\"#b2b2ff\" stroke-width=\"3\" points=\"";
  for (int x = 0; x <= 1150; x += 50) {
    svg += std::to_string(x) + "," + std::to_string(40 + (x * 13) % 200) + " ";
  }
  return svg + "\"/>\n<text x=\"40\" y=\"30\" font-size=\"16\">CPU</text>\n</svg>\n";
}

}  // namespace

int main(int argc, char** argv) {
  if (argc < 2) {
    std::fprintf(stderr, "usage: %s <output directory> [version-check address]\n", argv[0]);
    return 2;
  }
  const std::filesystem::path out = argv[1];
  std::vector<std::string> written;
  // Holds out and written by reference, so it must not be called once main's locals are gone.
  // Paths must be relative: joining an absolute path to out would discard out.
  const AddFile add_file = [&](std::string_view path, std::string_view bytes) -> Status {
    const std::filesystem::path target = out / std::filesystem::path(path);
    std::error_code ec;
    // The error code keeps this from throwing and is not looked at: if the directory is missing,
    // the stream cannot open, the write does nothing, and the test of file below returns the
    // error.
    std::filesystem::create_directories(target.parent_path(), ec);
    std::ofstream file(target, std::ios::binary | std::ios::trunc);
    file.write(bytes.data(), static_cast<std::streamsize>(bytes.size()));
    if (!file) {
      return Error::of("cannot write " + target.string());
    }
    written.emplace_back(path);
    return vantelo::util::ok_status();
  };

  vantelo::report::ReportInputs inputs;
  // The angle brackets and the ampersand need escaping on the way into the page, or <sample build>
  // would be read as a tag.
  inputs.python_version = "3.8.18 (default, <sample build> & co)";
  inputs.version_check_url = argc > 2 ? argv[2] : "";
  inputs.write_memory_profiling = [](const AddFile& add) {
    vantelo::report::MemoryProfile profile;
    // 129444848 bytes, about 123.4 MiB. The figures and the memory chart below set the same peak;
    // change all three together, or the page contradicts itself.
    profile.peak_bytes = 123 * 1048576 + 470000;
    profile.lines_with_source = {"main;run_job;load 1000", "main;run_job;compute 3000"};
    // Eleven allocating lines, so the table shows its ten and drops one.
    for (int i = 0; i < 11; ++i) {
      profile.lines_plain.push_back(
          "/home/user/sample/job.py:40 (<module>);/home/user/sample/job.py:" + std::to_string(100 + i) +
          " (load_part_" + std::to_string(i) + "_with_a_long_descriptive_name) " + std::to_string((11 - i) * 1048576));
    }
    const auto render = [](const std::vector<std::string>&, bool reversed, const std::string& title) {
      return Result<std::string>(placeholder_flamegraph(title + (reversed ? " reversed" : ""), "#e8743b"));
    };
    return vantelo::report::write_memory_profiling(profile, render, add);
  };
  inputs.dump_profile = [](const AddFile& add) -> Result<std::vector<TimelineHTMLElement>> {
    // The two CPU time lines are the sample counts times 47000, 100 giving 4700000 and 60 giving
    // 2820000, so both profiles show the same proportions.
    const std::pair<const char*, std::string> files[] = {
        {"performance.prof",
         "/home/user/sample/job.py:40 (<module>);/usr/lib/python3.11/json/decoder.py:353 (raw_decode);"
         "\xE2\x9E\xA4 CPU \xE2\x9E\xA4 100\n"
         "/home/user/sample/job.py:40 (<module>);/home/user/sample/job.py:77 (compute);"
         "\xE2\x9E\xA4 CPU \xE2\x9E\xA4 60"},
        {"performance.svg", placeholder_flamegraph("Runtime flamegraph", "#a0a0ff")},
        {"performance-reversed.svg", placeholder_flamegraph("Runtime flamegraph reversed", "#a0a0ff")},
        {"cpu-time.prof",
         "/home/user/sample/job.py:40 (<module>);/usr/lib/python3.11/json/decoder.py:353 (raw_decode) 4700000\n"
         "/home/user/sample/job.py:40 (<module>);/home/user/sample/job.py:77 (compute) 2820000"},
        {"performance/timeline_axis.svg", placeholder_axis()},
        {"performance/thread-1.svg", placeholder_timeline(1)},
        {"performance/thread-2.svg", placeholder_timeline(2)},
        {"performance/nativethreads-1.svg", placeholder_chart()},
        {"performance/nativethreads-1.json", "{\"max_threads\":4}"},
        {"performance/thread-3.svg", placeholder_timeline(3)},
        {"performance.speedscope.json",
         vantelo::report::speedscope_threads_json(
             {{"Process 1 / Thread 1 (MainThread)",
               {"/home/user/sample/job.py:40 (<module>);/home/user/sample/job.py:77 (compute);"
                "\xE2\x9E\xA4 CPU \xE2\x9E\xA4"}}},
             47, "Runtime samples", "sample")},
    };
    for (const auto& [path, bytes] : files) {
      // The first file that cannot be added ends the dump: its error is returned in place of the
      // elements.
      if (Status added = add(path, bytes); !added) {
        return added.error();
      }
    }
    // Each graph path here must match a file added above. The order does the grouping: both
    // threads and the library's chart follow the heading of process 4242 and precede that of 4300.
    return std::vector<TimelineHTMLElement>{
        ProcessHeading{"Process 4242"},
        ThreadTimeline{"Thread 4242 timeline", "performance/thread-1.svg"},
        ThreadTimeline{"Thread 4250 timeline", "performance/thread-2.svg"},
        NativeThreadCounts{"libopenblas.so.0 threads", "performance/nativethreads-1.svg"},
        ProcessHeading{"Process 4300"},
        ThreadTimeline{"Thread 4300 timeline", "performance/thread-3.svg"},
    };
  };

  // These agree with the memory chart below: 4.7 s is its 4700 ms, and the peak at 3.29 s is its
  // 3290 ms.
  inputs.figures.wall_seconds = 4.7;
  inputs.figures.cpu_user_seconds = 3.9;
  inputs.figures.cpu_system_seconds = 0.4;
  inputs.figures.peak_bytes = 123 * 1048576 + 470000;
  inputs.figures.peak_at_seconds = 3.29;
  inputs.figures.path_roots = {"/home/user/sample/", "/usr/lib/python3.11/"};
  inputs.figures.program_files =
      vantelo::report::ProgramFiles({{"/home/user/sample/", true}, {"/usr/lib/python3.11/", false}});
  // A chart across the sample's 4.7 s: memory grows to its peak at 70% of
  // the run, then falls back.
  inputs.memory_over_time = [] {
    vantelo::report::MemoryOverTime memory;
    memory.duration_ms = 4700;
    // Spans of 47 ms join without gaps: the first is 0 to 47, the last 4653 to 4700, the full
    // duration.
    for (std::uint64_t tick = 0; tick < 100; ++tick) {
      // Climbs to 123200000 at tick 70, which starts at 3290 ms, drops to 87000000 at tick 71 and
      // ends at 3000000. The peak set below is a little above the tallest span.
      const std::uint64_t bytes = tick <= 70 ? tick * 1760000 : (100 - tick) * 3000000;
      memory.spans.push_back({tick * 47, (tick + 1) * 47, bytes});
    }
    memory.peak_bytes = 123 * 1048576 + 470000;
    memory.peak_at_ms = 3290;
    return std::optional<vantelo::report::MemoryOverTime>(memory);
  };

  // The job name holds a tag, an ampersand and quotes, which need escaping before they enter the
  // markup.
  const Status status = vantelo::report::write_report(inputs, add_file, "sample <job> & \"friends\"",
                                                      std::chrono::system_clock::now() - std::chrono::seconds(95));
  if (!status) {
    std::fprintf(stderr, "report-page-sample: %s\n", status.error().message.c_str());
    return 1;
  }
  for (const std::string& path : written) {
    std::printf("%s\n", path.c_str());
  }
  return 0;
}
