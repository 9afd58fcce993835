/* A malloc that fails on demand, for the tests' child processes (loaded
 * with LD_PRELOAD). While armed, the calling thread's n-th malloc, calloc,
 * realloc or aligned allocation answers NULL with errno ENOMEM (or every
 * one from the n-th on): the core, the libraries it calls (OpenSSL, zlib,
 * libcurl, libstdc++'s operator new) and libc itself all allocate through
 * these, so each of them meets memory running out. Other threads, and the
 * thread while disarmed, allocate as usual. Armed for helpers instead, every
 * other thread counts its own allocations from the arming on and fails its
 * n-th (or every one from the n-th on), the C library's own allocations for
 * a new thread (its thread-local blocks) included, while the arming thread
 * allocates as usual. Blocks come from glibc's own allocator, so glibc's
 * free releases them. */
#define _GNU_SOURCE
#include <errno.h>
#include <stddef.h>

extern void* __libc_malloc(size_t size);
extern void* __libc_calloc(size_t count, size_t size);
extern void* __libc_realloc(void* block, size_t size);
extern void* __libc_memalign(size_t alignment, size_t size);

#define THREAD_STATE static __thread __attribute__((tls_model("initial-exec")))
THREAD_STATE int armed, every_after;
THREAD_STATE unsigned long counted, fail_at;

/* The helpers' switch, shared by every thread; a new arming starts every
 * thread's count afresh (its generation). */
static int helpers_armed, helpers_every_after;
static unsigned long helpers_fail_at, helpers_generation, helpers_most;
THREAD_STATE int arming_thread;
THREAD_STATE unsigned long seen_generation, helper_counted;

static int failing(unsigned long count, unsigned long at, int every) {
  if (count == at || (every && count > at)) {
    errno = ENOMEM;
    return 1;
  }
  return 0;
}

static int helper_fails(void) {
  if (arming_thread || !__atomic_load_n(&helpers_armed, __ATOMIC_ACQUIRE)) return 0;
  const unsigned long generation = __atomic_load_n(&helpers_generation, __ATOMIC_ACQUIRE);
  if (seen_generation != generation) {
    seen_generation = generation;
    helper_counted = 0;
  }
  ++helper_counted;
  unsigned long most = __atomic_load_n(&helpers_most, __ATOMIC_RELAXED);
  while (helper_counted > most &&
         !__atomic_compare_exchange_n(&helpers_most, &most, helper_counted, 1, __ATOMIC_RELAXED, __ATOMIC_RELAXED)) {
  }
  return failing(helper_counted, helpers_fail_at, helpers_every_after);
}

static int fails(void) {
  if (!armed) return helper_fails();
  ++counted;
  return failing(counted, fail_at, every_after);
}

void vm_failing_malloc_arm(unsigned long n, int every) {
  counted = 0;
  fail_at = n;
  every_after = every;
  armed = 1;
}

/* Disarms the calling thread; answers the allocations it counted. */
unsigned long vm_failing_malloc_disarm(void) {
  armed = 0;
  return counted;
}

/* Arms every thread but the calling one, each counting from here. */
void vm_failing_malloc_arm_helpers(unsigned long n, int every) {
  arming_thread = 1;
  helpers_fail_at = n;
  helpers_every_after = every;
  __atomic_store_n(&helpers_most, 0, __ATOMIC_RELAXED);
  __atomic_add_fetch(&helpers_generation, 1, __ATOMIC_RELEASE);
  __atomic_store_n(&helpers_armed, 1, __ATOMIC_RELEASE);
}

/* Disarms the helpers; answers the most allocations one thread counted. */
unsigned long vm_failing_malloc_disarm_helpers(void) {
  __atomic_store_n(&helpers_armed, 0, __ATOMIC_RELEASE);
  arming_thread = 0;
  return __atomic_load_n(&helpers_most, __ATOMIC_RELAXED);
}

void* malloc(size_t size) { return fails() ? NULL : __libc_malloc(size); }
void* calloc(size_t count, size_t size) { return fails() ? NULL : __libc_calloc(count, size); }

void* realloc(void* block, size_t size) {
  if (block && size == 0) return __libc_realloc(block, size); /* a free */
  return fails() ? NULL : __libc_realloc(block, size);
}

void* memalign(size_t alignment, size_t size) { return fails() ? NULL : __libc_memalign(alignment, size); }
void* aligned_alloc(size_t alignment, size_t size) { return memalign(alignment, size); }

int posix_memalign(void** out, size_t alignment, size_t size) {
  if (alignment < sizeof(void*) || (alignment & (alignment - 1)) != 0) return EINVAL;
  if (fails()) return ENOMEM;
  void* block = __libc_memalign(alignment, size);
  if (!block) return ENOMEM;
  *out = block;
  return 0;
}
