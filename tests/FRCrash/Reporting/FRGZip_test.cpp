/*
 * Tests the gzip helpers: compressing bytes into a gzip stream at a chosen level, decompressing it
 * back, and turning zlib status codes into texts. Both helpers return an optional result and take
 * an optional error slot. The slot is cleared on success and filled on failure, and a null slot is
 * accepted. Inputs come from seeded generators, so each run sees the same bytes. The last test
 * checks interoperation with the system gzip tool inside a scratch directory.
 */
#include "FRCrash/Reporting/FRGZip.h"

#include <gtest/gtest.h>
#include <sys/wait.h>

#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <random>
#include <sstream>
#include <string>

namespace {

fnd::Bytes bytesOf(const std::string& s) {
  return fnd::Bytes(s.begin(), s.end());
}

// Compressible text with some randomness, large enough for several inflate rounds.
fnd::Bytes sampleInput(size_t size) {
  // The fixed seed gives the same text on every run. Repeated words make it compress well, unlike
  // randomBytes.
  std::mt19937 rng(7);
  std::string words[] = {"crash ", "report ", "thread ", "0x7fff5fbff8a0 ", "\n", "{\"k\":1} "};
  std::string s;
  while (s.size() < size) s += words[rng() % 6];
  s.resize(size);
  return bytesOf(s);
}

fnd::Bytes randomBytes(size_t size) {
  std::mt19937 rng(11);
  fnd::Bytes b(size);
  for (auto& c : b) c = static_cast<uint8_t>(rng());
  return b;
}

class Scratch {
 public:
  Scratch() {
    std::string pattern = (std::filesystem::temp_directory_path() / "frgzip-XXXXXX").string();
    // mkdtemp replaces the X characters in place to make a unique directory. The destructor
    // removes that directory with everything in it.
    dir_ = mkdtemp(pattern.data());
  }
  ~Scratch() { std::filesystem::remove_all(dir_); }
  std::string file(const std::string& name) const { return dir_ + "/" + name; }

 private:
  std::string dir_;
};

void writeBytes(const std::string& path, const fnd::Bytes& b) {
  // The temporary stream is flushed and closed at the end of the statement, before any later read
  // of the file.
  std::ofstream(path, std::ios::binary).write(reinterpret_cast<const char*>(b.data()), b.size());
}

fnd::Bytes readBytes(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  std::stringstream s;
  s << in.rdbuf();
  return bytesOf(s.str());
}

void run(const std::string& command) {
  // std::system returns a wait status. The command passes only if the shell exited normally with
  // code 0.
  int status = std::system(command.c_str());
  ASSERT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << command;
}

}  // namespace

TEST(FRGZip, RoundTripsAndStartsWithTheGzipMagic) {
  for (size_t size : {size_t(1), size_t(100), size_t(5000), size_t(300000)}) {
    for (const fnd::Bytes& input : {sampleInput(size), randomBytes(size)}) {
      // The slot starts with a stale error, so the check after each call shows that success clears
      // it.
      fnd::OptionalError error = fnd::Error::withDescription("old", 1, "stale");
      // Level -1 asks for zlib's default compression level.
      auto zipped = gzippedWithCompressionLevel(input, -1, &error);
      ASSERT_TRUE(zipped) << (error ? error->description() : "");
      EXPECT_FALSE(error);
      // 18 bytes is the smallest gzip member: a 10-byte header and an 8-byte trailer. The first
      // two bytes are the gzip magic.
      ASSERT_GE(zipped->size(), 18u);
      EXPECT_EQ((*zipped)[0], 0x1f);
      EXPECT_EQ((*zipped)[1], 0x8b);
      error = fnd::Error::withDescription("old", 1, "stale");
      auto unzipped = gunzippedWithError(*zipped, &error);
      ASSERT_TRUE(unzipped);
      EXPECT_FALSE(error);
      EXPECT_EQ(*unzipped, input) << size;
    }
  }
}

TEST(FRGZip, EmptyInputGivesEmptyOutputAndClearsTheError) {
  fnd::OptionalError error = fnd::Error::withDescription("old", 1, "stale");
  // Empty input gives empty output rather than an 18-byte stream of nothing, and gunzipping empty
  // input likewise succeeds.
  auto zipped = gzippedWithCompressionLevel({}, 9, &error);
  ASSERT_TRUE(zipped);
  EXPECT_TRUE(zipped->empty());
  EXPECT_FALSE(error);
  error = fnd::Error::withDescription("old", 1, "stale");
  auto unzipped = gunzippedWithError({}, &error);
  ASSERT_TRUE(unzipped);
  EXPECT_TRUE(unzipped->empty());
  EXPECT_FALSE(error);
}

TEST(FRGZip, FailuresFillTheErrorSlot) {
  fnd::Bytes good = *gzippedWithCompressionLevel(sampleInput(20000), 6, nullptr);
  fnd::Bytes corrupt = good;
  // Flipping forty bytes that start past the 10-byte header damages the compressed body. The
  // truncated copy keeps only the first half.
  for (size_t i = 20; i < 60; i++) corrupt[i] ^= 0x5a;
  fnd::Bytes truncated(good.begin(), good.begin() + good.size() / 2);
  struct Case {
    const char* name;
    fnd::Bytes input;
    const char* description;
  } cases[] = {
      {"not gzip", bytesOf("this is plain text, not gzip data"), "inflate: Invalid data"},
      {"corrupt body", corrupt, "inflate: Invalid data"},
      {"truncated", truncated, "inflate: Output buffer too small"},
  };
  for (const Case& c : cases) {
    fnd::OptionalError error;
    // Each failure returns no result and fills the slot with domain NSData, code 0 and "inflate: "
    // followed by the zlib status text. A truncated stream reports the buffer status, not invalid
    // data.
    EXPECT_FALSE(gunzippedWithError(c.input, &error)) << c.name;
    ASSERT_TRUE(error) << c.name;
    EXPECT_EQ(error->localizedDescription(), c.description) << c.name;
    EXPECT_EQ(error->domain(), "NSData");
    EXPECT_EQ(error->code(), 0);
    EXPECT_FALSE(gunzippedWithError(c.input, nullptr)) << c.name;  // no slot: no crash
  }
  fnd::OptionalError error;
  // Level 42 is outside zlib's range, so deflate setup fails with the stream-state status.
  EXPECT_FALSE(gzippedWithCompressionLevel(bytesOf("abc"), 42, &error));
  ASSERT_TRUE(error);
  EXPECT_EQ(error->localizedDescription(), "deflateInit2: Invalid stream state");
}

TEST(FRGZip, StatusTexts) {
  struct Case {
    int status;
    const char* text;
  } cases[] = {{0, "OK"},
               {1, "End of stream"},
               {2, "NEED_DICT"},
               {-2, "Invalid stream state"},
               {-3, "Invalid data"},
               {-4, "Insufficient memory"},
               {-5, "Output buffer too small"},
               {-6, "Incorrect zlib version"},
               {42, "Unknown error: 42"}};
  // Known zlib codes map to fixed texts and unknown ones to "Unknown error: N". For -1 the text is
  // built from errno, which is set here so the expected text is known.
  for (const Case& c : cases) EXPECT_EQ(FRGZipStatusText(c.status), c.text);
  errno = ENOENT;
  EXPECT_EQ(FRGZipStatusText(-1), "errno: No such file or directory");
}

TEST(FRGZip, InteroperatesWithTheGzipTool) {
  Scratch dir;
  fnd::Bytes input = sampleInput(100000);

  // Ours, read by gzip.
  for (int level : {1, 9}) {
    writeBytes(dir.file("ours.gz"), *gzippedWithCompressionLevel(input, level, nullptr));
    // gzip -t checks the stream and its checksum. gzip -dc then writes the decompressed bytes for
    // comparison.
    run("gzip -t " + dir.file("ours.gz"));
    run("gzip -dc " + dir.file("ours.gz") + " > " + dir.file("ours.out"));
    EXPECT_EQ(readBytes(dir.file("ours.out")), input) << level;
  }

  // gzip's, read by ours; also two members in a row, as concatenated files are.
  writeBytes(dir.file("plain"), input);
  run("gzip -9 -c " + dir.file("plain") + " > " + dir.file("theirs.gz"));
  fnd::OptionalError error;
  auto unzipped = gunzippedWithError(readBytes(dir.file("theirs.gz")), &error);
  ASSERT_TRUE(unzipped) << error->description();
  EXPECT_EQ(*unzipped, input);

  writeBytes(dir.file("second"), bytesOf("second member"));
  // Appending a second member makes a concatenated gzip file. Gunzip must continue past the first
  // member's trailer and return both bodies joined.
  run("gzip -c " + dir.file("second") + " >> " + dir.file("theirs.gz"));
  unzipped = gunzippedWithError(readBytes(dir.file("theirs.gz")), &error);
  ASSERT_TRUE(unzipped);
  fnd::Bytes both = input;
  both.insert(both.end(), {'s', 'e', 'c', 'o', 'n', 'd', ' ', 'm', 'e', 'm', 'b', 'e', 'r'});
  EXPECT_EQ(*unzipped, both);
}
