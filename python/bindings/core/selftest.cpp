// A small private submodule that exposes the binding's shared machinery
// (gates, conversions, error mapping, JSON text) so the Python
// tests can check it directly. Not part of the public surface.
#include <dlfcn.h>

#include <atomic>
#include <cstdio>

#include "base/clock.hpp"
#include "base/errors.hpp"
#include "base/json.hpp"
#include "store/file_stamp.hpp"
#include <nanobind/stl/optional.h>

#include "common.hpp"

namespace vmpy {
namespace {

// ---- Allocation failures on demand ----
// Wraps the interpreter's memory and object allocators (both used only with
// the GIL held) while one call runs, and fails its n-th allocation, or every
// one from the n-th on: a null from the allocator is how CPython learns
// that memory ran out. Blocks pass through to the wrapped allocators, so
// blocks made before or after the call are freed alike.
struct FailingAllocations {
  struct Domain {
    PyMemAllocatorDomain domain;
    PyMemAllocatorEx wrapped;
  };
  Domain domains[2] = {{PYMEM_DOMAIN_MEM, {}}, {PYMEM_DOMAIN_OBJ, {}}};
  uint64_t counted = 0, fail_at = 0;
  bool every_after = false;

  bool fails() {
    ++counted;
    return counted == fail_at || (every_after && counted > fail_at);
  }
};
FailingAllocations g_failing;

void* failing_malloc(void* ctx, size_t size) {
  auto* d = static_cast<FailingAllocations::Domain*>(ctx);
  return g_failing.fails() ? nullptr : d->wrapped.malloc(d->wrapped.ctx, size);
}
void* failing_calloc(void* ctx, size_t count, size_t size) {
  auto* d = static_cast<FailingAllocations::Domain*>(ctx);
  return g_failing.fails() ? nullptr : d->wrapped.calloc(d->wrapped.ctx, count, size);
}
void* failing_realloc(void* ctx, void* block, size_t size) {
  auto* d = static_cast<FailingAllocations::Domain*>(ctx);
  return g_failing.fails() ? nullptr : d->wrapped.realloc(d->wrapped.ctx, block, size);
}
void failing_free(void* ctx, void* block) {
  auto* d = static_cast<FailingAllocations::Domain*>(ctx);
  d->wrapped.free(d->wrapped.ctx, block);
}

// The native allocator's switch: the calling thread's malloc, calloc and
// realloc fail on demand in a process that preloads the tests' failing
// allocator (tests/support/failing_malloc.c), found by its symbols.
struct NativeFailing {
  void (*arm)(unsigned long n, int every_after) = nullptr;
  unsigned long (*disarm)() = nullptr;
};

NativeFailing native_failing() {
  NativeFailing f;
  f.arm = reinterpret_cast<decltype(f.arm)>(::dlsym(RTLD_DEFAULT, "vm_failing_malloc_arm"));
  f.disarm = reinterpret_cast<decltype(f.disarm)>(::dlsym(RTLD_DEFAULT, "vm_failing_malloc_disarm"));
  if (!f.arm || !f.disarm) vm::throw_value("the failing allocator is not preloaded");
  return f;
}

// Calls fn() with the n-th allocation failing (every one from the n-th on
// when `every_after`); answers (fn's answer, the allocations counted). What
// fn raises is raised once the allocators are back. `native` fails the
// calling thread's malloc family instead of the interpreter's allocators:
// the core's and the libraries' allocations, and the interpreter's large
// blocks, which it takes from malloc.
nb::object call_failing(uint64_t n, bool every_after, nb::handle fn, bool native) {
  if (n == 0) vm::throw_value("n counts from 1");
  if (native) {
    const NativeFailing f = native_failing();
    f.arm(n, every_after);
    PyObject* answer = PyObject_CallNoArgs(fn.ptr());
    const unsigned long counted = f.disarm();
    nb::object out = checked(answer);
    return nb::make_tuple(out, counted);
  }
  g_failing.counted = 0;
  g_failing.fail_at = n;
  g_failing.every_after = every_after;
  for (auto& d : g_failing.domains) {
    PyMem_GetAllocator(d.domain, &d.wrapped);
    PyMemAllocatorEx hook{&d, failing_malloc, failing_calloc, failing_realloc, failing_free};
    PyMem_SetAllocator(d.domain, &hook);
  }
  PyObject* answer = PyObject_CallNoArgs(fn.ptr());
  for (auto& d : g_failing.domains) PyMem_SetAllocator(d.domain, &d.wrapped);
  nb::object out = checked(answer);
  return nb::make_tuple(out, g_failing.counted);
}

void bind_selftest(nb::module_& native) {
  nb::module_ m = native.def_submodule("_selftest", "internal checks of the binding");

  m.def(
      "gate",
      [](const std::string& kind, nb::handle value) -> nb::object {
        if (kind == "str") return to_pystr(arg_str(value, "value"));
        if (kind == "str?") {
          auto v = arg_str_or_none(value, "value");
          return v ? nb::object(to_pystr(*v)) : nb::none();
        }
        if (kind == "list") return from_json(arg_list(value, "value"));
        if (kind == "dict") return from_json(arg_dict(value, "value"));
        if (kind == "dict?") {
          auto v = arg_dict_or_none(value, "value");
          return v ? from_json(*v) : nb::object(nb::none());
        }
        if (kind == "int") return nb::int_(arg_int(value, "value"));
        if (kind == "float") return nb::float_(arg_float(value, "value"));
        if (kind == "bool") return nb::bool_(arg_bool(value));
        if (kind == "bool?") {
          auto v = arg_bool_or_none(value, "value");
          return v ? nb::object(nb::bool_(*v)) : nb::none();
        }
        vm::throw_value("unknown gate " + kind);
      },
      nb::sig("def gate(kind: str, value: object) -> object"),
      nb::arg("kind"), nb::arg("value").none());

  // Pins the wall clock to `seconds` since the epoch (None restores it).
  m.def(
      "set_clock",
      [](nb::handle seconds) {
        if (seconds.is_none()) return vm::set_clock_for_tests(nullptr);
        double s = nb::cast<double>(seconds);
        vm::WallTime t{static_cast<int64_t>(s),
                       static_cast<int32_t>((s - static_cast<double>(static_cast<int64_t>(s))) * 1e6 + 0.5)};
        vm::set_clock_for_tests([t] { return t; });
      },
      nb::sig("def set_clock(seconds: float | None) -> None"),
      nb::arg("seconds").none());

  // A clock that starts at `start` (seconds since the epoch) and moves one
  // millisecond per read, and ids counted up from 1; None restores the real
  // ones. Both sides of a file comparison then write the same values.
  m.def(
      "fix_clock",
      [](std::optional<int64_t> start) {
        if (!start) return vm::set_clock_for_tests(nullptr);
        auto ticks = std::make_shared<std::atomic<int64_t>>(0);
        vm::set_clock_for_tests([ticks, base = *start] {
          const int64_t t = ticks->fetch_add(1);
          return vm::WallTime{base + t / 1000, static_cast<int32_t>((t % 1000) * 1000)};
        });
      },
      nb::arg("start").none());
  m.def("fix_ids", [](bool on) {
    if (!on) return vm::set_uuid_source_for_tests(nullptr);
    auto counter = std::make_shared<std::atomic<int64_t>>(0);
    vm::set_uuid_source_for_tests([counter] {
      char buf[40];
      std::snprintf(buf, sizeof buf, "00000000-0000-4000-8000-%012lld", static_cast<long long>(++*counter));
      return std::string(buf);
    });
  });
  m.def("uuid4", [] { return vm::uuid4(); });

  // File stamps as a coarse file system gives them: times in whole seconds,
  // and no handle of the file (store/file_stamp.hpp).
  m.def("whole_second_stamps", [](bool on) { vm::store::set_whole_second_stamps_for_tests(on); });
  m.def("no_stamp_handles", [](bool on) { vm::store::set_no_stamp_handles_for_tests(on); });

  m.def(
      "roundtrip", [](nb::handle value) { return from_json(to_json(value)); },
          nb::sig("def roundtrip(value: object) -> object"),
          nb::arg("value").none());

  m.def("raise_error", [](const std::string& kind, const std::string& message) {
    static const std::pair<const char*, vm::ErrorKind> kinds[] = {{"type", vm::ErrorKind::Type},
                                                                  {"value", vm::ErrorKind::Value},
                                                                  {"nothing", vm::ErrorKind::NothingToCommit},
                                                                  {"key", vm::ErrorKind::Key},
                                                                  {"index", vm::ErrorKind::Index},
                                                                  {"zero", vm::ErrorKind::ZeroDivision},
                                                                  {"overflow", vm::ErrorKind::Overflow},
                                                                  {"import", vm::ErrorKind::Import},
                                                                  {"attribute", vm::ErrorKind::Attribute},
                                                                  {"zlib", vm::ErrorKind::Zlib},
                                                                  {"runtime", vm::ErrorKind::Runtime},
                                                                  {"recursion", vm::ErrorKind::Recursion}};
    if (kind == "os") throw vm::OSErrorEx(2, message);
    if (kind == "json") throw vm::JsonDecodeError("Expecting value", message, 0);
    if (kind == "utf8") throw vm::UnicodeDecodeErrorEx(message, 0, 1, "invalid start byte");
    for (auto& [name, k] : kinds)
      if (kind == name) throw vm::Error(k, message);
    vm::throw_value("unknown error kind " + kind);
  });

  m.def(
      "dumps",
      [](nb::handle value, int indent, bool sort_keys) {
        vm::Json v = to_json(value);
        return without_gil([&] { return vm::json_dumps(v, vm::DumpOptions{indent, sort_keys, false}); });
      },
      nb::sig("def dumps(value: object, indent: int = -1, sort_keys: bool = False) -> str"),
      nb::arg("value").none(), nb::arg("indent") = -1, nb::arg("sort_keys") = false);

  m.def("call_failing", &call_failing,
        nb::sig("def call_failing(n: int, every_after: bool, fn: typing.Callable[[], object], "
                "native: bool = False) -> tuple[object, int]"),
        nb::arg("n"), nb::arg("every_after"), nb::arg("fn"), nb::arg("native") = false);

  m.def("loads", [](const std::string& text) { return without_gil_json([&] { return vm::json_loads(text); }); },
      nb::sig("def loads(arg: str, /) -> object"));
}

}  // namespace

VM_REGISTER_BINDINGS(_selftest, bind_selftest);

}  // namespace vmpy
