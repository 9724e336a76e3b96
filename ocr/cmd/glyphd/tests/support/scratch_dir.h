// A fresh directory under the system's temporary folder, removed with all its
// contents when the object goes away. For tests that need real files.
#pragma once

#include <string>
#include <string_view>

namespace glyphd::testing {

class ScratchDir {
 public:
  ScratchDir();
  ~ScratchDir();
  ScratchDir(const ScratchDir&) = delete;
  ScratchDir& operator=(const ScratchDir&) = delete;

  const std::string& path() const { return path_; }
  // path() + "/" + name.
  std::string operator/(std::string_view name) const;

  // Writes `content` to `name` (below path()), making missing directories.
  // Returns the file's full path.
  std::string write(std::string_view name, std::string_view content) const;
  // Makes the directory `name` (below path()) and its parents.
  std::string mkdir(std::string_view name) const;

 private:
  std::string path_;
};

}  // namespace glyphd::testing
