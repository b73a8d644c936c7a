#pragma once
// The end-of-job storage sequence: build the encrypted report archive once,
// upload it when the job has a storage-service session, then unpack it into
// the output directory. A problem with the local copy is handed back beside
// the result, not as an error: the report was generated (perhaps uploaded),
// and the user is told about it and why it is not on disk. A local copy is
// whole or absent: nothing of a failed unpack is left behind.
//
// A failed or timed-out upload does not cost the user the local copy: the
// archive is unpacked into the output directory all the same, and the
// upload's error is handed back beside the result for the caller to show.
#include <chrono>
#include <filesystem>
#include <functional>
#include <optional>
#include <string>

#include "report_archive/src/archiver.h"
#include "storage_client/src/lib/job_session.h"
#include "vantelo/util/result.h"

namespace vantelo::job {

struct StoredReport {
  std::optional<std::filesystem::path> report_directory;
  std::optional<std::string> download_key;
  std::optional<std::string> decryption_key;
  // The upload failed or timed out (its full text, with both statuses); the
  // keys are then absent and the local copy was written anyway.
  std::optional<std::string> upload_error;
  // The upload did not end within its time and was left to itself.
  bool upload_abandoned = false;
  // An output directory was given but the report could not be written there
  // (report_directory is then absent): why, in one line.
  std::optional<std::string> local_error;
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

// The keys are returned only when the archive was uploaded and the service
// gave a download key; the decryption key is then `encryption_key`.
util::Result<StoredReport> store_and_upload_report(const storage_client::JobSession* session,
                                                   const ReportWriter& write_report, std::chrono::milliseconds wait_for,
                                                   const std::optional<OutputDirectory>& write_to_directory,
                                                   const std::string& encryption_key);

}  // namespace vantelo::job
