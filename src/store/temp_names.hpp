// The temporary names a store uses in its folders (a file being written, a
// folder moved away to be emptied), and the clean-up of what a killed
// process left under them.
//
// A temporary name is ".tmp-<token>-<n>". Its token belongs to an owner
// file ".tmp-<token>" in the same folder, made before the first name that
// carries it and held under flock(LOCK_EX) while any such name is in use;
// once none is, the owner file is removed and its lock dropped. It is
// locked before it takes its name (made unnamed, or under a name of its own
// where the file system cannot), so no other process ever sees it unlocked
// while its owner lives. The kernel drops the lock when the owner ends
// however it ends, and every process on the machine sees it, whatever its
// pid namespace. So a name is a left-over exactly when its owner file is
// missing or can be locked: remove_stale_temps() removes nothing else. No process id decides
// anything, and tokens are random, so no process ever takes a name another
// left (the O_EXCL creates and no-replace renames refuse one all the same).
//
// Each thread and each forked child gets owners of its process: a child
// never shares the flock of an owner it inherited (fork() shares the open
// file, and so the lock, with the parent), so the parent's names are
// cleared once the parent ends, whatever its children do.
//
// The names are short (the longest is under 50 bytes), so a target name of
// the longest length a folder allows still works, and recognisable, so
// listings skip them (is_temp_name). Safe from any thread; errors are
// OSError.
#pragma once
#include <memory>
#include <string>
#include <string_view>

namespace vm::store {

struct TempOwner;

// One temporary name in a folder, owned while this object lives (moved, not
// copied). What stands under the name is the holder's to rename or remove;
// dropping the object only gives up the name, so whatever is left under it
// becomes a left-over.
class TempName {
 public:
  TempName() = default;
  // A new name in `dir` ("" for the current folder). Throws OSError naming
  // `for_path` (the file the name is for), with the errno of the step that
  // failed, when the owner file cannot be made or locked (as on a file
  // system without working locks), as the write itself would fail.
  TempName(const std::string& dir, const std::string& for_path);
  TempName(TempName&&) noexcept = default;
  TempName& operator=(TempName&&) noexcept = default;
  ~TempName();

  const std::string& path() const { return path_; }
  bool empty() const { return !owner_; }
  // Gives up the name (nothing is done to what stands under it).
  void reset();

 private:
  std::shared_ptr<TempOwner> owner_;
  std::string path_;
};

// True for a temporary name, an owner file's name, and the names an owner
// file is made under where it cannot be made unnamed (".tmp-<token>.new",
// and the folder's lock of such makings, ".tmp-making"): listings skip
// them.
bool is_temp_name(std::string_view name);

// Removes from `dir` the temporary files and folders (with what they hold)
// whose owner has ended, the owner files of ended owners, and what a maker
// killed while making one the named way left. A missing folder is fine;
// other errors are ignored (best effort: a left-over is harmless, only
// untidy), and what cannot be looked at or locked is kept.
void remove_stale_temps(const std::string& dir);

}  // namespace vm::store
