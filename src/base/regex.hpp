// Regular expressions with Python re semantics over PCRE2: the Python pattern
// is rewritten at compile time so \w \d \s \b, IGNORECASE and [a-z] mean what
// they mean in Python. Compiled once (JIT) and shared; safe to use from many
// threads. A match, depth or heap limit raises Error(Runtime), never "no match".
#pragma once
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace vm {

struct RegexMatch {
  size_t start = 0, end = 0;                       // byte offsets of group 0
  std::vector<std::optional<std::string>> groups;  // groups 1..n (unset -> nullopt)
};

class Regex {
 public:
  enum Flags : unsigned { None = 0, IgnoreCase = 1 };
  // A pattern Python rejects, or one using what the rewrite does not support
  // (verbose, ASCII or locale mode, \N{...}), raises Error(Value).
  explicit Regex(std::string_view python_pattern, unsigned flags = None);
  ~Regex();
  Regex(Regex&&) noexcept;
  Regex& operator=(Regex&&) noexcept;

  // re.search from byte offset `pos`, which must be a character boundary.
  // A subject that is not valid UTF-8 raises Error(UnicodeDecode).
  std::optional<RegexMatch> search(std::string_view subject, size_t pos = 0) const;
  bool contains(std::string_view subject) const { return search(subject).has_value(); }
  // re.match (anchored at pos) and re.fullmatch.
  std::optional<RegexMatch> match(std::string_view subject, size_t pos = 0) const;
  std::optional<RegexMatch> fullmatch(std::string_view subject) const;
  // re.finditer / re.findall (findall: one group -> the group, several -> joined
  // per match as a vector, none -> whole match; unset groups are "").
  std::vector<RegexMatch> finditer(std::string_view subject) const;
  std::vector<std::vector<std::string>> findall(std::string_view subject) const;
  // re.sub with a literal replacement (no backreferences).
  std::string sub(std::string_view subject, std::string_view replacement) const;
  size_t group_count() const;

  // The PCRE2 source the Python pattern was rewritten to (for tests).
  const std::string& pcre_source() const;

 private:
  struct Impl;
  std::unique_ptr<Impl> impl_;
};

// Quotes text for use as a literal inside a Python pattern (re.escape).
std::string regex_escape(std::string_view text);

}  // namespace vm
