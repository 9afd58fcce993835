// Whole-file replacement for the history store. The new bytes go to a
// temporary file in a caller-chosen folder (the store root) and are renamed
// over the target, so a reader sees the old file or the new one, never a torn
// one. The temporary file must not live in a refs folder: the ref listings
// would otherwise report it as a ref while it exists.
#pragma once
#include <string>
#include <string_view>

namespace vm::blobvault {

// The target keeps its earlier permission bits, or gets 0666 & ~umask when
// new, as open(path, "w") would. Throws OSErrorEx naming `path` on failure,
// leaving the old file intact and no temporary file behind.
void replace_file(const std::string& temp_dir, const std::string& path, std::string_view bytes);

}  // namespace vm::blobvault
