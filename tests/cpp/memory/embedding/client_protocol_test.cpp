// The conversation with the service: every scenario's vector, stderr line
// and the requests the loopback service recorded.
#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>
#include <gtest/gtest.h>

#include <cmath>

#include "client_support.hpp"

namespace {
using namespace embtest;
using vm::Json;

// Adds nothing; tests use ServiceTest's loopback service, recorded requests and captured lines
// directly.
class Protocol : public ServiceTest {};

std::vector<double> list_of(const E::VectorPtr& v) { return v->tolist(); }

// A Gradio call is a POST to call/embed_dense and then a GET on that path plus the event id,
// reading event and data lines; [3, 4] comes back divided by its length 5, giving 0.6 and 0.8, and
// the dimension becomes 2.
TEST_F(Protocol, GradioCallThenPoll) {
  E::ClientOptions o;
  o.api_key = "sekret";
  auto c = client(svc().gradio_url(), o);
  svc().script(Json::parse(R"([{"when": "gradio_get", "lines": ["event: complete", "data: [[3, 4]]"]}])"));
  auto v = c->call_service("h\xc3\xa9llo");
  ASSERT_TRUE(v);
  EXPECT_NEAR(v->tolist()[0], 0.6, 1e-7);
  EXPECT_NEAR(v->tolist()[1], 0.8, 1e-7);
  EXPECT_EQ(c->dimension(), 2);
  EXPECT_TRUE(lines().empty());
  Json reqs = requests();
  ASSERT_EQ(reqs.size(), 2u);
  EXPECT_EQ(reqs[0]["method"], "POST");
  EXPECT_EQ(reqs[0]["path"], "/gradio_api/call/embed_dense");
  EXPECT_EQ(reqs[0]["body"], R"({"data": ["h\u00e9llo"]})");
  EXPECT_EQ(reqs[1]["method"], "GET");
  EXPECT_EQ(reqs[1]["path"].get<std::string>().rfind("/gradio_api/call/embed_dense/", 0), 0u);
  // Both requests carry the JSON content type and a bearer header built from api_key, and neither
  // carries an Accept header.
  for (const auto& r : reqs) {
    EXPECT_EQ(r["headers"]["Content-Type"], "application/json");
    EXPECT_EQ(r["headers"]["Authorization"], "Bearer sekret");
    EXPECT_FALSE(r["headers"].contains("Accept"));
  }
}

// With no script the service answers with its own 8-long vector; unit norm shows the client scaled
// it, and with no key no Authorization header is sent.
TEST_F(Protocol, GradioDefaultAnswerIsTheServiceVector) {
  auto c = client(svc().gradio_url());
  auto v = c->call_service("alpha beta");
  ASSERT_TRUE(v);
  EXPECT_EQ(v->size(), 8u);
  EXPECT_NEAR(E::vector_norm(*v), 1.0, 1e-6);
  EXPECT_EQ(c->dimension(), 8);
  EXPECT_FALSE(requests()[0]["headers"].contains("Authorization"));  // no key, no header
}

struct PollCase {
  const char* name;
  const char* rules;
  const char* line;         // expected stderr line, "" for none
  size_t gets;              // polls made
  // Empty also stands for rows expected to fail, which are told apart by a non-empty line.
  std::vector<double> vec;  // empty: zero vector of the previous dimension
};

// A complete event with null data is a failure reported as a timeout; an error event does not end
// polling; a data line counts without any event; bad data lines are skipped and the last good one
// wins; any non-success status, 302 included, fails; a bare list from the POST is used without
// polling; event ids must be plain tokens, though integers are accepted.
TEST_F(Protocol, PollScenarios) {
  const PollCase cases[] = {
      {"complete without vector",
       R"([{"when": "gradio_get", "lines": ["event: complete", "data: null"]}])",
       "[Embedding] Gradio API timeout waiting for result",
       1,
       {}},
      {"error event is not an end",
       R"([{"when": "gradio_get", "times": 1, "lines": ["event: error", "data: null"]},
           {"when": "gradio_get", "lines": ["event: complete", "data: [[0, 2]]"]}])",
       "",
       2,
       {0, 1}},
      {"data without event", R"([{"when": "gradio_get", "lines": ["data: [[0.1]]"]}])", "", 1, {1}},
      {"bad data line skipped",
       R"([{"when": "gradio_get", "lines": ["data: {nope", "data: [[0.5, 0.5]]", "event: complete"]}])",
       "",
       1,
       {std::sqrt(0.5), std::sqrt(0.5)}},
      {"last data line wins",
       R"([{"when": "gradio_get", "lines": ["data: [[1, 0]]", "data: [[0, 1]]"]}])",
       "",
       1,
       {0, 1}},
      {"503 poll",
       R"([{"when": "gradio_get", "status": 503}])",
       "[Embedding] API HTTP error 503: Service Unavailable",
       1,
       {}},
      {"own reason phrase",
       R"([{"when": "gradio_get", "status": 418, "reason": "Short And Stout"}])",
       "[Embedding] API HTTP error 418: Short And Stout",
       1,
       {}},
      {"redirects are not followed",
       R"([{"when": "gradio_get", "status": 302}])",
       "[Embedding] API HTTP error 302: Found",
       1,
       {}},
      {"direct answer", R"([{"when": "gradio_post", "body": "[3, 4]"}])", "", 0, {0.6, 0.8}},
      {"direct answer of unknown shape",
       R"([{"when": "gradio_post", "body": "{\"data\": [[0.1, 0.2]]}"}])",
       "[Embedding] API request failed: Unknown embedding response format: dict",
       0,
       {}},
      {"event id that is not a token",
       R"([{"when": "gradio_post", "body": "{\"event_id\": \"../../_control/reset\"}"}])",
       "[Embedding] API request failed: Gradio event id is not a plain token",
       0,
       {}},
      {"integer event id",
       R"([{"when": "gradio_post", "body": "{\"event_id\": 17}"},
                               {"when": "gradio_get", "lines": ["data: [[2]]"]}])",
       "",
       1,
       {1}},
      {"call answer not JSON",
       R"([{"when": "gradio_post", "body": "<html>"}])",
       "[Embedding] API request failed: Expecting value: line 1 column 1 (char 0)",
       0,
       {}},
  };
  for (const auto& pc : cases) {
    // A fresh service and client per row, so each starts at the default dimension.
    svc().reset();
    auto c = client(svc().gradio_url());
    svc().script(Json::parse(pc.rules));
    int64_t dim_before = c->dimension();
    auto v = c->call_service("t");
    auto got_lines = lines();
    // A row with a line must return null and keep the old dimension; otherwise the scaled vector
    // must match and its length becomes the dimension, e.g. [[0, 2]] gives [0, 1] and dimension 2.
    if (*pc.line) {
      EXPECT_FALSE(v) << pc.name;
      ASSERT_EQ(got_lines.size(), 1u) << pc.name;
      EXPECT_EQ(got_lines[0], pc.line) << pc.name;
      EXPECT_EQ(c->dimension(), dim_before) << pc.name;
    } else {
      ASSERT_TRUE(v) << pc.name;
      EXPECT_TRUE(got_lines.empty()) << pc.name;
      auto l = list_of(v);
      ASSERT_EQ(l.size(), pc.vec.size()) << pc.name;
      for (size_t i = 0; i < l.size(); ++i) EXPECT_NEAR(l[i], pc.vec[i], 1e-7) << pc.name;
      EXPECT_EQ(c->dimension(), static_cast<int64_t>(pc.vec.size())) << pc.name;
    }
    size_t gets = 0;
    // Only GETs count as polls; the POST is left out.
    for (const auto& r : requests()) gets += r["method"] == "GET";
    EXPECT_EQ(gets, pc.gets) << pc.name;
  }
}

// A stream that never completes is polled 30 times with 0.1 s pauses before giving up: one POST
// plus 30 GETs makes 31 requests, taking at least 2.9 s.
TEST_F(Protocol, ThirtyPollsThenTimeout) {
  auto c = client(svc().gradio_url());
  svc().script(Json::parse(R"([{"when": "gradio_get", "no_complete": true}])"));
  auto t0 = std::chrono::steady_clock::now();
  EXPECT_FALSE(c->call_service("t"));
  auto elapsed = std::chrono::steady_clock::now() - t0;
  EXPECT_GE(elapsed, std::chrono::milliseconds(2900));  // 30 pauses of 0.1 s
  EXPECT_EQ(lines(), std::vector<std::string>{"[Embedding] Gradio API timeout waiting for result"});
  EXPECT_EQ(requests().size(), 31u);
}

// The URL is joined as given, so a trailing slash leaves an empty segment before the event id.
TEST_F(Protocol, TrailingSlashGivesTwoSlashes) {
  auto c = client(svc().gradio_url() + "/");
  ASSERT_TRUE(c->call_service("t"));
  auto reqs = requests();
  ASSERT_EQ(reqs.size(), 2u);
  EXPECT_NE(reqs[1]["path"].get<std::string>().find("embed_dense//"), std::string::npos);
}

struct RestCase {
  const char* name;
  const char* rules;
  const char* line;
  // The failing rows are checked against 768 directly, so -1 is never compared.
  int64_t dim;  // expected dimension after the call; -1: unchanged
};

// A REST call is one POST with inputs and wait_for_model; five answer shapes all give the 8-long
// vector, an all-zero list is returned unscaled with dimension 4, and wrongly typed answers fail
// with these messages and keep 768.
TEST_F(Protocol, RestScenarios) {
  const RestCase cases[] = {
      {"list", R"([{"when": "rest", "shape": "list"}])", "", 8},
      {"batch", R"([{"when": "rest", "shape": "batch"}])", "", 8},
      {"embedding", R"([{"when": "rest", "shape": "embedding"}])", "", 8},
      {"dense_embedding", R"([{"when": "rest", "shape": "dense_embedding"}])", "", 8},
      {"data list", R"([{"when": "rest", "shape": "data"}])", "", 8},
      {"zero list stays unscaled", R"([{"when": "rest", "body": "[0, 0, 0, 0]"}])", "", 4},
      {"embedding text", R"([{"when": "rest", "body": "{\"embedding\": \"x\"}"}])",
       "[Embedding] API request failed: _parse_response must return list or None, not str", -1},
      {"embedding null", R"([{"when": "rest", "body": "{\"embedding\": null}"}])",
       "[Embedding] API request failed: embedding_list must be list, not NoneType", -1},
      {"element not a number", R"([{"when": "rest", "body": "[1, \"x\"]"}])",
       "[Embedding] API request failed: could not convert string to float: 'x'", -1},
      {"server error", R"([{"when": "rest", "status": 500}])", "[Embedding] API HTTP error 500: Internal Server Error",
       -1},
  };
  for (const auto& rc : cases) {
    svc().reset();
    auto c = client(svc().rest_url());
    svc().script(Json::parse(rc.rules));
    auto v = c->call_service("w\xe2\x82\xac");
    auto got = lines();
    if (*rc.line) {
      EXPECT_FALSE(v) << rc.name;
      EXPECT_EQ(got, std::vector<std::string>{rc.line}) << rc.name;
      EXPECT_EQ(c->dimension(), 768) << rc.name;
    } else {
      ASSERT_TRUE(v) << rc.name;
      EXPECT_TRUE(got.empty()) << rc.name;
      EXPECT_EQ(c->dimension(), rc.dim) << rc.name;
    }
    auto reqs = requests();
    ASSERT_EQ(reqs.size(), 1u) << rc.name;
    EXPECT_EQ(reqs[0]["body"], R"({"inputs": "w\u20ac", "options": {"wait_for_model": true}})") << rc.name;
  }
}

// An empty embedding is accepted and sets the dimension to 0, so later failure vectors, which
// follow the current dimension, are empty too.
TEST_F(Protocol, EmptyEmbeddingSetsDimensionZero) {
  auto c = client(svc().rest_url());
  svc().script(Json::parse(R"([{"when": "rest", "times": 1, "body": "{\"embedding\": []}"},
                               {"when": "rest", "status": 500}])"));
  auto v = c->call_service("a");
  ASSERT_TRUE(v);
  EXPECT_EQ(v->size(), 0u);
  EXPECT_EQ(c->dimension(), 0);
  // Every later failure vector is empty.
  EXPECT_EQ(c->embed("b")->size(), 0u);
}

// Each failure returns null with one line: a read slower than the 1 s timeout and a dropped
// connection are request failures, while a refused connection and a non-HTTP scheme are URL
// errors.
TEST_F(Protocol, TransportFailures) {
  E::ClientOptions fast;
  fast.timeout = 1;
  {
    auto c = client(svc().rest_url(), fast);
    svc().script(Json::parse(R"([{"when": "rest", "delay": 2.5}])"));
    EXPECT_FALSE(c->call_service("a"));
    EXPECT_EQ(lines(), std::vector<std::string>{"[Embedding] API request failed: timed out"});
  }
  {
    svc().reset();
    auto c = client(svc().rest_url());
    svc().script(Json::parse(R"([{"when": "rest", "drop": true}])"));
    EXPECT_FALSE(c->call_service("a"));
    auto l = lines();
    ASSERT_EQ(l.size(), 1u);
    EXPECT_EQ(l[0].rfind("[Embedding] API request failed: ", 0), 0u) << l[0];
  }
  {
    // A port that is bound but never listened on refuses connections, and
    // holding it keeps a parallel test from taking it meanwhile.
    const int sock = ::socket(AF_INET, SOCK_STREAM, 0);
    ASSERT_GE(sock, 0);
    sockaddr_in addr{};
    addr.sin_family = AF_INET;
    addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    // Port 0 in the zeroed address lets the system choose a free port, which getsockname then
    // reads back.
    ASSERT_EQ(::bind(sock, reinterpret_cast<sockaddr*>(&addr), sizeof addr), 0);
    socklen_t len = sizeof addr;
    ASSERT_EQ(::getsockname(sock, reinterpret_cast<sockaddr*>(&addr), &len), 0);
    const int port = ntohs(addr.sin_port);
    auto c = client("http://127.0.0.1:" + std::to_string(port) + "/embed");
    EXPECT_FALSE(c->call_service("a"));
    auto l = lines();
    ASSERT_EQ(l.size(), 1u);
    EXPECT_EQ(l[0].rfind("[Embedding] API URL error: ", 0), 0u) << l[0];
    ::close(sock);
  }
  {
    auto c = client("file:///etc/passwd");
    EXPECT_FALSE(c->call_service("a"));
    auto l = lines();
    ASSERT_EQ(l.size(), 1u);
    EXPECT_EQ(l[0].rfind("[Embedding] API URL error: ", 0), 0u) << l[0];
  }
}

// Timeouts of 0 and -1 fail within 500 ms before any request is recorded, each with its own
// message, and embed still returns a zero vector of 768.
TEST_F(Protocol, ZeroOrNegativeTimeoutFailsAtOnce) {
  for (int64_t t : {0, -1}) {
    svc().reset();
    E::ClientOptions o;
    o.timeout = t;
    auto c = std::make_shared<E::RemoteEmbeddingClient>(
        [&] {
          auto x = o;
          x.api_url = svc().rest_url();
          return x;
        }(),
        env_of({}));
    lines();
    auto t0 = std::chrono::steady_clock::now();
    EXPECT_EQ(c->embed("a")->size(), 768u);
    EXPECT_LT(std::chrono::steady_clock::now() - t0, std::chrono::milliseconds(500));
    EXPECT_EQ(lines(),
              std::vector<std::string>{t == 0 ? "[Embedding] API URL error: [Errno 115] Operation now in progress"
                                              : "[Embedding] API request failed: Timeout value out of range"});
    EXPECT_TRUE(requests().empty());
  }
}

// The client refuses the self-signed certificate during the handshake, so the service records no
// request and the failure is reported as a URL error.
TEST_F(Protocol, SelfSignedCertificateIsRefused) {
  std::string dir = fresh_dir("tls");
  std::filesystem::create_directories(dir);
  auto [cert, key] = vmtest::make_self_signed_cert(dir);
  vmtest::EmbedServiceOptions so;
  so.dim = 4;
  so.tls_cert = cert;
  so.tls_key = key;
  vmtest::LoopbackEmbedService tls(so);
  auto c = client(tls.gradio_url());
  EXPECT_FALSE(c->call_service("a"));
  auto l = lines();
  ASSERT_EQ(l.size(), 1u);
  EXPECT_EQ(l[0].rfind("[Embedding] API URL error: ", 0), 0u) << l[0];
  EXPECT_TRUE(tls.requests().empty());
  std::filesystem::remove_all(dir);
}

}  // namespace
