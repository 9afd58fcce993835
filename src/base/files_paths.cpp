// Path text helpers with posixpath / pathlib meanings. They work on bytes:
// '/' and '.' are ASCII, so UTF-8 text splits the same way Python's str does.
#include <unistd.h>

#include <cerrno>
#include <string>
#include <vector>

#include "base/errors.hpp"
#include "base/files.hpp"

namespace vm {
namespace {

// Starts with 256 bytes and doubles the buffer on each ERANGE; any other getcwd failure throws
// OSError with its errno and an empty path.
std::string current_dir() {
  std::string buf(256, '\0');
  while (!getcwd(buf.data(), buf.size())) {
    if (errno != ERANGE) throw_os(errno, "");
    buf.resize(buf.size() * 2);
  }
  // getcwd writes a NUL-terminated path, so cutting at the first NUL leaves just the path.
  buf.resize(buf.find('\0'));
  return buf;
}

// Every '/' ends a part, so "/a//b/" gives "", "a", "", "b", "". The parts are views into `p`,
// which must outlive them.
std::vector<std::string_view> split_slash(std::string_view p) {
  std::vector<std::string_view> parts;
  size_t start = 0;
  while (true) {
    const size_t end = p.find('/', start);
    parts.push_back(p.substr(start, end == std::string_view::npos ? std::string_view::npos : end - start));
    if (end == std::string_view::npos) break;
    start = end + 1;
  }
  return parts;
}

// pathlib's parse of a POSIX path: the root ("", "/" or "//") and the parts,
// with empty and "." parts dropped.
struct PurePath {
  std::string root;
  std::vector<std::string_view> parts;
};

PurePath parse_pure(std::string_view p) {
  PurePath out;
  // Exactly two leading slashes stay as a root of their own ("//"); one, or three or more, become
  // "/".
  if (p.size() >= 2 && p[0] == '/' && p[1] == '/' && (p.size() == 2 || p[2] != '/')) out.root = "//";
  else if (!p.empty() && p[0] == '/') out.root = "/";
  for (std::string_view part : split_slash(p))
    if (!part.empty() && part != ".") out.parts.push_back(part);
  return out;
}

std::string join_parts(const std::string& root, const std::vector<std::string_view>& parts) {
  std::string out = root;
  for (size_t i = 0; i < parts.size(); ++i) {
    if (i) out += '/';
    out += parts[i];
  }
  return out;
}

}  // namespace

void check_no_nul(std::string_view p) {
  if (p.find('\0') != std::string_view::npos) throw_value("embedded null byte");
}

std::string py_normpath(std::string_view p) {
  if (p.empty()) return ".";
  size_t initial_slashes = 0;
  // The same root rule as parse_pure: "//a" keeps two slashes, "///a" keeps one.
  if (p[0] == '/') initial_slashes = (p.size() >= 2 && p[1] == '/' && (p.size() == 2 || p[2] != '/')) ? 2 : 1;
  std::vector<std::string_view> comps;
  for (std::string_view comp : split_slash(p)) {
    if (comp.empty() || comp == ".") continue;
    // A ".." is kept when a relative path has nothing before it to cancel, or when it follows
    // another kept "..". Under a root, a leading ".." is dropped. "a/../../b" gives "../b", and
    // "/.." gives "/".
    if (comp != ".." || (initial_slashes == 0 && comps.empty()) || (!comps.empty() && comps.back() == ".."))
      comps.push_back(comp);
    else if (!comps.empty()) comps.pop_back();
  }
  std::string out = join_parts(std::string(initial_slashes, '/'), comps);
  // A path that cancels out entirely, such as "a/..", is ".".
  return out.empty() ? "." : out;
}

std::string path_join(std::string_view a, std::string_view b) {
  // An absolute `b` replaces `a` entirely; an empty `a` gives `b` unchanged.
  if (!b.empty() && b[0] == '/') return std::string(b);
  std::string out(a);
  if (!out.empty() && out.back() != '/') out += '/';
  out += b;
  return out;
}

std::string py_abspath(std::string_view p) {
  if (!p.empty() && p[0] == '/') return py_normpath(p);
  // ".." is resolved as text after the join, never through symbolic links.
  return py_normpath(path_join(current_dir(), p));
}

std::string py_path_absolute(std::string_view p) {
  PurePath path = parse_pure(p);
  // Unlike py_abspath, ".." parts are kept, and only empty and "." parts go.
  if (!path.root.empty()) return join_parts(path.root, path.parts);
  // The working directory is parsed the same way, then the parts follow it.
  const std::string cwd = current_dir();
  PurePath base = parse_pure(cwd);
  for (std::string_view part : path.parts) base.parts.push_back(part);
  return join_parts(base.root, base.parts);
}

std::string py_basename(std::string_view p) {
  const size_t i = p.rfind('/');
  // A trailing slash gives "": "a/b/" has basename "".
  return std::string(i == std::string_view::npos ? p : p.substr(i + 1));
}

std::string py_dirname(std::string_view p) {
  const size_t i = p.rfind('/');
  if (i == std::string_view::npos) return "";
  std::string_view head = p.substr(0, i + 1);
  // A head made only of slashes ("/" or "//") is kept whole; any other head loses its trailing
  // slashes, so "a//b" gives "a".
  if (head.find_first_not_of('/') != std::string_view::npos) {
    while (!head.empty() && head.back() == '/') head.remove_suffix(1);
  }
  return std::string(head);
}

std::pair<std::string, std::string> py_splitext(std::string_view p) {
  const size_t sep = p.rfind('/');
  const size_t dot = p.rfind('.');
  const size_t name_start = sep == std::string_view::npos ? 0 : sep + 1;
  // The dot must come after the last slash: "a.b/c" has no extension. "a.b.c" gives ("a.b", ".c"),
  // while ".bashrc" and "..x" give none.
  if (dot != std::string_view::npos && (sep == std::string_view::npos || dot > sep)) {
    // An extension needs a non-dot character before the dot in the base name.
    for (size_t i = name_start; i < dot; ++i)
      if (p[i] != '.') return {std::string(p.substr(0, dot)), std::string(p.substr(dot))};
  }
  return {std::string(p), std::string()};
}

}  // namespace vm
