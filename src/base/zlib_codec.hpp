// One-shot zlib (the zlib.compress / zlib.decompress stream format).
#pragma once
#include <string>
#include <string_view>

namespace vm {

std::string zlib_compress(std::string_view bytes, int level = -1);
// Throws Error(Zlib) with zlib's own message on corrupt input.
std::string zlib_decompress(std::string_view bytes);

}  // namespace vm
