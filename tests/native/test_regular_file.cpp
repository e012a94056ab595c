/*
 * Runs RegularFile and read_whole on real files, pipes, directories and links inside a temporary
 * directory. RegularFile opens in its constructor, so a failure shows afterwards through error(),
 * an errno value, and why(), a text; read_whole hands both back through reference parameters.
 * RegularFile refuses links unless given Links::kFollow.
 */
#include <gtest/gtest.h>

#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <fstream>
#include <string>

#include "native/regular_file.h"
#include "temp_dir.h"

using namespace orbisk;

TEST(RegularFile, RefusesAnythingButARegularFileWithoutWaiting) {
  TempDir dir;
  const std::string plain = dir.file("plain", "0123456789");
  RegularFile f(plain);
  ASSERT_TRUE(f.ok());
  EXPECT_EQ(f.size(), 10);
  char buf[4];
  // Offset first, then count: four bytes from offset 3 of "0123456789" are "3456".
  ASSERT_TRUE(f.read_at(3, 4, buf));
  EXPECT_EQ(std::string(buf, 4), "3456");
  EXPECT_FALSE(f.read_at(8, 4, buf));   // past the end: a short read is a failure
  const std::string fifo = dir.path + "/fifo";
  ASSERT_EQ(::mkfifo(fifo.c_str(), 0600), 0);
  // None of these paths is itself a link, so both modes must give the same errors.
  for (Links links : {Links::kRefuse, Links::kFollow}) {
    RegularFile pipe(fifo, links);      // would block for ever without O_NONBLOCK
    EXPECT_EQ(pipe.error(), EINVAL);
    EXPECT_STREQ(pipe.why(), "not a regular file");
    EXPECT_EQ(RegularFile(dir.path, links).error(), EISDIR);
    EXPECT_EQ(RegularFile(dir.path + "/missing", links).error(), ENOENT);
  }
  std::string content;
  int err = 0;
  const char* why = nullptr;
  // The bound is inclusive: ten bytes pass with 10 and fail with 9, and an empty file passes with
  // 0.
  EXPECT_TRUE(read_whole(plain, 10, content, err, why));
  EXPECT_EQ(content, "0123456789");
  EXPECT_FALSE(read_whole(plain, 9, content, err, why));
  EXPECT_EQ(err, EFBIG);
  EXPECT_STREQ(why, "file too large");
  EXPECT_TRUE(read_whole(dir.file("empty", ""), 0, content, err, why));
  EXPECT_EQ(content, "");
}

TEST(RegularFile, LinksAreRefusedUnlessFollowedOnPurpose) {
  TempDir dir;
  const std::string plain = dir.file("plain", "abc");
  const std::string link = dir.path + "/link";
  ASSERT_EQ(::symlink(plain.c_str(), link.c_str()), 0);
  RegularFile refused(link);
  EXPECT_EQ(refused.error(), ELOOP);
  EXPECT_STREQ(refused.why(), "a link, not a regular file");
  std::string content;
  int err = 0;
  const char* why = nullptr;
  EXPECT_TRUE(read_whole(link, 3, content, err, why, Links::kFollow));
  EXPECT_EQ(content, "abc");
  // Followed, a link to a device is still no regular file (it would never end).
  const std::string zero = dir.path + "/zero";
  ASSERT_EQ(::symlink("/dev/zero", zero.c_str()), 0);
  EXPECT_FALSE(read_whole(zero, 1 << 20, content, err, why, Links::kFollow));
  EXPECT_EQ(err, EINVAL);
  // A dangling link is a missing file when followed, a link when not.
  const std::string dangling = dir.path + "/dangling";
  ASSERT_EQ(::symlink((dir.path + "/nowhere").c_str(), dangling.c_str()), 0);
  EXPECT_EQ(RegularFile(dangling, Links::kFollow).error(), ENOENT);
  EXPECT_EQ(RegularFile(dangling).error(), ELOOP);
}

TEST(RegularFile, ReadAllTakesTheFileAsItIsNowWithinItsBound) {
  TempDir dir;
  const std::string path = dir.file("growing", "1234");
  RegularFile f(path);
  ASSERT_TRUE(f.ok());
  // The temporary stream is destroyed at the end of this statement, which flushes and closes it,
  // so read_all below meets 4 + 10000 bytes.
  std::ofstream(path, std::ios::binary | std::ios::app) << std::string(10000, 'x');  // grows after opening
  std::string out;
  ASSERT_TRUE(f.read_all(20000, out));
  EXPECT_EQ(out.size(), 10004u);
  RegularFile g(path);
  // The bound is one byte short of 10004. out still holds the earlier content here, so the
  // emptiness check below proves that a refused read clears it.
  EXPECT_FALSE(g.read_all(10003, out));
  EXPECT_EQ(g.error(), EFBIG);
  EXPECT_TRUE(out.empty());
}
