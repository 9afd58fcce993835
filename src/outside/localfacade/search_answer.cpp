/*
 * Builds the local facade's answer to a vector search. It checks that the hits are a list of maps,
 * then wraps them with a count and a search type read from the first hit.
 */
#include "outside/localfacade/search_answer.hpp"

#include <string>

#include "base/errors.hpp"

namespace vm::outside {

Json vector_search_answer(Json hits, std::string_view score_key, std::string_view kind) {
  if (!hits.is_array()) throw_type(std::string("hits must be list, not ") + py_type_name(hits));
  for (const Json& hit : hits)
    if (!hit.is_object()) throw_type(std::string("each hit must be dict, not ") + py_type_name(hit));
  std::string type = "none";
  if (!hits.empty()) type = hits.front().contains(std::string(score_key)) ? std::string(kind) : "keyword";
  // The count is taken here because the hits are moved into the answer on the next lines.
  const size_t count = hits.size();
  Json answer = Json::object();
  answer["status"] = "OK";
  answer["results"] = std::move(hits);
  answer["count"] = count;
  answer["search_type"] = type;
  return answer;
}

}  // namespace vm::outside
