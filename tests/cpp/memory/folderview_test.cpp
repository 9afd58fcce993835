// The memory folder view over an in-memory store: listings, generated names,
// read/write/delete round trips, statistics and the permission table.
#include <gtest/gtest.h>

#include <memory>

#include "base/clock.hpp"
#include "memory/fake_recall.hpp"
#include "memory/folderview/folderview.hpp"
#include "memory/folderview/permissions.hpp"

namespace {

using vm::Json;
using vm::folderview::LocalFolderview;
using vmtest::FakeRecall;

// Builds an object from key/value pairs; when a key appears twice, the later value wins.
Json rec(std::initializer_list<std::pair<const std::string, Json>> fields) {
  Json r = Json::object();
  for (const auto& [k, v] : fields) r[k] = v;
  return r;
}

std::vector<std::string> names(const Json& nodes) {
  std::vector<std::string> out;
  for (const Json& n : nodes) out.push_back(n["name"]);
  return out;
}
std::vector<std::string> paths(const Json& nodes) {
  std::vector<std::string> out;
  for (const Json& n : nodes) out.push_back(n["path"]);
  return out;
}

// Each test gets a fresh store holding two memories for agent "a". The semantic one is newer (8
// March), has empty content and a non-ASCII restatement.
class FolderviewTest : public ::testing::Test {
 protected:
  std::shared_ptr<FakeRecall> store = std::make_shared<FakeRecall>();
  LocalFolderview view{store};

  void SetUp() override {
    store->put("a", "memories",
               rec({{"id", "3f2a9c1e-1111-4000-8000-000000000001"},
                    {"content", "likes tea"},
                    {"memory_type", "episodic"},
                    {"created_at", "2025-03-07T14:05:09.123456"}}));
    store->put("a", "memories",
               rec({{"id", "bb000000-2222-4000-8000-000000000002"},
                    {"content", ""},
                    {"lossless_restatement", "café ☕"},
                    {"memory_type", "semantic"},
                    {"created_at", "2025-03-08T10:00:00"}}));
  }
};

// "", "/" and "//" all give the same five directories, each named by its own path, with size 0,
// content_type "file" and a null id.
TEST_F(FolderviewTest, PathTableGivesTheExactEntries) {
  const std::vector<std::string> root{"context", "documents", "checkpoints", "logs", "agents"};
  for (const char* p : {"", "/", "//"}) {
    Json nodes = view.list_dir("a", p);
    EXPECT_EQ(names(nodes), root) << p;
    EXPECT_EQ(paths(nodes), root) << p;
    for (const Json& n : nodes) {
      EXPECT_EQ(n["type"], "directory");
      EXPECT_EQ(n["size"], 0);
      EXPECT_EQ(n["content_type"], "file");
      EXPECT_TRUE(n["id"].is_null());
    }
  }
  // The top segment is matched without regard to case, but the returned paths are always lower
  // case.
  for (const char* p : {"Context", "CONTEXT/"})
    EXPECT_EQ(paths(view.list_dir("a", p)), (std::vector<std::string>{"context/episodic", "context/semantic",
                                                                      "context/procedural", "context/working"}));
  EXPECT_EQ(paths(view.list_dir("a", "logs")), (std::vector<std::string>{"logs/activity", "logs/errors"}));

  // An empty kind lists every memory, under the path as given.
  EXPECT_EQ(paths(view.list_dir("a", "context//episodic")),
            (std::vector<std::string>{"context//2025-03-08T10-00-00_bb000000.json",
                                      "context//2025-03-07T14-05-09_3f2a9c1e.json"}));
  // Segments after the kind are ignored, so this lists only the episodic memory, while the
  // "context//episodic" listing above gives both memories, newest first.
  EXPECT_EQ(names(view.list_dir("a", "context/episodic/extra/parts")),
            std::vector<std::string>{"2025-03-07T14-05-09_3f2a9c1e.json"});
  EXPECT_TRUE(view.list_dir("a", "context/Episodic").empty());  // the kind keeps its case

  // Under agents/<name>, the context directory and stats.json come from the path alone; the plain
  // "agents" listing shows the agents the store holds, here only "a".
  Json agent = view.list_dir("zz", "agents/x/context");
  EXPECT_EQ(paths(agent), (std::vector<std::string>{"agents/x/context", "agents/x/stats.json"}));
  EXPECT_EQ(agent[1]["type"], "file");
  EXPECT_EQ(agent[1]["content_type"], "json");
  EXPECT_EQ(paths(view.list_dir("zz", "agents")), std::vector<std::string>{"agents/a"});
  // Near-misses of folder names match nothing and give an empty list rather than the root.
  for (const char* p : {"agent", "logs2", "agent/x"}) EXPECT_TRUE(view.list_dir("a", p).empty()) << p;
}

TEST_F(FolderviewTest, EntryNamesSizesAndSkippedRecords) {
  Json mems = Json::array();
  mems.push_back(rec({{"content", "x"}}));                                          // no id, no created_at
  mems.push_back(rec({{"id", "ab"}, {"created_at", 20250307}, {"content", "y"}}));  // number: left out
  mems.push_back("not a record");                                                   // left out
  mems.push_back(rec({{"id", 42},
                      {"created_at", "2025"},
                      {
                          "content",
                          "",
                      },
                      {"lossless_restatement", "naïve"}}));
  mems.push_back(rec({{"id", "ééééééééxx"}, {"created_at", "2025-03-07T14:05:09é"}, {"content", "z"}}));
  // Names are the first 19 characters of created_at with ':' turned into '-', then '_', then the
  // first 8 characters of the id, then ".json". A missing field becomes "unknown". Records with a
  // non-string stamp and non-objects are dropped, and the survivors keep their input order.
  Json out = vm::folderview::memories_to_nodes(mems, "context/semantic");
  ASSERT_EQ(out.size(), 3u);
  EXPECT_EQ(out[2]["name"], "2025-03-07T14-05-09_éééééééé.json");  // characters, not bytes
  EXPECT_EQ(out[0]["name"], "unknown_unknown.json");
  EXPECT_EQ(out[0]["id"], "unknown");
  EXPECT_EQ(out[1]["name"], "2025_42.json");
  EXPECT_EQ(out[1]["path"], "context/semantic/2025_42.json");
  // With empty content, the restatement "naïve" is measured as 5 code points, although it takes 6
  // bytes.
  EXPECT_EQ(out[1]["size"], 5);  // code points of the restatement
  EXPECT_EQ(out[1]["last_modified"], "2025");

  // The filename is the node name when present; otherwise it is "Doc_" plus the first 8 id
  // characters plus ".md". A size_bytes that is not a number drops the record, while a missing one
  // does not.
  Json docs = Json::array();
  docs.push_back(
      rec({{"id", "d1234567890"}, {"filename", "notes.md"}, {"size_bytes", 12}, {"created_at", "2025-01-01"}}));
  docs.push_back(rec({{"id", "d2345678901"}, {"created_at", "2025-01-02"}}));
  docs.push_back(rec({{"id", "d3"}, {"size_bytes", "12"}}));  // size not a number: left out
  Json d = vm::folderview::documents_to_nodes(docs, "documents/knowledge");
  ASSERT_EQ(d.size(), 2u);
  EXPECT_EQ(d[0]["name"], "notes.md");
  EXPECT_EQ(d[0]["size"], 12);
  EXPECT_EQ(d[0]["content_type"], "markdown");
  EXPECT_EQ(d[1]["name"], "Doc_d2345678.md");

  Json cps = Json::array();
  cps.push_back(rec({{"id", "c1234567890"},
                     {"created_at", "2025-03-07T14:05:09"},
                     {"metadata", rec({{"key_points", Json::array({"User's name"})}, {"session_id", "x"}})}}));
  Json c = vm::folderview::checkpoints_to_nodes(cps, "checkpoints/sessions");
  EXPECT_EQ(c[0]["name"], "Checkpoint_2025-03-07T14-05-09_c1234567.json");
  // len(str({'key_points': ["User's name"], 'session_id': 'x'}))
  EXPECT_EQ(c[0]["size"], 50);
  Json logs = Json::array({rec({{"id", "l1234567890"}, {"created_at", "2025-03-07T14:05:09"}})});
  Json l = vm::folderview::logs_to_nodes(logs, "logs/activity");
  // Logs use a "Log_" prefix and a ".txt" suffix around the same stamp-and-id form. Here a log
  // record with no details gets size 2 and text content type.
  EXPECT_EQ(l[0]["name"], "Log_2025-03-07T14-05-09_l1234567.txt");
  EXPECT_EQ(l[0]["size"], 2);
  EXPECT_EQ(l[0]["content_type"], "text");
}

// The id part is what follows the last '_' up to the first '.'. For "report_final.draft.md" that
// is "final"; without an underscore it is the text before the first dot, the whole name if there
// is no dot, and "" for "x_.json".
TEST(FolderviewIdPart, FileNamesGiveTheirIdPart) {
  const std::pair<const char*, const char*> cases[] = {
      {"2025-03-07T14-05-09_3f2a9c1e.json", "3f2a9c1e"},
      {"Checkpoint_2025-03-07T14-05-09_3f2a9c1e.json", "3f2a9c1e"},
      {"Log_2025-03-07T14-05-09_3f2a9c1e.txt", "3f2a9c1e"},
      {"notes.md", "notes"},
      {"report_final.draft.md", "final"},
      {"x_.json", ""},
      {"plain", "plain"},
  };
  for (const auto& [name, want] : cases) EXPECT_EQ(vm::folderview::file_id_part(name), want) << name;
}

// The middle segment ("anything") plays no part in the lookup, only the id part 3f2a9c1e. The
// memory is printed with 2-space indentation and keys in sorted order, and its missing metadata
// becomes an empty object.
TEST_F(FolderviewTest, ReadFileFormsPerCategory) {
  Json mem = view.read_file("a", "context/anything/2025-03-07T14-05-09_3f2a9c1e.json");
  ASSERT_TRUE(mem.is_object());
  EXPECT_EQ(mem["type"], "json");
  EXPECT_EQ(mem["content"],
            "{\n  \"content\": \"likes tea\",\n  \"created_at\": \"2025-03-07T14:05:09.123456\",\n"
            "  \"id\": \"3f2a9c1e-1111-4000-8000-000000000001\",\n  \"memory_type\": \"episodic\"\n}");
  EXPECT_EQ(mem["metadata"], Json::object());

  store->put("a", "checkpoints", rec({{"id", "c1"}, {"name", "é"}, {"metadata", rec({{"k", 1}})}}));
  Json cp = view.read_file("a", "checkpoints/x/Checkpoint_t_c1.json");
  EXPECT_EQ(cp["content"], "{\n  \"id\": \"c1\",\n  \"name\": \"\\u00e9\",\n  \"metadata\": {\n    \"k\": 1\n  }\n}");
  EXPECT_EQ(cp["metadata"], rec({{"k", 1}}));

  store->put("a", "logs", rec({{"id", "l1"}, {"created_at", "2025-03-07T14:05:09.123456"}, {"action", "create"}}));
  Json log = view.read_file("a", "logs/activity/Log_x_l1.txt");
  // A log reads as "<created_at> - <action>", then a blank line, then "Details:" and the details
  // JSON, which is {} when the record has none.
  EXPECT_EQ(log["content"], "2025-03-07T14:05:09.123456 - create\n\nDetails:\n{}");
  EXPECT_EQ(log["type"], "text");

  // A bare folder, an agent's stats file, an empty id part and an unknown top folder all read as
  // null.
  for (const char* p : {"context/episodic", "agents/alpha/stats.json", "context/episodic/x_.json", "misc/a/b_3f.json"})
    EXPECT_TRUE(view.read_file("a", p).is_null()) << p;
}

// A document listed under its own file name is read and deleted by that
// name, never by an id that happens to start with the name's id part.
TEST_F(FolderviewTest, DocumentsAreFoundByTheirListedName) {
  Json other = store->put("a", "documents", rec({{"id", "a9999999-x"}, {"filename", "other.md"}, {"content", "keep"}}));
  store->put("a", "documents", rec({{"id", "d0000001-x"}, {"filename", "plan_a.md"}, {"content", "plan"}}));
  store->put("a", "documents", rec({{"id", "d0000002-x"}, {"filename", "notes.md"}, {"content", "first"}}));
  store->put("a", "documents", rec({{"id", "d0000003-x"}, {"filename", "notes.md"}, {"content", "second"}}));

  // Two documents share the name notes.md; the first in file order is the one read.
  EXPECT_EQ(view.read_file("a", "documents/knowledge/notes.md")["content"], "first");
  // The id part of plan_a.md is "a", which prefixes the id of "other"; yet only d0000001 is
  // removed, so the delete went by the file name.
  EXPECT_EQ(view.delete_file("a", "documents/knowledge/plan_a.md"), true);
  ASSERT_EQ(store->agents["a"].documents.size(), 3u);
  EXPECT_EQ(store->agents["a"].documents[0], other);
  // With the named document gone, the name falls back to the id rule.
  EXPECT_EQ(view.read_file("a", "documents/knowledge/plan_a.md")["content"], "keep");
  // The id rule still serves names the view generated.
  EXPECT_EQ(view.read_file("a", "documents/knowledge/Doc_d0000003.md")["content"], "second");
}

TEST_F(FolderviewTest, WriteAndDeleteRoundTrips) {
  // The clock is fixed so the generated document filename can be predicted from the same time
  // below.
  vm::set_clock_for_tests([] { return vm::WallTime{1741356309, 0}; });  // 2025-03-07 14:05:09 UTC
  // The segment after "context" becomes the memory_type exactly as written, case included, and a
  // nullopt metadata is stored as an empty object.
  Json id = view.write_file("a", "context/Preferences", "dark mode", std::nullopt);
  ASSERT_TRUE(id.is_string());
  EXPECT_EQ(store->added_memories.back().memory_type, Json("Preferences"));
  EXPECT_EQ(store->added_memories.back().metadata, Json::object());
  EXPECT_EQ(view.list_dir("a", "context/Preferences").size(), 1u);

  Json doc = view.write_file("a", "documents/knowledge", "text", rec({{"src", "x"}}));
  const Json& stored = store->agents["a"].documents.back();
  EXPECT_EQ(stored["id"], doc);
  EXPECT_EQ(stored["filename"], "doc_" + vm::strftime_local("%Y%m%d_%H%M%S", vm::wall_now()) + ".md");
  EXPECT_EQ(stored["metadata"], rec({{"src", "x"}}));
  // With extra segments, the third segment becomes the filename, so "documents/references/a/b"
  // stores a document named "a".
  view.write_file("a", "documents/references/a/b", "t", Json::object());
  EXPECT_EQ(store->agents["a"].documents.back()["filename"], "a");
  // The real clock is restored so later tests do not see the fixed time.
  vm::set_clock_for_tests(nullptr);

  // A bare "context" and the checkpoints, logs and agents folders accept no writes and answer
  // null.
  for (const char* p : {"context", "checkpoints/snapshots", "logs/activity", "agents/a"})
    EXPECT_TRUE(view.write_file("a", p, "x", std::nullopt).is_null()) << p;

  const std::string listed = "context/episodic/notes/x/2025-03-07T14-05-09_3f2a9c1e.json";
  EXPECT_TRUE(view.read_file("a", listed).is_null());  // reading takes "notes" as the file name
  EXPECT_EQ(view.delete_file("a", listed), true);      // deleting takes the last segment
  // The second delete finds nothing and returns false; an empty id part and an agent's stats file
  // cannot be deleted either.
  EXPECT_EQ(view.delete_file("a", listed), false);
  EXPECT_EQ(view.delete_file("a", "context/episodic/x_.json"), false);
  EXPECT_EQ(view.delete_file("a", "agents/alpha/stats.json"), false);
}

// Checkpoints and log entries the store writes ("session", "mutation", ...)
// show in the folders named for them and count there.
TEST_F(FolderviewTest, CheckpointAndLogFoldersShowStoredTypes) {
  store->create_checkpoint("a", "Session_1", "session", "", Json::object());
  store->create_checkpoint("a", "snap", "snapshot", "", Json::object());
  store->create_checkpoint("a", "plural", "sessions", "", Json::object());
  store->log_activity("a", "mutation", "create", "memory", "m", "agent", "a");
  store->log_activity("a", "access", "session_start", "session", "s", "system", "system");
  store->log_activity("a", "error", "fail", "memory", "m", "agent", "a");

  // The "sessions" folder shows both "session" and "sessions" checkpoints, and "snapshots" shows
  // "snapshot". "activity" shows the mutation and access logs, and "errors" shows the error log.
  EXPECT_EQ(view.list_dir("a", "checkpoints/sessions").size(), 2u);
  EXPECT_EQ(view.list_dir("a", "checkpoints/snapshots").size(), 1u);
  EXPECT_EQ(view.list_dir("a", "logs/activity").size(), 2u);
  EXPECT_EQ(view.list_dir("a", "logs/errors").size(), 1u);
  EXPECT_EQ(view.list_dir("a", "logs/mutation").size(), 1u);  // any other kind is an exact filter

  Json stats = view.get_stats("a");
  // The stats object has a fixed key order, and each count matches the size of the matching folder
  // listing above.
  EXPECT_EQ(
      vm::json_dumps(stats),
      "{\"agent_id\": \"a\", \"context\": {\"episodic\": 1, \"semantic\": 1, \"procedural\": 0, \"working\": 0}, "
      "\"documents\": {\"knowledge\": 0, \"references\": 0}, \"checkpoints\": {\"snapshots\": 1, \"sessions\": 2}, "
      "\"logs\": {\"activity\": 2, \"errors\": 1}, \"total_memories\": 2, \"total_documents\": 0}");
}

TEST(FolderPermissions, TableAnswersEveryCase) {
  // user: read, write, delete; agent: read, write, delete
  const std::pair<const char*, std::array<bool, 6>> table[] = {
      {"context/episodic", {1, 0, 0, 1, 1, 0}},      {"context/semantic", {1, 1, 0, 1, 1, 0}},
      {"context/procedural", {1, 1, 0, 1, 1, 0}},    {"context/working", {1, 0, 0, 1, 1, 0}},
      {"documents/knowledge", {1, 1, 1, 1, 0, 0}},   {"documents/references", {1, 1, 1, 1, 0, 0}},
      {"checkpoints/snapshots", {1, 0, 0, 1, 1, 0}}, {"checkpoints/sessions", {1, 0, 0, 1, 1, 0}},
      {"logs/activity", {1, 0, 0, 1, 1, 0}},         {"logs/errors", {1, 0, 0, 1, 1, 0}},
  };
  const char* actors[] = {"user", "agent"};
  const char* actions[] = {"read", "write", "delete"};
  // Each row holds user read, write and delete, then the same for agent, so index a*3+x selects
  // the right flag.
  for (const auto& [folder, rights] : table)
    for (int a = 0; a < 2; ++a)
      for (int x = 0; x < 3; ++x)
        EXPECT_EQ(vm::folderview::permitted(folder, actors[a], actions[x]), rights[a * 3 + x])
            << folder << " " << actors[a] << " " << actions[x];
  // Actions, actors and folder names are matched case-sensitively here, unlike list_dir's top
  // segment. Unknown actions and actors are refused.
  for (const char* action : {"append", "full", "Read"})
    EXPECT_FALSE(vm::folderview::permitted("documents/knowledge", "user", action)) << action;
  for (const char* actor : {"User", "system", ""})
    EXPECT_FALSE(vm::folderview::permitted("context/episodic", actor, "read")) << actor;
  EXPECT_FALSE(vm::folderview::permitted("context/Episodic", "user", "read"));
}

// With an actor, the table decides; a refused action reaches no store call.
TEST_F(FolderviewTest, ActorIsCheckedAgainstTheTable) {
  // Clearing the log first lets the check at 879 prove that none of the refused calls reached the
  // store.
  store->calls.clear();
  EXPECT_TRUE(view.write_file("a", "documents/knowledge/n.md", "x", std::nullopt, "agent").is_null());
  EXPECT_TRUE(view.write_file("a", "context/Preferences", "x", std::nullopt, "user").is_null());
  EXPECT_EQ(view.delete_file("a", "context/episodic/2025-03-07T14-05-09_3f2a9c1e.json", "user"), false);
  // "CONTEXT" in upper case does not get an agent past the rule that agents cannot delete
  // memories.
  EXPECT_EQ(view.delete_file("a", "CONTEXT/episodic/2025-03-07T14-05-09_3f2a9c1e.json", "agent"), false);
  EXPECT_TRUE(store->calls.empty());

  EXPECT_TRUE(view.write_file("a", "context/semantic", "x", std::nullopt, "user").is_string());
  Json id = view.write_file("a", "documents/knowledge/n.md", "x", std::nullopt, "user");
  EXPECT_EQ(view.delete_file("a", "documents/knowledge/n.md", "user"), true);
  // lookup is called on the store directly, so it adds its own entry to the call log; the null
  // result shows the document is gone.
  EXPECT_TRUE(store->lookup("a", "documents", id.get<std::string>()).is_null());
}

}  // namespace

namespace {

// A folder that shows several stored types lists them in the store's own
// order: newest first, and equal stamps in file order.
TEST(FolderviewMerge, SeveralTypesKeepTheStoresOrder) {
  // A store of its own, without the fixture's memories, so only these log records are involved.
  auto store = std::make_shared<FakeRecall>();
  LocalFolderview view(store);
  auto log = [&](const std::string& id, const char* type, const char* stamp) {
    store->put("a", "logs", rec({{"id", id}, {"log_type", type}, {"created_at", stamp}}));
  };
  log("l1", "mutation", "2025-01-01T00:00:01");
  log("l2", "access", "2025-01-01T00:00:03");
  log("l3", "mutation", "2025-01-01T00:00:02");
  log("l4", "error", "2025-01-01T00:00:04");
  log("l5", "access", "2025-01-01T00:00:00");
  auto ids = [&](const Json& nodes) {
    std::vector<std::string> out;
    for (const Json& n : nodes) out.push_back(n["id"]);
    return out;
  };
  store->calls.clear();
  // The "activity" folder merges the mutation and access types, newest first: l2 (:03), l3 (:02),
  // l1 (:01), l5 (:00). The error log l4 is excluded, and this one listing takes three list_logs
  // calls.
  EXPECT_EQ(ids(view.list_dir("a", "logs/activity")), (std::vector<std::string>{"l2", "l3", "l1", "l5"}));
  EXPECT_EQ(store->calls, (std::vector<std::string>{"list_logs", "list_logs", "list_logs"}));

  // Equal stamps across types: the store's full listing decides (file order).
  log("l6", "access", "2025-01-01T00:00:09");
  log("l7", "mutation", "2025-01-01T00:00:09");
  log("l8", "access", "2025-01-01T00:00:09");
  // l6, l7 and l8 share the stamp :09 across two types, and they come out in their file order
  // ahead of every older record.
  EXPECT_EQ(ids(view.list_dir("a", "logs/activity")),
            (std::vector<std::string>{"l6", "l7", "l8", "l2", "l3", "l1", "l5"}));
  // A record without a stamp goes last, where the store puts it.
  store->put("a", "logs", rec({{"id", "l9"}, {"log_type", "mutation"}}));
  EXPECT_EQ(ids(view.list_dir("a", "logs/activity")).back(), "l9");
}

}  // namespace
