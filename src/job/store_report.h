#pragma once
// The end-of-job storage sequence without a storage-service session: build
// the encrypted report archive once, then unpack it into the output
// directory. Problems with the local copy are logged, not returned: the
// report was generated, and the user is still told about it.
#include <filesystem>
#include <functional>
#include <optional>
#include <string>

#include "report_archive/src/archiver.h"
#include "util/result.h"

namespace vantelo::job {

struct StoredReport {
  std::optional<std::filesystem::path> report_directory;
  std::optional<std::string> download_key;
  std::optional<std::string> decryption_key;
};

// Adds the report's files to the archive.
using ReportWriter = std::function<util::Status(report_archive::Archiver& archive)>;

// Where a job's report goes on disk.
struct OutputDirectory {
  std::filesystem::path path;
  // The directory did not exist when the job started: it is created now, by
  // us, and the report is written only into that new directory. Whatever
  // else stands at the path by then (a file, a directory, a symlink planted
  // while the job ran) makes the local copy fail instead of being written
  // through.
  bool create = false;
};

util::Result<StoredReport> store_and_upload_report(const ReportWriter& write_report,
                                                   const std::optional<OutputDirectory>& write_to_directory,
                                                   const std::string& encryption_key);

}  // namespace vantelo::job
