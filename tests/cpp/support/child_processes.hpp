// Helpers that fork writers from a test. Fork only from a test's single
// thread.
#pragma once
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <exception>
#include <functional>
#include <random>
#include <thread>
#include <vector>

namespace vmtest {

// Runs body(i) in `count` forked children at once and waits for them all;
// true when every child returned from body without an exception.
inline bool run_in_children(int count, const std::function<void(int)>& body) {
  std::vector<pid_t> children;
  for (int i = 0; i < count; ++i) {
    const pid_t pid = fork();
    if (pid < 0) break;
    if (pid == 0) {
      int code = 0;
      try {
        body(i);
      } catch (const std::exception& e) {
        std::fprintf(stderr, "child %d: %s\n", i, e.what());  // the test's output tells why
        code = 1;
      } catch (...) {
        code = 1;
      }
      _exit(code);
    }
    children.push_back(pid);
  }
  bool ok = static_cast<int>(children.size()) == count;
  for (pid_t pid : children) {
    int status = 0;
    ok = waitpid(pid, &status, 0) == pid && WIFEXITED(status) && WEXITSTATUS(status) == 0 && ok;
  }
  return ok;
}

// Waits up to a minute for `child`; kills it when it does not finish.
// Returns its exit code, or -1 when it hung or died otherwise.
inline int wait_bounded(pid_t child) {
  for (int i = 0; i < 6000; ++i) {
    int status = 0;
    const pid_t r = waitpid(child, &status, WNOHANG);
    if (r == child) return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
  kill(child, SIGKILL);
  waitpid(child, nullptr, 0);
  return -1;
}

// Forks a writer running body(ack), where ack(n) tells the test that n
// items are acknowledged, and kills it (SIGKILL) at a random moment within
// `max_delay_us`: counted from its first acknowledgement when `after_first`,
// else from the fork (opening included). A body that returns waits to be
// killed. Returns the last n acknowledged before the writer died (0: none).
inline int kill_writer_at_random(const std::function<void(const std::function<void(int)>& ack)>& body,
                                 std::mt19937& rng, bool after_first, unsigned max_delay_us = 4000) {
  int acks[2];
  if (pipe(acks) != 0) return -1;
  const pid_t pid = fork();
  if (pid < 0) return -1;
  if (pid == 0) {
    close(acks[0]);
    try {
      body([&](int n) {
        if (write(acks[1], &n, sizeof n) != sizeof n) _exit(1);
      });
    } catch (...) {
      _exit(1);
    }
    pause();
    _exit(0);
  }
  close(acks[1]);
  int n = 0, last = 0;
  if (after_first && read(acks[0], &n, sizeof n) == sizeof n) last = n;
  std::this_thread::sleep_for(std::chrono::microseconds(rng() % max_delay_us));
  kill(pid, SIGKILL);
  int status = 0;
  waitpid(pid, &status, 0);
  while (read(acks[0], &n, sizeof n) == sizeof n) last = n;
  close(acks[0]);
  return last;
}

}  // namespace vmtest
