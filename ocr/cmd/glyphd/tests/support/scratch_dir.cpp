/*
 * Creates a uniquely named temporary directory on construction and deletes its whole tree on
 * destruction; write and mkdir place files and folders below it by plain path joining.
 */
#include "support/scratch_dir.h"

#include <stdlib.h>

#include <filesystem>
#include <fstream>
#include <stdexcept>

namespace glyphd::testing {

namespace fs = std::filesystem;

// mkdtemp replaces the XXXXXX in the buffer in place, so afterwards pattern holds the created
// path.
ScratchDir::ScratchDir() {
  std::string pattern = (fs::temp_directory_path() / "glyphd-test-XXXXXX").string();
  if (!mkdtemp(pattern.data())) throw std::runtime_error("mkdtemp failed");
  path_ = pattern;
}

// The error_code overload keeps a failed removal from throwing out of the destructor.
ScratchDir::~ScratchDir() {
  std::error_code ec;
  fs::remove_all(path_, ec);
}

std::string ScratchDir::operator/(std::string_view name) const { return path_ + "/" + std::string(name); }

std::string ScratchDir::write(std::string_view name, std::string_view content) const {
  std::string full = *this / name;
  fs::create_directories(fs::path(full).parent_path());
  // trunc replaces any earlier content of a file with the same name.
  std::ofstream out(full, std::ios::binary | std::ios::trunc);
  out.write(content.data(), static_cast<std::streamsize>(content.size()));
  if (!out) throw std::runtime_error("cannot write " + full);
  return full;
}

std::string ScratchDir::mkdir(std::string_view name) const {
  std::string full = *this / name;
  fs::create_directories(full);
  return full;
}

}  // namespace glyphd::testing
