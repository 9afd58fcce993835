// Builds a Codefinder over in-memory records, vectors and a scripted embedder.
#pragma once
#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "base/diag.hpp"
#include "base/errors.hpp"
#include "base/json.hpp"
#include "coding/codefinder/codefinder.hpp"

namespace vm::codefinder::testing {

// Plain data a test fills in; finder() turns it into a Codefinder whose loaders return this data
// whatever agent name is asked for, and whose default embedder returns an empty vector.
struct FinderData {
  Json contexts = Json::array();
  Json vectors = Json::object();  // hash -> list of numbers
  std::function<std::vector<double>(const std::string&)> embed = [](const std::string&) {
    return std::vector<double>{};
  };

  std::shared_ptr<MapVectorSource> vector_source() const {
    auto src = std::make_shared<MapVectorSource>();
    for (auto it = vectors.begin(); it != vectors.end(); ++it) {
      std::vector<double> v;
      // Converts each id's JSON list of numbers into doubles, keeping their order.
      for (const Json& x : it.value()) v.push_back(x.get<double>());
      src->put(it.key(), std::move(v));
    }
    return src;
  }

  Codefinder finder() const {
    // The records are copied once into a shared const Json, and every load hands back that same
    // pointer.
    auto ctx = std::make_shared<const Json>(contexts);
    std::shared_ptr<const VectorSource> vec = vector_source();
    CodefinderServices s;
    s.load_contexts = [ctx](const std::string&) { return ctx; };
    s.load_vectors = [vec](const std::string&) { return vec; };
    s.embed = embed;
    return Codefinder(std::move(s));
  }
};

// One file context holding the given chunks.
inline Json file_context(const std::string& path, Json chunks) {
  return Json{{"file_path", path}, {"chunks", std::move(chunks)}, {"language", "python"}};
}

// Captures log records and stderr lines for the duration of a test.
struct CapturedDiag : DiagSink {
  // err_line and out_line both append here, keeping lines from the two streams in one order.
  std::vector<std::string> lines;
  std::vector<std::pair<std::string, std::string>> logs;  // (logger, message)
  std::vector<LogLevel> levels;
  void err_line(const std::string& l) override { lines.push_back(l); }
  void out_line(const std::string& l) override { lines.push_back(l); }
  void log(const std::string& logger, LogLevel level, const std::string& msg) override {
    logs.emplace_back(logger, msg);
    levels.push_back(level);
  }
};

// Installs the capturing sink on construction and keeps what set_diag_sink returned, restoring it
// on destruction.
struct DiagCapture {
  std::shared_ptr<CapturedDiag> sink = std::make_shared<CapturedDiag>();
  std::shared_ptr<DiagSink> old;
  DiagCapture() { old = set_diag_sink(sink); }
  ~DiagCapture() { set_diag_sink(old); }
};

}  // namespace vm::codefinder::testing
