// Every disk access of the agent memory database: the folder layout under
// the memory root, config.json, each agent's folder and default files, and
// the record files (memories, documents, checkpoints, logs). The disk
// mechanisms (locks, stamps, safe reads, atomic and durable writes,
// move-aside, the agent layout) are the store layer's.
//
// Record files are cached per agent folder, keyed by the folder's path, so
// two agent ids that share a safe id, and two stores on one root, share one
// copy. A cached file is used only while the file on disk is the very file
// it was read from or written as (same stamp); otherwise it is read again,
// so a change another process made is never overwritten.
//
// Locking: an AgentLock holds the folder's store::PathLock (an in-process
// mutex shared by every store object of the process, then an advisory lock
// on the folder shared with other processes). Hold one lock across each
// load-change-save; it is not re-entrant.
//
// Reading: record files are read only as regular files, never through a
// symbolic link and never blocking on a FIFO; anything else in their place
// is an OSError.
//
// Writing: records appended to a file this store wrote last are written in
// place over the closing bracket (store/in_place_append.hpp: a large list is
// not copied for one new record); an append that fails is undone at once,
// and one cut short by a crash leaves a shape the next load takes back with
// every whole record, saying so on standard error (store/partial_load.hpp).
// Every other change goes through the store's atomic write. Both are durable
// unless the store layer's setting says otherwise.
// A file that fails to load stays in place until the save that replaces it,
// which keeps it aside (store::replace_failed_file).
//
// Folders: the agents folder and each agent's folder must be real folders
// below the root (store::make_data_dirs), never links. Only ensure_dirs()
// makes the agents folder; an agent's folder is made inside it when missing,
// and with the agents folder gone every agent access fails with ENOENT.
// Making an agent's folder and deleting an agent both hold the agents
// folder's PathLock first (lock order: the agents folder, then the agent's),
// so a delete never takes a folder between its making and its locking.
#pragma once
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <unordered_map>
#include <string>
#include <string_view>
#include <vector>

#include "base/diag.hpp"
#include "base/fork_guard.hpp"
#include "base/json.hpp"
#include "memory/recallbase/record_list.hpp"
#include "store/atomic_write.hpp"
#include "store/file_stamp.hpp"
#include "store/path_lock.hpp"

namespace vm::recallbase {

struct AgentFolder;
struct CachedFile;

class RecordFiles {
 public:
  // `root` is already absolute.
  explicit RecordFiles(std::string root);

  const std::string& root() const { return root_; }
  const std::string& agents_path() const { return agents_; }
  const std::string& index_path() const { return index_; }
  const std::string& config_path() const { return config_; }

  // Creates the root (with parents), "agents" and "index", and clears what
  // killed deleters left in "agents".
  void ensure_dirs() const;
  // The parsed config.json; when it is missing, writes make_default() and returns it.
  Json load_or_create_config(const std::function<Json()>& make_default) const;
  void save_config(const Json& config) const;

  // agents/<safe id>; creates nothing.
  std::string agent_path(std::string_view agent_id) const;
  // Creates the agent's folder and whichever of its five files is missing.
  void ensure_agent(std::string_view agent_id);

  // Holds one agent folder: see the header comment. Creating it ensures the
  // agent's folder and default files. With MissingFolder::Skip it makes and
  // writes nothing: it locks the folder as it is, and holds nothing when
  // the folder is missing (held() is false; nothing else may be called).
  // Given a held folder (a later step of a call, store/held_folder.hpp), it
  // makes and writes nothing either, and holds nothing unless the folder at
  // the path is that very folder; one holding nothing is as Make.
  class AgentLock {
   public:
    AgentLock(RecordFiles& files, std::string_view agent_id,
              store::MissingFolder missing = store::MissingFolder::Make);
    AgentLock(RecordFiles& files, std::string_view agent_id, const store::HeldFolder& same);
    ~AgentLock();
    AgentLock(const AgentLock&) = delete;
    AgentLock& operator=(const AgentLock&) = delete;

    bool held() const { return lock_.has_value(); }
    // The locked folder, held open for the call's later steps, which write
    // into it only (store::PathLock::hold). Taken before the record step
    // stores anything: it raises OSError when it cannot be opened.
    store::HeldFolder hold() const { return lock_->hold(); }

    // The agent's records of one data type, read from disk when the cached
    // copy is not the file on disk. A missing file of a data type outside
    // the four gives an empty list; null reads as an empty list; any other
    // non-list value is a TypeError, and a file that fails to parse raises
    // its parse error and stays as it is.
    const RecordList& load(std::string_view data_type);
    // The same list for changing; call save() after the change. An
    // exception that leaves the lock before save() drops the cached list.
    RecordList& edit(std::string_view data_type);
    // The list for replacing whole: as edit(), but a file that fails to
    // load is moved aside (kept under a new name) and the list starts empty.
    RecordList& replace(std::string_view data_type);
    // Writes the list of `data_type` as changed through edit() or replace().
    void save(std::string_view data_type);

    // save() in two steps, for a change that stores several files, or moves
    // something else, and must fail before anything is in place: making it
    // writes the list's whole new file beside the old one (an error leaves
    // the file as it was); commit() puts it in place. Dropped uncommitted, it
    // leaves the file as it was. Never an append in place: a rename is the
    // one step that can follow another change with nothing left to fail.
    class PreparedSave {
     public:
      PreparedSave(AgentLock& lock, std::string_view data_type);
      // `flush_folder`: as store::PreparedWrite::put_in_place; the last
      // of several commits into the folder flushes it for all.
      void commit(bool flush_folder = true);
      // commit(false) that undo() can take back while a later step of the
      // same change fails (store::PreparedWrite::put_in_place_undoable).
      void commit_undoable();
      void undo();
      // Flushes the agent's folder (when writes are durable).
      void flush_folder() const { write_->flush_folder(); }

     private:
      void put_in_place(const std::function<void(store::PreparedWrite&)>& place);

      AgentLock& lock_;
      std::string type_, path_;
      std::optional<store::PreparedWrite> write_;
    };
    // Forgets every cached file of the folder (it is being removed).
    void drop_cached();

   private:
    // Takes the folder's lock (`same` holding something: only that folder).
    AgentLock(RecordFiles& files, std::string_view agent_id, store::MissingFolder missing,
              const store::HeldFolder& same);
    // The cached list of `data_type`, read again unless it is the file on disk.
    RecordList& cached(std::string_view data_type);
    // Writes the records appended since the last save over the file's
    // closing text; false when the file is not the one last written (the
    // caller rewrites it whole). `after` is its stamp then, nullopt when the
    // stat that reads it failed.
    bool append_in_place(const std::string& path, CachedFile& entry, std::optional<store::FileStamp>& after);
    // The cached list of `data_type` that save() writes; throws when none.
    CachedFile& to_save(std::string_view data_type);
    // After `data_type`'s file was written: the cache holds it as on disk,
    // stamped `stamp`. The stat for that stamp is made once the change is in
    // place, so when it failed (nullopt) the cached list is dropped instead
    // of the call failing: the next load reads the file again.
    void saved(std::string_view data_type, CachedFile& entry, const std::optional<store::FileStamp>& stamp);

    // Lines printed while the lock is held (a load that kept part of a
    // file says so) wait until it is released: a sink may call into Python.
    DiagHold hold_;
    std::string dir_;
    std::shared_ptr<AgentFolder> folder_;
    bool made_folder_ = false;  // this lock made the agent's folder (its parent is flushed once locked)
    std::optional<store::PathLock> lock_;  // empty with Skip when the folder is missing
    int exceptions_;                    // std::uncaught_exceptions() when made
    std::vector<std::string> unsaved_;  // data types given out for changing and not saved since
  };

  // The agent's records of one data type, as AgentLock::load gives them,
  // for a step that holds the agent folder's lock through another store of
  // the folder (a memory's vector step, under the lock of its vector file):
  // called only while this thread holds that lock.
  const RecordList& load_under_lock(std::string_view agent_id, std::string_view data_type);

  std::vector<std::string> list_agents() const;
  // Removes the agent's folder with everything in it; false when it is
  // missing, also when another delete removed it while this one waited for
  // its lock (so of two deletes one answers true). Either way, first removes
  // what a delete_agent killed after its rename left, so deleting again
  // finishes that deletion.
  bool delete_agent(std::string_view agent_id);

 private:
  // The process-wide copy of one folder; this store keeps it alive.
  std::shared_ptr<AgentFolder> folder_for(const std::string& dir);
  // The cached list of `data_type` of the agent folder `dir` whose copy is
  // `folder`, read again unless it is the file on disk; under the folder's
  // lock.
  static RecordList& cached(AgentFolder& folder, const std::string& dir, std::string_view data_type);

  std::string root_, agents_, index_, config_;
  ForkGuardedMutex held_mutex_;
  std::unordered_map<std::string, std::shared_ptr<AgentFolder>> held_;
};

}  // namespace vm::recallbase
