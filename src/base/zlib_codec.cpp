#include "base/zlib_codec.hpp"

#include <zlib.h>

#include <algorithm>
#include <climits>
#include <new>

#include "base/errors.hpp"

namespace vm {
namespace {

// zlib.error text as Python's zlib module words it. zlib out of memory is
// MemoryError, as in Python and as any other allocation here.
[[noreturn]] void zlib_error(const z_stream& zs, int err, const char* action) {
  if (err == Z_MEM_ERROR) throw std::bad_alloc();
  const char* msg = err == Z_VERSION_ERROR ? "library version mismatch" : zs.msg;
  if (!msg) {
    switch (err) {
      case Z_BUF_ERROR: msg = "incomplete or truncated stream"; break;
      case Z_STREAM_ERROR: msg = "inconsistent stream state"; break;
      case Z_DATA_ERROR: msg = "invalid input data"; break;
      default: break;
    }
  }
  std::string text = "Error " + std::to_string(err) + " " + action;
  if (msg) text += std::string(": ") + msg;
  throw Error(ErrorKind::Zlib, text);
}

// Feeds the whole input, at most UINT_MAX bytes per call, like Python.
void refill(z_stream& zs, std::string_view bytes, size_t& offset) {
  if (zs.avail_in != 0 || offset >= bytes.size()) return;
  const size_t chunk = std::min<size_t>(bytes.size() - offset, UINT_MAX);
  zs.next_in = reinterpret_cast<Bytef*>(const_cast<char*>(bytes.data() + offset));
  zs.avail_in = static_cast<uInt>(chunk);
  offset += chunk;
}

void deflate_init(z_stream& zs, int level) {
  const int init = deflateInit(&zs, level);
  if (init == Z_STREAM_ERROR) throw Error(ErrorKind::Zlib, "Bad compression level");
  if (init != Z_OK) zlib_error(zs, init, "while compressing data");
}

// Compresses all of `bytes` onto `out`; with `finish` the stream is ended.
// The caller ends the z_stream when this throws.
void deflate_all(z_stream& zs, std::string_view bytes, bool finish, std::string& out) {
  size_t offset = 0;
  int err;
  bool last;
  do {
    refill(zs, bytes, offset);
    last = offset >= bytes.size();
    const int flush = finish && last ? Z_FINISH : Z_NO_FLUSH;
    do {
      const size_t used = out.size();
      out.resize(used + 65536);
      zs.next_out = reinterpret_cast<Bytef*>(out.data() + used);
      zs.avail_out = 65536;
      err = deflate(&zs, flush);
      out.resize(used + 65536 - zs.avail_out);
      if (err == Z_STREAM_ERROR) zlib_error(zs, err, "while compressing data");
    } while (zs.avail_out == 0);
    // Room left over means the input given so far was taken in whole.
  } while (finish ? err != Z_STREAM_END : !last);
}

}  // namespace

std::string zlib_compress(std::string_view bytes, int level) {
  z_stream zs{};
  deflate_init(zs, level);
  std::string out;
  try {
    deflate_all(zs, bytes, true, out);
  } catch (...) {
    deflateEnd(&zs);
    throw;
  }
  deflateEnd(&zs);
  return out;
}

ZlibWriter::ZlibWriter(int level) : zs_(std::make_unique<z_stream>()) { deflate_init(*zs_, level); }

ZlibWriter::ZlibWriter(const ZlibWriter& other) : zs_(std::make_unique<z_stream>()), out_(other.out_) {
  const int err = deflateCopy(zs_.get(), other.zs_.get());
  if (err != Z_OK) zlib_error(*zs_, err, "while copying compression state");
}

ZlibWriter::~ZlibWriter() { deflateEnd(zs_.get()); }

void ZlibWriter::write(std::string_view bytes) { deflate_all(*zs_, bytes, false, out_); }

std::string ZlibWriter::finished(std::string_view tail) const {
  // Ending a stream closes it, so a copy is ended.
  ZlibWriter copy(*this);
  deflate_all(*copy.zs_, tail, true, copy.out_);
  return std::move(copy.out_);
}

std::string zlib_decompress(std::string_view bytes) {
  z_stream zs{};
  const int init = inflateInit(&zs);
  if (init != Z_OK) zlib_error(zs, init, "while preparing to decompress data");
  std::string out;
  size_t offset = 0;
  int err = Z_OK;
  // Python hands the input over with Z_FINISH once it is all given and
  // stops at the end of the stream; anything after it is ignored.
  do {
    refill(zs, bytes, offset);
    const bool last = offset >= bytes.size();
    do {
      const size_t used = out.size();
      const size_t grow = std::min<size_t>(std::max<size_t>(16384, used), UINT_MAX);
      out.resize(used + grow);
      zs.next_out = reinterpret_cast<Bytef*>(out.data() + used);
      zs.avail_out = static_cast<uInt>(grow);
      err = inflate(&zs, last ? Z_FINISH : Z_NO_FLUSH);
      out.resize(out.size() - zs.avail_out);
      if (err != Z_OK && err != Z_BUF_ERROR && err != Z_STREAM_END) {
        inflateEnd(&zs);
        zlib_error(zs, err, "while decompressing data");
      }
    } while (zs.avail_out == 0 && err != Z_STREAM_END);
    if (last) break;
  } while (err != Z_STREAM_END);
  if (err != Z_STREAM_END) {
    inflateEnd(&zs);
    zlib_error(zs, err, "while decompressing data");
  }
  inflateEnd(&zs);
  return out;
}

}  // namespace vm
