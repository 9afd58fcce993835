// RemoteEmbeddingClient: turns a text into an L2-normalised embedding vector
// through a remote embedding service (a Gradio call endpoint or a REST
// endpoint), and keeps the vectors in a cache keyed by the first 16 hex
// digits of the text's SHA-256, persisted in <cache dir>/embedding_cache.json.
// The cache keeps the newest VELMORA_EMBEDDING_CACHE_ENTRIES entries (default
// kDefaultCacheEntries; the oldest go when the file is next rewritten, or at
// once without a file), and a process reads from the file only the vectors
// it is asked for (cache_file.hpp).
//
// Thread safety: every member function may be called from any thread.
//   - `lock_` (a plain, non-recursive mutex) guards the cache map and each update of the
//     learned dimension; it is never held during a service request.
//   - dimension() is an atomic read; cache_size() takes the lock briefly.
//   - Service failures never reach callers: the call prints one
//     "[Embedding] ..." line and embed() returns zeros_vector(dimension()).
//     Such a zero vector is NOT cached, so the next embed() asks again.
#pragma once
#include <atomic>
#include <cstdint>
#include <exception>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

#include <tsl/ordered_map.h>

#include "base/fork_guard.hpp"
#include "base/json.hpp"
#include "memory/embedding/cache_file.hpp"
#include "memory/embedding/http.hpp"
#include "memory/embedding/vector.hpp"

namespace vm::embedding {

// Constructor arguments. Empty/absent text fields and a zero dimension fall
// back to the environment, then to the defaults.
struct ClientOptions {
  std::optional<std::string> api_url;
  std::optional<std::string> api_key;
  std::string model_name = "dense-embedding";
  std::optional<int64_t> dimension;
  int64_t timeout = 60;  // seconds, per connection attempt and per wait for data
  bool cache_embeddings = true;
  std::optional<std::string> cache_path;  // directory; empty means none
  // Overall bound on one HTTP request, whatever the server does; default
  // max(timeout, 1) * 5 seconds. Not part of the Python surface.
  std::optional<int64_t> request_deadline_ms;
};

// Reads one environment variable; nullopt when unset. Injectable for tests.
using EnvReader = std::function<std::optional<std::string>(const char* name)>;
EnvReader process_env();

class RemoteEmbeddingClient {
 public:
  static constexpr const char* DEFAULT_API_URL = "https://localhost:7860/gradio_api/call/embed_dense";
  static constexpr int64_t DEFAULT_DIMENSION = 768;
  // The largest REMOTE_EMBEDDING_DIMENSION taken: far above every real
  // embedding model (they give a few hundred to a few thousand numbers).
  static constexpr int64_t MAX_DIMENSION = 65536;
  static constexpr int MAX_POLL_ATTEMPTS = 30;

  // Resolves endpoint, key and dimension (arguments, then environment), loads
  // the cache file when the cache directory exists, prints the two status
  // lines. Throws ValueError naming REMOTE_EMBEDDING_DIMENSION when it is
  // needed and is not a whole number from 1 to MAX_DIMENSION.
  explicit RemoteEmbeddingClient(const ClientOptions& opts = {}, const EnvReader& env = process_env());
  RemoteEmbeddingClient(const RemoteEmbeddingClient&) = delete;
  RemoteEmbeddingClient& operator=(const RemoteEmbeddingClient&) = delete;

  // ---- Configuration (fixed after construction). ----
  const std::string& api_url() const { return api_url_; }
  const std::optional<std::string>& api_key() const { return api_key_; }
  const std::string& model_name() const { return model_name_; }
  int64_t timeout() const { return timeout_; }
  bool cache_embeddings() const { return cache_embeddings_; }
  bool is_gradio() const { return is_gradio_; }
  const std::optional<std::string>& cache_path() const { return cache_path_; }

  // The learned dimension: the length of the last vector the service gave, or
  // the configured value before that. Atomic; safe from any thread.
  int64_t dimension() const { return dimension_.load(std::memory_order_acquire); }
  // Number of cache entries, read under the lock (never mid-store).
  size_t cache_size() const;
  // True when the cache holds an entry for this key.
  bool cache_contains_key(const std::string& key) const;

  // The 16-hex-digit cache key of a text (its UTF-8 bytes, unchanged).
  static std::string cache_key(std::string_view text);

  // The vector for the text: a cache hit returns the stored object itself,
  // unless its length differs from the service's latest answer in this
  // process (that text is asked again, the cached vector answering only
  // when the call fails); otherwise the service is asked (outside the
  // lock). An answer of zeros is not cached. Never throws for a service
  // failure.
  VectorPtr embed(std::string_view text);

  // Embeds every text on a pool of min(max_workers, n) threads; results in
  // input order. Prints the batch status line for a non-empty input. Every
  // item runs even when some fail; then the first failure in input order is
  // rethrown. max_workers < 1: ValueError after the status line. In the array
  // backing the results must be stackable (same length) or stack_vectors'
  // error is raised. Empty input: empty result, nothing printed.
  std::vector<VectorPtr> embed_batch(const std::vector<std::string>& texts, int64_t max_workers = 10);
  // The same, for items whose conversion already failed at a caller's boundary:
  // such an item's error counts as that item's failure.
  using BatchItem = std::variant<std::string, std::exception_ptr>;
  std::vector<VectorPtr> embed_batch_items(const std::vector<BatchItem>& items, int64_t max_workers = 10);

  // Reads the cache file into the map, replacing it (the constructor's load):
  // prints the loaded count, or the load failure (the map then stays as it
  // was, and an unreadable file is moved aside). No cache directory or no
  // file: nothing.
  void load_cache();
  // Writes the cache file now (under the lock). No cache directory: nothing.
  // A failure prints its line; a cache file on disk that cannot be read (an
  // I/O error) raises its OSError and stays as it is.
  void save_cache();
  // Empties the cache (same map) and deletes the cache file; OSError escapes.
  void clear_cache();
  // What writing the cache file has cost this client so far.
  CacheFileWriter::Stats cache_write_stats() const;

  // Cosine similarity helpers (no state read).
  double cosine_similarity(const Vector& a, const Vector& b) const;
  std::vector<double> batch_cosine_similarity(const Vector& query, std::span<const VectorPtr> docs) const;

  // ---- The service call, exposed for tests and tools. ----
  // The vector from the service, or nullptr after a failure (whose line has
  // been printed); never throws for a service failure.
  VectorPtr call_service(std::string_view text);
  // Builds the vector for a list the service gave: normalise when the norm is
  // positive, learn the dimension. Throws TypeError when `embedding` is not a
  // list, and create_vector's error for a non-number element.
  VectorPtr finalize_embedding(const Json& embedding);
  // One call of each style with the given headers. Every failure is thrown
  // (HttpStatusError, HttpUrlError, HttpRequestError, or the parse and
  // format errors); the Gradio call gives nullptr, after printing its
  // timeout line, when the polls bring no vector.
  VectorPtr call_gradio(const std::string& text, const HttpHeaders& headers);
  VectorPtr call_rest(const std::string& text, const HttpHeaders& headers);

 private:
  HttpRequestOptions request_options() const;
  // The write at every hundredth entry / save_cache (`raise_unread`: a file
  // that could not be read, or memory running out, raises rather than
  // printing its line).
  void flush_locked(bool raise_unread = false);

  std::string api_url_;
  std::optional<std::string> api_key_;
  std::string model_name_;
  std::atomic<int64_t> dimension_;
  std::atomic<bool> answered_{false};  // dimension_ is the length of a service answer
  int64_t timeout_;
  int64_t deadline_ms_;
  bool cache_embeddings_;
  bool is_gradio_;
  std::optional<std::string> cache_path_;

  mutable ForkGuardedMutex lock_;  // guards cache_ and cache_writer_; see above
  size_t cache_limit_ = kDefaultCacheEntries;
  CacheMap cache_;
  CacheFileWriter cache_writer_;
};

using ClientPtr = std::shared_ptr<RemoteEmbeddingClient>;

// The process-wide client, created on first use with that cache directory
// (later calls ignore theirs). Construction errors reach the caller and leave
// the slot empty. Safe from any thread; concurrent first callers get one client.
ClientPtr get_embedding_client(const std::optional<std::string>& cache_path = std::nullopt);
// Empties the slot; holders keep their client.
void reset_embedding_client();
// The client in the slot, or nullptr (no creation).
ClientPtr peek_embedding_client();

// embed / embed_batch of `client`, or of the process-wide client (built
// without a cache directory) when it is null.
VectorPtr get_embedding(std::string_view text, const ClientPtr& client = nullptr);
std::vector<VectorPtr> get_embeddings(const std::vector<std::string>& texts, const ClientPtr& client = nullptr);

}  // namespace vm::embedding
