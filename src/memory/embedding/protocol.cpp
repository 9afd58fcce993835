/*
 * Builds the JSON request bodies for the two service styles and pulls the embedding list out of
 * the answers that come back. parse_response handles a REST answer or a direct Gradio answer in
 * one call. parse_poll_stream splits a Gradio event stream into lines and passes each JSON data
 * value to parse_gradio_result. gradio_event_id_text turns a call's event id into text that can be
 * placed in a poll URL. No function keeps state between calls.
 */
#include "memory/embedding/protocol.hpp"

#include "base/errors.hpp"
#include "base/json_numbers.hpp"
#include "base/text.hpp"

namespace vm::embedding {

namespace {
bool is_number(const Json& v) { return is_json_number(v); }  // JSON true/false are not numbers
}  // namespace

// Only brackets are written around the text, so the body is valid JSON only because
// json_escape_append writes the text as a complete quoted string.
std::string gradio_call_body(std::string_view text) {
  std::string out = "{\"data\": [";
  json_escape_append(out, text);
  out += "]}";
  return out;
}

std::string rest_call_body(std::string_view text) {
  std::string out = "{\"inputs\": ";
  json_escape_append(out, text);
  out += ", \"options\": {\"wait_for_model\": true}}";
  return out;
}

bool is_numeric_list(const Json& v) { return v.is_array() && !v.empty() && is_number(v.front()); }

// A bare list of numbers is returned whole. For an object, the named keys are tried in this fixed
// order, then any member holding a numeric list, in the object's own order. Otherwise a numeric
// list is accepted as the first element. For example, [{"embedding": [0.1, 0.2]}] yields [0.1,
// 0.2].
std::optional<Json> parse_gradio_result(const Json& data) {
  if (!data.is_array() || data.empty()) return std::nullopt;
  const Json& first = data.front();
  if (is_number(first)) return data;
  if (first.is_object()) {
    for (const char* key : {"dense_embedding", "embedding", "vector", "embeddings", "data"}) {
      auto it = first.find(key);
      if (it != first.end() && is_numeric_list(*it)) return *it;
    }
    for (const auto& item : first.items())
      if (is_numeric_list(item.value())) return item.value();
    return std::nullopt;
  }
  if (is_numeric_list(first)) return first;
  return std::nullopt;
}

// The shapes are tried in this order: a list of numbers; a list whose first element is a list;
// "data"[0] holding "embedding" or "dense_embedding"; then those keys at the top level. A key that
// is found with any value still counts as picked, so a wrong value type reaches the TypeError
// below and no later shape is tried.
Json parse_response(const Json& data) {
  const Json* picked = nullptr;
  if (data.is_array() && !data.empty()) {
    if (is_number(data.front())) return data;
    if (data.front().is_array()) picked = &data.front();
  }
  if (!picked && data.is_object()) {
    auto d = data.find("data");
    if (d != data.end() && d->is_array() && !d->empty() && d->front().is_object()) {
      const Json& first = d->front();
      if (auto e = first.find("embedding"); e != first.end()) picked = &*e;
      else if (auto de = first.find("dense_embedding"); de != first.end()) picked = &*de;
    }
    if (!picked) {
      if (auto e = data.find("embedding"); e != data.end()) picked = &*e;
      else if (auto de = data.find("dense_embedding"); de != data.end()) picked = &*de;
    }
  }
  if (!picked) throw_value(std::string("Unknown embedding response format: ") + py_type_name(data));
  if (!picked->is_array() && !picked->is_null())
    throw_type(std::string("_parse_response must return list or None, not ") + py_type_name(*picked));
  return *picked;
}

std::string gradio_event_id_text(const Json& event_id) {
  std::string text;
  if (event_id.is_string()) text = event_id.get<std::string>();
  else if (event_id.is_number_integer()) text = py_str(event_id);
  else throw_value(std::string("Gradio event id must be a string or an integer, not ") + py_type_name(event_id));
  bool ok = !text.empty() && text.size() <= 256;
  for (char c : text) {
    bool plain =
        (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '-' || c == '_' || c == '.';
    ok = ok && plain;
  }
  // "." and ".." pass the character check but are path segments in a URL, so they are refused on
  // their own.
  if (!ok || text == "." || text == "..") throw_value("Gradio event id is not a plain token");
  return text;
}

// The body is stripped once and each line is stripped again, so a "\r\n" ending leaves no stray
// '\r'. Each usable data line replaces the earlier embedding, which makes the last one win. A data
// line that gives nothing keeps the earlier one. The loop condition together with the break at the
// end reads a last line that has no newline.
PollResult parse_poll_stream(std::string_view body) {
  PollResult out;
  std::string whole = py_strip(body);
  size_t start = 0;
  while (start <= whole.size()) {
    size_t end = whole.find('\n', start);
    if (end == std::string::npos) end = whole.size();
    std::string line = py_strip(std::string_view(whole).substr(start, end - start));
    start = end + 1;
    if (line.rfind("event:", 0) == 0) {
      if (py_strip(std::string_view(line).substr(6)) == "complete") out.completed = true;
    } else if (line.rfind("data:", 0) == 0) {
      std::string rest = py_strip(std::string_view(line).substr(5));
      if (rest.empty()) continue;
      Json value;
      try {
        value = json_loads(rest);
      } catch (const JsonDecodeError&) {
        continue;  // a data line that is not JSON is skipped
      }
      if (value.is_array() && !value.empty()) {
        if (auto found = parse_gradio_result(value)) out.embedding = std::move(*found);
      }
    }
    if (end == whole.size()) break;
  }
  return out;
}

}  // namespace vm::embedding
