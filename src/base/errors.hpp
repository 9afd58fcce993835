// The project's error types. Every failure that can reach Python is a vm::Error
// carrying the kind of Python exception it maps to; the binding has a single
// translator for them (python/bindings/core/runtime.cpp).
#pragma once
#include <cerrno>
#include <new>
#include <stdexcept>
#include <string>
#include <string_view>

namespace vm {

enum class ErrorKind {
  Type,             // TypeError
  Value,            // ValueError
  NothingToCommit,  // NothingToCommitError(ValueError)
  Key,              // KeyError(key): message holds the key itself
  Index,            // IndexError
  ZeroDivision,     // ZeroDivisionError
  Overflow,         // OverflowError
  OS,               // OSError subclass chosen by errno
  Import,           // ImportError
  Attribute,        // AttributeError
  JsonDecode,       // json.JSONDecodeError (msg, doc position)
  UnicodeDecode,    // UnicodeDecodeError
  UnicodeEncode,    // UnicodeEncodeError
  Zlib,             // zlib.error
  Runtime,          // RuntimeError
  Recursion,        // RecursionError: nesting deeper than we walk
};

class Error : public std::runtime_error {
 public:
  Error(ErrorKind kind, std::string message) : std::runtime_error(message), kind_(kind), message_(std::move(message)) {}
  ErrorKind kind() const noexcept { return kind_; }
  // The whole message; what() stops at the first NUL a quoted name may hold.
  const std::string& message() const noexcept { return message_; }

 private:
  ErrorKind kind_;
  std::string message_;
};

// OSError with errno and the file name, shaped like Python's
// "[Errno 2] No such file or directory: 'p'".
class OSErrorEx : public Error {
 public:
  OSErrorEx(int err, std::string filename);
  int err() const noexcept { return err_; }
  const std::string& filename() const noexcept { return filename_; }

 private:
  int err_;
  std::string filename_;
};

// json.JSONDecodeError: the bare message plus the character offset; what()
// gives Python's "msg: line L column C (char P)".
class JsonDecodeError : public Error {
 public:
  JsonDecodeError(std::string msg, std::string_view doc, size_t byte_pos);
  const std::string& msg() const noexcept { return msg_; }
  size_t pos() const noexcept { return pos_; }  // in code points, as Python
  size_t lineno() const noexcept { return lineno_; }
  size_t colno() const noexcept { return colno_; }

 private:
  struct Position {
    size_t pos, line, col;
  };
  static Position locate(std::string_view doc, size_t byte_pos);
  JsonDecodeError(std::string msg, const Position& p);

  std::string msg_;
  size_t pos_, lineno_, colno_;
};

// UnicodeDecodeError with the fields Python gives it: the undecodable input,
// the bad byte range and the reason ("invalid start byte", ...).
class UnicodeDecodeErrorEx : public Error {
 public:
  UnicodeDecodeErrorEx(std::string object, size_t start, size_t end, std::string reason);
  const std::string& object() const noexcept { return object_; }
  size_t start() const noexcept { return start_; }
  size_t end() const noexcept { return end_; }
  const std::string& reason() const noexcept { return reason_; }

 private:
  std::string object_;
  size_t start_, end_;
  std::string reason_;
};

[[noreturn]] inline void throw_type(std::string m) { throw Error(ErrorKind::Type, std::move(m)); }
[[noreturn]] inline void throw_value(std::string m) { throw Error(ErrorKind::Value, std::move(m)); }
[[noreturn]] inline void throw_key(std::string key) { throw Error(ErrorKind::Key, std::move(key)); }
[[noreturn]] inline void throw_index(std::string m) { throw Error(ErrorKind::Index, std::move(m)); }
[[noreturn]] inline void throw_zero_division(std::string m = "float division by zero") {
  throw Error(ErrorKind::ZeroDivision, std::move(m));
}
[[noreturn]] inline void throw_overflow(std::string m) { throw Error(ErrorKind::Overflow, std::move(m)); }
// RecursionError "maximum recursion depth exceeded<while_doing>", Python's
// wording, e.g. while_doing = " while encoding a JSON object".
[[noreturn]] inline void throw_recursion(std::string_view while_doing) {
  throw Error(ErrorKind::Recursion, "maximum recursion depth exceeded" + std::string(while_doing));
}
[[noreturn]] inline void throw_os(int err, std::string filename) { throw OSErrorEx(err, std::move(filename)); }
// The failure of a C library function that allocates (opendir, fdopendir,
// realpath): its ENOMEM is its own malloc failing, which is MemoryError as
// every other allocation is; any other errno is OSError. A system call's own
// ENOMEM (the kernel's memory) stays OSError through throw_os.
[[noreturn]] inline void throw_library_os(int err, std::string filename) {
  if (err == ENOMEM) throw std::bad_alloc();
  throw_os(err, std::move(filename));
}

}  // namespace vm
