/*
 * Turns the caller's writer callback into a finished encrypted archive, then decrypts that same
 * archive with the same key to produce the local copy.
 */
#include "job/store_report.h"

#include "util/logging.h"

namespace vantelo::job {

util::Result<StoredReport> store_and_upload_report(const ReportWriter& write_report,
                                                   const std::optional<std::filesystem::path>& write_to_directory,
                                                   const std::string& encryption_key) {
  auto archiver = report_archive::ArchiverV1::create(encryption_key);
  if (!archiver) return util::Error::of(archiver.error());
  // Any failure up to finish() returns before the output directory is touched, so a report that
  // could not be built leaves nothing on disk.
  if (auto st = write_report(*archiver); !st) return st.error();
  auto archive = archiver->finish();
  if (!archive) return util::Error::of(archive.error());

  // Both keys stay empty on this path, since nothing is uploaded here.
  StoredReport result;
  if (write_to_directory) {
    std::error_code ec;
    std::filesystem::create_directories(*write_to_directory, ec);
    if (ec) util::log_error("Failed to create report directory: " + ec.message());
    auto unpacked = report_archive::unpack(*archive, encryption_key, *write_to_directory);
    if (!unpacked) util::log_error("Failed to write report to disk: " + unpacked.error());
    result.report_directory = write_to_directory;
  }
  return result;
}

}  // namespace vantelo::job
