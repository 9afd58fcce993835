// Smoke test of the loopback embedding service from C++ (libcurl).
#include "support/embed_service.hpp"

#include <gtest/gtest.h>
#include <stdlib.h>

#include <cmath>
#include <filesystem>

namespace {

using vm::Json;
using vmtest::http_call;
using vmtest::HttpOptions;
using vmtest::LoopbackEmbedService;

// Posts the dumped JSON and records a transfer error or a non-200 status as a nonfatal failure,
// but still returns whatever body came, so the caller's parse may then throw on an empty body.
std::string post_json(const std::string& url, const Json& body, const HttpOptions& opts = {}) {
  const std::string text = body.dump();
  auto r = http_call(url, &text, opts);
  EXPECT_EQ(r.code, CURLE_OK) << r.error;
  EXPECT_EQ(r.status, 200);
  return r.body;
}

// A single 8-dimension service over plain HTTP is started on first use and shared by every test in
// the process, so each test calls reset() first to drop requests recorded by earlier tests.
LoopbackEmbedService& service() {
  static LoopbackEmbedService svc(vmtest::EmbedServiceOptions{8, "", ""});
  return svc;
}

TEST(LoopbackEmbedService, GradioTwoStepAndRecords) {
  auto& svc = service();
  svc.reset();
  HttpOptions opts;
  opts.headers = {"Content-Type: application/json", "Authorization: Bearer k2"};
  const Json posted = Json::parse(post_json(svc.gradio_url(), Json{{"data", {"Hello world"}}}, opts));
  const std::string id = posted.at("event_id").get<std::string>();

  // Second step of the exchange: a GET on the event id answers with a server-sent event whose data
  // line holds the vectors.
  auto poll = http_call(svc.gradio_url() + "/" + id, nullptr, opts);
  ASSERT_EQ(poll.status, 200) << poll.error;
  EXPECT_EQ(poll.content_type, "text/event-stream");
  ASSERT_EQ(poll.body.rfind("event: complete\ndata: ", 0), 0u) << poll.body;
  // Adding 6 skips the characters of "data: " and leaves the JSON list of vectors.
  const Json vec = Json::parse(poll.body.substr(poll.body.find("data: ") + 6));
  ASSERT_EQ(vec.size(), 1u);
  ASSERT_EQ(vec[0].size(), 8u);
  // A sum of squares within 1e-12 of 1 shows the service returns unit-length vectors.
  double norm = 0;
  for (const auto& x : vec[0]) norm += x.get<double>() * x.get<double>();
  EXPECT_NEAR(norm, 1.0, 1e-12);

  const Json reqs = svc.requests();
  // Two records, the POST and the poll, so the control calls themselves are not expected among the
  // recorded requests.
  ASSERT_EQ(reqs.size(), 2u);
  EXPECT_EQ(reqs[0]["method"], "POST");
  EXPECT_EQ(reqs[1]["path"], "/gradio_api/call/embed_dense/" + id);
  EXPECT_EQ(reqs[1]["headers"]["Authorization"], "Bearer k2");
  EXPECT_EQ(reqs[1]["headers"]["Content-Type"], "application/json");
}

TEST(LoopbackEmbedService, RestAnswerAndScriptedStatus) {
  auto& svc = service();
  svc.reset();
  const Json a = Json::parse(post_json(svc.rest_url(), Json{{"inputs", "red apple"}}));
  const Json b = Json::parse(post_json(svc.rest_url(), Json{{"inputs", "Red APPLE"}}));
  // Inputs that differ only in letter case must give the same vector.
  EXPECT_EQ(a, b);
  EXPECT_EQ(a.size(), 8u);

  svc.script(Json::parse(R"([{"when": "rest", "status": 503, "reason": "Try Later", "times": 1}])"));
  const std::string body = R"({"inputs": "x"})";
  auto r = http_call(svc.rest_url(), &body);
  EXPECT_EQ(r.status, 503);
  EXPECT_EQ(r.reason, "Try Later");
  EXPECT_EQ(http_call(svc.rest_url(), &body).status, 200);  // the rule is used up
  // Four records: the two embeddings, the scripted 503 and the call after it.
  EXPECT_EQ(svc.requests().size(), 4u);
  svc.reset();
  EXPECT_TRUE(svc.requests().empty());
}

TEST(LoopbackEmbedService, TlsModeVerifiesAgainstItsCertificate) {
  std::string tmpl = (std::filesystem::temp_directory_path() / "vm-tls-XXXXXX").string();
  ASSERT_NE(mkdtemp(tmpl.data()), nullptr);
  const auto [cert, key] = vmtest::make_self_signed_cert(tmpl);
  {
    LoopbackEmbedService svc(vmtest::EmbedServiceOptions{4, cert, key});
    EXPECT_EQ(svc.rest_url().rfind("https://localhost:", 0), 0u);
    const std::string body = R"({"inputs": "x"})";
    HttpOptions trusted;
    trusted.ca_file = cert;
    auto ok = http_call(svc.rest_url(), &body, trusted);
    EXPECT_EQ(ok.code, CURLE_OK) << ok.error;
    EXPECT_EQ(ok.status, 200);
    auto refused = http_call(svc.rest_url(), &body);  // system trust store only
    EXPECT_EQ(refused.code, CURLE_PEER_FAILED_VERIFICATION) << refused.error;
    // Only the trusted call counts, because the refused one failed in the handshake.
    EXPECT_EQ(svc.requests().size(), 1u);
  }
  // The inner block has already stopped the service through its destructor, so the certificate
  // files are no longer in use when the folder is removed.
  std::filesystem::remove_all(tmpl);
}

}  // namespace
