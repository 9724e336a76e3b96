// The model pack reader: any bytes as "fwdata.bin", read with the password
// the seed packs were made with ("pw").
#include <fcntl.h>
#include <unistd.h>

#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string>

#include "models.h"

using namespace glyphd;

namespace {

// A private directory for the pack, removed when the process ends.
struct PackDir {
  std::string dir, pack;
  PackDir() {
    const char* base = access("/dev/shm", W_OK) == 0 ? "/dev/shm" : "/tmp";
    std::string tmpl = std::string(base) + "/glyphd-pack-fuzz-XXXXXX";
    if (!mkdtemp(tmpl.data())) std::abort();
    dir = tmpl;
    pack = dir + "/fwdata.bin";
  }
  ~PackDir() {
    unlink(pack.c_str());
    rmdir(dir.c_str());
  }
};

void writeAll(const std::string& path, const uint8_t* data, size_t size) {
  int fd = open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0600);
  if (fd < 0) std::abort();
  while (size > 0) {
    ssize_t n = write(fd, data, size);
    if (n <= 0) std::abort();
    data += n;
    size -= static_cast<size_t>(n);
  }
  close(fd);
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  static PackDir dir;
  writeAll(dir.pack, data, size);
  Config cfg;
  cfg.PackPassword = "pw";
  auto r = resolveFromPack(dir.dir, cfg);
  if (!r) return 0;
  // Whatever was found is handed on: dictionaries are parsed.
  if (r->keys) (void)loadKeys(*r->keys);
  if (r->keysLatin) (void)loadKeys(*r->keysLatin);
  for (const auto& [size, keys] : r->keysBySize) (void)loadKeys(keys);
  return 0;
}
