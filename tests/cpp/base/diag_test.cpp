#include "base/diag.hpp"

#include <gtest/gtest.h>
#include <unistd.h>

#include <mutex>
#include <new>
#include <stdexcept>
#include <thread>
#include <vector>

namespace {

// Records every delivered item as "<channel>|<text>" with the delivering thread.
struct CaptureSink : vm::DiagSink {
  struct Item {
    std::string text;
    std::thread::id thread;
  };
  std::mutex mu;
  std::vector<Item> items;
  void add(std::string text) {
    std::lock_guard<std::mutex> lock(mu);
    items.push_back({std::move(text), std::this_thread::get_id()});
  }
  void err_line(const std::string& line) override { add("err|" + line); }
  void out_line(const std::string& line) override { add("out|" + line); }
  void log(const std::string& logger, vm::LogLevel level, const std::string& msg) override {
    add("log|" + logger + "|" + std::to_string(static_cast<int>(level)) + "|" + msg);
  }
  std::vector<std::string> texts() {
    std::lock_guard<std::mutex> lock(mu);
    std::vector<std::string> out;
    for (auto& i : items) out.push_back(i.text);
    return out;
  }
};

// Installs a capturing sink for the test and puts the old one back.
struct SinkScope {
  std::shared_ptr<CaptureSink> sink = std::make_shared<CaptureSink>();
  std::shared_ptr<vm::DiagSink> old = vm::set_diag_sink(sink);
  ~SinkScope() { vm::set_diag_sink(old); }
};

TEST(Diag, ChannelsReachTheInstalledSink) {
  SinkScope s;
  vm::diag_err("[Embedding] Dimension: 768");
  vm::diag_out("[Embedbank] Failed to embed e1: boom");
  vm::Logger log("velmora_mcp.zonvik_coding.codeembeds");
  log.warning("careful");
  log.info("fyi");
  log.error("bad");
  EXPECT_EQ(s.sink->texts(), (std::vector<std::string>{
                                 "err|[Embedding] Dimension: 768",
                                 "out|[Embedbank] Failed to embed e1: boom",
                                 "log|velmora_mcp.zonvik_coding.codeembeds|30|careful",
                                 "log|velmora_mcp.zonvik_coding.codeembeds|20|fyi",
                                 "log|velmora_mcp.zonvik_coding.codeembeds|40|bad",
                             }));
}

TEST(Diag, HeldLinesWaitForTheLastHoldAndKeepTheirOrder) {
  SinkScope s;
  {
    vm::DiagHold outer;
    vm::diag_err("one");
    {
      vm::DiagHold inner;
      vm::diag_out("two");
      vm::diag_log("lg", vm::LogLevel::Warning, "three");
    }
    EXPECT_TRUE(s.sink->texts().empty());  // the outer hold still stands
    vm::diag_err("four");
  }
  EXPECT_EQ(s.sink->texts(), (std::vector<std::string>{"err|one", "out|two", "log|lg|30|three", "err|four"}));
  vm::diag_err("five");  // no hold: straight through
  EXPECT_EQ(s.sink->texts().back(), "err|five");
}

// Holds are per thread: one thread's hold neither delays nor captures
// another's lines, and each queue is delivered on its own thread, in order.
TEST(Diag, HoldsArePerThread) {
  SinkScope s;
  constexpr int kThreads = 6, kLines = 200;
  std::vector<std::thread> threads;
  for (int t = 0; t < kThreads; ++t)
    threads.emplace_back([t] {
      for (int i = 0; i < kLines; ++i) {
        if (i % 3 == 0) {
          vm::DiagHold hold;
          vm::diag_err("t" + std::to_string(t) + " " + std::to_string(i));
        } else {
          vm::diag_err("t" + std::to_string(t) + " " + std::to_string(i));
        }
      }
    });
  {
    vm::DiagHold main_hold;
    vm::diag_err("main held");
    for (auto& th : threads) th.join();
    // Every worker line is out although this thread still holds.
    EXPECT_EQ(s.sink->texts().size(), static_cast<size_t>(kThreads * kLines));
  }
  EXPECT_EQ(s.sink->texts().back(), "err|main held");
  std::vector<int> next(kThreads, 0);
  for (const auto& text : s.sink->texts()) {
    if (text == "err|main held") continue;
    const int t = std::stoi(text.substr(5));
    EXPECT_EQ(text, "err|t" + std::to_string(t) + " " + std::to_string(next[t]));
    ++next[t];
  }
}

// A sink may emit diagnostics itself while a queue is flushed, and a sink
// that throws while a queue is flushed loses that line only.
TEST(Diag, SinkReentryAndFailureDuringFlush) {
  struct Echo : CaptureSink {
    void err_line(const std::string& line) override {
      CaptureSink::err_line(line);
      if (line == "boom") throw std::runtime_error("sink failed");
      if (line == "echo") vm::diag_out("echoed");
    }
  };
  auto sink = std::make_shared<Echo>();
  auto old = vm::set_diag_sink(sink);
  {
    vm::DiagHold hold;
    vm::diag_err("echo");
    vm::diag_err("boom");
    vm::diag_err("after");
  }
  vm::set_diag_sink(old);
  EXPECT_EQ(sink->texts(), (std::vector<std::string>{"err|echo", "out|echoed", "err|boom", "err|after"}));
}

// The default sink: whole lines on fd 2 / fd 1; log records as bare
// messages on fd 2 from WARNING up.
TEST(Diag, DefaultSinkWritesToTheDescriptors) {
  int err_pipe[2], out_pipe[2];
  ASSERT_EQ(pipe(err_pipe), 0);
  ASSERT_EQ(pipe(out_pipe), 0);
  const int saved_err = dup(2), saved_out = dup(1);
  fflush(stdout);
  dup2(err_pipe[1], 2);
  dup2(out_pipe[1], 1);
  auto old = vm::set_diag_sink(nullptr);
  vm::diag_err("[Recallbase] x");
  vm::diag_out("plain");
  vm::diag_log("n", vm::LogLevel::Info, "hidden");
  vm::diag_log("n", vm::LogLevel::Warning, "warned");
  vm::diag_log("n", vm::LogLevel::Error, "failed");
  dup2(saved_err, 2);
  dup2(saved_out, 1);
  close(saved_err);
  close(saved_out);
  close(err_pipe[1]);
  close(out_pipe[1]);
  vm::set_diag_sink(old);
  auto drain = [](int fd) {
    std::string s;
    char buf[256];
    ssize_t n;
    while ((n = read(fd, buf, sizeof buf)) > 0) s.append(buf, static_cast<size_t>(n));
    close(fd);
    return s;
  };
  EXPECT_EQ(drain(err_pipe[0]), "[Recallbase] x\nwarned\nfailed\n");
  EXPECT_EQ(drain(out_pipe[0]), "plain\n");
}

// A line told once a change is stored never throws: a sink that runs out of
// memory loses the line (it goes to fd 2 as it stands), and the caller goes on.
struct OutOfMemorySink : vm::DiagSink {
  void err_line(const std::string&) override { throw std::bad_alloc(); }
  void out_line(const std::string&) override {}
  void log(const std::string&, vm::LogLevel, const std::string&) override {}
};

TEST(Diag, ToldLinesNeverThrow) {
  {
    SinkScope s;
    vm::tell({"[Embedbank] Cleared vectors for ", "a"});
    vm::tell_failure({"[Recallbase] Failed to log activity for ", "m1"}, std::runtime_error("disk full"));
    EXPECT_EQ(s.sink->texts(), (std::vector<std::string>{"err|[Embedbank] Cleared vectors for a",
                                                         "err|[Recallbase] Failed to log activity for m1: disk full"}));
  }
  auto old = vm::set_diag_sink(std::make_shared<OutOfMemorySink>());
  EXPECT_NO_THROW(vm::tell({"[Embedbank] Cleared vectors for ", "a"}));
  EXPECT_NO_THROW(vm::tell_failure({"[Recallbase] Failed to log activity for ", "m1"}, std::bad_alloc()));
  vm::set_diag_sink(old);
}

}  // namespace
