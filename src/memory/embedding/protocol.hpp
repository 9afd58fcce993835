// The embedding service's wire format: request bodies, the shapes of answers
// the client understands, and the Gradio event stream.
#pragma once
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/json.hpp"

namespace vm::embedding {

// {"data": [text]} and {"inputs": text, "options": {"wait_for_model": true}},
// compact, ASCII-escaped, as json.dumps writes them.
std::string gradio_call_body(std::string_view text);
std::string rest_call_body(std::string_view text);

// A non-empty JSON list whose first element is a number (bool excluded).
bool is_numeric_list(const Json& v);

// The embedding list in a Gradio poll data value, or nullopt.
std::optional<Json> parse_gradio_result(const Json& data);
// The embedding list of a REST answer or a direct Gradio answer. Throws
// ValueError "Unknown embedding response format: <kind>" for an unknown shape
// and TypeError "_parse_response must return list or None, not <kind>" when
// the value found is neither a list nor null.
Json parse_response(const Json& data);

// The event id of a Gradio call answer as poll-URL text: a JSON string or an
// integer, and only a plain token (letters, digits, "-", "_", ".", at most
// 256 characters). Anything else throws ValueError.
std::string gradio_event_id_text(const Json& event_id);

// One poll answer, read after the stream ended: the last usable vector list
// of its data lines, and whether an "event: complete" line was seen.
struct PollResult {
  std::optional<Json> embedding;
  bool completed = false;
};
PollResult parse_poll_stream(std::string_view body);

}  // namespace vm::embedding
