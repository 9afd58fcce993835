#include "store/durability.hpp"

#include <fcntl.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <cstdlib>
#include <cstring>

#include "base/errors.hpp"
#include "base/json.hpp"
#include "base/text.hpp"
#include "store/unique_fd.hpp"

namespace vm::store {
namespace {

// -1: per-class defaults; 0: all off; 1: all on. kUnset: no setting from
// C++, so the variable's.
constexpr int kDefaults = -1;
constexpr int kUnset = -2;

// A value the user set and we cannot read ("true", "yes", "2") is refused,
// never taken for the defaults: the writes would be made durable, or not, by
// a setting nobody chose. Every store consults the setting before its first
// change (making its folders), so a refused setting stores nothing.
int from_environment() {
  const char* v = std::getenv("VELMORA_DURABLE_WRITES");
  if (!v || !*v) return kDefaults;
  if (std::strcmp(v, "0") == 0) return 0;
  if (std::strcmp(v, "1") == 0) return 1;
  throw_value("VELMORA_DURABLE_WRITES must be 1 (every write durable) or 0 (none), or unset, not " +
              py_repr_text(utf8_replace_invalid(v)));
}

// Read on first use; a refused value is read again at the next use (a
// static whose initialisation throws stays uninitialised), so every write
// is refused until the variable is mended.
int environment_setting() {
  static const int s = from_environment();
  return s;
}

// The setting made from C++, which wins over the variable (never read then).
std::atomic<int> g_set{kUnset};

}  // namespace

bool is_durable(Durability d) {
  int s = g_set.load(std::memory_order_relaxed);
  if (s == kUnset) s = environment_setting();
  if (s != kDefaults) return s == 1;
  return d == Durability::Record;
}

void set_durable_writes(std::optional<bool> all) {
  g_set.store(all ? (*all ? 1 : 0) : kDefaults, std::memory_order_relaxed);
}

void sync_fd(int fd, const std::string& shown_path) {
  while (::fsync(fd) != 0) {
    if (errno != EINTR) throw_os(errno, shown_path);
  }
}

void sync_dir(const std::string& dir) {
  UniqueFd fd(::open(dir.empty() ? "." : dir.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
  if (!fd.valid()) throw_os(errno, dir);
  // Some file systems cannot sync a folder; the rename is then as durable as
  // they make it.
  if (::fsync(fd.get()) != 0 && errno != EINVAL && errno != EROFS) throw_os(errno, dir);
}

}  // namespace vm::store
