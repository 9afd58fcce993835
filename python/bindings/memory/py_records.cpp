#include "py_records.hpp"

#include <array>
#include <iterator>

namespace vmpy {

namespace {

// Interned keys of the fields the searches read, made on first use and held
// for the process. A failure to make one raises and leaves the table unmade,
// so the next search tries again.
enum Key { kId, kRestated, kContent, kKeywords, kTopic, kPersons, kImportance, kKeywordScore, kSemanticScore };
PyObject* key(Key k) {
  using Keys = std::array<PyObject*, 9>;
  static const Keys keys = [] {
    static constexpr const char* names[] = {"id",         "lossless_restatement", "content",
                                            "keywords",   "topic",                "persons",
                                            "importance", "keyword_score",        "semantic_score"};
    std::array<nb::object, 9> made;
    for (size_t i = 0; i < made.size(); ++i) made[i] = checked(PyUnicode_InternFromString(names[i]));
    Keys out;
    for (size_t i = 0; i < made.size(); ++i) out[i] = made[i].release().ptr();
    return out;
  }();
  return keys[k];
}

[[noreturn]] void no_attribute(nb::handle value, const char* attribute) {
  throw vm::Error(vm::ErrorKind::Attribute, "'" + pytype_name(value) + "' object has no attribute '" + attribute + "'");
}
// record.get(key), borrowed: nullptr when absent.
PyObject* get(PyObject* record, Key k) {
  PyObject* v = PyDict_GetItemWithError(record, key(k));
  if (!v && PyErr_Occurred()) nb::raise_python_error();
  return v;
}
// The UTF-8 of a str, viewed in place.
std::string_view utf8(PyObject* value) {
  Py_ssize_t n = 0;
  const char* p = PyUnicode_AsUTF8AndSize(value, &n);
  if (!p) nb::raise_python_error();
  return {p, static_cast<size_t>(n)};
}
// The text of `value` (what .lower() accepts).
std::string_view text(PyObject* value) {
  if (!PyUnicode_Check(value)) no_attribute(value, "lower");
  return utf8(value);
}
// The texts of a list or tuple, as [x.lower() for x in value] reads them;
// only checked when `out` is null. No Python code runs while it reads, so it
// reads in place; each text viewed is held in `viewed`, since Python code
// run later may take it out of the list.
void texts(PyObject* value, std::vector<std::string_view>* out, std::vector<nb::object>& viewed) {
  if (!PyList_Check(value) && !PyTuple_Check(value))
    vm::throw_type("'" + pytype_name(value) + "' object is not iterable");
  for (Py_ssize_t i = 0; i < PySequence_Fast_GET_SIZE(value); ++i) {
    PyObject* item = PySequence_Fast_GET_ITEM(value, i);
    if (out) {
      out->push_back(text(item));
      viewed.push_back(nb::borrow(item));
    } else if (!PyUnicode_Check(item)) {
      no_attribute(item, "lower");
    }
  }
}

nb::object copy_of(PyObject* record) {
  return checked(PyDict_Copy(record));
}

}  // namespace

// ---- keyword_search ----

PyKeywordSearch::PyKeywordSearch() = default;

PyKeywordSearch::~PyKeywordSearch() {
  for (PyObject* r : records_) Py_DECREF(r);
}

std::vector<eb::KeywordHit> PyKeywordSearch::rank(std::string_view query, const nb::list& memories,
                                                  std::optional<int64_t> limit) {
  eb::KeywordScorer scorer(query);
  if (scorer.empty()) return {};
  for (nb::handle record : HeldItems(memories)) {
    bool matched = read(record.ptr(), scorer);
    records_.push_back(record.ptr());
    Py_INCREF(record.ptr());
    if (matched) scorer.add(records_.size() - 1, fields_);
  }
  return scorer.ranked(limit);
}

nb::list PyKeywordSearch::run(std::string_view query, const nb::list& memories, int64_t top_k) {
  nb::list out = new_list();
  for (const eb::KeywordHit& h : rank(query, memories, top_k)) {
    nb::object copy = copy_of(records_[h.index]);
    copy[key(kKeywordScore)] = nb::float_(h.score);
    out.append(copy);
  }
  return out;
}

// Reads one record's fields in the order Python reads them, raising what
// the scorer's reads would raise; the views beyond the text only for a
// record whose text matches. Python code may run while a field is looked up
// (the truth test of a restatement that is not text, the __eq__ of a key
// whose hash equals a field name's) and change the record or the lists it
// holds, so every text viewed is held (viewed_) until the next record is read.
bool PyKeywordSearch::read(PyObject* record, eb::KeywordScorer& scorer) {
  if (!PyDict_Check(record)) no_attribute(record, "get");
  viewed_.clear();
  auto held = [&](Key k) { return nb::borrow(get(record, k)); };
  auto view = [&](const nb::object& s) {
    viewed_.push_back(s);
    return text(s.ptr());
  };
  eb::KeywordFields& f = fields_;
  // record.get("lossless_restatement") or record.get("content", ""); a
  // true value that is not text has no lower().
  nb::object searched = held(kRestated);
  if (searched.is_valid() && !PyUnicode_Check(searched.ptr())) {
    if (truthy(searched)) no_attribute(searched, "lower");
    searched = nb::object();
  }
  if (!searched.is_valid() || PyUnicode_GET_LENGTH(searched.ptr()) == 0) searched = held(kContent);
  f.text = searched.is_valid() ? view(searched) : std::string_view();
  const bool matched = scorer.matches(f.text);
  f.keywords.clear();
  if (nb::object v = held(kKeywords); v.is_valid()) texts(v.ptr(), matched ? &f.keywords : nullptr, viewed_);
  f.topic = {};
  if (nb::object topic = held(kTopic); topic.is_valid()) {
    if (!PyUnicode_Check(topic.ptr())) no_attribute(topic, "lower");
    if (matched) f.topic = view(topic);
  }
  f.persons.clear();
  if (nb::object v = held(kPersons); v.is_valid()) texts(v.ptr(), matched ? &f.persons : nullptr, viewed_);
  f.importance = 0.5;
  if (nb::object held_v = held(kImportance); held_v.is_valid()) {
    PyObject* v = held_v.ptr();
    if (PyFloat_Check(v)) {
      f.importance = PyFloat_AS_DOUBLE(v);
    } else if (PyLong_Check(v)) {
      f.importance = PyLong_AsDouble(v);
      if (f.importance == -1.0 && PyErr_Occurred()) nb::raise_python_error();
    } else {
      vm::throw_type("unsupported operand type(s) for +: 'int' and '" + pytype_name(v) + "'");
    }
  }
  return matched;
}

// ---- the records of a vector search ----

PyRecords::PyRecords(const nb::list& memories)
    : items_(checked<nb::list>(PyList_GetSlice(memories.ptr(), 0, PyList_GET_SIZE(memories.ptr())))) {
  const size_t n = size();
  ids_.reserve(n);
  try {
    foreign([&] {
      for (size_t i = 0; i < n; ++i) {
        PyObject* record = item(i);
        if (!PyDict_Check(record)) no_attribute(record, "get");
        PyObject* v = get(record, kId);
        eb::RecordId id;
        if (v && PyUnicode_Check(v)) {
          if (PyUnicode_GET_LENGTH(v) > 0) {
            id = {eb::RecordId::Text, utf8(v)};
            held_.push_back(v);
            Py_INCREF(v);
          }
        } else if (v && truthy(v)) {
          id.kind = eb::RecordId::Other;
        }
        ids_.push_back(id);
      }
      return 0;
    });
  } catch (...) {
    error_ = std::current_exception();
  }
}

PyRecords::~PyRecords() {
  for (PyObject* v : held_) Py_DECREF(v);
}

eb::RecordId PyRecords::id(size_t i) {
  if (i >= ids_.size()) std::rethrow_exception(error_);
  return ids_[i];
}

std::string PyRecords::id_type(size_t i) {
  vmpy::Gil gil;
  return pytype_name(get(item(i), kId));
}

eb::RecordText PyRecords::text(size_t i) {
  vmpy::Gil gil;
  return foreign([&] {
    // A value's __bool__ may drop it from its record: it is held.
    PyObject* record = item(i);
    nb::object value = nb::borrow(get(record, kRestated));
    if (!value.is_valid() || !truthy(value)) value = nb::borrow(get(record, kContent));
    eb::RecordText out;
    if (!value.is_valid()) return out;  // the default ""
    out.truthy = truthy(value);
    if (PyUnicode_Check(value.ptr())) out.text = std::string(utf8(value.ptr()));
    else out.type = pytype_name(value);
    return out;
  });
}

std::vector<eb::KeywordHit> PyRecords::keyword_rank(std::string_view query, std::optional<int64_t> limit) {
  vmpy::Gil gil;
  return foreign([&] { return PyKeywordSearch().rank(query, items_, limit); });
}

vm::Json PyRecords::hit_id(size_t i) {
  if (i < ids_.size() && ids_[i].kind == eb::RecordId::Text) return std::string(ids_[i].text);
  if (i < ids_.size() && ids_[i].kind == eb::RecordId::Skip) return nullptr;  // never a blend's key
  vmpy::Gil gil;
  return foreign([&] {
    nb::object v = nb::borrow(get(item(i), kId));
    return v.is_valid() ? to_json(v) : vm::Json();
  });
}

vm::Json PyRecords::record(size_t i) {
  vmpy::Gil gil;
  return foreign([&] { return to_json(item(i)); });
}

nb::object PyRecords::copy(size_t i) const { return copy_of(item(i)); }

nb::object py_list_of(eb::MemoryRecords& records) {
  if (auto* py = dynamic_cast<PyRecords*>(&records)) return py->list();
  auto& json = dynamic_cast<eb::JsonRecords&>(records);
  nb::list out = new_list();
  for (size_t i = 0; i < json.size(); ++i) out.append(from_json(json.at(i)));
  return out;
}

// ---- the searches ----

nb::list py_semantic_search(eb::LocalEmbedbank& bank, const std::string& agent, const std::string& query,
                            const nb::list& memories, int64_t top_k, double threshold) {
  PyRecords records(memories);
  std::vector<eb::SemanticHit> hits =
      without_gil([&] { return bank.semantic_rank(agent, query, records, threshold, top_k); });
  nb::list out = new_list();
  for (const eb::SemanticHit& h : hits) {
    nb::object copy = records.copy(h.index);
    copy[key(kSemanticScore)] = nb::float_(h.score);
    out.append(copy);
  }
  return out;
}

nb::list py_hybrid_search(eb::LocalEmbedbank& bank, const std::string& agent, const std::string& query,
                          const nb::list& memories, int64_t top_k, double semantic_weight, double keyword_weight,
                          double threshold) {
  PyRecords records(memories);
  std::vector<eb::HybridHit> hits = without_gil([&] {
    return bank.hybrid_rank(agent, query, records, top_k, semantic_weight, keyword_weight, threshold);
  });
  nb::list out = new_list();
  for (const eb::HybridHit& h : hits) {
    nb::object copy = records.copy(h.index);
    for (const auto& [name, value] : h.keys()) copy[name] = nb::float_(value);
    out.append(copy);
  }
  return out;
}

}  // namespace vmpy
