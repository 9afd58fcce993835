#include "base/diag.hpp"

#include <unistd.h>

#include <cerrno>
#include <mutex>
#include <variant>
#include <vector>

#include "base/fork_guard.hpp"
#include "base/json_access.hpp"
#include "base/thread_slot.hpp"

namespace vm {
namespace {

// Each line is written with as few write() calls as the kernel allows (one,
// normally), so lines from several threads never interleave mid-line.
void write_line(int fd, const std::string& line) {
  std::string buf = line;
  buf += '\n';
  const char* p = buf.data();
  size_t left = buf.size();
  while (left > 0) {
    const ssize_t n = ::write(fd, p, left);
    if (n < 0) {
      if (errno == EINTR) continue;
      return;  // nowhere left to report a failing diagnostic
    }
    p += n;
    left -= static_cast<size_t>(n);
  }
}

// Without Python: stderr and stdout lines as they are; log records the way
// Python's last-resort handler prints them (bare message, WARNING and up).
struct FdSink final : DiagSink {
  void err_line(const std::string& line) override { write_line(2, line); }
  void out_line(const std::string& line) override { write_line(1, line); }
  void log(const std::string&, LogLevel level, const std::string& msg) override {
    if (static_cast<int>(level) >= static_cast<int>(LogLevel::Warning)) write_line(2, msg);
  }
};

// The process's sink, never destroyed: a thread still in a call while the
// process exits (a daemon thread of a host) writes its lines after the
// static destructors have run.
struct Sinks {
  ForkGuardedMutex mutex;
  std::shared_ptr<DiagSink> set;  // null: the fd sink
  const std::shared_ptr<DiagSink> fd = std::make_shared<FdSink>();
};

Sinks& sinks() {
  static Sinks* const process = new Sinks;
  return *process;
}

std::shared_ptr<DiagSink> current_sink() {
  Sinks& s = sinks();
  std::lock_guard lock(s.mutex);
  return s.set ? s.set : s.fd;
}

struct ErrLine {
  std::string line;
};
struct OutLine {
  std::string line;
};
struct LogRecord {
  std::string logger;
  LogLevel level;
  std::string msg;
};
using Item = std::variant<ErrLine, OutLine, LogRecord>;

thread_local int t_hold_depth = 0;
ThreadSlot<std::vector<Item>> g_queue;  // the lines held back on each thread

void deliver(const Item& item) {
  // The sink is copied out of the lock: it may call into Python and take
  // its time, and a concurrent set_diag_sink must not wait for it.
  const std::shared_ptr<DiagSink> sink = current_sink();
  if (auto* e = std::get_if<ErrLine>(&item)) sink->err_line(e->line);
  else if (auto* o = std::get_if<OutLine>(&item)) sink->out_line(o->line);
  else {
    const auto& r = std::get<LogRecord>(item);
    sink->log(r.logger, r.level, r.msg);
  }
}

void emit(Item item) {
  if (t_hold_depth > 0) {
    g_queue.get().push_back(std::move(item));
    return;
  }
  deliver(item);
}

}  // namespace

std::shared_ptr<DiagSink> set_diag_sink(std::shared_ptr<DiagSink> sink) {
  Sinks& s = sinks();
  std::lock_guard lock(s.mutex);
  std::shared_ptr<DiagSink> old = std::move(s.set);
  s.set = std::move(sink);
  return old;
}

void diag_err(std::string line) { emit(ErrLine{std::move(line)}); }
void diag_out(std::string line) { emit(OutLine{std::move(line)}); }
void diag_log(std::string_view logger, LogLevel level, std::string msg) {
  emit(LogRecord{std::string(logger), level, std::move(msg)});
}

void put_err(std::string_view text) noexcept {
  while (!text.empty()) {
    const ssize_t n = ::write(2, text.data(), text.size());
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) return;
    text.remove_prefix(static_cast<size_t>(n));
  }
}

namespace {

// The line of `parts` and then `tail`, through the sink; straight to fd 2,
// piece by piece, when it cannot be made or queued.
void tell_line(std::initializer_list<std::string_view> parts, std::initializer_list<std::string_view> tail) noexcept {
  try {
    std::string line;
    for (std::string_view part : parts) line += part;
    for (std::string_view part : tail) line += part;
    diag_err(std::move(line));
  } catch (...) {
    for (std::string_view part : parts) put_err(part);
    for (std::string_view part : tail) put_err(part);
    put_err("\n");
  }
}

}  // namespace

void tell(std::initializer_list<std::string_view> parts) noexcept { tell_line(parts, {}); }

void tell_failure(std::initializer_list<std::string_view> parts, const std::exception& e) noexcept {
  try {
    const std::string text = error_text(e);
    tell_line(parts, {": ", text});
  } catch (...) {  // no memory for the error's text: its what()
    tell_line(parts, {": ", e.what()});
  }
}

DiagHold::DiagHold() { ++t_hold_depth; }

DiagHold::~DiagHold() {
  if (--t_hold_depth > 0) return;
  // Lines queued while the thread held its locks, in the order emitted. A
  // line a sink emits while we deliver goes out directly (the depth is 0).
  std::vector<Item> pending;
  if (auto* queue = g_queue.find()) pending.swap(*queue);
  for (const Item& item : pending) {
    try {
      deliver(item);
    } catch (...) {
      // A destructor cannot pass the failure on; a diagnostic that cannot be
      // written is dropped rather than ending the process.
    }
  }
}

}  // namespace vm
