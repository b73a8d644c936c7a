/*
 * Sends the service's two POST requests through the run-time loaded libcurl table and decodes the
 * replies. register_job and upload_report each open a Span, build the URL by plain concatenation
 * and call post, which returns the raw reply or a ClientError; the caller then checks the JSON. An
 * error carries an HTTP status only when the server answered with 400 or more, and the
 * registration loop decides on retries by it. keeps_credentials_private stands apart: it judges a
 * base URL by its text alone, without a name lookup.
 */
#include "api/requests.h"

#include <arpa/inet.h>

#include <algorithm>
#include <cctype>
#include <memory>
#include <nlohmann/json.hpp>

#include "lib/curl.h"
#include "lib/hooks.h"

namespace vantelo::storage_client {
namespace {

// Replies larger than this are not ours: the service answers with a small
// JSON value.
constexpr std::size_t MAX_REPLY_BYTES = 1 << 20;

struct Reply {
  long status = 0;
  std::string body;
  bool overflow = false;
};

// libcurl may deliver one body in several pieces, so the limit applies to the total so far. A body
// of exactly 1048576 bytes passes; a piece that would go past that is dropped whole and marks the
// reply as overflowed.
size_t collect(char* data, size_t size, size_t count, void* user) {
  auto* reply = static_cast<Reply*>(user);
  const size_t n = size * count;
  if (reply->body.size() + n > MAX_REPLY_BYTES) {
    reply->overflow = true;
    return 0;  // makes libcurl stop with a write error
  }
  reply->body.append(data, n);
  return n;
}

// Each deleter carries the table because libcurl is not linked: its free functions are reached
// only through these pointers.
struct EasyDeleter {
  const Curl* curl;
  void operator()(CURL* h) const { curl->easy_cleanup(h); }
};
struct ListDeleter {
  const Curl* curl;
  void operator()(curl_slist* l) const { curl->slist_free_all(l); }
};

// One POST. `body` none: no body, Content-Length 0.
ClientResult<Reply> post(const std::string& url, const Credentials& credentials,
                         std::optional<std::span<const std::uint8_t>> body, std::chrono::milliseconds timeout) {
  auto loaded = curl();
  if (!loaded) return ClientError{loaded.error().message, std::nullopt};
  const Curl* c = *loaded;
  std::unique_ptr<CURL, EasyDeleter> easy(c->easy_init(), EasyDeleter{c});
  if (!easy) return ClientError{"error building request for url (" + url + "): curl_easy_init failed", std::nullopt};
  std::unique_ptr<curl_slist, ListDeleter> headers(nullptr, ListDeleter{c});
  auto add_header = [&](const char* h) {
    curl_slist* l = c->slist_append(headers.get(), h);
    // slist_append returns the list head, which for a non-empty list is the pointer already owned.
    // It is released first, since resetting to the same pointer would free the list in use. A null
    // return means failure, and the old list stays owned.
    if (l != nullptr) {
      (void)headers.release();
      headers.reset(l);
    }
  };
  // libcurl would otherwise announce a form body, and for large bodies ask
  // for "100 Continue" first, which costs a round trip.
  add_header(body ? "Content-Type: application/octet-stream" : "Content-Type:");
  add_header("Expect:");
  add_header("Accept: application/json");

  Reply reply;
  char error_buffer[CURL_ERROR_SIZE] = {};
  static const char EMPTY[] = "";
  CURL* h = easy.get();
  c->easy_setopt(h, CURLOPT_URL, url.c_str());
  c->easy_setopt(h, CURLOPT_PROTOCOLS_STR, "http,https");
  // With redirects off, a 3xx reply counts as received and, being below 400, goes on to the JSON
  // decoding, where a redirect page fails.
  c->easy_setopt(h, CURLOPT_FOLLOWLOCATION, 0L);
  c->easy_setopt(h, CURLOPT_NOSIGNAL, 1L);  // no SIGALRM in a profiled program
  c->easy_setopt(h, CURLOPT_POST, 1L);
  // libcurl does not copy these bytes, so the span must stay valid until easy_perform returns.
  // Without a body it gets a pointer to an empty string, as null would make it ask a read callback
  // for data. The size is explicit because an archive may contain zero bytes.
  c->easy_setopt(h, CURLOPT_POSTFIELDS, body ? reinterpret_cast<const char*>(body->data()) : EMPTY);
  c->easy_setopt(h, CURLOPT_POSTFIELDSIZE_LARGE, static_cast<curl_off_t>(body ? body->size() : 0));
  c->easy_setopt(h, CURLOPT_HTTPHEADER, headers.get());
  c->easy_setopt(h, CURLOPT_HTTPAUTH, static_cast<long>(CURLAUTH_BASIC));
  c->easy_setopt(h, CURLOPT_USERNAME, credentials.access_key.c_str());
  c->easy_setopt(h, CURLOPT_PASSWORD, credentials.access_secret.c_str());
  c->easy_setopt(h, CURLOPT_CONNECTTIMEOUT_MS, static_cast<long>(CONNECT_TIMEOUT.count() * 1000));
  c->easy_setopt(h, CURLOPT_TIMEOUT_MS, static_cast<long>(timeout.count()));
  c->easy_setopt(h, CURLOPT_WRITEFUNCTION, collect);
  c->easy_setopt(h, CURLOPT_WRITEDATA, &reply);
  c->easy_setopt(h, CURLOPT_ERRORBUFFER, error_buffer);
  CURLcode rc = c->easy_perform(h);
  if (rc != CURLE_OK) {
    // libcurl may leave the buffer empty, so the generic text for the code is the fallback. An
    // overflow gets its own text, as libcurl would only report a failed write.
    std::string why = error_buffer[0] != '\0' ? error_buffer : c->easy_strerror(rc);
    if (reply.overflow) why = "reply larger than " + std::to_string(MAX_REPLY_BYTES) + " bytes";
    return ClientError{"error sending request for url (" + url + "): " + why, std::nullopt};
  }
  c->easy_getinfo(h, CURLINFO_RESPONSE_CODE, &reply.status);
  if (reply.status >= 400) {
    return ClientError{"HTTP status " + std::to_string(reply.status) + " for url (" + url + ")", reply.status};
  }
  return reply;
}

// No status is set, so the registration loop treats an undecodable reply like a transport error
// and tries again.
ClientError decoding_error(const std::string& what) { return ClientError{"error decoding response body: " + what, {}}; }

}  // namespace

std::optional<std::string> normalize_uuid(std::string_view text) {
  std::string hex;
  if (text.size() == 36) {
    for (std::size_t i = 0; i < text.size(); ++i) {
      const bool dash_position = i == 8 || i == 13 || i == 18 || i == 23;
      // A hyphen must stand at exactly these four places: a missing one and a stray one both fail
      // here.
      if (dash_position != (text[i] == '-')) return std::nullopt;
      if (!dash_position) hex += text[i];
    }
  } else if (text.size() == 32) {
    hex = text;
  } else {
    return std::nullopt;
  }
  std::string out;
  for (std::size_t i = 0; i < hex.size(); ++i) {
    const char ch = hex[i];
    if (!std::isxdigit(static_cast<unsigned char>(ch))) return std::nullopt;
    // Positions count hex digits without hyphens, so the groups come out as 8-4-4-4-12.
    if (i == 8 || i == 12 || i == 16 || i == 20) out += '-';
    out += static_cast<char>(std::tolower(static_cast<unsigned char>(ch)));
  }
  return out;
}

ClientResult<CreateJobResult> parse_create_job_result(std::string_view body) {
  nlohmann::json j = nlohmann::json::parse(body, nullptr, /*allow_exceptions=*/false);
  if (j.is_discarded()) return decoding_error("not JSON");
  if (!j.is_object()) return decoding_error("expected a JSON object");
  auto id = j.find("id");
  if (id == j.end()) return decoding_error("missing field `id`");
  if (!id->is_string()) return decoding_error("`id` is not a string");
  auto uuid = normalize_uuid(id->get_ref<const std::string&>());
  if (!uuid) return decoding_error("`id` is not a UUID");
  CreateJobResult result{*uuid, std::nullopt};
  auto key = j.find("download_key");
  if (key != j.end() && !key->is_null()) {
    if (!key->is_string()) return decoding_error("`download_key` is neither a string nor null");
    result.download_key = key->get<std::string>();
  }
  return result;
}

ClientResult<CreateJobResult> register_job(const std::string& base_url, const Credentials& credentials) {
  Span span("Register job, HTTP call", {{"base_url", base_url}, {"api_access_key", credentials.access_key}});
  auto reply = post(base_url + "/v1/jobs/create", credentials, std::nullopt, CREATE_JOB_TIMEOUT);
  ClientResult<CreateJobResult> result =
      reply ? parse_create_job_result(reply->body) : ClientResult<CreateJobResult>(std::move(reply).take_error());
  if (!result) span.fail(result.error().message);
  return result;
}

ClientResult<util::Unit> upload_report(const std::string& base_url, const Credentials& credentials,
                                       const std::string& job_id,
                                       std::optional<std::span<const std::uint8_t>> archive) {
  Span span("Upload job report, HTTP call",
            {{"base_url", base_url},
             {"api_access_key", credentials.access_key},
             {"job_id", job_id},
             {"f", archive ? std::to_string(archive->size()) + " bytes" : std::string("none")}});
  // job_id enters the path unescaped; finish_job_impl passes the normalised id from registration,
  // which holds only hex digits and hyphens.
  auto reply = post(base_url + "/v1/jobs/" + job_id + "/report", credentials, archive, UPLOAD_TIMEOUT);
  ClientResult<util::Unit> result = util::Unit{};
  if (!reply) {
    result = std::move(reply).take_error();
  } else {
    nlohmann::json j = nlohmann::json::parse(reply->body, nullptr, false);
    // An empty body does not parse and so counts as an error, even with a 200 status.
    if (j.is_discarded() || !(j.is_null() || j.is_string())) result = decoding_error("expected JSON null or a string");
  }
  if (!result) span.fail(result.error().message);
  return result;
}

bool keeps_credentials_private(std::string_view base_url) {
  auto starts_with_nocase = [&](std::string_view prefix) {
    return base_url.size() >= prefix.size() &&
           std::equal(prefix.begin(), prefix.end(), base_url.begin(),
                      [](char a, char b) { return a == std::tolower(static_cast<unsigned char>(b)); });
  };
  if (starts_with_nocase("https://")) return true;
  if (!starts_with_nocase("http://")) return false;  // libcurl refuses it anyway
  std::string_view authority = base_url.substr(7);
  authority = authority.substr(0, authority.find_first_of("/?#"));
  // Text before the last @ is user information, not the host: in localhost@other the host is
  // other, and the answer is false.
  if (const auto at = authority.rfind('@'); at != std::string_view::npos) authority = authority.substr(at + 1);
  std::string host;
  if (!authority.empty() && authority.front() == '[') {
    const auto close = authority.find(']');
    if (close == std::string_view::npos) return false;
    host = std::string(authority.substr(1, close - 1));
    in6_addr a6{};
    if (::inet_pton(AF_INET6, host.c_str(), &a6) != 1) return false;
    if (IN6_IS_ADDR_LOOPBACK(&a6)) return true;
    // Bytes 12 to 15 of a mapped address hold the IPv4 address, so byte 12 is its first number.
    return IN6_IS_ADDR_V4MAPPED(&a6) && a6.s6_addr[12] == 127;
  }
  host = std::string(authority.substr(0, authority.find(':')));
  std::transform(host.begin(), host.end(), host.begin(), [](unsigned char ch) { return std::tolower(ch); });
  if (host == "localhost" || host == "localhost.") return true;
  in_addr a4{};
  return ::inet_pton(AF_INET, host.c_str(), &a4) == 1 && (ntohl(a4.s_addr) >> 24) == 127;
}

}  // namespace vantelo::storage_client
