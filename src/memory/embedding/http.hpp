// The embedding client's HTTP(S) requests, over libcurl. Each request opens
// its own connection and reads the whole answer. Certificate chain and host
// name are verified, redirects are never followed (they would carry the
// bearer key elsewhere), only http and https are spoken.
#pragma once
#include <cstdint>
#include <stdexcept>
#include <string>
#include <utility>
#include <vector>

namespace vm::embedding {

using HttpHeaders = std::vector<std::pair<std::string, std::string>>;

struct HttpRequestOptions {
  int64_t timeout_s = 60;        // each connection attempt and each wait for data
  int64_t deadline_ms = 300000;  // the whole request, whatever the server does
  size_t max_body_bytes = 16u << 20;
  size_t max_header_bytes = 256u << 10;  // all header lines of the answer, status lines included
};

// The service answered with a status outside 200..299 (3xx included).
struct HttpStatusError : std::runtime_error {
  HttpStatusError(long code, std::string reason, std::string url = {})
      : std::runtime_error("HTTP Error " + std::to_string(code) + ": " + reason),
        code(code),
        reason(std::move(reason)),
        url(std::move(url)) {}
  long code;
  std::string reason;
  std::string url;  // the request's
};

// The request failed before it reached the service: name resolution,
// connection refused or not opened in time, TLS handshake or verification.
struct HttpUrlError : std::runtime_error {
  using std::runtime_error::runtime_error;
};

// The request reached the service but its answer did not come (a wait for
// data timed out, the connection broke, the deadline or size cap was hit).
struct HttpRequestError : std::runtime_error {
  using std::runtime_error::runtime_error;
};

// The whole body of a 2xx answer. Throws one of the three errors above.
std::string http_get(const std::string& url, const HttpHeaders& headers, const HttpRequestOptions& opts);
std::string http_post(const std::string& url, const HttpHeaders& headers, const std::string& body,
                      const HttpRequestOptions& opts);

}  // namespace vm::embedding
