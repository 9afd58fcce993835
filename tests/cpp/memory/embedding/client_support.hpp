// Shared pieces of the embedding client tests: a capturing diagnostic sink,
// an injected environment, and one loopback service per test program.
#pragma once
#include <gtest/gtest.h>

#include <filesystem>
#include <map>
#include <mutex>
#include <string>
#include <vector>

#include "base/diag.hpp"
#include "memory/embedding/client.hpp"
#include "support/embed_service.hpp"

namespace embtest {

namespace E = vm::embedding;

// Keeps only error lines, appending under the mutex so lines written from any thread are kept in
// arrival order; output lines and log calls are dropped.
struct CaptureSink : vm::DiagSink {
  std::mutex m;
  std::vector<std::string> lines;
  void err_line(const std::string& line) override {
    std::lock_guard<std::mutex> g(m);
    lines.push_back(line);
  }
  void out_line(const std::string&) override {}
  void log(const std::string&, vm::LogLevel, const std::string&) override {}
  // Hands back everything collected so far and leaves the list empty, so each call sees only the
  // lines written since the previous take.
  std::vector<std::string> take() {
    std::lock_guard<std::mutex> g(m);
    return std::exchange(lines, {});
  }
};

// The reader answers from its own copy of the map and returns nullopt for any name not in it, so
// env_of({}) gives a client an environment where every variable is unset.
inline E::EnvReader env_of(std::map<std::string, std::string> vars) {
  return [vars = std::move(vars)](const char* name) -> std::optional<std::string> {
    auto it = vars.find(name);
    if (it == vars.end()) return std::nullopt;
    return it->second;
  };
}

// The pid in the name keeps concurrent test programs apart, and any leftover tree at that path is
// deleted first; the directory itself is not created here.
inline std::string fresh_dir(const std::string& name) {
  auto p = std::filesystem::temp_directory_path() / ("vm_embed_" + name + "_" + std::to_string(::getpid()));
  std::filesystem::remove_all(p);
  return p.string();
}

// One service (8-dimensional vectors) shared by a test suite; rules and
// records cleared before each test, diagnostics captured.
class ServiceTest : public ::testing::Test {
 protected:
  // Built once per suite and shared by all its tests, so per-test isolation relies on the reset in
  // SetUp.
  static void SetUpTestSuite() {
    vmtest::EmbedServiceOptions o;
    o.dim = 8;
    service_ = new vmtest::LoopbackEmbedService(o);
  }
  static void TearDownTestSuite() {
    delete service_;
    service_ = nullptr;
  }
  // The previous sink is saved here and put back in TearDown, so diagnostics from one test never
  // reach another test's sink.
  void SetUp() override {
    service_->reset();
    old_sink_ = vm::set_diag_sink(sink_);
  }
  void TearDown() override { vm::set_diag_sink(old_sink_); }

  vmtest::LoopbackEmbedService& svc() { return *service_; }
  std::shared_ptr<E::RemoteEmbeddingClient> client(const std::string& url, E::ClientOptions o = {}) {
    o.api_url = url;
    // A timeout of exactly 60 is replaced by 5; any other value the caller set is kept.
    if (o.timeout == 60) o.timeout = 5;
    auto c = std::make_shared<E::RemoteEmbeddingClient>(o, env_of({}));
    // Construction writes lines of its own; draining them here makes lines() return only what the
    // test's calls produced.
    sink_->take();  // drop the construction lines
    return c;
  }
  std::vector<std::string> lines() { return sink_->take(); }
  vm::Json requests() { return svc().requests(); }

  // An inline static member can be defined in this header without a separate out-of-line
  // definition.
  static inline vmtest::LoopbackEmbedService* service_ = nullptr;
  std::shared_ptr<CaptureSink> sink_ = std::make_shared<CaptureSink>();
  std::shared_ptr<vm::DiagSink> old_sink_;
};

}  // namespace embtest
