#include "memory/embedding/http.hpp"

#include <arpa/inet.h>
#include <curl/curl.h>
#include <netdb.h>
#include <sys/socket.h>

#include <string.h>

#include <algorithm>
#include <chrono>
#include <cstdlib>
#include <mutex>
#include <new>

#include "base/errors.hpp"
#include "base/exit_guard.hpp"
#include "base/json.hpp"
#include "base/once.hpp"
#include "base/stop_point.hpp"

namespace vm::embedding {

namespace {

// libcurl reports both an allocation that failed and an answer it refuses
// to hold (one header line past its own limit) as CURLE_OUT_OF_MEMORY. Its
// allocations go through these, which note a failure on the thread that
// made it: only then is the error a real shortage of memory. The callbacks
// below note theirs the same way (no exception may cross libcurl).
thread_local bool t_alloc_failed = false;

void* noted(void* p) {
  if (!p) t_alloc_failed = true;
  return p;
}
void* curl_malloc(size_t n) { return noted(std::malloc(n)); }
void* curl_realloc(void* p, size_t n) { return noted(std::realloc(p, n)); }
void* curl_calloc(size_t n, size_t size) { return noted(std::calloc(n, size)); }
char* curl_strdup(const char* s) { return static_cast<char*>(noted(::strdup(s))); }

// Tried again by the next request when it fails (memory running out):
// libcurl set up without these callbacks would not note its failures.
void global_init() {
  static OnceFlag once;
  once.run([] {
    const CURLcode rc =
        curl_global_init_mem(CURL_GLOBAL_DEFAULT, curl_malloc, std::free, curl_realloc, curl_strdup, curl_calloc);
    if (rc == CURLE_OUT_OF_MEMORY) throw std::bad_alloc();
    if (rc != CURLE_OK) throw HttpRequestError(std::string("could not set up HTTP: ") + curl_easy_strerror(rc));
    // OpenSSL is set up now, its exit-time clean-up registered: ours runs
    // before it.
    install_exit_hook();
  });
}

struct Transfer {
  CURL* handle = nullptr;
  std::string body;
  size_t cap = 0;
  bool too_large = false;
  size_t header_bytes = 0, header_cap = 0;
  bool headers_too_large = false;
  long status = 0;     // last status line seen
  std::string reason;  // its reason phrase
  // The wait for data: once the connection is up, no byte in either
  // direction for `wait_limit` ends the request.
  std::chrono::steady_clock::duration wait_limit{};
  std::chrono::steady_clock::time_point last_activity{};
  curl_off_t seen_down = -1, seen_up = -1;
  bool wait_timed_out = false;
};

int on_progress(void* user, curl_off_t, curl_off_t dlnow, curl_off_t, curl_off_t ulnow) {
  auto* t = static_cast<Transfer*>(user);
  curl_off_t pretransfer = 0;
  curl_easy_getinfo(t->handle, CURLINFO_PRETRANSFER_TIME_T, &pretransfer);
  if (pretransfer == 0) return 0;  // still connecting: the connect time-out applies
  auto now = std::chrono::steady_clock::now();
  if (dlnow != t->seen_down || ulnow != t->seen_up) {
    t->seen_down = dlnow;
    t->seen_up = ulnow;
    t->last_activity = now;
    return 0;
  }
  if (now - t->last_activity >= t->wait_limit) {
    t->wait_timed_out = true;
    return 1;  // aborts the transfer
  }
  return 0;
}

size_t on_body(char* data, size_t size, size_t count, void* user) {
  auto* t = static_cast<Transfer*>(user);
  size_t n = size * count;
  if (t->body.size() + n > t->cap) {
    t->too_large = true;
    return 0;  // makes curl stop with CURLE_WRITE_ERROR
  }
  try {
    t->body.append(data, n);
  } catch (const std::bad_alloc&) {
    t_alloc_failed = true;
    return 0;
  }
  return n;
}

// Keeps the code and reason phrase of the status line ("HTTP/1.1 503 Service
// Unavailable"); a later one (after "100 Continue") replaces an earlier one.
size_t on_header(char* data, size_t size, size_t count, void* user) {
  auto* t = static_cast<Transfer*>(user);
  size_t n = size * count;
  // Bounded as the body is: a service sending headers without end is
  // stopped here (CURLE_WRITE_ERROR), before libcurl keeps them all.
  t->header_bytes += n;
  if (t->header_bytes > t->header_cap) {
    t->headers_too_large = true;
    return 0;
  }
  std::string_view line(data, n);
  if (line.rfind("HTTP/", 0) == 0) {
    size_t sp = line.find(' ');
    if (sp != std::string_view::npos) {
      std::string_view rest = line.substr(sp + 1);
      size_t sp2 = rest.find(' ');
      std::string_view code = rest.substr(0, sp2);
      long value = 0;
      for (char c : code) {
        if (c < '0' || c > '9') break;
        value = value * 10 + (c - '0');
      }
      t->status = value;
      std::string_view reason = sp2 == std::string_view::npos ? std::string_view() : rest.substr(sp2 + 1);
      while (!reason.empty() && (reason.back() == '\r' || reason.back() == '\n')) reason.remove_suffix(1);
      try {
        t->reason = std::string(reason);
      } catch (const std::bad_alloc&) {
        t_alloc_failed = true;
        return 0;
      }
      t->body.clear();
    }
  }
  return n;
}

bool is_connect_phase_error(CURLcode rc) {
  switch (rc) {
    case CURLE_UNSUPPORTED_PROTOCOL:
    case CURLE_URL_MALFORMAT:
    case CURLE_COULDNT_RESOLVE_PROXY:
    case CURLE_COULDNT_RESOLVE_HOST:
    case CURLE_COULDNT_CONNECT:
    case CURLE_SSL_CONNECT_ERROR:
    case CURLE_PEER_FAILED_VERIFICATION:
    case CURLE_SSL_CERTPROBLEM:
    case CURLE_SSL_CIPHER:
    case CURLE_SSL_CACERT_BADFILE:
    case CURLE_SSL_ENGINE_NOTFOUND:
    case CURLE_SSL_ENGINE_SETFAILED:
    case CURLE_SSL_ENGINE_INITFAILED:
    case CURLE_SSL_ISSUER_ERROR:
    case CURLE_SSL_PINNEDPUBKEYNOTMATCH:
    case CURLE_SSL_INVALIDCERTSTATUS:
    case CURLE_SSL_CRL_BADFILE:
    case CURLE_USE_SSL_FAILED:
    case CURLE_LOGIN_DENIED: return true;
    default: return false;
  }
}

// libcurl resolves a host name on a thread of its own; where no thread can
// be started (a process limit) it fails the request with this text, while
// the name itself may resolve well. Then the name is resolved here, on the
// calling thread, and the request made again with the addresses given
// (CURLOPT_RESOLVE): a thread limit changes no answer.
bool resolver_thread_failed(CURLcode rc, const char* errbuf) {
  return rc == CURLE_COULDNT_RESOLVE_HOST && ::strstr(errbuf, "thread failed to start") != nullptr;
}

// "host:port:addr[,addr...]" for CURLOPT_RESOLVE, from the URL's host name
// resolved on this thread; empty when it does not resolve.
std::string resolved_here(const std::string& url) {
  CURLU* parts = curl_url();
  if (!parts) throw std::bad_alloc();
  std::string host, port;
  char *h = nullptr, *p = nullptr;
  if (curl_url_set(parts, CURLUPART_URL, url.c_str(), 0) == CURLUE_OK &&
      curl_url_get(parts, CURLUPART_HOST, &h, 0) == CURLUE_OK &&
      curl_url_get(parts, CURLUPART_PORT, &p, CURLU_DEFAULT_PORT) == CURLUE_OK) {
    host = h;
    port = p;
  }
  curl_free(h);
  curl_free(p);
  curl_url_cleanup(parts);
  if (host.empty() || port.empty()) return {};
  addrinfo hints{};
  hints.ai_family = AF_UNSPEC;
  hints.ai_socktype = SOCK_STREAM;
  addrinfo* found = nullptr;
  const int rc = ::getaddrinfo(host.c_str(), nullptr, &hints, &found);
  if (rc == EAI_MEMORY) throw std::bad_alloc();
  if (rc != 0) return {};
  std::string addresses;
  for (const addrinfo* a = found; a; a = a->ai_next) {
    char text[INET6_ADDRSTRLEN] = {0};
    const bool v6 = a->ai_family == AF_INET6;
    const void* raw = v6 ? static_cast<const void*>(&reinterpret_cast<const sockaddr_in6*>(a->ai_addr)->sin6_addr)
                         : static_cast<const void*>(&reinterpret_cast<const sockaddr_in*>(a->ai_addr)->sin_addr);
    if ((a->ai_family != AF_INET && !v6) || !::inet_ntop(a->ai_family, raw, text, sizeof text)) continue;
    addresses += (addresses.empty() ? "" : ",") + (v6 ? "[" + std::string(text) + "]" : std::string(text));
  }
  ::freeaddrinfo(found);
  if (addresses.empty()) return {};
  return host + ":" + port + ":" + addresses;
}

// The CA file and folder that OpenSSL's environment names (SSL_CERT_FILE,
// SSL_CERT_DIR) replace libcurl's built-in ones, as they replace the
// default trust store of Python's ssl module.
void use_environment_trust(CURL* h) {
  if (const char* file = std::getenv("SSL_CERT_FILE"); file && *file) curl_easy_setopt(h, CURLOPT_CAINFO, file);
  if (const char* dir = std::getenv("SSL_CERT_DIR"); dir && *dir) curl_easy_setopt(h, CURLOPT_CAPATH, dir);
}

[[noreturn]] void multi_failed(CURLMcode mc) {
  if (mc == CURLM_OUT_OF_MEMORY || t_alloc_failed) throw std::bad_alloc();
  throw HttpRequestError(curl_multi_strerror(mc));
}

// Runs the transfer on a multi handle of its own, which wakes at least every
// 100 ms for a stop point: a Ctrl-C, or the process exiting, ends the wait
// there (curl_easy_perform would sleep up to a second between checks).
CURLcode run_transfer(CURL* h) {
  struct Multi {
    CURLM* m = curl_multi_init();
    CURL* added = nullptr;
    ~Multi() {
      if (added) curl_multi_remove_handle(m, added);
      curl_multi_cleanup(m);
    }
  } multi;
  if (!multi.m) throw std::bad_alloc();
  if (CURLMcode mc = curl_multi_add_handle(multi.m, h); mc != CURLM_OK) multi_failed(mc);
  multi.added = h;
  for (;;) {
    int running = 0;
    if (CURLMcode mc = curl_multi_perform(multi.m, &running); mc != CURLM_OK) multi_failed(mc);
    if (!running) break;
    stop_point();
    if (CURLMcode mc = curl_multi_poll(multi.m, nullptr, 0, 100, nullptr); mc != CURLM_OK) multi_failed(mc);
  }
  int left = 0;
  while (CURLMsg* msg = curl_multi_info_read(multi.m, &left))
    if (msg->msg == CURLMSG_DONE && msg->easy_handle == h) return msg->data.result;
  throw HttpRequestError("the transfer ended without a result");
}

struct EasyHandle {
  CURL* h = curl_easy_init();
  curl_slist* headers = nullptr;
  curl_slist* resolve = nullptr;
  ~EasyHandle() {
    curl_slist_free_all(headers);
    curl_slist_free_all(resolve);
    if (h) curl_easy_cleanup(h);
  }
  // A failed append (no memory) leaves the list as it was.
  void add_header(const std::string& line) {
    curl_slist* grown = curl_slist_append(headers, line.c_str());
    if (!grown) throw std::bad_alloc();
    headers = grown;
  }
};

// Refuses what would break the request's header block (http.client's
// rules, stricter for values: no line break at all). The value is never
// quoted: it may be a key.
void check_headers(const HttpHeaders& headers) {
  for (const auto& [name, value] : headers) {
    if (name.empty() || name[0] == ' ' || name[0] == '\t' || name.find_first_of(":\r\n\v\f", 0) != std::string::npos ||
        name.find('\0') != std::string::npos)
      throw_value("Invalid header name " + py_repr_text(name));
    if (value.find_first_of("\r\n") != std::string::npos || value.find('\0') != std::string::npos)
      throw_value("Invalid header value for " + py_repr_text(name));
  }
}

std::string perform(const std::string& url, const HttpHeaders& headers, const std::string* body,
                    const HttpRequestOptions& opts) {
  check_headers(headers);
  LibraryWork inside_tls;
  // A zero or negative time-out fails at once, as a socket time-out of 0 or
  // below does in Python: 0 makes the connect non-blocking, below 0 is refused.
  if (opts.timeout_s == 0) throw HttpUrlError("[Errno 115] Operation now in progress");
  if (opts.timeout_s < 0) throw HttpRequestError("Timeout value out of range");
  global_init();
  // From here on an allocation of libcurl's that fails (the handle, a copy
  // of an option's text) is noted, and the request is MemoryError.
  t_alloc_failed = false;
  EasyHandle e;
  if (!e.h) throw std::bad_alloc();  // with libcurl set up, only memory fails it
  Transfer t;
  t.handle = e.h;
  t.cap = opts.max_body_bytes;
  t.header_cap = opts.max_header_bytes;
  char errbuf[CURL_ERROR_SIZE] = {0};

  const long timeout_ms = static_cast<long>(std::min<int64_t>(opts.timeout_s, 1000000) * 1000);
  const long deadline_ms = static_cast<long>(std::clamp<int64_t>(opts.deadline_ms, 1, 1000000000));

  for (const auto& [name, value] : headers) {
    // curl takes "Name:" with a blank value as "do not send Name" (dropping
    // the header, or even its own default); "Name;" sends it with an empty
    // value, as http.client sends a header given as "".
    const bool blank = value.find_first_not_of(" \t\v\f") == std::string::npos;
    e.add_header(blank ? name + ";" : name + ": " + value);
  }
  // No headers of our own beyond the caller's: drop curl's defaults.
  e.add_header("Accept:");
  e.add_header("Expect:");

  curl_easy_setopt(e.h, CURLOPT_URL, url.c_str());
  curl_easy_setopt(e.h, CURLOPT_PROTOCOLS_STR, "http,https");
  curl_easy_setopt(e.h, CURLOPT_FOLLOWLOCATION, 0L);
  curl_easy_setopt(e.h, CURLOPT_SSL_VERIFYPEER, 1L);
  curl_easy_setopt(e.h, CURLOPT_SSL_VERIFYHOST, 2L);
  use_environment_trust(e.h);
  curl_easy_setopt(e.h, CURLOPT_HTTP_VERSION, CURL_HTTP_VERSION_1_1);
  curl_easy_setopt(e.h, CURLOPT_NOSIGNAL, 1L);
  curl_easy_setopt(e.h, CURLOPT_FORBID_REUSE, 1L);
  curl_easy_setopt(e.h, CURLOPT_FRESH_CONNECT, 1L);
  curl_easy_setopt(e.h, CURLOPT_CONNECTTIMEOUT_MS, timeout_ms);
  t.wait_limit = std::chrono::milliseconds(timeout_ms);
  curl_easy_setopt(e.h, CURLOPT_NOPROGRESS, 0L);
  curl_easy_setopt(e.h, CURLOPT_XFERINFOFUNCTION, on_progress);
  curl_easy_setopt(e.h, CURLOPT_XFERINFODATA, &t);
  curl_easy_setopt(e.h, CURLOPT_TIMEOUT_MS, deadline_ms);
  curl_easy_setopt(e.h, CURLOPT_HTTPHEADER, e.headers);
  curl_easy_setopt(e.h, CURLOPT_ERRORBUFFER, errbuf);
  curl_easy_setopt(e.h, CURLOPT_WRITEFUNCTION, on_body);
  curl_easy_setopt(e.h, CURLOPT_WRITEDATA, &t);
  curl_easy_setopt(e.h, CURLOPT_HEADERFUNCTION, on_header);
  curl_easy_setopt(e.h, CURLOPT_HEADERDATA, &t);
  if (body) {
    curl_easy_setopt(e.h, CURLOPT_POST, 1L);
    curl_easy_setopt(e.h, CURLOPT_POSTFIELDS, body->data());
    curl_easy_setopt(e.h, CURLOPT_POSTFIELDSIZE_LARGE, static_cast<curl_off_t>(body->size()));
  } else {
    curl_easy_setopt(e.h, CURLOPT_HTTPGET, 1L);
  }

  const auto started = std::chrono::steady_clock::now();
  CURLcode rc = run_transfer(e.h);
  if (resolver_thread_failed(rc, errbuf)) {
    const std::string entry = resolved_here(url);
    if (!entry.empty()) {
      curl_slist* list = curl_slist_append(nullptr, entry.c_str());
      if (!list) throw std::bad_alloc();
      e.resolve = list;
      curl_easy_setopt(e.h, CURLOPT_RESOLVE, e.resolve);
      // The same deadline for the request as a whole, resolving included.
      const auto spent =
          std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::steady_clock::now() - started).count();
      curl_easy_setopt(e.h, CURLOPT_TIMEOUT_MS, std::max<long>(1, deadline_ms - static_cast<long>(spent)));
      errbuf[0] = 0;
      rc = run_transfer(e.h);
    }
  }

  // A status outside 2xx is an HTTP error whatever happened to the body.
  if (t.status != 0 && (t.status < 200 || t.status > 299)) throw HttpStatusError(t.status, t.reason, url);
  if (rc == CURLE_OK) {
    if (t.status == 0) throw HttpRequestError("no status line in the answer");
    return std::move(t.body);
  }
  if (t_alloc_failed) throw std::bad_alloc();  // MemoryError, as any other allocation
  if (t.headers_too_large)
    throw HttpRequestError("answer headers exceed " + std::to_string(opts.max_header_bytes) + " bytes");
  // No allocation failed: libcurl refused to hold part of the answer (a
  // header line past its own limit).
  if (rc == CURLE_OUT_OF_MEMORY) throw HttpRequestError("answer header line too long");
  std::string text = errbuf[0] ? std::string(errbuf) : std::string(curl_easy_strerror(rc));
  if (t.too_large) throw HttpRequestError("answer body exceeds " + std::to_string(opts.max_body_bytes) + " bytes");
  if (t.wait_timed_out) throw HttpRequestError("timed out");
  if (is_connect_phase_error(rc)) throw HttpUrlError(text);
  if (rc == CURLE_OPERATION_TIMEDOUT) {
    curl_off_t connected = 0, tls_done = 0;
    curl_easy_getinfo(e.h, CURLINFO_CONNECT_TIME_T, &connected);
    curl_easy_getinfo(e.h, CURLINFO_APPCONNECT_TIME_T, &tls_done);
    bool https = url.rfind("https:", 0) == 0 || url.rfind("HTTPS:", 0) == 0;
    if (connected == 0 || (https && tls_done == 0)) throw HttpUrlError("timed out");
    // Waits are timed by on_progress, so curl's own time-out is the deadline.
    throw HttpRequestError("request exceeded its " + std::to_string(deadline_ms) + " ms deadline");
  }
  throw HttpRequestError(text);
}

}  // namespace

std::string http_get(const std::string& url, const HttpHeaders& headers, const HttpRequestOptions& opts) {
  return perform(url, headers, nullptr, opts);
}

std::string http_post(const std::string& url, const HttpHeaders& headers, const std::string& body,
                      const HttpRequestOptions& opts) {
  return perform(url, headers, &body, opts);
}

}  // namespace vm::embedding
