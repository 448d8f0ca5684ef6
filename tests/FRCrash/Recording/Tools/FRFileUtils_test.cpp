/*
 * Tests the crash-report file helpers on real files in a scratch directory, on pipes and on
 * /dev/null: the buffered writer, whole-buffer and line reads and writes on descriptors, recursive
 * directory creation and deletion, and the buffered reader. Failure paths are checked through
 * OutputCapture, which collects the error lines logged while it is active; restore() ends the
 * capture before the text is searched. numbered builds text that repeats the alphabet so misplaced
 * bytes show, and Pipe supplies a descriptor whose input ends after a given string.
 */
#include "FRCrash/Recording/Tools/FRFileUtils.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdlib>
#include <filesystem>
#include <string>
#include <vector>

#include "FRCrash/Recording/Tools/FRFileUtilsHeap.h"
#include "tests/support/Files.h"
#include "tests/support/OutputCapture.h"
#include "tests/support/ScratchDir.h"

namespace fs = std::filesystem;
using testsupport::OutputCapture;
using testsupport::readFile;
using testsupport::ScratchDir;
using testsupport::writeFile;

namespace {

// Characters cycle through 'A' to 'Z', so 40 gives the alphabet followed by "ABCDEFGHIJKLMN".
std::string numbered(int count) {
  std::string s;
  for (int i = 0; i < count; i++) s += static_cast<char>('A' + i % 26);
  return s;
}

struct Pipe {
  int fds[2];
  Pipe() { EXPECT_EQ(pipe(fds), 0); }
  // feed sets the write end to -1 after closing it, so the destructor closes it only when feed was
  // never called.
  ~Pipe() {
    close(fds[0]);
    if (fds[1] >= 0) close(fds[1]);
  }
  // Closing the write end lets the reader see end of file once the string is consumed.
  void feed(const std::string& s) {
    ASSERT_EQ(write(fds[1], s.data(), s.size()), static_cast<ssize_t>(s.size()));
    close(fds[1]);
    fds[1] = -1;
  }
};

}  // namespace

TEST(FRBufferedWriter, KeepsByteOrderAcrossBufferedAndDirectWrites) {
  ScratchDir dir;
  std::string path = dir.file("report.json");
  char buffer[16];
  FRBufferedWriter writer;
  ASSERT_TRUE(frfu_openBufferedWriter(&writer, path.c_str(), buffer, sizeof(buffer)));

  // Small pieces fill the buffer, a piece longer than the whole buffer goes straight to the file
  // after what was buffered, and an exact fit is held back until close.
  std::string small = "0123456789";
  std::string large = numbered(40);
  std::string fit = "abcdefghijklmnop";
  std::string expected;
  // The pieces total 10+10+40+10+16+1 = 87 bytes; whatever the writer flushes in between, the file
  // must hold them in exactly this order after close.
  for (const std::string& piece : {small, small, large, small, fit, std::string("z")}) {
    ASSERT_TRUE(frfu_writeBufferedWriter(&writer, piece.data(), static_cast<int>(piece.size())));
    expected += piece;
  }
  // Between writes the buffered count never exceeds the buffer's size.
  EXPECT_LE(writer.position, writer.bufferLength);
  frfu_closeBufferedWriter(&writer);
  EXPECT_EQ(writer.fd, -1);
  EXPECT_EQ(readFile(path), expected);

  struct stat st;
  ASSERT_EQ(stat(path.c_str(), &st), 0);
  // The created file's permission bits must be rw-r--r--.
  EXPECT_EQ(st.st_mode & 0777, 0644u);
}

TEST(FRBufferedWriter, RefusesExistingFileAndWritesWhenNotOpen) {
  ScratchDir dir;
  std::string path = dir.file("existing.json");
  writeFile(path, "keep me");
  char buffer[64];
  FRBufferedWriter writer;
  OutputCapture capture;
  // Opening refuses a file that already exists, and the writer it leaves behind rejects writes
  // while close can still be called on it.
  EXPECT_FALSE(frfu_openBufferedWriter(&writer, path.c_str(), buffer, sizeof(buffer)));
  EXPECT_FALSE(frfu_writeBufferedWriter(&writer, "x", 1));
  frfu_closeBufferedWriter(&writer);
  capture.restore();
  // Each logged error starts with ERROR and the name of the source file that logged it.
  EXPECT_NE(capture.text().find("ERROR: FRFileUtils.cpp ("), std::string::npos);
  EXPECT_NE(capture.text().find("Could not open crash report file " + path + ": File exists\n"),
            std::string::npos)
      << capture.text();
  EXPECT_EQ(readFile(path), "keep me");
}

TEST(FRBufferedWriter, FailedFlushKeepsBufferedBytes) {
  ScratchDir dir;
  char buffer[8];
  FRBufferedWriter writer;
  ASSERT_TRUE(frfu_openBufferedWriter(&writer, dir.file("r").c_str(), buffer, sizeof(buffer)));
  ASSERT_TRUE(frfu_writeBufferedWriter(&writer, "abc", 3));
  // Swap the file for a read-only descriptor so that the flush fails.
  int realFD = writer.fd;
  // A read-only descriptor makes every write fail, with the three buffered bytes still waiting.
  writer.fd = open("/dev/null", O_RDONLY);
  OutputCapture capture;
  EXPECT_FALSE(frfu_flushBufferedWriter(&writer));
  // Ten bytes cannot fit in the eight-byte buffer, so this write also needs the failing descriptor
  // and returns false; the earlier three bytes stay buffered.
  EXPECT_FALSE(frfu_writeBufferedWriter(&writer, "0123456789", 10));
  capture.restore();
  EXPECT_EQ(writer.position, 3);
  EXPECT_NE(capture.text().find("Could not write to fd"), std::string::npos);
  close(writer.fd);
  // With the real descriptor back, close writes the kept "abc", which shows the failed flush lost
  // nothing.
  writer.fd = realFD;
  frfu_closeBufferedWriter(&writer);
  EXPECT_EQ(readFile(dir.file("r")), "abc");
}

TEST(FRFileUtils, ReadEntireFileWholeOrTail) {
  ScratchDir dir;
  std::string path = dir.file("hundred");
  std::string contents = numbered(100);
  writeFile(path, contents);
  struct Case {
    int maxLength;
    std::string expected;
  } cases[] = {{10, contents.substr(90)}, {0, contents}, {100, contents}, {1000, contents}};
  for (const Case& c : cases) {
    char* data = nullptr;
    int length = -1;
    ASSERT_TRUE(frfu_readEntireFile(path.c_str(), &data, &length, c.maxLength)) << c.maxLength;
    EXPECT_EQ(std::string(data, length), c.expected) << c.maxLength;
    // The data is NUL-terminated one byte past length, and the caller releases it with free.
    EXPECT_EQ(data[length], '\0');
    free(data);
  }

  OutputCapture capture;
  // Output values are preset to non-empty ones, so the check below shows that a failed read resets
  // them to null and 0.
  char* data = reinterpret_cast<char*>(1);
  int length = 5;
  std::string missing = dir.file("missing");
  EXPECT_FALSE(frfu_readEntireFile(missing.c_str(), &data, &length, 0));
  capture.restore();
  EXPECT_EQ(data, nullptr);
  EXPECT_EQ(length, 0);
  EXPECT_NE(capture.text().find("Could not stat " + missing + ": No such file or directory"),
            std::string::npos);
}

TEST(FRFileUtils, WholeBufferReadsAndWrites) {
  {
    Pipe p;
    p.feed("hello world");
    char buffer[16] = {};
    // Exactly five of the eleven bytes are read; a zero-byte read succeeds, and asking for ten of
    // the six remaining bytes fails at end of file.
    EXPECT_TRUE(frfu_readBytesFromFD(p.fds[0], buffer, 5));
    EXPECT_EQ(std::string(buffer), "hello");
    EXPECT_TRUE(frfu_readBytesFromFD(p.fds[0], buffer, 0));
    // End of file before all bytes arrived.
    EXPECT_FALSE(frfu_readBytesFromFD(p.fds[0], buffer, 10));
  }
  {
    Pipe p;
    // Writing an empty string or an empty formatted result counts as failure, while a zero-length
    // write of raw bytes succeeds.
    EXPECT_FALSE(frfu_writeStringToFD(p.fds[1], ""));
    EXPECT_FALSE(frfu_writeFmtToFD(p.fds[1], "%s", ""));
    EXPECT_TRUE(frfu_writeStringToFD(p.fds[1], "a"));
    EXPECT_TRUE(frfu_writeFmtToFD(p.fds[1], "%d-%s", 42, "b"));
    // Formatted output longer than the 1024-byte buffer is cut to 1023 bytes.
    std::string longText(2000, 'x');
    EXPECT_TRUE(frfu_writeFmtToFD(p.fds[1], "%s", longText.c_str()));
    close(p.fds[1]);
    p.fds[1] = -1;
    char buffer[2048];
    ssize_t n = read(p.fds[0], buffer, sizeof(buffer));
    // The pipe holds "a", then "42-b", then the long text cut to 1023 of its 2000 characters.
    EXPECT_EQ(std::string(buffer, n), "a42-b" + std::string(1023, 'x'));
  }
  OutputCapture capture;
  EXPECT_FALSE(frfu_writeBytesToFD(-1, "x", 1));
  EXPECT_TRUE(frfu_writeBytesToFD(-1, "x", 0));
  capture.restore();
  EXPECT_NE(capture.text().find("Could not write to fd -1: Bad file descriptor\n"),
            std::string::npos);
}

TEST(FRFileUtils, ReadLineFromFD) {
  struct Case {
    std::string input;
    int bufferLength;
    std::vector<std::string> lines;  // each call's text until the result is 0
  } cases[] = {
      {"ab\n", 16, {"ab"}},
      {"one\ntwo", 16, {"one", "two"}},
      {"\n\nx\n", 16, {"", "", "x"}},
      {"abcdefgh\n", 4, {"abc", "def", "gh"}},
  };
  for (const Case& c : cases) {
    Pipe p;
    p.feed(c.input);
    std::vector<std::string> lines;
    char buffer[64];
    for (;;) {
      int32_t n = frfu_readLineFromFD(p.fds[0], buffer, c.bufferLength);
      ASSERT_GE(n, 0);
      ASSERT_EQ(strlen(buffer), static_cast<size_t>(n));
      // An empty line and the end of the input both give 0; the input says which.
      if (n == 0 && lines.size() >= c.lines.size()) break;
      lines.push_back(buffer);
    }
    EXPECT_EQ(lines, c.lines) << c.input;
  }
  OutputCapture capture;
  char buffer[8];
  // A read error gives -1, unlike an empty line or end of input, which give 0.
  EXPECT_EQ(frfu_readLineFromFD(-1, buffer, sizeof(buffer)), -1);
  capture.restore();
  EXPECT_NE(capture.text().find("Could not read from fd -1: Bad file descriptor"),
            std::string::npos);
}

TEST(FRFileUtils, MakePath) {
  ScratchDir dir;
  // The doubled and trailing slashes must be tolerated, and the missing parents a and a/b are
  // created on the way.
  std::string deep = dir.file("a/b//c/");
  ASSERT_TRUE(frfu_makePath(deep.c_str()));
  EXPECT_TRUE(fs::is_directory(dir.file("a/b/c")));
  // New directories are owner-only, rwx------.
  EXPECT_EQ(fs::status(dir.file("a/b")).permissions() & fs::perms::all, fs::perms::owner_all);
  EXPECT_TRUE(frfu_makePath(deep.c_str()));  // already there

  // A file in the way is a failure, also as the last component.
  writeFile(dir.file("a/file"), "");
  OutputCapture capture;
  // The file blocks creation both as a middle component and as the final one; the logged error
  // names the file's own path.
  EXPECT_FALSE(frfu_makePath(dir.file("a/file/sub").c_str()));
  EXPECT_FALSE(frfu_makePath(dir.file("a/file").c_str()));
  capture.restore();
  EXPECT_NE(
      capture.text().find("Could not create directory " + dir.file("a/file") + ": Not a directory"),
      std::string::npos)
      << capture.text();
}

TEST(FRFileUtils, RemoveFile) {
  ScratchDir dir;
  writeFile(dir.file("f"), "x");
  fs::create_directory(dir.file("d"));
  EXPECT_TRUE(frfu_removeFile(dir.file("f").c_str(), true));
  EXPECT_TRUE(frfu_removeFile(dir.file("d").c_str(), true));
  EXPECT_FALSE(fs::exists(dir.file("f")));
  EXPECT_FALSE(fs::exists(dir.file("d")));

  OutputCapture capture;
  // With logging turned off a failed removal writes nothing; with it on, the same failure is
  // logged with its reason.
  EXPECT_FALSE(frfu_removeFile(dir.file("f").c_str(), false));
  EXPECT_EQ(capture.text(), "");
  EXPECT_FALSE(frfu_removeFile(dir.file("f").c_str(), true));
  capture.restore();
  EXPECT_NE(
      capture.text().find("Could not delete " + dir.file("f") + ": No such file or directory\n"),
      std::string::npos);
}

TEST(FRFileUtils, DeleteContentsOfPath) {
  ScratchDir dir;
  std::string root = dir.file("reports");
  fs::create_directories(root + "/sub/deeper");
  writeFile(root + "/a.json", "1");
  writeFile(root + "/sub/b.json", "2");
  writeFile(root + "/sub/deeper/c.json", "3");
  // A link to a directory outside is removed as a link; its target is not touched.
  fs::create_directory(dir.file("outside"));
  writeFile(dir.file("outside/precious"), "keep");
  fs::create_directory_symlink(dir.file("outside"), root + "/link");

  // The root directory itself survives, emptied; the link is removed without following it into
  // outside.
  ASSERT_TRUE(frfu_deleteContentsOfPath(root.c_str()));
  EXPECT_TRUE(fs::is_directory(root));
  EXPECT_TRUE(fs::is_empty(root));
  EXPECT_EQ(readFile(dir.file("outside/precious")), "keep");

  // A regular file given as the path is removed.
  writeFile(root + "/single", "x");
  EXPECT_TRUE(frfu_deleteContentsOfPath((root + "/single").c_str()));
  EXPECT_FALSE(fs::exists(root + "/single"));
}

TEST(FRFileUtils, DeleteContentsFailsForADirectoryItCannotOpen) {
  ScratchDir dir;
  std::string root = dir.file("full");
  fs::create_directories(root + "/inner");
  writeFile(root + "/inner/x", "x");
  // Without a free descriptor the directory can be examined but not opened (this holds for root
  // too, whom permissions would not stop).
  struct rlimit saved;
  ASSERT_EQ(0, getrlimit(RLIMIT_NOFILE, &saved));
  struct rlimit low = saved;
  // The soft limit drops to 64 and /dev/null is opened until opening fails, so no descriptor is
  // left for opening the directory.
  low.rlim_cur = 64;
  ASSERT_EQ(0, setrlimit(RLIMIT_NOFILE, &low));
  std::vector<int> held;
  for (int fd; (fd = open("/dev/null", O_RDONLY | O_CLOEXEC)) >= 0;) held.push_back(fd);
  bool deleted = frfu_deleteContentsOfPath(root.c_str());
  // Descriptors are released and the limit restored before the checks, so later code gets its
  // descriptors back whatever the result.
  for (int fd : held) close(fd);
  setrlimit(RLIMIT_NOFILE, &saved);
  EXPECT_FALSE(deleted);
  EXPECT_TRUE(fs::exists(root + "/inner/x"));
}

TEST(FRFileUtils, DeleteContentsRefusesDotPathsAndReportsFailures) {
  ScratchDir dir;
  std::string root = dir.file("r");
  fs::create_directories(root + "/inner");
  writeFile(root + "/inner/x", "x");
  // Any path whose last component is "." or "..", even with a trailing slash, is refused before
  // anything is deleted.
  for (const std::string& p : {root + "/.", root + "/inner/..", root + "/inner/../",
                               std::string("."), std::string("..")}) {
    EXPECT_FALSE(frfu_deleteContentsOfPath(p.c_str())) << p;
  }
  EXPECT_TRUE(fs::exists(root + "/inner/x"));

  OutputCapture capture;
  std::string missing = dir.file("missing");
  EXPECT_FALSE(frfu_deleteContentsOfPath(missing.c_str()));
  // Neither a file nor a directory: a named pipe of the test's own (never a device of the
  // system's, which a wrong answer would delete).
  std::string pipe = dir.file("pipe");
  ASSERT_EQ(0, mkfifo(pipe.c_str(), 0600));
  EXPECT_FALSE(frfu_deleteContentsOfPath(pipe.c_str()));
  // root ignores permission bits, so this part runs only for other users: without write permission
  // on inner, x cannot be unlinked and the call reports failure.
  if (geteuid() != 0) {
    // An entry that cannot be deleted makes the whole call fail.
    fs::permissions(root + "/inner", fs::perms::owner_read | fs::perms::owner_exec);
    EXPECT_FALSE(frfu_deleteContentsOfPath(root.c_str()));
    // Write permission comes back so that x can be deleted again.
    fs::permissions(root + "/inner", fs::perms::owner_all);
  }
  capture.restore();
  EXPECT_NE(capture.text().find("Could not stat " + missing + ": No such file or directory"),
            std::string::npos);
  // The named pipe is refused with a message and left in place, not removed.
  EXPECT_TRUE(fs::exists(pipe));
  EXPECT_NE(capture.text().find("Could not delete " + pipe + ": Not a regular file.\n"),
            std::string::npos);
}

TEST(FRBufferedReader, ReadsLinesAndBytesAcrossRefills) {
  ScratchDir dir;
  std::string path = dir.file("lines");
  writeFile(path, "first line\nsecond\n\nlast without feed");
  char buffer[8];  // seven bytes of capacity: every line needs refills
  FRBufferedReader reader;
  ASSERT_TRUE(frfu_openBufferedReader(&reader, path.c_str(), buffer, sizeof(buffer)));
  // One byte of the eight is held back, so the usable length is seven.
  EXPECT_EQ(reader.bufferLength, 7);

  std::vector<std::pair<std::string, bool>> lines;
  for (;;) {
    char line[64];
    int length = sizeof(line);
    // length is the room on entry and the count copied on exit; found is true only when the copied
    // text ends with the delimiter, which is included.
    bool found = frfu_readBufferedReaderUntilChar(&reader, '\n', line, &length);
    // Not found with nothing copied means the input is used up.
    if (!found && length == 0) break;
    lines.emplace_back(std::string(line, length), found);
  }
  std::vector<std::pair<std::string, bool>> expected = {
      {"first line\n", true}, {"second\n", true}, {"\n", true}, {"last without feed", false}};
  EXPECT_EQ(lines, expected);
  frfu_closeBufferedReader(&reader);
  EXPECT_EQ(reader.fd, -1);

  ASSERT_TRUE(frfu_openBufferedReader(&reader, path.c_str(), buffer, sizeof(buffer)));
  char bytes[64] = {};
  // The file is 36 bytes (11 + 7 + 1 + 17), so 13 bytes spanning refills leave 23 for the next
  // read and none after that.
  EXPECT_EQ(frfu_readBufferedReader(&reader, bytes, 13), 13);
  EXPECT_EQ(std::string(bytes, 13), "first line\nse");
  EXPECT_EQ(frfu_readBufferedReader(&reader, bytes, 64), 23);
  EXPECT_EQ(std::string(bytes, 23), "cond\n\nlast without feed");
  EXPECT_EQ(frfu_readBufferedReader(&reader, bytes, 64), 0);
  frfu_closeBufferedReader(&reader);
}

TEST(FRBufferedReader, UntilCharEdgeCases) {
  ScratchDir dir;
  std::string path = dir.file("data");
  writeFile(path, std::string("ab\0cd\nefghij\n", 13));
  char buffer[32];
  FRBufferedReader reader;
  ASSERT_TRUE(frfu_openBufferedReader(&reader, path.c_str(), buffer, sizeof(buffer)));
  char out[32];
  int length = 0;
  // With no room nothing is copied or consumed, so the next call still returns the line from its
  // start.
  EXPECT_FALSE(frfu_readBufferedReaderUntilChar(&reader, '\n', out, &length));
  EXPECT_EQ(length, 0);
  // A NUL byte in the data does not hide the line feed behind it.
  length = sizeof(out);
  EXPECT_TRUE(frfu_readBufferedReaderUntilChar(&reader, '\n', out, &length));
  EXPECT_EQ(std::string(out, length), std::string("ab\0cd\n", 6));
  // A line longer than the room given is not reported as found; the rest stays to be read.
  length = 4;
  // Only four bytes of "efghij\n" fit; they are returned without found, and "ij\n" is left for the
  // next call.
  EXPECT_FALSE(frfu_readBufferedReaderUntilChar(&reader, '\n', out, &length));
  EXPECT_EQ(std::string(out, length), "efgh");
  length = sizeof(out);
  EXPECT_TRUE(frfu_readBufferedReaderUntilChar(&reader, '\n', out, &length));
  EXPECT_EQ(std::string(out, length), "ij\n");
  frfu_closeBufferedReader(&reader);

  OutputCapture capture;
  std::string missing = dir.file("missing");
  // Opening a missing file fails and logs the path with the system's reason.
  EXPECT_FALSE(frfu_openBufferedReader(&reader, missing.c_str(), buffer, sizeof(buffer)));
  capture.restore();
  EXPECT_NE(capture.text().find("Could not open file " + missing + ": No such file or directory"),
            std::string::npos);
}
