/*
 * Turns a free-text query into the analysis map the retriever reads: keywords, capitalised words
 * taken as persons, an optional time window and a complexity score in [0, 1]. The time window
 * comes from the first phrase pattern that matches. It ends at the current local wall time and
 * starts a fixed number of days earlier, found by calendar arithmetic on days since 1970. The file
 * also parses ISO 8601 dates with an optional time and UTC offset, checking month lengths and leap
 * years. The stopword set and pattern table are built once on first use and never freed.
 */
#include "memory/blendseek/query_analysis.hpp"

#include <algorithm>
#include <unordered_set>

#include "base/clock.hpp"
#include "base/errors.hpp"
#include "base/regex.hpp"
#include "base/text.hpp"

namespace vm::blendseek {

namespace {

// Person detection and keyword extraction share this list. Person candidates are checked against
// it in lowercase.
constexpr const char* kStopwords[] = {
    "a",     "an",       "the",    "is",      "are",    "was",   "were",  "be",      "been", "being", "have",  "has",
    "had",   "do",       "does",   "did",     "will",   "would", "could", "should",  "may",  "might", "must",  "shall",
    "can",   "need",     "to",     "of",      "in",     "for",   "on",    "with",    "at",   "by",    "from",  "as",
    "what",  "when",     "where",  "why",     "how",    "who",   "which", "that",    "this", "these", "those", "and",
    "but",   "or",       "if",     "because", "until",  "while", "about", "against", "i",    "me",    "my",    "we",
    "our",   "you",      "your",   "he",      "him",    "his",   "she",   "her",     "it",   "its",   "they",  "them",
    "their", "am",       "all",    "each",    "few",    "more",  "most",  "other",   "some", "such",  "no",    "nor",
    "not",   "only",     "own",    "same",    "so",     "than",  "too",   "very",    "just", "user",  "agent", "tell",
    "know",  "remember", "recall", "find",    "search", "get",   "show"};

const std::unordered_set<std::string_view>& stop_set() {
  // The string_views point at string literals, which live for the whole program.
  static const std::unordered_set<std::string_view>& set = *new std::unordered_set<std::string_view>(std::begin(kStopwords), std::end(kStopwords));
  return set;
}

struct TimePattern {
  Regex pattern;
  const char* type;
  int days;
};

const std::vector<TimePattern>& time_patterns() {
  // Patterns are tried in this order and the first match wins, so "last week today" gives "today".
  static const std::vector<TimePattern>& table = *new std::vector<TimePattern>([] {
    std::vector<TimePattern> t;
    t.push_back({Regex(R"(\btoday\b)", Regex::IgnoreCase), "today", 0});
    t.push_back({Regex(R"(\byesterday\b)", Regex::IgnoreCase), "yesterday", 1});
    t.push_back({Regex(R"(\blast\s+week\b)", Regex::IgnoreCase), "last_week", 7});
    t.push_back({Regex(R"(\blast\s+month\b)", Regex::IgnoreCase), "last_month", 30});
    t.push_back({Regex(R"(\bthis\s+week\b)", Regex::IgnoreCase), "this_week", 7});
    t.push_back({Regex(R"(\bthis\s+month\b)", Regex::IgnoreCase), "this_month", 30});
    // Matches both "recent" and "recently".
    t.push_back({Regex(R"(\brecent(ly)?\b)", Regex::IgnoreCase), "recent", 7});
    return t;
  }());
  return table;
}

constexpr const char* kQuestionWords[] = {"what", "when", "where", "why", "how", "who", "which"};

// Days since 1970-01-01 of a proleptic Gregorian date, and back.
int64_t days_from_civil(int64_t y, unsigned m, unsigned d) {
  // Years are counted from March, so the leap day falls at the end of a year. January and February
  // count as part of the previous year.
  y -= m <= 2;
  const int64_t era = (y >= 0 ? y : y - 399) / 400;
  const unsigned yoe = static_cast<unsigned>(y - era * 400);
  const unsigned doy = (153 * (m + (m > 2 ? -3 : 9)) + 2) / 5 + d - 1;
  const unsigned doe = yoe * 365 + yoe / 4 - yoe / 100 + doy;
  // For example, 1970-01-01 gives era 4 and doe 135080, and 584388 + 135080 - 719468 = 0.
  return era * 146097 + static_cast<int64_t>(doe) - 719468;
}

CivilDate civil_from_days(int64_t z) {
  z += 719468;
  const int64_t era = (z >= 0 ? z : z - 146096) / 146097;
  const unsigned doe = static_cast<unsigned>(z - era * 146097);
  const unsigned yoe = (doe - doe / 1460 + doe / 36524 - doe / 146096) / 365;
  const int64_t y = static_cast<int64_t>(yoe) + era * 400;
  const unsigned doy = doe - (365 * yoe + yoe / 4 - yoe / 100);
  const unsigned mp = (5 * doy + 2) / 153;
  const unsigned d = doy - (153 * mp + 2) / 5 + 1;
  const unsigned m = mp < 10 ? mp + 3 : mp - 9;
  // Months 1 and 2 belong to the next counted year, which reverses the shift made in
  // days_from_civil.
  return {static_cast<int>(y + (m <= 2)), static_cast<int>(m), static_cast<int>(d)};
}

// Two zero-padded digits, which holds for month and day values.
std::string two(int v) { return std::string(1, char('0' + v / 10)) + char('0' + v % 10); }

// An ISO timestamp `days` calendar days earlier, same wall time (naive
// arithmetic: no zone, no daylight-saving shift).
std::string days_before(const std::string& iso, int days) {
  // The fields are read at fixed positions, so the text must begin with YYYY-MM-DD. Everything
  // from position 10, such as the time and offset, is kept unchanged. For example, March 1 of a
  // leap year minus one day gives February 29 at the same time.
  if (days == 0) return iso;
  int y = std::stoi(iso.substr(0, 4)), m = std::stoi(iso.substr(5, 2)), d = std::stoi(iso.substr(8, 2));
  CivilDate c = civil_from_days(days_from_civil(y, static_cast<unsigned>(m), static_cast<unsigned>(d)) - days);
  std::string year = std::to_string(c.year);
  // Years below 1000 are zero-padded to four digits.
  year.insert(0, year.size() < 4 ? 4 - year.size() : 0, '0');
  return year + "-" + two(c.month) + "-" + two(c.day) + iso.substr(10);
}

bool digits(std::string_view s, size_t pos, size_t n) {
  if (pos + n > s.size()) return false;
  for (size_t i = pos; i < pos + n; ++i)
    if (s[i] < '0' || s[i] > '9') return false;
  return true;
}

int num(std::string_view s, size_t pos, size_t n) {
  int v = 0;
  for (size_t i = pos; i < pos + n; ++i) v = v * 10 + (s[i] - '0');
  return v;
}

// HH[:MM[:SS[.f+]]] or HHMM[SS][.f+], whole of `t`.
bool parse_clock(std::string_view t) {
  // Hours may be at most 23, and minutes and seconds at most 59.
  if (!digits(t, 0, 2) || num(t, 0, 2) > 23) return false;
  size_t i = 2;
  // The character after the hour fixes the form. After "HH:" every part needs a colon, otherwise
  // no part may have one: "09:30" and "0930" pass, and "0930:00" fails.
  bool extended = i < t.size() && t[i] == ':';
  for (int part = 0; part < 2 && i < t.size(); ++part) {
    if (extended) {
      if (t[i] != ':') return false;
      ++i;
    }
    if (!digits(t, i, 2) || num(t, i, 2) > 59) return false;
    i += 2;
  }
  // A fraction may start with '.' or ',' and needs at least one digit.
  if (i < t.size() && (t[i] == '.' || t[i] == ',')) {
    size_t start = ++i;
    while (i < t.size() && t[i] >= '0' && t[i] <= '9') ++i;
    if (i == start) return false;
  }
  return i == t.size();
}

}  // namespace

std::optional<CivilDate> parse_iso_date(std::string_view s) {
  CivilDate c{};
  size_t i;
  // The extended form is YYYY-MM-DD. The basic form YYYYMMDD must not be followed by a ninth
  // digit.
  if (digits(s, 0, 4) && s.size() >= 10 && s[4] == '-' && digits(s, 5, 2) && s[7] == '-' && digits(s, 8, 2)) {
    c = {num(s, 0, 4), num(s, 5, 2), num(s, 8, 2)};
    i = 10;
  } else if (digits(s, 0, 8) && (s.size() == 8 || !(s[8] >= '0' && s[8] <= '9'))) {
    c = {num(s, 0, 4), num(s, 4, 2), num(s, 6, 2)};
    i = 8;
  } else {
    return std::nullopt;
  }
  static constexpr int kDays[] = {31, 28, 31, 30, 31, 30, 31, 31, 30, 31, 30, 31};
  if (c.year < 1 || c.month < 1 || c.month > 12 || c.day < 1) return std::nullopt;
  bool leap = (c.year % 4 == 0 && c.year % 100 != 0) || c.year % 400 == 0;
  // February gets a 29th day only in leap years: 2000 qualifies, 1900 does not.
  if (c.day > kDays[c.month - 1] + (c.month == 2 && leap ? 1 : 0)) return std::nullopt;
  if (i == s.size()) return c;
  // One separator character, the time, then an optional UTC offset.
  std::string_view rest = s.substr(i + 1);
  if (rest.empty()) return std::nullopt;
  // The first '+' or '-' starts the offset, which must have the same clock form, such as "05:30"
  // after the sign.
  size_t sign = rest.find_first_of("+-");
  std::string_view clock = rest.substr(0, sign);
  if (!parse_clock(clock)) return std::nullopt;
  if (sign != std::string_view::npos && !parse_clock(rest.substr(sign + 1))) return std::nullopt;
  return c;
}

std::vector<std::string> query_stopwords() { return {std::begin(kStopwords), std::end(kStopwords)}; }

Json extract_time_filter(std::string_view query) {
  for (const TimePattern& p : time_patterns()) {
    if (!p.pattern.contains(query)) continue;
    // Each matching call reads the clock again, so the window moves with the current time.
    std::string end = format_iso_local(wall_now());
    Json tf = Json::object();
    tf["type"] = p.type;
    // The week and month windows count back 7 or 30 days from now, not from the start of the
    // calendar week or month.
    tf["start"] = days_before(end, p.days);
    tf["end"] = end;
    return tf;
  }
  return nullptr;
}

double estimate_complexity(std::string_view query, const Json& keywords, const Json& persons, const Json& time_filter) {
  double c = 0.0;
  // For example, "What did Alice and Bob decide last week" scores 0.3 for its 8 words, 0.2 for its
  // 5 keywords, 0.2 for its 2 persons, 0.1 each for the time window, the question word and " and
  // ", which is capped at 1.0.
  c += std::min(static_cast<double>(py_split(query).size()) / 20, 0.3);
  c += std::min(static_cast<double>(keywords.size()) / 10, 0.2);
  if (!persons.empty()) c += std::min(static_cast<double>(persons.size()) / 5, 0.2);
  if (time_filter.is_object() && !time_filter.empty()) c += 0.1;
  std::string lower = py_lower(query);
  // Question words are matched as substrings, so "somewhat" also adds 0.1.
  for (const char* w : kQuestionWords)
    if (lower.find(w) != std::string::npos) {
      c += 0.1;
      break;
    }
  if (lower.find(" and ") != std::string::npos || query.find(',') != std::string_view::npos) c += 0.1;
  return std::min(c, 1.0);
}

Json analyze_query(std::string_view query) {
  const auto& stop = stop_set();
  std::string lower = py_lower(query);
  Json persons = Json::array();
  // Persons are split from the original-case query. A word must start with an uppercase character,
  // have at least two code points and not be a stopword once lowercased. Attached punctuation
  // stays, so "Alice," is kept as is.
  for (const std::string& word : py_split(query)) {
    size_t i = 0;
    char32_t first = utf8_decode_next(word, i);
    if (py_isupper_char(first) && cp_len(word) >= 2 && !stop.count(py_lower(word))) persons.push_back(word);
  }
  // The lowered query is passed, and the patterns also ignore case.
  Json time_filter = extract_time_filter(lower);
  Json keywords = Json::array();
  for (const std::string& word : py_split(lower))
    if (!stop.count(word) && cp_len(word) >= 3) keywords.push_back(word);
  double complexity = estimate_complexity(query, keywords, persons, time_filter);
  Json out = Json::object();
  out["keywords"] = std::move(keywords);
  out["persons"] = std::move(persons);
  out["time_filter"] = std::move(time_filter);
  // entities is always an empty list.
  out["entities"] = Json::array();
  out["complexity"] = complexity;
  out["original_query"] = std::string(query);
  return out;
}

}  // namespace vm::blendseek
