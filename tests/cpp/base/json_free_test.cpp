// Freeing a JSON value never allocates: its destructor, an assignment over
// it and the removal of its members go on when every allocation fails. A
// destructor that needed memory then would throw and end the process.
#include <gtest/gtest.h>
#include <sys/wait.h>
#include <unistd.h>

#include <functional>
#include <string>

#include "base/json.hpp"
#include "base/json_access.hpp"
#include "base/json_numbers.hpp"
#include "support/alloc_failure.hpp"

namespace vm {
namespace {

// A value with every shape freeing meets: an embedding-cache-like object of
// 768-number lists, records with text and nested members, a chain nested
// 5,000 deep through arrays and objects, and a binary value.
Json large_nested_value() {
  Json v = Json::object();
  Json& vectors = v["vectors"] = Json::object();
  for (int i = 0; i < 300; ++i) {
    Json& list = vectors["memory-vector-" + std::to_string(i)] = Json::array();
    for (int k = 0; k < 768; ++k) list.push_back(0.001 * (i + k));
  }
  Json& records = v["records"] = Json::array();
  for (int i = 0; i < 200; ++i) {
    records.push_back({{"id", "record number " + std::to_string(i)},
                       {"tags", {"a long tag that is not inline", "another long tag text"}},
                       {"metadata", {{"nested", {{"list", {1, 2, {{"deeper", "text of some length"}}}}}}}}});
  }
  Json chain = "the deepest text value, long enough to be on the heap";
  for (int d = 0; d < 5000; ++d) {
    Json outer = d % 2 ? Json::array({1, std::move(chain)}) : Json::object({{"key at depth", std::move(chain)}});
    chain = std::move(outer);
  }
  v["chain"] = std::move(chain);
  v["binary"] = Json::binary({1, 2, 3, 4, 5, 6, 7, 8, 9, 10, 11, 12, 13, 14, 15, 16, 17, 18, 19, 20});
  return v;
}

#ifdef VM_TEST_ALLOC_FAILURES
// Each way of freeing, in a child whose every allocation fails from the
// moment the value is built: the child ends normally, not by a signal.
TEST(JsonFree, ALargeNestedValueIsFreedWhileEveryAllocationFails) {
  const std::vector<std::pair<const char*, std::function<void(Json&)>>> ways = {
      {"destroyed", [](Json& v) { Json gone(std::move(v)); }},
      {"assigned over", [](Json& v) { v = nullptr; }},
      {"members removed", [](Json& v) {
         v["records"].erase(0);           // an array member from the front
         v["records"].get_ref<Json::array_t&>().pop_back();
         v.get_ref<Json::object_t&>().pop_back();  // the binary value
         v.erase("chain");                // the last member by its key
         v["vectors"].clear();
       }},
      {"a member assigned over", [](Json& v) { v["chain"] = 1; }},
  };
  for (const auto& [name, free_it] : ways) {
    const pid_t pid = ::fork();
    ASSERT_GE(pid, 0);
    if (pid == 0) {
      Json v = large_nested_value();
      test_alloc::left = 0;
      free_it(v);
      v = nullptr;
      test_alloc::left = -1;
      ::_exit(v.is_null() ? 0 : 1);
    }
    int status = 0;
    ASSERT_EQ(::waitpid(pid, &status, 0), pid);
    EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0)
        << name << ": " << (WIFSIGNALED(status) ? "signal " + std::to_string(WTERMSIG(status)) : "exit");
  }
}

// Values the library builds in two steps, the type set before what it
// points to is allocated: when that allocation fails, the value is freed
// without it, also as a member of a whole container. Each build runs with
// its n-th allocation failing, alone or with every later one, in a child for
// each n until the build needs fewer.
TEST(JsonFree, AValueHalfMadeByAFailedAllocationIsFreed) {
  const std::string digits = "-123456789012345678901234567890123456789";
  const std::vector<std::pair<const char*, std::function<Json()>>> builds = {
      {"binary", [] { return Json::binary(Json::binary_t::container_type(40, 7), 3); }},
      {"big integer", [&] { return json_int_from_decimal(digits); }},
      {"key of null", [] {
         Json v;
         v["a key too long to be kept inline"] = "a text too long to be kept inline";
         return v;
       }},
      {"key of a null member", [] {
         Json v = Json::object();
         v["member"]["a key too long to be kept inline"] = 1;
         return v;
       }},
      {"push_back to null", [] {
         Json v;
         v.push_back(Json::array({1, 2}));
         return v;
       }},
      {"emplace_back to null", [] {
         Json v;
         v.emplace_back("a text too long to be kept inline");
         return v;
       }},
  };
  for (const auto& [name, build] : builds) {
    const Json whole = build();
    const long needed = test_alloc::allocations_of([&] { build(); });
    for (const bool once : {false, true}) {
      for (long n = 0; n < needed; ++n) {
        const std::string ending = test_alloc::ending_with_failing_allocation(n, once, [&] { return build() == whole; });
        EXPECT_TRUE(ending == "raised" || ending == "right")
            << name << ", allocation " << n << (once ? " alone" : " and every later one") << ": " << ending;
      }
    }
  }
}

// A member removed by its key from the middle of a map, with the n-th
// allocation failing for each n in turn: the map is left as it was or
// without that member, every other member whole (keys past the short-string
// size, so moving them needs memory).
TEST(JsonFree, AKeyDroppedWhileMemoryRunsOutLeavesTheMapWhole) {
  Json before = Json::object();
  for (int i = 0; i < 6; ++i) before["a key too long to be kept inline " + std::to_string(i)] = {i, "text"};
  before["vector"] = Json::array({0.5, 0.25});
  for (int i = 6; i < 12; ++i) before["a key too long to be kept inline " + std::to_string(i)] = {i, "text"};
  Json after = before;
  after.get_ref<Json::object_t&>().erase(after.get_ref<Json::object_t&>().begin() + 6);
  const std::string whole = json_dumps(before), dropped = json_dumps(after);
  bool done = false;
  for (long n = 0; !done && n < 100; ++n) {
    Json m = before;
    test_alloc::left = n;
    try {
      drop_key(m, "vector");
      done = true;
    } catch (const std::bad_alloc&) {
    }
    test_alloc::left = -1;
    EXPECT_EQ(json_dumps(m), done ? dropped : whole) << "allocation " << n;
  }
  EXPECT_TRUE(done);
  Json last = {{"a", 1}, {"vector", 2}};
  drop_key(last, "vector");
  drop_key(last, "absent");
  EXPECT_EQ(json_dumps(last), "{\"a\": 1}");
}
#endif

// Freeing takes values apart in place: what is left of a value after parts
// of it are freed is whole, down to the deepest member.
TEST(JsonFree, FreeingPartsLeavesTheRestWhole) {
  Json v = large_nested_value();
  v["records"].erase(3);
  v["binary"] = nullptr;
  EXPECT_EQ(v["records"].size(), 199u);
  EXPECT_EQ(v["records"][3]["id"], "record number 4");
  EXPECT_EQ(v["records"][3]["metadata"]["nested"]["list"][2]["deeper"], "text of some length");
  const Json* at = &v["chain"];
  for (int d = 4999; d >= 0; --d) at = d % 2 ? &(*at)[1] : &(*at)["key at depth"];
  EXPECT_EQ(*at, "the deepest text value, long enough to be on the heap");
  v["chain"] = nullptr;
  EXPECT_EQ(v["vectors"].size(), 300u);
  EXPECT_EQ(v["vectors"]["memory-vector-299"][767], 0.001 * (299 + 767));
}

}  // namespace
}  // namespace vm
