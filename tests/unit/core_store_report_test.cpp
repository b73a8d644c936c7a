// The end-of-job storage sequence, with and without a session against a
// local HTTP server: whatever the upload does, the local copy is written.
#include <gtest/gtest.h>
#include <stdlib.h>

#include <filesystem>
#include <fstream>
#include <sstream>

#include "report/store_report.h"
#include "report_archive/src/combo_key.h"
#include "storage_client_test_server.h"

namespace vantelo::job {
namespace {

using namespace std::chrono_literals;
using testing::HttpRequest;
using testing::HttpResponse;
using testing::TestHttpServer;
namespace fs = std::filesystem;

constexpr const char* JOB_ID = "8d3e4f5a-1b2c-4d5e-8f90-a1b2c3d4e5f6";

class StoreReport : public ::testing::Test {
 protected:
  void SetUp() override {
    // mkdtemp fills in the six X characters in place, so it needs a writable string, which
    // afterwards holds the real path.
    std::string tmpl = (fs::temp_directory_path() / "vantelo-store-test-XXXXXX").string();
    ASSERT_NE(::mkdtemp(tmpl.data()), nullptr);
    root = tmpl;
    // Each test gets a fresh key, and the stored result is expected to return this same key for
    // decryption.
    auto k = report_archive::generate_combo_key();
    ASSERT_TRUE(k.ok());
    key = *k;
  }
  void TearDown() override { fs::remove_all(root); }

  static util::Status write(report_archive::Archiver& a) {
    if (auto st = a.add_file("index.html", "<html>report</html>"); !st) return st.error();
    return util::ok_status();
  }
  // A missing file reads as an empty string, so the comparison fails instead of the test throwing.
  std::string index_in(const fs::path& dir) const {
    std::ifstream f(dir / "index.html");
    std::stringstream s;
    s << f.rdbuf();
    return s.str();
  }

  fs::path root;
  std::string key;
};

// Each case pairs the server's answers with the expected result. The checks on the local directory
// and its content are the same for all cases, including the timeout and the refused registration.
TEST_F(StoreReport, TheLocalCopyIsWrittenWhateverTheUploadDoes) {
  struct Case {
    const char* what;
    HttpResponse create;
    HttpResponse upload;
    std::optional<std::string> download_key;
    const char* upload_error;  // start of the error, or nullptr
  } cases[] = {
      {"stored",
       {200, std::string("{\"id\":\"") + JOB_ID + "\",\"download_key\":\"dk\"}"},
       {200, "null"},
       "dk",
       nullptr},
      {"no download key",
       {200, std::string("{\"id\":\"") + JOB_ID + "\",\"download_key\":null}"},
       {200, "null"},
       std::nullopt,
       nullptr},
      {"upload too slow",
       {200, std::string("{\"id\":\"") + JOB_ID + "\",\"download_key\":\"dk\"}"},
       {200, "null", 3s},
       std::nullopt,
       "Upload timed out.\nRegistration status:\nregistered"},
      {"wrong credentials", {401, ""}, {}, std::nullopt, "Error:\nFailed to authenticate: "},
  };
  for (const auto& c : cases) {
    // Only the create path gets the registration answer; any other request gets the upload answer.
    TestHttpServer server([&](const HttpRequest& r, int) { return r.path == "/v1/jobs/create" ? c.create : c.upload; });
    auto session = storage_client::JobSession::register_session(server.url(), {"key", "secret"});
    // This has to hold even when the server answers 401: a refused registration surfaces later, in
    // the upload error.
    ASSERT_TRUE(session.ok()) << session.error().message;
    // A directory for each case keeps an earlier case's page from satisfying the check.
    const fs::path dir = root / c.what;
    // The slow upload answers after 3 s; the others get ample time.
    const auto wait_for = c.upload.delay > 0s ? std::chrono::milliseconds(1s) : std::chrono::milliseconds(20s);
    auto stored = store_and_upload_report(&*session, write, wait_for, OutputDirectory{dir, true}, key);
    ASSERT_TRUE(stored.ok()) << c.what;
    EXPECT_EQ(stored->download_key, c.download_key) << c.what;
    // The decryption key is returned only together with a download key. An upload that succeeds
    // without a download key therefore yields neither key, and no error either.
    EXPECT_EQ(stored->decryption_key, c.download_key ? std::optional<std::string>(key) : std::nullopt) << c.what;
    if (c.upload_error) {
      ASSERT_TRUE(stored->upload_error) << c.what;
      // Searching backwards from position 0 can match only at the start, so this is a prefix test;
      // the rest of the message is not compared.
      EXPECT_EQ(stored->upload_error->rfind(c.upload_error, 0), 0u) << *stored->upload_error;
    } else {
      EXPECT_FALSE(stored->upload_error) << c.what << ": " << *stored->upload_error;
    }
    EXPECT_EQ(stored->report_directory, dir) << c.what;
    EXPECT_EQ(index_in(dir), "<html>report</html>") << c.what;
  }
}

TEST_F(StoreReport, WithoutASessionNothingIsSent) {
  // A null session means local storage only: the report is written, and both keys and the upload
  // error stay empty.
  auto stored = store_and_upload_report(nullptr, write, 1s, OutputDirectory{root / "out", true}, key);
  ASSERT_TRUE(stored.ok());
  EXPECT_FALSE(stored->download_key || stored->decryption_key || stored->upload_error);
  EXPECT_EQ(index_in(root / "out"), "<html>report</html>");
}

}  // namespace
}  // namespace vantelo::job
