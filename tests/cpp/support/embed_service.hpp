// The loopback embedding service (tests/support/embed_service.py) seen from
// C++ tests and benchmarks: starts the script as a child process, reads its
// port, scripts answers and reads the recorded requests over libcurl.
//
// Header-only so that benchmark programs, which link only vm_core, can use it
// too. The control channel is test plumbing: it uses nlohmann's own parse and
// dump, never anything stored or compared.
#pragma once
#include <curl/curl.h>
#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <optional>
#include <mutex>
#include <stdexcept>
#include <string>
#include <utility>
#include <vector>

#include "base/json.hpp"

extern char** environ;

namespace vmtest {

#ifdef VM_PYTHON
inline constexpr const char* kPython = VM_PYTHON;
#else
inline constexpr const char* kPython = "python3";
#endif

inline std::string embed_service_script() { return std::string(VM_SOURCE_DIR) + "/tests/support/embed_service.py"; }

// ---- A small HTTP client for tests (libcurl, no proxy, no redirects). ----

struct HttpResult {
  long status = 0;     // 0 when no answer came
  std::string reason;  // reason phrase of the status line
  std::string content_type;
  std::string body;
  CURLcode code = CURLE_OK;  // transfer result
  std::string error;         // curl's error text when code != CURLE_OK
};

struct HttpOptions {
  std::vector<std::string> headers;  // "Name: value"
  std::string ca_file;               // trust only this certificate file
  bool verify = true;                // false: no certificate or host check
  long timeout_s = 30;
};

inline void curl_init_once() {
  static std::once_flag once;
  std::call_once(once, [] { curl_global_init(CURL_GLOBAL_DEFAULT); });
}

namespace detail {
inline size_t append_body(char* data, size_t size, size_t n, void* out) {
  static_cast<std::string*>(out)->append(data, size * n);
  return size * n;
}
inline size_t read_reason(char* data, size_t size, size_t n, void* out) {
  // The status line is the header line that starts with "HTTP/"; the reason
  // phrase follows the code.
  std::string line(data, size * n);
  if (line.rfind("HTTP/", 0) == 0) {
    auto* reason = static_cast<std::string*>(out);
    const size_t sp1 = line.find(' ');
    const size_t sp2 = sp1 == std::string::npos ? sp1 : line.find(' ', sp1 + 1);
    *reason = sp2 == std::string::npos ? "" : line.substr(sp2 + 1);
    while (!reason->empty() && (reason->back() == '\n' || reason->back() == '\r')) reason->pop_back();
  }
  return size * n;
}
}  // namespace detail

// GET when body is nullptr, else POST of the body.
inline HttpResult http_call(const std::string& url, const std::string* body = nullptr, const HttpOptions& opts = {}) {
  curl_init_once();
  HttpResult r;
  CURL* c = curl_easy_init();
  if (!c) throw std::runtime_error("curl_easy_init failed");
  char errbuf[CURL_ERROR_SIZE] = {0};
  curl_slist* hdrs = nullptr;
  for (const auto& h : opts.headers) hdrs = curl_slist_append(hdrs, h.c_str());
  curl_easy_setopt(c, CURLOPT_URL, url.c_str());
  curl_easy_setopt(c, CURLOPT_NOPROXY, "*");
  curl_easy_setopt(c, CURLOPT_NOSIGNAL, 1L);
  curl_easy_setopt(c, CURLOPT_TIMEOUT, opts.timeout_s);
  curl_easy_setopt(c, CURLOPT_ERRORBUFFER, errbuf);
  curl_easy_setopt(c, CURLOPT_WRITEFUNCTION, &detail::append_body);
  curl_easy_setopt(c, CURLOPT_WRITEDATA, &r.body);
  curl_easy_setopt(c, CURLOPT_HEADERFUNCTION, &detail::read_reason);
  curl_easy_setopt(c, CURLOPT_HEADERDATA, &r.reason);
  if (hdrs) curl_easy_setopt(c, CURLOPT_HTTPHEADER, hdrs);
  if (body) {
    curl_easy_setopt(c, CURLOPT_POST, 1L);
    curl_easy_setopt(c, CURLOPT_POSTFIELDS, body->data());
    curl_easy_setopt(c, CURLOPT_POSTFIELDSIZE_LARGE, static_cast<curl_off_t>(body->size()));
  }
  if (!opts.ca_file.empty()) curl_easy_setopt(c, CURLOPT_CAINFO, opts.ca_file.c_str());
  if (!opts.verify) {
    curl_easy_setopt(c, CURLOPT_SSL_VERIFYPEER, 0L);
    curl_easy_setopt(c, CURLOPT_SSL_VERIFYHOST, 0L);
  }
  r.code = curl_easy_perform(c);
  if (r.code != CURLE_OK) r.error = errbuf[0] ? errbuf : curl_easy_strerror(r.code);
  curl_easy_getinfo(c, CURLINFO_RESPONSE_CODE, &r.status);
  char* ct = nullptr;
  if (curl_easy_getinfo(c, CURLINFO_CONTENT_TYPE, &ct) == CURLE_OK && ct) r.content_type = ct;
  curl_slist_free_all(hdrs);
  curl_easy_cleanup(c);
  return r;
}

// ---- The service process. ----

struct EmbedServiceOptions {
  int dim = 768;
  std::string tls_cert, tls_key;  // both set: the service speaks HTTPS
};

class LoopbackEmbedService {
 public:
  explicit LoopbackEmbedService(EmbedServiceOptions opts = {}) : tls_(!opts.tls_cert.empty()) {
    int in[2], out[2];
    if (pipe2(in, O_CLOEXEC) != 0) throw std::runtime_error("pipe failed");
    if (pipe2(out, O_CLOEXEC) != 0) {
      close(in[0]);
      close(in[1]);
      throw std::runtime_error("pipe failed");
    }
    // The service ends when its input pipe closes: stop() closes it, and so
    // does the end of this process, however it ends.
    std::vector<std::string> args = {kPython, embed_service_script(), "--dim", std::to_string(opts.dim),
                                     "--exit-on-stdin-eof"};
    if (tls_) args.insert(args.end(), {"--tls-cert", opts.tls_cert, "--tls-key", opts.tls_key});
    std::vector<char*> argv;
    for (auto& a : args) argv.push_back(a.data());
    argv.push_back(nullptr);

    posix_spawn_file_actions_t fa;
    posix_spawn_file_actions_init(&fa);
    posix_spawn_file_actions_adddup2(&fa, in[0], 0);
    posix_spawn_file_actions_adddup2(&fa, out[1], 1);
    const int rc = posix_spawnp(&pid_, kPython, &fa, nullptr, argv.data(), environ);
    posix_spawn_file_actions_destroy(&fa);
    close(in[0]);
    close(out[1]);
    if (rc != 0) {
      close(in[1]);
      close(out[0]);
      throw std::runtime_error(std::string("cannot start ") + kPython + ": " + std::strerror(rc));
    }
    stdin_fd_ = in[1];
    stdout_fd_ = out[0];
    try {
      port_ = read_port();
    } catch (...) {
      stop();
      throw;
    }
  }

  ~LoopbackEmbedService() { stop(); }
  LoopbackEmbedService(const LoopbackEmbedService&) = delete;
  LoopbackEmbedService& operator=(const LoopbackEmbedService&) = delete;

  int port() const { return port_; }
  // HTTPS URLs name localhost, which the test certificate covers.
  std::string base_url() const {
    return std::string(tls_ ? "https://localhost:" : "http://127.0.0.1:") + std::to_string(port_);
  }
  std::string gradio_url() const { return base_url() + "/gradio_api/call/embed_dense"; }
  std::string rest_url() const { return base_url() + "/embed"; }

  // Replaces the answer rules (a JSON list of maps; see embed_service.py).
  void script(const vm::Json& rules) { control("script", rules.dump()); }
  // The recorded requests: maps with method, path, headers and body.
  vm::Json requests() { return vm::Json::parse(control("requests", std::nullopt)); }
  void reset() { control("reset", std::string("{}")); }

 private:
  int read_port() {
    std::string line;
    while (line.find('\n') == std::string::npos) {
      pollfd p{stdout_fd_, POLLIN, 0};
      if (poll(&p, 1, 30000) <= 0) throw std::runtime_error("embedding service: no PORT line");
      char buf[256];
      const ssize_t n = read(stdout_fd_, buf, sizeof buf);
      if (n <= 0) throw std::runtime_error("embedding service exited before its PORT line");
      line.append(buf, static_cast<size_t>(n));
    }
    line.resize(line.find('\n'));
    if (line.rfind("PORT ", 0) != 0) throw std::runtime_error("embedding service said: " + line);
    return std::stoi(line.substr(5));
  }

  std::string control(const std::string& name, const std::optional<std::string>& body) {
    HttpOptions opts;
    opts.verify = false;  // our own child; certificate checks are tested apart
    const std::string scheme = tls_ ? "https" : "http";
    const std::string url = scheme + "://127.0.0.1:" + std::to_string(port_) + "/_control/" + name;
    HttpResult r = http_call(url, body ? &*body : nullptr, opts);
    if (r.code != CURLE_OK || r.status != 200)
      throw std::runtime_error("embedding service control " + name +
                               " failed: " + (r.code != CURLE_OK ? r.error : std::to_string(r.status) + " " + r.body));
    return r.body;
  }

  void stop() {
    if (stdin_fd_ >= 0) {
      close(stdin_fd_);
      stdin_fd_ = -1;
    }
    if (pid_ > 0) {
      kill(pid_, SIGTERM);
      int status = 0;
      while (waitpid(pid_, &status, 0) < 0 && errno == EINTR) {
      }
      pid_ = -1;
    }
    if (stdout_fd_ >= 0) {
      close(stdout_fd_);
      stdout_fd_ = -1;
    }
  }

  bool tls_;
  pid_t pid_ = -1;
  int stdin_fd_ = -1, stdout_fd_ = -1;
  int port_ = 0;
};

// Writes cert.pem and key.pem (self-signed, for localhost and 127.0.0.1) into
// dir with the openssl command; returns {cert, key}.
inline std::pair<std::string, std::string> make_self_signed_cert(const std::string& dir) {
  const std::string cert = dir + "/cert.pem", key = dir + "/key.pem";
  std::vector<std::string> args = {"openssl",  "req",
                                   "-x509",    "-newkey",
                                   "rsa:2048", "-nodes",
                                   "-days",    "2",
                                   "-keyout",  key,
                                   "-out",     cert,
                                   "-subj",    "/CN=localhost",
                                   "-addext",  "subjectAltName=DNS:localhost,IP:127.0.0.1"};
  std::vector<char*> argv;
  for (auto& a : args) argv.push_back(a.data());
  argv.push_back(nullptr);
  posix_spawn_file_actions_t fa;
  posix_spawn_file_actions_init(&fa);
  posix_spawn_file_actions_addopen(&fa, 1, "/dev/null", O_WRONLY, 0);
  posix_spawn_file_actions_addopen(&fa, 2, "/dev/null", O_WRONLY, 0);
  pid_t pid = -1;
  const int rc = posix_spawnp(&pid, "openssl", &fa, nullptr, argv.data(), environ);
  posix_spawn_file_actions_destroy(&fa);
  if (rc != 0) throw std::runtime_error(std::string("cannot run openssl: ") + std::strerror(rc));
  int status = 0;
  while (waitpid(pid, &status, 0) < 0 && errno == EINTR) {
  }
  if (!WIFEXITED(status) || WEXITSTATUS(status) != 0)
    throw std::runtime_error("openssl could not make a certificate in " + dir);
  return {cert, key};
}

}  // namespace vmtest
