// Throughput of the loopback embedding service that the client tests and
// benchmarks run against: REST calls and Gradio call-plus-poll pairs, from
// one thread and from ten.
#include <atomic>
#include <chrono>
#include <cstdio>
#include <thread>
#include <vector>

#include "bench_args.hpp"
#include "../tests/cpp/support/embed_service.hpp"

namespace {

using Clock = std::chrono::steady_clock;

// Builds a distinct body for each index so no two calls send the same text, and counts a call as
// good only when the service answers HTTP 200.
bool rest_call(const vmtest::LoopbackEmbedService& svc, int i) {
  const std::string body = "{\"inputs\": \"benchmark text number " + std::to_string(i) + "\"}";
  return vmtest::http_call(svc.rest_url(), &body).status == 200;
}

// One call here is two requests: the post, then a poll of gradio_url() plus "/" plus the event_id
// read from the post's reply; the poll is skipped when the post is not 200.
bool gradio_call(const vmtest::LoopbackEmbedService& svc, int i) {
  const std::string body = "{\"data\": [\"benchmark text number " + std::to_string(i) + "\"]}";
  const auto posted = vmtest::http_call(svc.gradio_url(), &body);
  if (posted.status != 200) return false;
  const std::string id = vm::Json::parse(posted.body).at("event_id").get<std::string>();
  return vmtest::http_call(svc.gradio_url() + "/" + id).status == 200;
}

template <class Fn>
void run(const char* name, int total, int threads, Fn fn) {
  // Threads share one atomic counter, and each fetch_add hands out a distinct index, so indices 0
  // to total-1 are each run once whatever the thread count. Failed counts the calls whose function
  // returned false.
  std::atomic<int> next{0}, failed{0};
  const auto t0 = Clock::now();
  std::vector<std::thread> pool;
  for (int t = 0; t < threads; ++t)
    pool.emplace_back([&] {
      for (int i; (i = next.fetch_add(1)) < total;)
        if (!fn(i)) failed.fetch_add(1);
    });
  for (auto& th : pool) th.join();
  const double s = std::chrono::duration<double>(Clock::now() - t0).count();
  // Calls/s is total over wall time. Ms/call is scaled by the thread count to give the time one
  // thread waits per call: 3000 calls on 10 threads in 1.5 s print 2000 calls/s and 5.00 ms/call.
  std::printf("%-28s threads=%2d calls=%5d failed=%d  %.3f s  %.0f calls/s  %.2f ms/call\n", name, threads, total,
              failed.load(), s, total / s, 1000.0 * s / total * threads);
}

}  // namespace

int main(int argc, char** argv) {
  const bench_args::Args args(argc, argv, {});
  vmtest::LoopbackEmbedService svc;  // 768 dimensions, as the client's default
  run("rest", 1000, 1, [&](int i) { return rest_call(svc, i); });
  run("rest", 3000, 10, [&](int i) { return rest_call(svc, i); });
  run("gradio post+poll", 500, 1, [&](int i) { return gradio_call(svc, i); });
  run("gradio post+poll", 1500, 10, [&](int i) { return gradio_call(svc, i); });
  return 0;
}
