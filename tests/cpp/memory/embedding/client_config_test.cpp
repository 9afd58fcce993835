// Client construction: arguments, environment precedence, status lines.
#include <gtest/gtest.h>

#include "base/errors.hpp"
#include "client_support.hpp"

namespace {
using namespace embtest;
using C = E::RemoteEmbeddingClient;

// One table row: the options and environment handed in, then the URL, key, dimension and
// Gradio-or-REST choice the client must end with.
struct ConfigCase {
  const char* name;
  E::ClientOptions opts;
  std::map<std::string, std::string> env;
  std::string url;
  // nullopt means no key at all, which differs from the empty key that the all-empty row expects.
  std::optional<std::string> key;
  int64_t dim;
  bool gradio;
};

// Rows encode: an argument beats every variable, and an empty argument counts as absent; URL
// variables are tried REMOTE_EMBEDDING_URL, EMBEDDING_API_URL, then VELMORA_API_URL, an empty one
// is skipped but a blank one is used; keys try EMBEDDING_API_KEY, VELMORA_API_KEY, then HF_TOKEN,
// skipping empty ones, yet when every key variable is empty the key is the empty string, not
// absent.
std::vector<ConfigCase> config_cases() {
  // Builds ClientOptions by applying the given lambda to a default one.
  auto with = [](auto f) {
    E::ClientOptions o;
    f(o);
    return o;
  };
  const std::string def = C::DEFAULT_API_URL;
  const std::map<std::string, std::string> all_empty = {{"REMOTE_EMBEDDING_URL", ""},      {"EMBEDDING_API_URL", ""},
                                                        {"VELMORA_API_URL", ""},           {"EMBEDDING_API_KEY", ""},
                                                        {"VELMORA_API_KEY", ""},           {"HF_TOKEN", ""},
                                                        {"REMOTE_EMBEDDING_DIMENSION", ""}};
  // Dimension rows: an argument wins even over an unparsable variable, since the variable is then
  // not checked; 0 counts as absent; the variable may carry spaces, a plus sign or underscores,
  // and 1 and 65536 are the accepted ends. Default and /call/ URLs pick Gradio, an upper-case
  // GRADIO_API does not.
  return {
      {"defaults", {}, {}, def, std::nullopt, 768, true},
      {"all variables empty", {}, all_empty, def, std::string(""), 768, true},
      {"empty argument falls to the variable",
       with([](auto& o) { o.api_url = ""; }),
       {{"EMBEDDING_API_URL", "http://e/embed"}},
       "http://e/embed",
       std::nullopt,
       768,
       false},
      {"a blank is a URL",
       {},
       {{"REMOTE_EMBEDDING_URL", " "}, {"EMBEDDING_API_URL", "http://e"}},
       " ",
       std::nullopt,
       768,
       false},
      {"url order",
       {},
       {{"EMBEDDING_API_URL", "http://b"}, {"VELMORA_API_URL", "http://c"}},
       "http://b",
       std::nullopt,
       768,
       false},
      {"last url variable", {}, {{"VELMORA_API_URL", "http://c/call/x"}}, "http://c/call/x", std::nullopt, 768, true},
      {"argument wins",
       with([](auto& o) { o.api_url = "http://a/GRADIO_API/x"; }),
       {{"REMOTE_EMBEDDING_URL", "http://r"}},
       "http://a/GRADIO_API/x",
       std::nullopt,
       768,
       false},
      {"key argument",
       with([](auto& o) { o.api_key = "k0"; }),
       {{"EMBEDDING_API_KEY", "k1"}},
       def,
       std::string("k0"),
       768,
       true},
      {"key order",
       {},
       {{"EMBEDDING_API_KEY", ""}, {"VELMORA_API_KEY", "k2"}, {"HF_TOKEN", "k3"}},
       def,
       std::string("k2"),
       768,
       true},
      {"key from HF_TOKEN",
       with([](auto& o) { o.api_key = ""; }),
       {{"HF_TOKEN", "k3"}},
       def,
       std::string("k3"),
       768,
       true},
      {"dimension argument",
       with([](auto& o) { o.dimension = 5; }),
       {{"REMOTE_EMBEDDING_DIMENSION", "abc"}},
       def,
       std::nullopt,
       5,
       true},
      {"dimension 0 is absent",
       with([](auto& o) { o.dimension = 0; }),
       {{"REMOTE_EMBEDDING_DIMENSION", " +5 "}},
       def,
       std::nullopt,
       5,
       true},
      {"dimension with underscores", {}, {{"REMOTE_EMBEDDING_DIMENSION", "1_024"}}, def, std::nullopt, 1024, true},
      {"the largest dimension", {}, {{"REMOTE_EMBEDDING_DIMENSION", "65536"}}, def, std::nullopt, 65536, true},
      {"the smallest dimension", {}, {{"REMOTE_EMBEDDING_DIMENSION", "1"}}, def, std::nullopt, 1, true},
  };
}

// The capture sink is installed for the whole loop and restored afterwards; take() empties it, so
// each row sees exactly its own two status lines.
TEST(ClientConfig, ArgumentsThenEnvironment) {
  auto sink = std::make_shared<CaptureSink>();
  auto old = vm::set_diag_sink(sink);
  for (const auto& c : config_cases()) {
    C client(c.opts, env_of(c.env));
    EXPECT_EQ(client.api_url(), c.url) << c.name;
    EXPECT_EQ(client.api_key(), c.key) << c.name;
    EXPECT_EQ(client.dimension(), c.dim) << c.name;
    EXPECT_EQ(client.is_gradio(), c.gradio) << c.name;
    auto lines = sink->take();
    ASSERT_EQ(lines.size(), 2u) << c.name;
    EXPECT_EQ(lines[0], std::string("[Embedding] Using ") + (c.gradio ? "Gradio" : "REST") + " API: " + c.url);
    EXPECT_EQ(lines[1], "[Embedding] Dimension: " + std::to_string(c.dim));
  }
  vm::set_diag_sink(old);
}

// Each bad value must throw a Value error quoting the value exactly as given, spaces kept, and
// nothing may be printed, so validation runs before the status lines.
TEST(ClientConfig, BadDimensionVariableFailsConstruction) {
  auto sink = std::make_shared<CaptureSink>();
  auto old = vm::set_diag_sink(sink);
  // Not a whole number, or no length an embedding model gives (a huge one
  // would make every failed call's zero vector take all memory).
  for (const char* bad : {"abc", "1.0", "0x10", "1__0", "0", "-1", " -5 ", "65537", "2000000000",
                          "99999999999999999999", "-99999999999999999999"}) {
    try {
      C client({}, env_of({{"REMOTE_EMBEDDING_DIMENSION", bad}}));
      ADD_FAILURE() << bad;
    } catch (const vm::Error& e) {
      EXPECT_EQ(e.kind(), vm::ErrorKind::Value);
      EXPECT_EQ(std::string(e.what()),
                std::string("REMOTE_EMBEDDING_DIMENSION must be a whole number from 1 to 65536, not '") + bad + "'");
    }
  }
  EXPECT_TRUE(sink->take().empty());
  vm::set_diag_sink(old);
}

// Keys are fixed 16-hex-digit strings, and the text is used as given, with no trimming, so a
// trailing space changes the key.
TEST(ClientConfig, CacheKeys) {
  EXPECT_EQ(C::cache_key("hello"), "2cf24dba5fb0a30e");
  EXPECT_EQ(C::cache_key(""), "e3b0c44298fc1c14");
  EXPECT_NE(C::cache_key("hello "), C::cache_key("hello"));
}

}  // namespace
