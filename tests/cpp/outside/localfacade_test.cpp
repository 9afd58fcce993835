/*
 * Checks how vector_search_answer wraps a list of hits. The result passes the hits and their count
 * through with status OK. The first hit alone decides whether the search type is the given one or
 * keyword, and an empty list reads none. Input that is not an array of objects is refused with a
 * Type error.
 */
#include <gtest/gtest.h>

#include "base/errors.hpp"
#include "outside/localfacade/search_answer.hpp"

using vm::Json;
using vm::outside::vector_search_answer;

TEST(LocalFacadeSearchAnswer, TellsWhichSearchAnswered) {
  struct Case {
    Json hits;
    const char* type;
  };
  // The hybrid score is 0.0 yet still counts as hybrid, so the key's presence decides and not its
  // value.
  const Json hybrid = {{"id", "a"}, {"hybrid_score", 0.0}, {"score", 1.0}};
  const Json keyword = {{"id", "b"}, {"score", 2.5}};
  // The same two hits in the other order give keyword, so only the first hit is looked at.
  for (const Case& c : {Case{Json::array({hybrid, keyword}), "hybrid"}, Case{Json::array({keyword, hybrid}), "keyword"},
                        Case{Json::array(), "none"}}) {
    Json answer = vector_search_answer(c.hits, "hybrid_score", "hybrid");
    EXPECT_EQ(
        vm::json_dumps(answer),
        vm::json_dumps(Json{{"status", "OK"}, {"results", c.hits}, {"count", c.hits.size()}, {"search_type", c.type}}));
  }
}

TEST(LocalFacadeSearchAnswer, RefusesWhatIsNotAHitList) {
  // Neither an object nor an array holding a number is a hit list.
  for (const Json& bad : {Json::object(), Json::array({1})}) {
    try {
      vector_search_answer(bad, "semantic_score", "semantic");
      ADD_FAILURE() << "accepted " << vm::json_dumps(bad);
    } catch (const vm::Error& e) {
      EXPECT_EQ(e.kind(), vm::ErrorKind::Type);
    }
  }
}
