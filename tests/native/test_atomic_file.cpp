/*
 * Tests the atomic writer, the appender and the clean-up of stale temporaries against real files,
 * each test in a directory of its own. Where a writer has to die, fail or compete with others, the
 * test forks children and checks their wait status before it trusts what they left on disk. The
 * umask belongs to the whole process, so tests that change it put the old one back before they
 * check results.
 */
#include <gtest/gtest.h>

#include <dirent.h>
#include <signal.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <sys/time.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdlib>
#include <ctime>
#include <fstream>
#include <set>
#include <sstream>
#include <stdexcept>
#include <system_error>
#include <vector>

#include "native/atomic_file.h"

using orbisk::append_to_file;
using orbisk::parse_temporary_name;
using orbisk::remove_stale_temporaries;
using orbisk::write_file_atomically;

namespace {

// A directory made by mkdtemp and emptied on destruction. Each entry is unlinked, and what unlink
// refuses is tried as a directory; nothing recurses, so a test may leave empty subdirectories but
// not filled ones.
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
  std::set<std::string> names() const {
    std::set<std::string> out;
    DIR* dir = ::opendir(path.c_str());
    while (dirent* e = ::readdir(dir)) {
      if (std::string(e->d_name) != "." && std::string(e->d_name) != "..") out.insert(e->d_name);
    }
    ::closedir(dir);
    return out;
  }
  // Hidden names count too, so a temporary left beside its target shows up as an extra entry.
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

// The mask drops the file type bits, so the result compares directly with a mode such as 0600.
mode_t mode_of(const std::string& path) {
  struct stat st {};
  ::stat(path.c_str(), &st);
  return st.st_mode & 07777;
}

}  // namespace

TEST(WriteFileAtomically, PrivateFileIsExactly0600WhateverTheUmask) {
  TempDir dir;
  std::string file = dir.path + "/auth";
  // The two umasks pull in opposite directions: 0 removes no bits at all, while 0277 would cut a
  // requested 0600 down to 0400. Getting 0600 under both shows that the umask has no say when the
  // last argument is true.
  mode_t old = ::umask(0);
  write_file_atomically(file, "token", 0600, true);
  ::umask(0277);
  write_file_atomically(file, "second", 0600, true);
  ::umask(old);
  EXPECT_EQ(read(file), "second");
  EXPECT_EQ(mode_of(file), 0600u);
  // One entry means that neither write left its temporary behind.
  EXPECT_EQ(dir.entries(), 1);
}

TEST(WriteFileAtomically, ReplacesAWiderFileAndHonoursUmaskOtherwise) {
  TempDir dir;
  std::string file = dir.path + "/notice";
  std::ofstream(file) << "old";
  ::chmod(file.c_str(), 0644);
  // Empty content still replaces the file, and the 0644 of the old one does not carry over.
  write_file_atomically(file, "", 0600, true);
  EXPECT_EQ(mode_of(file), 0600u);
  EXPECT_EQ(read(file), "");
  mode_t old = ::umask(022);
  // With false as the last argument the umask applies: 0666 without the bits of 022 is 0644. The
  // file being replaced was 0600, so the mode comes from the call and not from the old file.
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
    // The missing parent is not created, and the caller can read the cause from the error code.
    EXPECT_EQ(e.code().value(), ENOENT);
  }
  EXPECT_EQ(dir.entries(), 0);
}

TEST(AppendToFile, CreatesUnderTheUmaskThenAppendsWhole) {
  TempDir dir;
  std::string file = dir.path + "/trade_logs";
  mode_t old = ::umask(022);
  append_to_file(file, "{\"a\": 1}\n", 0666);
  // An empty append is accepted and adds nothing. The 0600 asked for here and in the next call has
  // no effect, because the mode counts only when the file is created; it stays 0644.
  append_to_file(file, "", 0600);
  append_to_file(file, "{\"b\": 2}\n", 0600);
  ::umask(old);
  EXPECT_EQ(read(file), "{\"a\": 1}\n{\"b\": 2}\n");
  EXPECT_EQ(mode_of(file), 0644u);
  EXPECT_EQ(dir.entries(), 1);
}

TEST(AppendToFile, RefusesWhatIsNoRegularFileWithoutWaiting) {
  TempDir dir;
  // Nobody reads this fifo, so an ordinary blocking open for writing would hang the test instead
  // of failing it.
  std::string fifo = dir.path + "/fifo";
  ASSERT_EQ(::mkfifo(fifo.c_str(), 0600), 0);
  std::string sub = dir.path + "/sub";
  ASSERT_EQ(::mkdir(sub.c_str(), 0700), 0);
  for (const std::string& path : {fifo, sub, dir.path + "/absent/x"}) {
    EXPECT_THROW(append_to_file(path, "x\n", 0666), std::system_error) << path;
  }
}

TEST(TornTail, IsWhatFollowsTheLastLineEnd) {
  // A lone carriage return ends a line as a newline does: "{}\r{}" has a torn tail of 2, and
  // "{}\r" has none. Text without any line end is torn as a whole, as the 4 bytes of the fourth
  // case show.
  struct Case {
    const char* content;
    std::size_t torn;
  } cases[] = {
      {"", 0}, {"{}\n", 0}, {"{}\n{\"a\": 1", 7}, {"{\"a\"", 4}, {"{}\r\n{", 1}, {"{}\r", 0}, {"{}\r{}", 2},
  };
  for (const Case& c : cases) EXPECT_EQ(orbisk::torn_tail_length(c.content), c.torn) << c.content;
}

TEST(AppendToFile, CutsTheUnendedLineAKilledWriterLeftAndOnlyThat) {
  TempDir dir;
  std::string file = dir.path + "/trade_logs";
  const std::string long_tail(150 * 1024, 'x');  // spans more than one block read from the end
  // Each case gives the file before and after one row is appended. In the first, the 6 bytes after
  // the newline are cut and the new row takes their place; in the second there is no line end, so
  // the whole content goes. The fourth has a long complete line before the long tail, which must
  // survive the search for the cut. The last has nothing to cut.
  struct Case {
    std::string before, after;
  } cases[] = {
      {"{\"a\": 1}\n{\"b\": ", "{\"a\": 1}\n{\"c\": 3}\n"},
      {"{\"b\": 2", "{\"c\": 3}\n"},
      {"{\"a\": 1}\n{\"b\": \"" + long_tail, "{\"a\": 1}\n{\"c\": 3}\n"},
      {long_tail + "\n" + long_tail, long_tail + "\n{\"c\": 3}\n"},
      {"{\"a\": 1}\r{\"b\"", "{\"a\": 1}\r{\"c\": 3}\n"},
      {"{\"a\": 1}\n", "{\"a\": 1}\n{\"c\": 3}\n"},
  };
  for (const Case& c : cases) {
    std::ofstream(file, std::ios::binary | std::ios::trunc) << c.before;
    append_to_file(file, "{\"c\": 3}\n", 0666);
    EXPECT_EQ(read(file), c.after) << c.before.substr(0, 40);
  }
  // Content without its line end is refused before the file is touched.
  std::ofstream(file, std::ios::binary | std::ios::trunc) << "{\"a\": 1}\n{\"b";
  EXPECT_THROW(append_to_file(file, "{\"c\": 3}", 0666), std::invalid_argument);
  EXPECT_EQ(read(file), "{\"a\": 1}\n{\"b");
}

// A child whose file-size limit ends inside its row is killed by SIGXFSZ part way
// through the write: what it leaves is what any writer killed mid-append leaves.
TEST(AppendToFile, TheNextAppendAfterAWriterKilledMidRowKeepsEveryWholeRow) {
  TempDir dir;
  std::string file = dir.path + "/trade_logs";
  const std::string row = "{\"pad\": \"" + std::string(20000, 'x') + "\"}\n";
  std::string expected;
  for (int round = 0; round < 3; ++round) {
    // A row is 20012 bytes, so in round 0 the limit is 40124: two whole rows and 100 bytes of a
    // third. Later rounds leave tails of 4196 and 8292 bytes, still shorter than a row, so exactly
    // two rows are completed in each round.
    const off_t limit = static_cast<off_t>(expected.size() + 2 * row.size() + 4096 * round + 100);
    pid_t pid = ::fork();
    ASSERT_GE(pid, 0);
    if (pid == 0) {
      ::signal(SIGXFSZ, SIG_DFL);
      // The limit is set after the fork, so it binds only the child, and the parent can still
      // append beyond it.
      struct rlimit cap = {static_cast<rlim_t>(limit), static_cast<rlim_t>(limit)};
      if (::setrlimit(RLIMIT_FSIZE, &cap) != 0) ::_exit(1);
      try {
        // Four rows cannot fit under the limit, so the signal must come before the loop ends.
        // Reaching the exit below would mean the child was not killed, and the parent's assertion
        // would fail.
        for (int i = 0; i < 4; ++i) append_to_file(file, row, 0666);
      } catch (...) {
      }
      ::_exit(2);
    }
    int status = 0;
    ASSERT_EQ(::waitpid(pid, &status, 0), pid);
    ASSERT_TRUE(WIFSIGNALED(status) && WTERMSIG(status) == SIGXFSZ) << status;
    expected += row + row;
    const std::string left = read(file);
    // The file has to end exactly at the limit; otherwise the child did not stop inside a row and
    // the checks below would prove nothing.
    ASSERT_EQ(left.size(), static_cast<std::size_t>(limit));
    EXPECT_EQ(left.substr(0, expected.size()), expected);
    EXPECT_EQ(orbisk::torn_tail_length(left), left.size() - expected.size());
    // This append removes the torn tail, so the next round starts from a file made only of whole
    // rows.
    append_to_file(file, "{\"n\": 1}\n", 0666);
    expected += "{\"n\": 1}\n";
    EXPECT_EQ(read(file), expected);
  }
}

// A writer that lives through a failed write (a full disk: the size limit with
// SIGXFSZ ignored) takes back the part it wrote.
TEST(AppendToFile, AFailedWriteLeavesTheFileAsItWas) {
  TempDir dir;
  std::string file = dir.path + "/trade_logs";
  append_to_file(file, "{\"a\": 1}\n", 0666);
  pid_t pid = ::fork();
  ASSERT_GE(pid, 0);
  // The child leaves through _exit, because returning through the test body would run TempDir's
  // destructor and delete the directory the parent still needs.
  if (pid == 0) {
    ::signal(SIGXFSZ, SIG_IGN);
    // The file already holds 9 bytes and the row needs 20012, so at most 4087 bytes of it fit
    // before writing fails with EFBIG.
    struct rlimit cap = {4096, 4096};
    if (::setrlimit(RLIMIT_FSIZE, &cap) != 0) ::_exit(1);
    try {
      append_to_file(file, "{\"pad\": \"" + std::string(20000, 'x') + "\"}\n", 0666);
    } catch (const std::system_error& e) {
      ::_exit(e.code().value() == EFBIG ? 0 : 3);
    }
    ::_exit(2);
  }
  // Only status 0 is a pass: 1 means the limit could not be set, 2 that the append did not throw,
  // and 3 that it failed with another error.
  int status = 0;
  ASSERT_EQ(::waitpid(pid, &status, 0), pid);
  ASSERT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << status;
  EXPECT_EQ(read(file), "{\"a\": 1}\n");
}

// Appenders in several processes at once: every row of each is in the file whole.
TEST(AppendToFile, ConcurrentAppendersLoseNoRowAndTearNone) {
  TempDir dir;
  std::string file = dir.path + "/trade_logs";
  constexpr int kWriters = 4, kRows = 50;
  std::vector<pid_t> children;
  for (int w = 0; w < kWriters; ++w) {
    pid_t pid = ::fork();
    ASSERT_GE(pid, 0);
    if (pid == 0) {
      // Each writer has its own digit and letter, so writer 2 writes "2:" and then 20000 times c.
      // A row mixed from two writers cannot equal the expected text below.
      const std::string row = std::to_string(w) + ":" + std::string(20000, static_cast<char>('a' + w)) + "\n";
      for (int i = 0; i < kRows; ++i) append_to_file(file, row, 0666);
      ::_exit(0);
    }
    children.push_back(pid);
  }
  for (pid_t pid : children) {
    int status = 0;
    ASSERT_EQ(::waitpid(pid, &status, 0), pid);
    ASSERT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << status;
  }
  std::istringstream lines(read(file));
  int counts[kWriters] = {};
  for (std::string line; std::getline(lines, line);) {
    // One character is enough to name the writer as long as kWriters is at most 10.
    const int w = line[0] - '0';
    ASSERT_TRUE(w >= 0 && w < kWriters) << line.substr(0, 20);
    ASSERT_EQ(line, std::to_string(w) + ":" + std::string(20000, static_cast<char>('a' + w)));
    ++counts[w];
  }
  // Rows may interleave between writers in any order; only their number and their wholeness are
  // checked.
  for (int w = 0; w < kWriters; ++w) EXPECT_EQ(counts[w], kRows) << w;
}

TEST(TemporaryName, ParsesOnlyTheWritersOwnNaming) {
  // An accepted name is a dot, the leaf, a pid, eight lower-case hex digits and .tmp, separated by
  // dots. The leaf may hold dots itself: ".a.b.7.01234567.tmp" gives leaf a.b and pid 7, so the
  // pid is the field before the hex digits and not the first number found. The pid of twenty nines
  // does not fit a long long and is refused.
  struct Case {
    const char* name;
    bool ok;
    const char* leaf;
    long long pid;
  } cases[] = {
      {".__attrs__.4242.0badf00d.tmp", true, "__attrs__", 4242},
      {".a.b.7.01234567.tmp", true, "a.b", 7},
      {".0123456789abcdef0123456789abcdef.1.ffffffff.tmp", true, "0123456789abcdef0123456789abcdef", 1},
      {".__attrs__.4242.0BADF00D.tmp", false, "", 0},   // upper-case digits are not ours
      {".__attrs__.4242.0badf00.tmp", false, "", 0},    // seven digits
      {".__attrs__.42x2.0badf00d.tmp", false, "", 0},
      {".__attrs__..0badf00d.tmp", false, "", 0},
      {"..4242.0badf00d.tmp", false, "", 0},             // no leaf
      {"__attrs__.4242.0badf00d.tmp", false, "", 0},    // no leading dot
      {".__attrs__.4242.0badf00d.tmpx", false, "", 0},
      {".__attrs__.99999999999999999999.0badf00d.tmp", false, "", 0},
      {".tmp", false, "", 0},
      {"__attrs__", false, "", 0},
  };
  for (const Case& c : cases) {
    std::string_view leaf;
    long long pid = 0;
    EXPECT_EQ(parse_temporary_name(c.name, &leaf, &pid), c.ok) << c.name;
    // The outputs are compared only after success, so a caller should not read them when a name is
    // refused.
    if (c.ok) {
      EXPECT_EQ(leaf, c.leaf) << c.name;
      EXPECT_EQ(pid, c.pid) << c.name;
    }
  }
}

// A pid no process has: a child that has ended and been reaped.
pid_t ended_pid() {
  pid_t child = ::fork();
  if (child == 0) ::_exit(0);
  // Until it is reaped, an ended child keeps its pid as a zombie and would still look like an
  // existing process.
  int status = 0;
  ::waitpid(child, &status, 0);
  return child;
}

TEST(RemoveStaleTemporaries, RemovesTheGoneWritersAndTheDayOldOnesOfItsOwnTargets) {
  TempDir dir;
  const std::string dead = std::to_string(ended_pid());
  const std::string live = std::to_string(::getpid());
  // Makes a file whose access and modification times lie `age` seconds in the past, so a test of
  // old files need not wait.
  auto touch = [&](const std::string& leaf, std::time_t age) {
    std::string path = dir.path + "/" + leaf;
    std::ofstream(path) << "partial";
    struct timeval times[2];
    times[0].tv_sec = times[1].tv_sec = std::time(nullptr) - age;
    times[0].tv_usec = times[1].tv_usec = 0;
    ::utimes(path.c_str(), times);
  };
  const std::time_t day = orbisk::kStaleTemporarySeconds;
  touch("__attrs__", 0);
  touch(".__attrs__." + dead + ".0badf00d.tmp", 0);            // writer gone: removed
  touch(".__attrs__.0.0badf00d.tmp", 0);                       // no such pid: removed
  // This file and the next have the same live pid and lie a minute on either side of the age
  // limit, so age alone decides between them.
  touch(".__attrs__." + live + ".12345678.tmp", day - 60);     // a writer at work: kept
  touch(".__attrs__." + live + ".87654321.tmp", day + 60);     // live pid, a day old: removed
  touch(".trade_logs." + dead + ".0badf00d.tmp", 0);           // another target: kept
  touch(".__attrs__." + dead + ".0BADF00D.tmp", 0);            // not the writer's naming: kept
  // The name alone would qualify, since its writer is gone, but a directory is left in place.
  ASSERT_EQ(::mkdir((dir.path + "/.__attrs__." + dead + ".aaaaaaaa.tmp").c_str(), 0700), 0);  // no file
  // The link points at a regular file, so following it would make it look removable; it is judged
  // as a link and stays.
  ASSERT_EQ(::symlink((dir.path + "/__attrs__").c_str(),
                      (dir.path + "/.__attrs__." + dead + ".bbbbbbbb.tmp").c_str()), 0);    // no file
  int removed = remove_stale_temporaries(
      dir.path, [](std::string_view leaf) { return leaf == "__attrs__"; }, std::time(nullptr));
  // The three are the ended writer's file, the one with pid 0 and the one past the age limit.
  EXPECT_EQ(removed, 3);
  std::set<std::string> kept = {"__attrs__",
                                ".__attrs__." + live + ".12345678.tmp",
                                ".trade_logs." + dead + ".0badf00d.tmp",
                                ".__attrs__." + dead + ".0BADF00D.tmp",
                                ".__attrs__." + dead + ".aaaaaaaa.tmp",
                                ".__attrs__." + dead + ".bbbbbbbb.tmp"};
  EXPECT_EQ(dir.names(), kept);
  // The target itself is not a temporary and keeps its content.
  EXPECT_EQ(read(dir.path + "/__attrs__"), "partial");
  // One target's own: the other target's gone writer.
  EXPECT_EQ(orbisk::remove_stale_temporaries_of(dir.path + "/trade_logs", std::time(nullptr)), 1);
  EXPECT_EQ(dir.names().count(".trade_logs." + dead + ".0badf00d.tmp"), 0u);
  // A directory that does not exist counts as nothing to remove and is not an error.
  EXPECT_EQ(remove_stale_temporaries(dir.path + "/absent", [](std::string_view) { return true; }, 0), 0);
}
