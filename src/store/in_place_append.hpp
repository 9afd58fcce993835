// Appending entries to a JSON container file in place, and recognising what
// such an append can leave behind a crash, for the two forms that grow this
// way: the {id: [numbers]} vector files (vector_file.hpp) and the indented
// record lists of the memory database.
//
// An append is one write of separator, new entries and closing text over the
// file's old closing text (`}` or `\n]`), then an fsync when the write is
// durable. A reader of the file (another process, a backup) sees the old file
// or the new one, never a state between two writes; only a read that overlaps
// the write itself can meet part of it, as Linux does not make a plain read
// atomic against a write (a rename would, at the cost of a whole copy of the
// file for every append). A failed append is undone
// at once: the old closing text is put back and the file cut to its old size,
// so an error (a full disk, a file size limit) never leaves a partial tail.
//
// What a crash (a killed process, a power cut) can leave of that write, and
// loading takes back (recover_torn_append):
//   - in the closing positions, any mix of old and new bytes (the disk may
//     have written either sector, both or none);
//   - after them, any beginning of the rest of the new text, cut anywhere;
//   - then zero bytes up to the new size, which some file systems leave in
//     place of data not yet written;
//   - or, as a page cache writes an append's 4 KiB pages back in any order,
//     the append's text stops at the first page that never reached the
//     disk, which holds its old state (the old bytes below the old end, so
//     the old closing text, and zeros beyond it): zero bytes, or none when
//     the old text ends on the boundary, up to a page boundary, and after it
//     anything the later pages hold, which is dropped.
// Recovery keeps every entry that is whole. It takes a file back only when
// all of it fits that shape: the text before the closing positions is whole
// entries, and what follows them is a valid beginning of the append's text
// (up to the first missing page).
// Damage elsewhere (changed bytes followed by a whole entry or by the
// closing text) is no cut append but a failed load.
#pragma once
#include <sys/types.h>

#include <exception>
#include <optional>
#include <string>
#include <string_view>

#include "base/errors.hpp"

namespace vm::store {

struct AppendForm {
  std::string_view close;        // "}" or "\n]"
  std::string_view separator;    // ", " or ",\n  "
  std::string_view entry_close;  // how an entry of the form ends: "]" or "\n  }"
};

// Appends in place to the open file `fd` of `old_size` bytes, which ends
// with form.close. `text` is what replaces that closing text: separator,
// entries, closing text. Throws OSError (shown_path) after undoing the
// append as far as the system lets it.
void append_over_close(int fd, off_t old_size, std::string_view text, const AppendForm& form, bool durable,
                       const std::string& shown_path);

// The text to load for a file an append left torn (the shapes above): the
// file as it stood before the append plus every entry the append wrote
// whole. nullopt when the file has no such shape. The caller parses it and
// keeps it only when it is its container; whatever it holds, bytes of the
// file were dropped, so the caller keeps a copy of the file before writing
// over it.
std::optional<std::string> recover_torn_append(std::string_view file, const AppendForm& form);

// A loader's use of it: the result of `parse(file)`, or, when that fails as
// JSON, of parse() on what recover_torn_append takes back, kept only when
// `is_container` accepts it (`recovered` then set). Otherwise the first
// error is thrown.
template <class Parse, class IsContainer>
auto parse_or_recover(std::string_view file, const AppendForm& form, bool& recovered, Parse&& parse,
                      IsContainer&& is_container) -> decltype(parse(file)) {
  recovered = false;
  try {
    return parse(file);
  } catch (const JsonDecodeError&) {
    const std::exception_ptr original = std::current_exception();
    const std::optional<std::string> torn = recover_torn_append(file, form);
    if (!torn) throw;
    try {
      auto out = parse(std::string_view(*torn));
      if (is_container(out)) {
        recovered = true;
        return out;
      }
    } catch (const Error&) {
    }
    std::rethrow_exception(original);
  }
}

}  // namespace vm::store
