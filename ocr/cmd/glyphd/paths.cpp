/*
 * Finds the running executable's path through /proc/self/exe, and cleans and combines paths by
 * text alone, never touching the file system. dirName and joinPath build a string and pass it to
 * cleanFilePath, which splits on "/" and rebuilds from the elements that remain.
 */
#include "paths.h"

#include <unistd.h>

#include <climits>
#include <vector>

namespace glyphd {

std::string exePath() {
  std::string buf(PATH_MAX, '\0');
  for (;;) {
    ssize_t n = readlink("/proc/self/exe", buf.data(), buf.size());
    if (n < 0) return "";
    // readlink neither ends the string nor reports truncation, so a result that fills the buffer
    // may be cut short; the buffer is doubled and read again.
    if (static_cast<size_t>(n) < buf.size()) {
      buf.resize(static_cast<size_t>(n));
      return buf;
    }
    buf.resize(buf.size() * 2);
  }
}

std::string exeDir() { return dirName(exePath()); }

std::string cleanFilePath(std::string_view path) {
  if (path.empty()) return ".";
  bool rooted = path[0] == '/';
  std::vector<std::string_view> parts;
  size_t start = 0;
  while (start <= path.size()) {
    size_t slash = path.find('/', start);
    if (slash == std::string_view::npos) slash = path.size();
    std::string_view part = path.substr(start, slash - start);
    start = slash + 1;
    if (part.empty() || part == ".") continue;
    if (part == "..") {
      // A relative path keeps a ".." with nothing to cancel, so "../a/../.." gives "../..", while
      // a rooted path drops it, so "/.." gives "/".
      if (!parts.empty() && parts.back() != "..") {
        parts.pop_back();
      } else if (!rooted) {
        parts.push_back(part);
      }
      continue;
    }
    parts.push_back(part);
  }
  std::string out = rooted ? "/" : "";
  for (size_t i = 0; i < parts.size(); i++) {
    if (i > 0) out += '/';
    out.append(parts[i]);
  }
  return out.empty() ? "." : out;
}

std::string dirName(std::string_view path) {
  size_t slash = path.rfind('/');
  // Keeping the slash makes "/a" give "/" rather than ".".
  return cleanFilePath(slash == std::string_view::npos ? std::string_view() : path.substr(0, slash + 1));
}

std::string joinPath(std::string_view dir, std::string_view name) {
  if (dir.empty() && name.empty()) return "";
  if (dir.empty()) return cleanFilePath(name);
  if (name.empty()) return cleanFilePath(dir);
  std::string joined(dir);
  joined += '/';
  joined.append(name);
  return cleanFilePath(joined);
}

}  // namespace glyphd
