// The word tables: sizes as listed, lower case, no key in both maps, and the
// expansion examples that depend on exact keys.
#include <gtest/gtest.h>

#include <cctype>

#include "coding/codefinder/query_analysis.hpp"
#include "coding/codefinder/vocabulary.hpp"

namespace vm::codefinder {
namespace {

// Pins each table's size, and also the total number of words across all rows of the concept and
// synonym maps, so adding or dropping one word in any row changes a total even when the row count
// stays the same.
TEST(CodefinderVocabulary, TableSizes) {
  EXPECT_EQ(stop_words().size(), 81u);
  EXPECT_EQ(broad_intent_signals().size(), 10u);
  EXPECT_EQ(concept_map().size(), 25u);
  EXPECT_EQ(synonym_map().size(), 17u);
  EXPECT_EQ(file_extensions().size(), 37u);
  EXPECT_EQ(type_query_words().size(), 11u);
  size_t concept_words = 0, synonym_words = 0;
  for (const auto& r : concept_map().rows()) concept_words += r.words.size();
  for (const auto& r : synonym_map().rows()) synonym_words += r.words.size();
  EXPECT_EQ(concept_words, 228u);
  EXPECT_EQ(synonym_words, 78u);
}

// lower() fails on the first byte that std::isupper accepts; the cast to unsigned char keeps
// std::isupper defined for bytes above 127. A non-null synonym_map().find on a concept key would
// mean that key sits in both maps.
TEST(CodefinderVocabulary, EntriesAreLowerCaseAndKeysDisjoint) {
  auto lower = [](const std::string& w) {
    for (char c : w)
      if (std::isupper(static_cast<unsigned char>(c))) return false;
    return true;
  };
  for (const auto* t : {&stop_words(), &broad_intent_signals(), &file_extensions(), &type_query_words()}) {
    for (const auto& w : t->words()) EXPECT_TRUE(lower(w)) << w;
  }
  for (const auto& r : concept_map().rows()) {
    EXPECT_EQ(synonym_map().find(r.key), nullptr) << r.key;
    for (const auto& w : r.words) EXPECT_TRUE(lower(w)) << w;
  }
  // The ".PY" check shows membership is an exact match with no case folding, and ".rst" pins one
  // extension as absent.
  for (const char* w : {"all", "every", "list", "show"}) EXPECT_TRUE(stop_words().contains(w));
  EXPECT_FALSE(file_extensions().contains(".PY"));
  EXPECT_FALSE(file_extensions().contains(".rst"));
}

// expand adds the words in order to an OrderedWords and returns what expand_concepts builds from
// it. "Cache" comes back alone because keys match exactly, so only the lower-case "cache" expands,
// to 11 items.
TEST(CodefinderVocabulary, ExpansionUsesExactKeys) {
  auto expand = [](std::vector<std::string> ws) {
    OrderedWords in;
    for (auto& w : ws) in.add(w);
    return expand_concepts(in, concept_map(), synonym_map()).items();
  };
  EXPECT_EQ(expand({"Cache"}), (std::vector<std::string>{"Cache"}));
  EXPECT_EQ(expand({"cache"}).size(), 11u);
  EXPECT_EQ(expand({"json"}).size(), 6u);  // the row holds its own key
  // The expansion starts with the input word and then lists the row's words in the row's order;
  // the whole list is compared, order included.
  EXPECT_EQ(expand({"auth"}),
            (std::vector<std::string>{"auth", "login", "authentication", "password", "token", "session", "oauth",
                                      "credentials", "sign_in_with_password", "jwt", "bcrypt", "verify"}));
  EXPECT_EQ(expand({"protect"}),
            (std::vector<std::string>{"protect", "security", "rate_limit", "throttle", "guard", "defend"}));
  EXPECT_TRUE(expand({}).empty());
}

}  // namespace
}  // namespace vm::codefinder
