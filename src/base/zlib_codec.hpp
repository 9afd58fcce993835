// zlib streams in the zlib.compress / zlib.decompress format: one-shot, and
// a compressor that stays open while its text grows.
#pragma once
#include <memory>
#include <string>
#include <string_view>

struct z_stream_s;  // zlib's z_stream

namespace vm {

std::string zlib_compress(std::string_view bytes, int level = -1);
// Throws Error(Zlib) with zlib's own message on corrupt input.
std::string zlib_decompress(std::string_view bytes);

// One zlib stream compressed from pieces, kept open so a text that grows at
// its end is compressed once: finished(tail) gives the stream of everything
// written so far followed by `tail`, and leaves the writer open for more.
//
// The bytes equal zlib_compress(all pieces joined, level) when every byte
// written is below 0x90, as in ASCII text. zlib's compressor makes the same
// matches and block choices however its input is split; the one exception is
// the stored-block choice near a window slide, and a block is never stored
// when its bytes all have 8-bit fixed codes (0x00-0x8f): the fixed coding is
// then never longer than the raw bytes.
class ZlibWriter {
 public:
  explicit ZlibWriter(int level = -1);
  ZlibWriter(const ZlibWriter& other);
  ZlibWriter& operator=(const ZlibWriter&) = delete;
  ~ZlibWriter();

  void write(std::string_view bytes);
  std::string finished(std::string_view tail = {}) const;

 private:
  std::unique_ptr<z_stream_s> zs_;  // zlib keeps a pointer to it: never moved
  std::string out_;                 // the stream's bytes emitted so far
};

}  // namespace vm
