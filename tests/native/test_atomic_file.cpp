#include <gtest/gtest.h>

#include <dirent.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdlib>
#include <fstream>
#include <sstream>
#include <system_error>

#include "native/atomic_file.h"

using orbisk::append_to_file;
using orbisk::write_file_atomically;

namespace {

struct TempDir {
  std::string path;
  TempDir() {
    char name[] = "/tmp/orbisk-atomic-XXXXXX";
    path = ::mkdtemp(name);
  }
  ~TempDir() {
    DIR* dir = ::opendir(path.c_str());
    while (dirent* e = ::readdir(dir)) {
      std::string leaf = e->d_name;
      if (leaf != "." && leaf != ".." && ::unlink((path + "/" + leaf).c_str()) != 0) {
        ::rmdir((path + "/" + leaf).c_str());
      }
    }
    ::closedir(dir);
    ::rmdir(path.c_str());
  }
  int entries() const {
    int n = 0;
    DIR* dir = ::opendir(path.c_str());
    while (dirent* e = ::readdir(dir)) n += std::string(e->d_name) != "." && std::string(e->d_name) != "..";
    ::closedir(dir);
    return n;
  }
};

std::string read(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  std::stringstream s;
  s << in.rdbuf();
  return s.str();
}

mode_t mode_of(const std::string& path) {
  struct stat st {};
  ::stat(path.c_str(), &st);
  return st.st_mode & 07777;
}

}  // namespace

TEST(WriteFileAtomically, PrivateFileIsExactly0600WhateverTheUmask) {
  TempDir dir;
  std::string file = dir.path + "/auth";
  mode_t old = ::umask(0);
  write_file_atomically(file, "token", 0600, true);
  ::umask(0277);
  write_file_atomically(file, "second", 0600, true);
  ::umask(old);
  EXPECT_EQ(read(file), "second");
  EXPECT_EQ(mode_of(file), 0600u);
  EXPECT_EQ(dir.entries(), 1);
}

TEST(WriteFileAtomically, ReplacesAWiderFileAndHonoursUmaskOtherwise) {
  TempDir dir;
  std::string file = dir.path + "/notice";
  std::ofstream(file) << "old";
  ::chmod(file.c_str(), 0644);
  write_file_atomically(file, "", 0600, true);
  EXPECT_EQ(mode_of(file), 0600u);
  EXPECT_EQ(read(file), "");
  mode_t old = ::umask(022);
  write_file_atomically(file, "x", 0666, false);
  ::umask(old);
  EXPECT_EQ(mode_of(file), 0644u);
}

TEST(WriteFileAtomically, MissingDirectoryFailsWithErrnoAndLeavesNothing) {
  TempDir dir;
  try {
    write_file_atomically(dir.path + "/absent/auth", "t", 0600, true);
    FAIL() << "no error";
  } catch (const std::system_error& e) {
    EXPECT_EQ(e.code().value(), ENOENT);
  }
  EXPECT_EQ(dir.entries(), 0);
}

TEST(AppendToFile, CreatesUnderTheUmaskThenAppendsWhole) {
  TempDir dir;
  std::string file = dir.path + "/trade_logs";
  mode_t old = ::umask(022);
  append_to_file(file, "{\"a\": 1}\n", 0666);
  append_to_file(file, "", 0600);
  append_to_file(file, "{\"b\": 2}\n", 0600);
  ::umask(old);
  EXPECT_EQ(read(file), "{\"a\": 1}\n{\"b\": 2}\n");
  EXPECT_EQ(mode_of(file), 0644u);
  EXPECT_EQ(dir.entries(), 1);
}

TEST(AppendToFile, RefusesWhatIsNoRegularFileWithoutWaiting) {
  TempDir dir;
  std::string fifo = dir.path + "/fifo";
  ASSERT_EQ(::mkfifo(fifo.c_str(), 0600), 0);
  std::string sub = dir.path + "/sub";
  ASSERT_EQ(::mkdir(sub.c_str(), 0700), 0);
  for (const std::string& path : {fifo, sub, dir.path + "/absent/x"}) {
    EXPECT_THROW(append_to_file(path, "x", 0666), std::system_error) << path;
  }
}
