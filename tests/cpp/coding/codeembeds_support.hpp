// Test doubles for the code index and ingestion tests: a scripted embedder
// and a diagnostics sink that keeps log records.
#pragma once
#include <atomic>
#include <mutex>
#include <string>
#include <new>
#include <vector>

#include "base/diag.hpp"
#include "coding/codeembeds/code_embedder.hpp"

namespace codetest {

// Embeds text i as {len(text), 1.0, ...}; texts listed in `fail` give zeros
// (what the client answers after a service failure).
struct FakeEmbedder : vm::codeembeds::ICodeEmbedder {
  std::vector<std::string> fail;
  std::atomic<int> single_calls{0}, batch_calls{0};
  std::vector<std::vector<std::string>> batches;
  bool throw_in_batch = false;
  bool out_of_memory_in_batch = false;
  size_t batch_limit = SIZE_MAX;

  vm::codeembeds::EmbeddedVector make(const std::string& text) {
    vm::codeembeds::EmbeddedVector e;
    bool zero = std::find(fail.begin(), fail.end(), text) != fail.end();
    e.numbers =
        zero ? std::vector<double>{0.0, 0.0, 0.0} : std::vector<double>{static_cast<double>(text.size()), 0.5, -0.25};
    return e;
  }
  vm::codeembeds::EmbeddedVector embed(const std::string& text) override {
    ++single_calls;
    return make(text);
  }
  std::vector<vm::codeembeds::EmbeddedVector> embed_batch(const std::vector<std::string>& texts) override {
    ++batch_calls;
    batches.push_back(texts);
    if (throw_in_batch) throw std::runtime_error("service down");
    if (out_of_memory_in_batch) throw std::bad_alloc();
    std::vector<vm::codeembeds::EmbeddedVector> out;
    for (size_t i = 0; i < texts.size() && i < batch_limit; ++i) out.push_back(make(texts[i]));
    return out;
  }
};

struct LogSink : vm::DiagSink {
  std::mutex m;
  std::vector<std::string> records;  // "logger|message"
  void err_line(const std::string&) override {}
  void out_line(const std::string&) override {}
  void log(const std::string& logger, vm::LogLevel, const std::string& msg) override {
    std::lock_guard<std::mutex> g(m);
    records.push_back(logger + "|" + msg);
  }
  std::vector<std::string> take() {
    std::lock_guard<std::mutex> g(m);
    return std::exchange(records, {});
  }
};

// Installs a LogSink for the scope.
struct ScopedLogSink {
  std::shared_ptr<LogSink> sink = std::make_shared<LogSink>();
  std::shared_ptr<vm::DiagSink> old = vm::set_diag_sink(sink);
  ~ScopedLogSink() { vm::set_diag_sink(old); }
};

}  // namespace codetest
