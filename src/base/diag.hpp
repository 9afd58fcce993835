// Diagnostics: bracket-prefixed stderr lines, stdout lines and named loggers
// all go through one sink. In C++ programs the sink writes to fd 2 / fd 1; the
// Python module installs a sink writing to sys.stderr / sys.stdout and
// forwarding log records to logging.getLogger(name). Tests install capturing
// sinks.
//
// A line emitted while its thread holds a project mutex (see DiagHold) is
// queued and delivered in order once that thread holds none, so a sink that
// calls into Python never runs under a project lock.
#pragma once
#include <exception>
#include <functional>
#include <initializer_list>
#include <memory>
#include <string>
#include <string_view>

namespace vm {

enum class LogLevel { Debug = 10, Info = 20, Warning = 30, Error = 40 };

struct DiagSink {
  virtual ~DiagSink() = default;
  virtual void err_line(const std::string& line) = 0;  // one line, no "\n"
  virtual void out_line(const std::string& line) = 0;
  virtual void log(const std::string& logger, LogLevel level, const std::string& msg) = 0;
};

// Replaces the process sink (nullptr restores the fd sink); returns the old one.
std::shared_ptr<DiagSink> set_diag_sink(std::shared_ptr<DiagSink> sink);

void diag_err(std::string line);  // e.g. "[Embedding] Loaded 3 cached embeddings"
// A line to standard error once a call's change is stored, made of `parts`:
// nothing may turn the stored change into a raise, so it never throws. A
// line that cannot be made or queued (memory ran out) goes straight to fd 2
// from the parts, without allocating; one that cannot be written is dropped.
void tell(std::initializer_list<std::string_view> parts) noexcept;
// The same for a step after the change (a vector, a log entry) that failed
// with `e`: its failure is told, never raised. The line is the `parts`, ": "
// and the error's text (its what() where that text cannot be made).
void tell_failure(std::initializer_list<std::string_view> parts, const std::exception& e) noexcept;

// Writes `text` straight to fd 2, past every sink, without allocating; what
// cannot be written is lost. For a line that cannot reach its sink.
void put_err(std::string_view text) noexcept;
void diag_out(std::string line);
void diag_log(std::string_view logger, LogLevel level, std::string msg);

// A named logger, e.g. Logger("velmora_mcp.zonvik_coding.codeembeds").
class Logger {
 public:
  explicit Logger(std::string name) : name_(std::move(name)) {}
  void error(std::string msg) const { diag_log(name_, LogLevel::Error, std::move(msg)); }
  void warning(std::string msg) const { diag_log(name_, LogLevel::Warning, std::move(msg)); }
  void info(std::string msg) const { diag_log(name_, LogLevel::Info, std::move(msg)); }
  const std::string& name() const { return name_; }

 private:
  std::string name_;
};

// Marks the current thread as holding a project mutex for its lifetime:
// take one right after locking; lines emitted meanwhile are queued and flushed
// when the last hold on this thread ends.
class DiagHold {
 public:
  DiagHold();
  ~DiagHold();
  DiagHold(const DiagHold&) = delete;
  DiagHold& operator=(const DiagHold&) = delete;
};

}  // namespace vm
