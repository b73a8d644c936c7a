#pragma once
// The two requests of the storage service, as blocking calls.
//
//   create job     POST {base_url}/v1/jobs/create            30 s overall
//   upload report  POST {base_url}/v1/jobs/{job_id}/report   600 s overall
//
// Both connect within 10 s, authenticate with HTTP Basic (access key as user
// name, access secret as password), follow no redirect and speak only http
// and https. The base URL is used as configured, the path appended directly.
// Any reply status of 400 or more is an error carrying that status; a
// transport error carries none. Callable from any thread; each call uses its
// own connection.
#include <chrono>
#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>

#include "vantelo/util/result.h"

namespace vantelo::storage_client {

inline constexpr std::chrono::seconds CONNECT_TIMEOUT{10};
inline constexpr std::chrono::seconds CREATE_JOB_TIMEOUT{30};
inline constexpr std::chrono::seconds UPLOAD_TIMEOUT{600};

struct ClientError {
  std::string message;
  std::optional<long> status;  // the HTTP status, for replies of 400 or more
};

template <class T>
using ClientResult = util::Result<T, ClientError>;

// The service's reply to job creation.
struct CreateJobResult {
  std::string id;  // a UUID, hyphenated and lower-case
  // None: the end of the job sends an empty upload and the user gets no keys.
  std::optional<std::string> download_key;
};

// Decodes a create-job reply: a JSON object with "id" (a UUID; hyphenated or
// 32 plain hex digits, any case) and optionally "download_key" (a string or
// null). Other members are ignored.
ClientResult<CreateJobResult> parse_create_job_result(std::string_view body);

// Hyphenated lower-case form of a UUID text, or none if it is not one.
std::optional<std::string> normalize_uuid(std::string_view text);

struct Credentials {
  std::string access_key;
  std::string access_secret;  // never logged, never part of an error text
};

// Whether the credentials may be sent to `base_url` as it stands: over
// https, or over plain http only to this machine (a loopback address, or
// "localhost"), where nobody on the way can read them. Basic authentication
// over plain http to anywhere else sends the secret in the clear.
bool keeps_credentials_private(std::string_view base_url);

ClientResult<CreateJobResult> register_job(const std::string& base_url, const Credentials& credentials);

// Sends `archive` as the body, or no body at all (Content-Length: 0) when it
// is none. The reply must be JSON null or a JSON string; it is ignored.
ClientResult<util::Unit> upload_report(const std::string& base_url, const Credentials& credentials,
                                       const std::string& job_id, std::optional<std::span<const std::uint8_t>> archive);

}  // namespace vantelo::storage_client
