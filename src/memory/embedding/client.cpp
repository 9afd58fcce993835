#include "memory/embedding/client.hpp"

#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <cmath>
#include <cstdlib>
#include <thread>

#include "base/diag.hpp"
#include "base/errors.hpp"
#include "base/json.hpp"
#include "base/json_access.hpp"
#include "base/files.hpp"
#include "base/parallel.hpp"
#include "base/pynum.hpp"
#include "base/sha256.hpp"
#include "base/stop_point.hpp"
#include "base/text.hpp"
#include "base/thread_start.hpp"
#include "memory/embedding/protocol.hpp"
#include "memory/embedding/vector_json.hpp"
#include "store/data_files.hpp"
#include "store/file_stamp.hpp"
#include "store/load_errors.hpp"
#include "store/locked_removal.hpp"
#include "store/path_lock.hpp"
#include "store/process_slot.hpp"

namespace vm::embedding {

namespace {

constexpr const char* kPrefix = "[Embedding] ";
// Texts between two progress lines of a batch.
constexpr size_t kProgressStep = 1000;

// True for the vector a failed call gives: no element, or all zero.
bool all_zero(const Vector& v) {
  for (size_t i = 0; i < v.size(); ++i)
    if (v.value(i) != 0.0) return false;
  return true;
}

// The first non-empty text among the argument and the variables.
std::optional<std::string> first_non_empty(const std::optional<std::string>& arg,
                                           std::initializer_list<const char*> vars, const EnvReader& env) {
  if (arg && !arg->empty()) return arg;
  for (const char* name : vars) {
    auto v = env(name);
    if (v && !v->empty()) return v;
  }
  return std::nullopt;
}

// REMOTE_EMBEDDING_DIMENSION as int() reads it (blanks, a sign, single
// underscores), refused unless it is a length some embedding model gives:
// a failed call answers a zero vector of this length, so a huge value would
// take all memory and zero or a negative one gives vectors nothing can use.
int64_t dimension_setting(const std::string& text) {
  int64_t dim = 0;
  try {
    dim = py_int_text(text);
  } catch (const Error& e) {
    if (e.kind() != ErrorKind::Value) throw;
    dim = 0;  // not a whole number: refused below with the variable named
  }
  // py_int_text saturates at the int64 bounds, which lie outside the range.
  if (dim < 1 || dim > RemoteEmbeddingClient::MAX_DIMENSION)
    throw_value("REMOTE_EMBEDDING_DIMENSION must be a whole number from 1 to " +
                std::to_string(RemoteEmbeddingClient::MAX_DIMENSION) + ", not " +
                py_repr_text(utf8_replace_invalid(text)));
  return dim;
}

// VELMORA_EMBEDDING_CACHE_ENTRIES: how many entries the cache keeps (the
// newest), a whole number of at least 1; unset or empty: the default.
size_t cache_entries_setting(const EnvReader& env) {
  auto text = env("VELMORA_EMBEDDING_CACHE_ENTRIES");
  if (!text || text->empty()) return kDefaultCacheEntries;
  int64_t n = 0;
  try {
    n = py_int_text(*text);
  } catch (const Error& e) {
    if (e.kind() != ErrorKind::Value) throw;
  }
  if (n < 1)
    throw_value("VELMORA_EMBEDDING_CACHE_ENTRIES must be a whole number of at least 1, not " +
                py_repr_text(utf8_replace_invalid(*text)));
  return static_cast<size_t>(n);
}

}  // namespace

EnvReader process_env() {
  return [](const char* name) -> std::optional<std::string> {
    const char* v = std::getenv(name);
    if (!v) return std::nullopt;
    return std::string(v);
  };
}

RemoteEmbeddingClient::RemoteEmbeddingClient(const ClientOptions& opts, const EnvReader& env) {
  api_url_ = first_non_empty(opts.api_url, {"REMOTE_EMBEDDING_URL", "EMBEDDING_API_URL", "VELMORA_API_URL"}, env)
                 .value_or(DEFAULT_API_URL);
  api_key_ = first_non_empty(opts.api_key, {"EMBEDDING_API_KEY", "VELMORA_API_KEY"}, env);
  if (!api_key_) api_key_ = env("HF_TOKEN");  // unchanged: unset stays null, empty stays empty
  model_name_ = opts.model_name;

  int64_t dim = DEFAULT_DIMENSION;
  if (opts.dimension && *opts.dimension != 0) dim = *opts.dimension;
  else if (auto dim_var = env("REMOTE_EMBEDDING_DIMENSION"); dim_var && !dim_var->empty())
    dim = dimension_setting(*dim_var);
  dimension_.store(dim, std::memory_order_release);

  timeout_ = opts.timeout;
  deadline_ms_ = opts.request_deadline_ms ? *opts.request_deadline_ms : sat_mul(std::max<int64_t>(timeout_, 1), 5000);
  cache_embeddings_ = opts.cache_embeddings;
  cache_limit_ = cache_entries_setting(env);
  cache_writer_.set_limit(cache_limit_);
  is_gradio_ = api_url_.find("gradio_api") != std::string::npos || api_url_.find("/call/") != std::string::npos;
  if (opts.cache_path && !opts.cache_path->empty()) cache_path_ = opts.cache_path;

  // A folder that is not there holds no file: load_cache finds none. One
  // that cannot be looked at is a failed load, printed, as a file that
  // cannot be read is.
  if (cache_path_) load_cache();

  diag_err(std::string(kPrefix) + "Using " + (is_gradio_ ? "Gradio" : "REST") + " API: " + api_url_);
  diag_err(std::string(kPrefix) + "Dimension: " + std::to_string(dim));
}

size_t RemoteEmbeddingClient::cache_size() const {
  std::lock_guard g(lock_);
  return cache_.size();
}

bool RemoteEmbeddingClient::cache_contains_key(const std::string& key) const {
  std::lock_guard g(lock_);
  return cache_.find(key) != cache_.end();
}

std::string RemoteEmbeddingClient::cache_key(std::string_view text) { return sha256_hex(text).substr(0, 16); }

VectorPtr RemoteEmbeddingClient::embed(std::string_view text) {
  std::string key;
  VectorPtr cached;
  if (cache_embeddings_) {
    key = cache_key(text);
    std::lock_guard g(lock_);
    auto it = cache_.find(key);
    // A cached vector of another length than the service's answers now (a
    // change of model, or one odd answer) is asked for again, so a vector
    // store that embeds a memory again for want of a comparable vector gets
    // one; should the service fail, the cached one still answers.
    if (it != cache_.end()) {
      // An entry of the file is read on its first use; one that cannot be
      // read is a miss, asked again. One its file does not hold where the
      // index placed it is dropped, and the next write reads the file
      // itself rather than that index.
      bool misplaced = false;
      if (VectorPtr held = entry_vector(it->first, it.value(), &misplaced)) {
        if (!answered_.load(std::memory_order_acquire) || static_cast<int64_t>(held->size()) == dimension())
          return held;
        cached = held;
      } else if (misplaced) {
        cache_.erase(it);
        cache_writer_.distrust_index();
      }
    }
  }
  VectorPtr vector = call_service(text);
  // A failed call yields a zero vector for this caller only: caching it would
  // turn a passing outage into a permanent (and persisted) wrong answer. An
  // answer of zeros is such a vector too.
  if (!vector) return cached ? cached : zeros_vector(dimension());
  if (cache_embeddings_ && !all_zero(*vector)) {
    DiagHold hold;  // the flush's failure line waits until the lock is released
    std::lock_guard g(lock_);
    auto [it, inserted] = cache_.insert_or_assign(key, CacheEntry(vector));
    (void)it;
    if (!inserted) cache_writer_.invalidate();  // an entry already written changed
    if (cache_.size() % 100 == 0) flush_locked();
    // Without a file the map is the whole cache: its oldest entries go.
    if (!cache_path_) trim_cache(cache_, cache_limit_);
  }
  return vector;
}

std::vector<VectorPtr> RemoteEmbeddingClient::embed_batch(const std::vector<std::string>& texts, int64_t max_workers) {
  std::vector<BatchItem> items(texts.begin(), texts.end());
  return embed_batch_items(items, max_workers);
}

std::vector<VectorPtr> RemoteEmbeddingClient::embed_batch_items(const std::vector<BatchItem>& items,
                                                                int64_t max_workers) {
  if (items.empty()) return {};
  const size_t n = items.size();
  diag_err(std::string(kPrefix) + "Batch embedding " + std::to_string(n) + " texts with " +
           std::to_string(max_workers) + " workers...");
  if (max_workers < 1) throw_value("max_workers must be greater than 0");

  std::vector<VectorPtr> results(n);
  FirstFailure failure;
  std::atomic<size_t> next{0}, done{0};
  // Runs on the workers and, when fewer could be started, on this thread:
  // nothing may leave it, an exception on a worker would end the process.
  auto work = [&]() noexcept {
    // Every item runs, also after one has failed (what it embeds is cached).
    for (size_t i = next.fetch_add(1); i < n; i = next.fetch_add(1)) {
      try {
        stop_point();  // a stopped call embeds nothing more
        if (auto* err = std::get_if<std::exception_ptr>(&items[i])) std::rethrow_exception(*err);
        results[i] = embed(std::get<std::string>(items[i]));
      } catch (...) {
        failure.record(i, std::current_exception());
      }
      // A long batch (a whole large file) shows how far it has come.
      const size_t k = done.fetch_add(1) + 1;
      if (k % kProgressStep == 0 && k < n) {
        try {
          diag_err(std::string(kPrefix) + "Batch progress: " + std::to_string(k) + "/" + std::to_string(n) +
                   " texts embedded");
        } catch (...) {  // a progress line that cannot be made is left out
        }
      }
    }
  };
  const size_t workers = std::min<size_t>(n, static_cast<size_t>(std::min<int64_t>(max_workers, 1 << 16)));
  {
    StoppableThreads pool;
    for (size_t w = 0; w < workers; ++w)
      if (!pool.try_start(work)) break;
    // Fewer workers than asked (a thread limit, no memory for a stack): this
    // thread embeds with them, so every item is embedded all the same.
    if (pool.size() < workers) work();
    pool.wait();
  }  // the started workers drain every item (or stop with the call) and are joined

  failure.rethrow();
  stack_check(results);
  return results;
}

void RemoteEmbeddingClient::flush_locked(bool raise_unread) {
  if (!cache_path_) return;
  try {
    cache_writer_.write(*cache_path_, cache_);
  } catch (const std::exception& e) {
    // A file on disk that could not be read was not written over: saving
    // the map alone would have dropped the entries other processes put
    // there. The host's save_cache raises that error, and MemoryError (the
    // file as it was); embed's flush only prints its line, since embed never
    // fails for the cache (its entries stay for the next flush).
    if (raise_unread && (cache_writer_.read_failed() || dynamic_cast<const std::bad_alloc*>(&e))) throw;
    try {
      diag_err(std::string(kPrefix) + "Failed to save cache: " + error_text(e));
    } catch (const std::bad_alloc&) {  // the line is lost: embed's flush never fails the embed
      if (raise_unread) throw;
    }
  }
}

void RemoteEmbeddingClient::load_cache() {
  if (!cache_path_) return;
  const std::string file = cache_file_path(*cache_path_);
  std::optional<store::FileStamp> read_stamp;
  try {
    read_stamp = store::file_stamp(file);
    CacheMap loaded;
    std::optional<store::FileStamp> indexed;
    bool scanned = false;
    if (CacheFileRef open = open_cache_file(file)) {
      // A plain cache file is only indexed: each vector is read when asked.
      if (auto index = index_of_cache_file(*cache_path_, *open, &scanned)) {
        loaded = cache_map_of(*index, open);
        indexed = open->stamp;
        if (scanned) save_scanned_index(*cache_path_, loaded, *open);
      }
    }
    if (!indexed) {
      bool recovered = false;
      if (!load_cache_file(*cache_path_, loaded, &recovered)) return;
      if (recovered) {
        // Taken back in part without the folder's lock: perhaps another
        // process's append midway. Read again under the lock, where a file
        // still torn is one a crash left, and the load says so.
        DiagHold hold;  // the line waits until the lock is released
        if (auto folder = store::lock_if_present(*cache_path_))
          if (!load_cache_file(*cache_path_, loaded, nullptr, true)) return;
      }
    }
    const size_t count = loaded.size();
    {
      std::lock_guard g(lock_);
      cache_ = std::move(loaded);
      cache_writer_.invalidate();
      if (indexed) cache_writer_.adopt(file, count, *indexed);
    }
    diag_err(std::string(kPrefix) + "Loaded " + std::to_string(count) + " cached embeddings");
  } catch (const std::exception& e) {
    // A file that was read but is not a cache is kept aside rather than let
    // the next flush overwrite it, unless another process replaced it. One
    // that could not be read whole (no memory, an I/O error) stays as it is.
    try {
      if (read_stamp &&
          store::classify_load_error(std::current_exception()) != store::LoadFailure::Unavailable) {
        store::PathLock folder(*cache_path_);
        store::move_aside_if_unchanged(file, *read_stamp);
      }
    } catch (const std::exception&) {
    }
    diag_err(std::string(kPrefix) + "Failed to load cache: " + error_text(e));
  }
}

void RemoteEmbeddingClient::save_cache() {
  DiagHold hold;
  std::lock_guard g(lock_);
  flush_locked(true);
}

void RemoteEmbeddingClient::clear_cache() {
  DiagHold hold;
  std::lock_guard g(lock_);
  cache_.clear();
  cache_writer_.invalidate();
  if (!cache_path_) return;
  // Under the folder's lock, as every flush there: never inside another
  // process's merge-and-save, whose save would write the entries back.
  store::remove_data_file_locked(cache_file_path(*cache_path_));
  store::remove_data_file_locked(cache_index_path(*cache_path_));
}

CacheFileWriter::Stats RemoteEmbeddingClient::cache_write_stats() const {
  std::lock_guard g(lock_);
  return cache_writer_.stats();
}

double RemoteEmbeddingClient::cosine_similarity(const Vector& a, const Vector& b) const {
  return embedding::cosine_similarity(a, b);
}

std::vector<double> RemoteEmbeddingClient::batch_cosine_similarity(const Vector& query,
                                                                   std::span<const VectorPtr> docs) const {
  return embedding::batch_cosine_similarity(query, docs);
}

HttpRequestOptions RemoteEmbeddingClient::request_options() const {
  HttpRequestOptions o;
  o.timeout_s = timeout_;
  o.deadline_ms = deadline_ms_;
  return o;
}

VectorPtr RemoteEmbeddingClient::call_service(std::string_view text) {
  HttpHeaders headers{{"Content-Type", "application/json"}};
  if (api_key_ && !api_key_->empty()) headers.emplace_back("Authorization", "Bearer " + *api_key_);
  std::string owned(text);
  try {
    return is_gradio_ ? call_gradio(owned, headers) : call_rest(owned, headers);
  } catch (const HttpStatusError& e) {
    diag_err(std::string(kPrefix) + "API HTTP error " + std::to_string(e.code) + ": " + e.reason);
  } catch (const HttpUrlError& e) {
    diag_err(std::string(kPrefix) + "API URL error: " + error_text(e));
  } catch (const std::bad_alloc&) {
    throw;  // no memory left is MemoryError for the caller, never a zero vector
  } catch (const std::exception& e) {
    diag_err(std::string(kPrefix) + "API request failed: " + error_text(e));
  }
  return nullptr;
}

namespace {
Json parse_answer(const std::string& body) {
  utf8_require_valid(body);
  return json_loads(body);
}
}  // namespace

VectorPtr RemoteEmbeddingClient::call_rest(const std::string& text, const HttpHeaders& headers) {
  Json answer = parse_answer(http_post(api_url_, headers, rest_call_body(text), request_options()));
  Json embedding = parse_response(answer);
  return finalize_embedding(embedding);
}

VectorPtr RemoteEmbeddingClient::call_gradio(const std::string& text, const HttpHeaders& headers) {
  const auto opts = request_options();
  Json answer = parse_answer(http_post(api_url_, headers, gradio_call_body(text), opts));
  if (!answer.is_object() || !answer.contains("event_id")) {
    Json embedding = parse_response(answer);
    return finalize_embedding(embedding);
  }

  const std::string result_url = api_url_ + "/" + gradio_event_id_text(answer["event_id"]);
  for (int attempt = 0; attempt < MAX_POLL_ATTEMPTS; ++attempt) {
    std::string stream = http_get(result_url, headers, opts);
    utf8_require_valid(stream);
    PollResult poll = parse_poll_stream(stream);
    if (poll.embedding) return finalize_embedding(*poll.embedding);
    if (poll.completed) break;
    std::this_thread::sleep_for(std::chrono::milliseconds(100));
  }
  diag_err(std::string(kPrefix) + "Gradio API timeout waiting for result");
  return nullptr;
}

VectorPtr RemoteEmbeddingClient::finalize_embedding(const Json& embedding) {
  if (!embedding.is_array()) throw_type(std::string("embedding_list must be list, not ") + py_type_name(embedding));
  VectorPtr vector = vector_from_json(embedding, "data");
  // A NaN or an infinity is a malformed answer, failed like any other: it
  // would be stored and cached as is (no norm scales it), and no score of
  // it ever passes a threshold.
  for (size_t i = 0; i < vector->size(); ++i)
    if (!std::isfinite(vector->value(i))) throw_value("the embedding holds a value that is not a finite number");
  double norm = vector_norm(*vector);
  if (norm > 0) vector = vector->divide(norm);
  std::lock_guard g(lock_);
  int64_t len = static_cast<int64_t>(vector->size());
  if (len != dimension_.load(std::memory_order_relaxed)) dimension_.store(len, std::memory_order_release);
  answered_.store(true, std::memory_order_release);
  return vector;
}

// ---- The process-wide client. ----

namespace {
store::ProcessSlot<RemoteEmbeddingClient> g_client;
}  // namespace

ClientPtr get_embedding_client(const std::optional<std::string>& cache_path) {
  return g_client.get_or_create([&] {
    ClientOptions opts;
    opts.cache_path = cache_path;
    return std::make_shared<RemoteEmbeddingClient>(opts);
  });
}

void reset_embedding_client() { g_client.reset(); }

ClientPtr peek_embedding_client() { return g_client.peek(); }

VectorPtr get_embedding(std::string_view text, const ClientPtr& client) {
  return (client ? client : get_embedding_client())->embed(text);
}

std::vector<VectorPtr> get_embeddings(const std::vector<std::string>& texts, const ClientPtr& client) {
  return (client ? client : get_embedding_client())->embed_batch(texts);
}

}  // namespace vm::embedding
