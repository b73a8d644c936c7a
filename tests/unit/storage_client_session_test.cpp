// The storage client against a fault-injecting local HTTP server: each edge
// of registration and upload, with every log record captured at the most
// verbose level and searched for the access secret.
#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <mutex>
#include <string>
#include <vector>

#include "api/requests.h"
#include "lib/backoff.h"
#include "lib/hooks.h"
#include "lib/job_session.h"
#include "storage_client_test_server.h"

namespace vantelo::storage_client {
namespace {

using namespace std::chrono_literals;
using testing::HttpRequest;
using testing::HttpResponse;
using testing::TestHttpServer;
using Clock = std::chrono::steady_clock;

constexpr const char* ACCESS_KEY = "access-key-1";
constexpr const char* SECRET = "s3cr3t-never-logged";
constexpr const char* JOB_UUID = "8D3E4F5A-1B2C-4D5E-8F90-A1B2C3D4E5F6";
constexpr const char* JOB_ID = "8d3e4f5a-1b2c-4d5e-8f90-a1b2c3d4e5f6";

// Never destroyed: an upload that timed out goes on in its own thread and
// may log its end after the test, even while the process exits.
std::mutex& LOG_LOCK = *new std::mutex;
std::vector<std::string>& LOG = *new std::vector<std::string>;  // guarded by LOG_LOCK

std::vector<std::string> log_lines() {
  std::lock_guard<std::mutex> g(LOG_LOCK);
  return LOG;
}
size_t count_lines(const std::string& needle) {
  auto lines = log_lines();
  return static_cast<size_t>(std::count_if(lines.begin(), lines.end(),
                                           [&](const std::string& l) { return l.find(needle) != std::string::npos; }));
}

class Session : public ::testing::Test {
 protected:
  void SetUp() override {
    set_log_sink([](LogLevel level, std::string_view m) {
      std::lock_guard<std::mutex> g(LOG_LOCK);
      LOG.push_back((level == LogLevel::Error ? "ERROR " : "INFO ") + std::string(m));
    });
    std::lock_guard<std::mutex> g(LOG_LOCK);
    LOG.clear();
  }
  void TearDown() override {
    for (const auto& line : log_lines()) EXPECT_EQ(line.find(SECRET), std::string::npos) << line;
  }

  static JobSession start(const std::string& url, BackoffSettings backoff = {}) {
    auto s = JobSession::register_session(url, Credentials{ACCESS_KEY, SECRET}, backoff);
    if (!s) ADD_FAILURE() << s.error().message;
    return std::move(s).value();
  }
  static JobSession::Archive archive() {
    return std::make_shared<const std::vector<std::uint8_t>>(std::vector<std::uint8_t>{'O', 'R', 'V', '1', 0, 1, 2});
  }
  static std::string error_of(const util::Result<std::optional<std::string>>& r) {
    if (!r) return r.error().message;
    return "<no error>";
  }
};

HttpResponse created(const char* download_key_json) {
  return {200, std::string("{\"id\": \"") + JOB_UUID + "\", \"download_key\": " + download_key_json + ", \"x\": 1}"};
}

TEST_F(Session, RegistersThenUploadsTheArchiveWithBasicAuthentication) {
  TestHttpServer server([](const HttpRequest& r, int) {
    if (r.path == "/v1/jobs/create") return created("\"dk-123\"");
    return HttpResponse{200, "\"stored\""};
  });
  JobSession session = start(server.url());
  auto result = session.upload(archive(), 10s);
  ASSERT_TRUE(result.ok()) << error_of(result);
  EXPECT_EQ(*result, "dk-123");
  EXPECT_EQ(session.inner().registration_status().display(), std::string("registered (id: ") + JOB_ID + ")");
  EXPECT_EQ(session.registration_info()->download_key, "dk-123");
  EXPECT_TRUE(session.inner().is_cancelled());

  auto requests = server.requests();
  ASSERT_EQ(requests.size(), 2u);
  EXPECT_EQ(requests[0].method, "POST");
  EXPECT_EQ(requests[0].headers["content-length"], "0");
  EXPECT_EQ(requests[1].path, std::string("/v1/jobs/") + JOB_ID + "/report");
  EXPECT_EQ(requests[1].body, std::string("ORV1\0\1\2", 7));
  // base64("access-key-1:s3cr3t-never-logged")
  for (const auto& r : requests) {
    EXPECT_EQ(r.headers.at("authorization"), "Basic YWNjZXNzLWtleS0xOnMzY3IzdC1uZXZlci1sb2dnZWQ=");
  }
  EXPECT_GE(count_lines("INFO Register job, HTTP call{base_url=" + server.url() + ", api_access_key=access-key-1}"),
            1u);
  EXPECT_EQ(count_lines("ERROR"), 0u);
}

// Client errors end registration after one attempt; the upload then reports
// why, with both statuses, and never sends the archive.
TEST_F(Session, ClientErrorsAreNotRetried) {
  struct Case {
    int status;
    std::string upload_error_starts;
    std::string registration;
  } cases[] = {
      {401, "Error:\nFailed to authenticate: Make sure you're using the correct API key and secret.\n\n.\n",
       "authorization failure (Make sure you're using the correct API key and secret.)"},
      {404, "Error:\nRegistration failed: HTTP status 404 for url (", "unregistered (HTTP status 404 for url ("},
  };
  for (const auto& c : cases) {
    TestHttpServer server([&](const HttpRequest&, int) { return HttpResponse{c.status, "{}"}; });
    JobSession session = start(server.url());
    const auto t0 = Clock::now();
    std::string error = error_of(session.upload(archive(), 30s));
    EXPECT_EQ(error.rfind(c.upload_error_starts, 0), 0u) << error;
    EXPECT_NE(error.find("Registration status:\n" + c.registration), std::string::npos) << error;
    EXPECT_NE(error.find("Upload status:\nNot started, blocked on job registration."), std::string::npos) << error;
    EXPECT_EQ(server.requests().size(), 1u) << c.status;
    // 401 fails the upload at once; anything else waits out the
    // registration (100 looks, 50 ms apart).
    if (c.status == 401) {
      EXPECT_LT(Clock::now() - t0, 2s);
    }
    EXPECT_EQ(count_lines("Failed to register with the server"), 0u);
  }
}

// Server errors are retried with growing intervals; the retry is logged only
// once an interval passes 500 ms. No jitter here, and a higher ceiling, so
// that the intervals are 50, 100, 200, 400, 800 ms.
TEST_F(Session, ServerErrorsAreRetriedWithGrowingIntervals) {
  TestHttpServer server([](const HttpRequest&, int i) { return i < 5 ? HttpResponse{503, "busy"} : created("null"); });
  BackoffSettings backoff;
  backoff.randomization = 0;
  backoff.max_interval = 800ms;
  JobSession session = start(server.url(), backoff);
  for (auto t0 = Clock::now(); !session.registration_info() && Clock::now() - t0 < 10s;) {
    std::this_thread::sleep_for(20ms);
  }
  ASSERT_TRUE(session.registration_info());
  auto requests = server.requests();
  ASSERT_EQ(requests.size(), 6u);
  const long expected[] = {50, 100, 200, 400, 800};
  for (int i = 0; i < 5; ++i) {
    const auto gap =
        std::chrono::duration_cast<std::chrono::milliseconds>(requests[i + 1].received - requests[i].received);
    EXPECT_GE(gap.count(), expected[i]) << i;
    EXPECT_LT(gap.count(), expected[i] + 400) << i;
  }
  EXPECT_EQ(count_lines("ERROR =vantelo= Failed to register with the server: HTTP status 503"), 1u);
  EXPECT_EQ(session.inner().registration_status().display(), std::string("registered (id: ") + JOB_ID + ")");
}

// No download key: the service keeps nothing, so the end of the job is an
// empty request and the user gets no key.
TEST_F(Session, WithoutADownloadKeyTheUploadIsEmpty) {
  TestHttpServer server([](const HttpRequest& r, int) {
    return r.path == "/v1/jobs/create" ? created("null") : HttpResponse{200, "null"};
  });
  JobSession session = start(server.url());
  auto result = session.upload(archive(), 10s);
  ASSERT_TRUE(result.ok()) << error_of(result);
  EXPECT_FALSE(*result);
  auto requests = server.requests();
  ASSERT_EQ(requests.size(), 2u);
  EXPECT_EQ(requests[1].headers["content-length"], "0");
  EXPECT_EQ(requests[1].body, "");
}

TEST_F(Session, AnUploadSlowerThanTheWaitTimesOutWithBothStatuses) {
  TestHttpServer server([](const HttpRequest& r, int) {
    if (r.path == "/v1/jobs/create") return created("\"dk\"");
    return HttpResponse{200, "null", 3s};
  });
  JobSession session = start(server.url());
  const auto t0 = Clock::now();
  std::string error = error_of(session.upload(archive(), 1s));
  EXPECT_LT(Clock::now() - t0, 2500ms);
  EXPECT_EQ(error, std::string("Upload timed out.\nRegistration status:\nregistered (id: ") + JOB_ID +
                       ")\n\nUpload status:\ntrying to upload");
}

TEST_F(Session, AFailingUploadIsTriedFiveTimes) {
  TestHttpServer server([](const HttpRequest& r, int) {
    return r.path == "/v1/jobs/create" ? created("\"dk\"") : HttpResponse{500, "oops"};
  });
  JobSession session = start(server.url());
  std::string error = error_of(session.upload(archive(), 30s));
  EXPECT_EQ(server.requests().size(), 6u);
  EXPECT_EQ(error.rfind("Error:\nFailed to finish the job: HTTP status 500 for url (", 0), 0u) << error;
  EXPECT_NE(error.find("\n\nUpload status:\nHTTP status 500 for url ("), std::string::npos) << error;
  EXPECT_EQ(count_lines("ERROR =vantelo= Failed to finish the job: HTTP status 500"), 5u);
  EXPECT_EQ(count_lines("ERROR Upload job report, HTTP call: error=HTTP status 500"), 5u);
}

// A reply that cannot be decoded has no status: registration retries it (and
// the upload waits it out), each upload attempt is retried too. The reply
// forms themselves are in the CreateJobResult table below.
TEST_F(Session, AMalformedReplyIsADecodingError) {
  struct Case {
    HttpResponse create;
    HttpResponse upload;
    const char* error;
  } cases[] = {
      {{200, "{\"download_key\": \"k\"}"}, {}, "missing field `id`"},
      {created("\"k\""), {200, "{\"a\": 1}"}, "expected JSON null or a string"},
  };
  for (const auto& c : cases) {
    TestHttpServer server([&](const HttpRequest& r, int) { return r.path == "/v1/jobs/create" ? c.create : c.upload; });
    JobSession session = start(server.url());
    std::string error = error_of(session.upload(archive(), 30s));
    EXPECT_NE(error.find(std::string("error decoding response body: ") + c.error), std::string::npos) << error;
  }
}

// A service that is down for the whole job: about 5 s of waiting for the
// registration at the end, then a clear error; the retries stop.
TEST_F(Session, AServiceThatIsDownCostsAboutFiveSeconds) {
  JobSession session = start(TestHttpServer::closed_port_url());
  const auto t0 = Clock::now();
  std::string error = error_of(session.upload(archive(), 600s));
  const auto waited = Clock::now() - t0;
  EXPECT_GE(waited, 4500ms);
  EXPECT_LT(waited, 9s);
  EXPECT_EQ(error.rfind("Error:\nRegistration failed: error sending request for url (http://127.0.0.1:", 0), 0u)
      << error;
  EXPECT_NE(error.find("Registration status:\nunregistered (error sending request"), std::string::npos) << error;
  EXPECT_TRUE(session.inner().is_cancelled());
}

TEST(CreateJobResult, Decoding) {
  struct Case {
    const char* body;
    const char* id;  // nullptr: a decoding error
    std::optional<std::string> download_key;
  } cases[] = {
      {"{\"id\": \"8d3e4f5a-1b2c-4d5e-8f90-a1b2c3d4e5f6\"}", JOB_ID, std::nullopt},
      {"{\"id\": \"8D3E4F5A1B2C4D5E8F90A1B2C3D4E5F6\", \"download_key\": \"k\"}", JOB_ID, "k"},
      {"{\"id\": \"8d3e4f5a-1b2c-4d5e-8f90-a1b2c3d4e5f6\", \"download_key\": null}", JOB_ID, std::nullopt},
      {"{\"id\": \"8d3e4f5a-1b2c-4d5e-8f90-a1b2c3d4e5f\"}", nullptr, std::nullopt},
      {"{\"id\": \"8d3e4f5a-1b2c-4d5e-8f90+a1b2c3d4e5f6\"}", nullptr, std::nullopt},
      {"{\"id\": \"zd3e4f5a-1b2c-4d5e-8f90-a1b2c3d4e5f6\"}", nullptr, std::nullopt},
      {"{\"id\": 7}", nullptr, std::nullopt},
      {"{\"id\": \"8d3e4f5a-1b2c-4d5e-8f90-a1b2c3d4e5f6\", \"download_key\": 3}", nullptr, std::nullopt},
      {"[]", nullptr, std::nullopt},
      {"", nullptr, std::nullopt},
  };
  for (const auto& c : cases) {
    auto r = parse_create_job_result(c.body);
    if (c.id == nullptr) {
      EXPECT_FALSE(r.ok()) << c.body;
      continue;
    }
    ASSERT_TRUE(r.ok()) << c.body << ": " << r.error().message;
    EXPECT_EQ(r->id, c.id);
    EXPECT_EQ(r->download_key, c.download_key) << c.body;
  }
}

TEST(Credentials, GoOnlyOverHttpsOrToThisMachine) {
  struct Case {
    const char* url;
    bool sent;
  } cases[] = {
      {"https://api.vantelo.dev", true},
      {"HTTPS://reports.example.com:8443/base", true},
      {"http://127.0.0.1:8470", true},
      {"http://127.9.9.9", true},
      {"http://localhost:8470/", true},
      {"http://LOCALHOST", true},
      {"http://[::1]:8470", true},
      {"http://[::ffff:127.0.0.1]:80", true},
      {"http://reports.example.com", false},
      {"http://10.0.0.5:8470", false},
      {"http://128.0.0.1", false},
      {"http://127.0.0.1.example.com", false},
      {"http://localhost.example.com", false},
      {"http://127.0.0.1@evil.example.com/", false},  // the host is after the '@'
      {"http://[::2]:80", false},
      {"http://[::1", false},
      {"ftp://127.0.0.1", false},
      {"", false},
  };
  for (const auto& c : cases) EXPECT_EQ(keeps_credentials_private(c.url), c.sent) << c.url;
}

TEST(Backoff, GrowsToItsCeilingWithinTheJitterAndStopsAtTheDeadline) {
  auto now = Clock::time_point{};
  auto clock = [&] { return now; };
  struct Case {
    double unit;
    std::vector<long> waits;
  } cases[] = {
      {0.5, {50, 100, 200, 400, 500, 500}},
      {0.0, {37, 75, 150, 300, 375, 375}},
      {0.999, {62, 125, 250, 500, 625, 625}},
  };
  for (const auto& c : cases) {
    Backoff b(
        {}, [&] { return c.unit; }, clock);
    for (long expected : c.waits) {
      auto w = b.next();
      ASSERT_TRUE(w);
      EXPECT_NEAR(static_cast<double>(w->count()), static_cast<double>(expected), 1.0) << c.unit;
    }
  }
  Backoff b(
      {}, [] { return 0.5; }, clock);
  now += 15min - 60ms;
  EXPECT_TRUE(b.next());   // 50 ms: ends inside the 15 minutes
  EXPECT_FALSE(b.next());  // 100 ms: would end after them
}

}  // namespace
}  // namespace vantelo::storage_client
