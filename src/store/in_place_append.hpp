// Appending entries to a JSON container file in place, and recognising a
// file such an append left cut short, for the two forms that grow this way:
// the {id: [numbers]} vector files (vector_file.hpp) and the indented record
// lists of the memory database.
//
// An append replaces the file's closing text (`}` or `\n]`) by a separator,
// the new entries and the closing text again, in two steps:
//   1. all but the first close.size() bytes of that text go past the end;
//   2. those first bytes overwrite the old closing text.
// When the write is durable, a data barrier (fdatasync) between the steps
// keeps step 2 from reaching the disk before step 1, and an fsync follows
// step 2. A failed append is undone at once: the old closing text is put
// back and the file cut to its old size, so an error (a full disk, a file
// size limit) never leaves a partial tail behind.
//
// Whatever a crash leaves is one of these shapes, which loading takes back
// (find_torn_append); nothing else is:
//   A. the whole old file, then text that begins what step 1 writes
//      (` "` or `  {`), or the separator itself;
//   B. the old file with its closing text already replaced by the separator
//      (without a barrier, or after a power cut, step 2 may land first),
//      then a cut piece of the new entries: the separator follows a whole
//      entry (its last bytes form.entry_close).
#pragma once
#include <sys/types.h>

#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace vm::store {

struct AppendForm {
  std::string_view close;        // "}" or "\n]"
  std::string_view separator;    // ", " or ",\n  "
  char entry_open;               // the first byte of an entry: '"' or '{'
  std::string_view entry_close;  // how an entry ends: "]" or "\n  }"
};

// Appends in place to the open file `fd` of `old_size` bytes, which ends
// with form.close. `text` is what replaces that closing text: separator,
// entries, closing text. Throws OSError (shown_path) after undoing the
// append as far as the system lets it.
void append_over_close(int fd, off_t old_size, std::string_view text, const AppendForm& form, bool durable,
                       const std::string& shown_path);

// One way to read a file cut inside an append: its first `keep` bytes,
// followed by form.close when `add_close`, are the file as it stood before
// the append plus every entry the append wrote whole.
struct TornAppend {
  size_t keep = 0;
  bool add_close = false;
  // The text to parse.
  std::string text_of(std::string_view file, const AppendForm& form) const;
};
// The readings of `text` as a torn append (A or B above), best first: the
// caller keeps the first one that parses as its container with nothing
// after it. Empty when the text has neither shape. Scans the text once.
std::vector<TornAppend> find_torn_append(std::string_view text, const AppendForm& form);

}  // namespace vm::store
