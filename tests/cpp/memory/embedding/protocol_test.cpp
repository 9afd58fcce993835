// The service wire format: request bodies, answer shapes, event streams.
#include <gtest/gtest.h>

#include "base/errors.hpp"
#include "memory/embedding/protocol.hpp"

namespace E = vm::embedding;
using vm::Json;

namespace {

// Parses the JSON text with vm::json_loads, so each case below can be written as literal JSON.
Json J(const char* text) { return vm::json_loads(text); }

TEST(WireFormat, RequestBodiesAreCompactAscii) {
  EXPECT_EQ(E::gradio_call_body("hi \"x\""), R"({"data": ["hi \"x\""]})");
  EXPECT_EQ(E::rest_call_body("caf\xc3\xa9 \xf0\x9f\x98\x80"),
            R"({"inputs": "caf\u00e9 \ud83d\ude00", "options": {"wait_for_model": true}})");
}

// The expected outputs show that a flat number list is returned as is and that only the first
// element of an outer list is examined. For an object, a preferred key wins even when it is
// written second. When that key's value is not a flat number list, another member holding one is
// used. Nested lists, empty lists, strings and booleans give no result.
TEST(WireFormat, GradioResultShapes) {
  struct Case {
    const char* in;
    const char* out;
  };  // out "null": no result
  const Case cases[] = {
      {"[0.5, 1]", "[0.5, 1]"},
      {"[[3, 4]]", "[3, 4]"},
      {R"([{"vector": [1.0], "dense_embedding": [2.0]}])", "[2.0]"},  // key order decides
      {R"([{"dense_embedding": "x", "values": [0.5]}])", "[0.5]"},    // then any member
      {R"([{"dense_embedding": [[1.0]]}])", "null"},
      {"[]", "null"},
      {"[[]]", "null"},
      {R"([["x"]])", "null"},
      {R"(["x"])", "null"},
      {"[true]", "null"},
  };
  // A missing result is printed as "null" so every case can be compared as text, and streaming
  // c.in names the failing case.
  for (const auto& c : cases) {
    auto got = E::parse_gradio_result(J(c.in));
    EXPECT_EQ(got ? vm::json_dumps(*got) : "null", c.out) << c.in;
  }
}

// Unlike the gradio shapes, an outer list of lists yields its first row even when that row is
// empty, an object may hold the vector under data[0], "embedding" is taken before
// "dense_embedding", and an explicit null embedding is returned as null.
TEST(WireFormat, ResponseShapes) {
  struct Case {
    const char* in;
    const char* out;
  };
  const Case cases[] = {
      {"[0.1, 0.2]", "[0.1, 0.2]"},
      {"[[0.1], [0.2]]", "[0.1]"},
      {"[[]]", "[]"},
      {R"({"data": [{"embedding": [1]}]})", "[1]"},
      {R"({"data": [{"dense_embedding": [2]}]})", "[2]"},
      {R"({"embedding": [1], "dense_embedding": [2]})", "[1]"},
      {R"({"embedding": []})", "[]"},
      {R"({"embedding": null})", "null"},
  };
  for (const auto& c : cases) EXPECT_EQ(vm::json_dumps(E::parse_response(J(c.in))), c.out) << c.in;

  struct Bad {
    const char* in;
    const char* message;
    vm::ErrorKind kind;
  };
  // Each message names the Python-style type of the top-level value (list, str, dict). A value
  // under "embedding" that is neither a list nor null is the one case reported as a Type error
  // rather than a Value error.
  const Bad bad[] = {
      {"[]", "Unknown embedding response format: list", vm::ErrorKind::Value},
      {R"([{"embedding": [1]}])", "Unknown embedding response format: list", vm::ErrorKind::Value},
      {R"("text")", "Unknown embedding response format: str", vm::ErrorKind::Value},
      {R"({"embeddings": [[0.1]]})", "Unknown embedding response format: dict", vm::ErrorKind::Value},
      {R"({"vector": [0.1]})", "Unknown embedding response format: dict", vm::ErrorKind::Value},
      {R"({"data": [[0.1, 0.2]]})", "Unknown embedding response format: dict", vm::ErrorKind::Value},
      {R"({"embedding": "x"})", "_parse_response must return list or None, not str", vm::ErrorKind::Type},
  };
  for (const auto& b : bad) {
    // Reaching ADD_FAILURE means nothing was thrown; when something is thrown, both the error kind
    // and the exact message are checked.
    try {
      E::parse_response(J(b.in));
      ADD_FAILURE() << b.in;
    } catch (const vm::Error& e) {
      EXPECT_EQ(e.kind(), b.kind) << b.in;
      EXPECT_STREQ(e.what(), b.message) << b.in;
    }
  }
}

// Strings made of letters, digits, '-', '_' and '.' and whole numbers are accepted and returned as
// text. Slashes, '?', spaces, '%', the empty string, "..", fractional numbers, null, arrays and
// booleans all throw.
TEST(WireFormat, EventIds) {
  EXPECT_EQ(E::gradio_event_id_text(J(R"("abc-123_x.y")")), "abc-123_x.y");
  EXPECT_EQ(E::gradio_event_id_text(J("42")), "42");
  for (const char* bad : {R"("../x")", R"("a/b")", R"("a?b")", R"("")", R"("..")", "1.5", "null", "[1]", "true",
                          R"("a b")", R"("%2e%2e")"}) {
    EXPECT_THROW(E::gradio_event_id_text(J(bad)), vm::Error) << bad;
  }
}

// A case is completed only when an event line names "complete" exactly. The vector comes from the
// data line that parsed last to a usable vector. Blank lines, id lines, comment lines and
// surrounding spaces or carriage returns are tolerated. After "event: complete", a "data: null"
// line still leaves completed true with no vector.
TEST(WireFormat, PollStreams) {
  struct Case {
    const char* body;
    const char* vec;
    bool completed;
  };
  const Case cases[] = {
      {"event: complete\ndata: [[3, 4]]\n\n", "[3, 4]", true},
      {"event: complete\ndata: null\n\n", "null", true},
      {"event: error\ndata: null\n\n", "null", false},
      {"event: heartbeat\n\nevent: generating\n", "null", false},
      {"data: [[0.1]]", "[0.1]", false},
      {"data: {not json\ndata: [[0.5, 0.5]]\n", "[0.5, 0.5]", false},
      {"data: [[1]]\ndata: [[2]]\n", "[2]", false},             // the last usable line wins
      {"data: [[1]]\ndata: [[]]\ndata: null\n", "[1]", false},  // unusable lines do not erase it
      {"  event:   complete  \r\n data:[[7]] \r\n", "[7]", true},
      {"event: Complete\n", "null", false},  // names compare case-sensitively
      {"id: 1\n: comment\nevent:complete\n", "null", true},
  };
  for (const auto& c : cases) {
    auto r = E::parse_poll_stream(c.body);
    EXPECT_EQ(r.embedding ? vm::json_dumps(*r.embedding) : "null", c.vec) << c.body;
    EXPECT_EQ(r.completed, c.completed) << c.body;
  }
}

}  // namespace
