// Test pages drawn at run time with ImageMagick's "convert": the arguments
// describe the picture, the result comes back as an opaque Image.
#pragma once

#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cstdio>
#include <optional>
#include <sstream>
#include <string>
#include <vector>

#include "image.h"

namespace glyphd::testing {

// Runs `convert ARGS... -depth 8 pam:-` and reads the picture it writes;
// none when convert fails or writes something unreadable.
inline std::optional<Image> renderImage(const std::vector<std::string>& args) {
  int fds[2];
  if (pipe(fds) != 0) return std::nullopt;
  pid_t pid = fork();
  if (pid < 0) return std::nullopt;
  if (pid == 0) {
    dup2(fds[1], 1);
    close(fds[0]);
    close(fds[1]);
    std::vector<char*> argv;
    argv.push_back(const_cast<char*>("convert"));
    for (const std::string& a : args) argv.push_back(const_cast<char*>(a.c_str()));
    for (const char* a : {"-alpha", "on", "-depth", "8", "pam:-"}) argv.push_back(const_cast<char*>(a));
    argv.push_back(nullptr);
    execvp("convert", argv.data());
    _exit(127);
  }
  close(fds[1]);
  std::string data;
  char buf[65536];
  for (ssize_t n; (n = read(fds[0], buf, sizeof buf)) > 0;) data.append(buf, static_cast<size_t>(n));
  close(fds[0]);
  int status = 0;
  waitpid(pid, &status, 0);
  if (!WIFEXITED(status) || WEXITSTATUS(status) != 0) return std::nullopt;

  size_t end = data.find("ENDHDR\n");
  if (data.rfind("P7\n", 0) != 0 || end == std::string::npos) return std::nullopt;
  std::istringstream header(data.substr(3, end - 3));
  int64_t w = 0, h = 0, depth = 0;
  for (std::string key; header >> key;) {
    if (key == "WIDTH") header >> w;
    else if (key == "HEIGHT") header >> h;
    else if (key == "DEPTH") header >> depth;
    else header.ignore(1 << 20, '\n');
  }
  const size_t body = end + 7;
  if (w <= 0 || h <= 0 || depth != 4 || data.size() - body < static_cast<size_t>(w * h * 4)) {
    return std::nullopt;
  }
  Image img(w, h);
  std::copy_n(data.begin() + static_cast<std::ptrdiff_t>(body), img.pix.size(), img.pix.begin());
  return img;
}

}  // namespace glyphd::testing
