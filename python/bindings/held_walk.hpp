// The one way the bindings walk a caller's list, tuple or dict.
//
// Any step of a walk may run Python code: a value's __str__, __float__,
// __bool__ or __eq__, a list subclass's __iter__, or a finalizer the garbage
// collector runs when an allocation starts a collection. That code may clear
// or shrink the list being walked, or drop the dict or item being read. A
// walk therefore holds what it reads, as Python's own loops do:
// - HeldItems (a list or tuple, subclasses read through their __iter__ as
//   PySequence_Fast reads them) holds the sequence for the walk and each item
//   while the loop body runs, and reads the length at every step: a list
//   that shrinks ends the walk early, one that grows is walked to its new end.
// - HeldEntries (a dict, subclasses included, read as stored) takes every key and value,
//   held, before the first loop body runs, as the json encoder walks
//   dict.items(): later changes to the dict change nothing of the walk.
// Walks where no Python code can run between reading an item and its last
// use may read in place; every other walk goes through these.
#pragma once
#include <nanobind/nanobind.h>

#include <utility>
#include <vector>

namespace vmpy {

namespace nb = nanobind;

// for (nb::handle item : HeldItems(seq)) ...
class HeldItems {
 public:
  explicit HeldItems(nb::handle seq) : seq_(nb::steal(PySequence_Fast(seq.ptr(), "expected a list or tuple"))) {
    if (!seq_.is_valid()) nb::raise_python_error();
  }

  struct End {};
  class Iter {
   public:
    explicit Iter(PyObject* seq) : seq_(seq) { fetch(); }
    nb::handle operator*() const { return item_; }
    Iter& operator++() {
      ++index_;
      fetch();
      return *this;
    }
    bool operator!=(End) const { return item_.is_valid(); }

   private:
    // The next item is taken (and held) before the previous one is let go,
    // since letting go may run a finalizer that changes the list.
    void fetch() {
      nb::object next;
      if (index_ < PySequence_Fast_GET_SIZE(seq_)) next = nb::borrow(PySequence_Fast_GET_ITEM(seq_, index_));
      item_ = std::move(next);
    }
    PyObject* seq_;
    Py_ssize_t index_ = 0;
    nb::object item_;
  };

  Iter begin() const { return Iter(seq_.ptr()); }
  End end() const { return {}; }

 private:
  nb::object seq_;
};

// for (const auto& [key, value] : HeldEntries(dict)) ...
class HeldEntries {
 public:
  explicit HeldEntries(nb::handle dict) {
    if (!PyDict_Check(dict.ptr())) throw nb::type_error("expected a dict");
    // PyDict_Next runs no Python code, so the snapshot is of one state.
    entries_.reserve(static_cast<size_t>(PyDict_GET_SIZE(dict.ptr())));
    PyObject *k = nullptr, *v = nullptr;
    Py_ssize_t pos = 0;
    while (PyDict_Next(dict.ptr(), &pos, &k, &v)) entries_.emplace_back(nb::borrow(k), nb::borrow(v));
  }

  auto begin() const { return entries_.begin(); }
  auto end() const { return entries_.end(); }

 private:
  std::vector<std::pair<nb::object, nb::object>> entries_;
};

}  // namespace vmpy
