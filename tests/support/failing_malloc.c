/* A malloc that fails on demand, for the tests' child processes (loaded
 * with LD_PRELOAD). While armed, the calling thread's n-th malloc, calloc,
 * realloc or aligned allocation answers NULL with errno ENOMEM (or every
 * one from the n-th on): the core, the libraries it calls (OpenSSL, zlib,
 * libcurl, libstdc++'s operator new) and libc itself all allocate through
 * these, so each of them meets memory running out. Other threads, and the
 * thread while disarmed, allocate as usual. Blocks come from glibc's own
 * allocator, so glibc's free releases them. */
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

static int fails(void) {
  if (!armed) return 0;
  ++counted;
  if (counted == fail_at || (every_after && counted > fail_at)) {
    errno = ENOMEM;
    return 1;
  }
  return 0;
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
