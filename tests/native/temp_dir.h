// A directory of its own under /tmp for a test, removed with what it holds.
#pragma once

#include <stdlib.h>

#include <cstdlib>
#include <fstream>
#include <string>

struct TempDir {
  std::string path;
  TempDir() {
    char name[] = "/tmp/orbisk-native-XXXXXX";
    path = ::mkdtemp(name);
  }
  ~TempDir() { std::system(("rm -rf '" + path + "'").c_str()); }
  TempDir(const TempDir&) = delete;
  TempDir& operator=(const TempDir&) = delete;
  // Writes `content` to the file `leaf` in the directory; its path.
  std::string file(const std::string& leaf, const std::string& content) const {
    std::string p = path + "/" + leaf;
    std::ofstream(p, std::ios::binary) << content;
    return p;
  }
};
