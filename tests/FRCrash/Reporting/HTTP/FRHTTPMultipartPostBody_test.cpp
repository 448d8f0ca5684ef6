// Multipart bodies: the exact bytes of a small body, and bodies with awkward names and binary data
// read back field by field by Python's email package.
#include "FRCrash/Reporting/FRHTTPMultipartPostBody.h"

#include <gtest/gtest.h>

#include <regex>
#include <sstream>
#include <string>
#include <vector>

#include "tests/support/Files.h"
#include "tests/support/ScratchDir.h"
#include "tests/support/SourceRoot.h"

namespace {

// Copies the bytes into a std::string one for one, so NUL, CR, LF and bytes above 0x7F survive
// both the exact comparisons and the write to the scratch file.
std::string text(const fnd::Bytes& bytes) {
  return std::string(bytes.begin(), bytes.end());
}

// Turns each pair of hex digits into one char, e.g. "c3a9" gives the two bytes 0xC3 0xA9; a lone
// trailing digit is dropped by the i + 1 bound, and an empty string gives an empty result, which
// is how an empty data column decodes.
std::string unhex(const std::string& hex) {
  std::string out;
  for (size_t i = 0; i + 1 < hex.size(); i += 2)
    out += char(std::stoi(hex.substr(i, 2), nullptr, 16));
  return out;
}

struct ParsedField {
  std::string name, filename, contentType, data;  // "-" stands for an absent value
};

// Runs the independent parser over the body; fails the test when it cannot read the body.
std::vector<ParsedField> parse(const FRHTTPMultipartPostBody& body) {
  // The body goes to a file and the script gets the content type as an argument, since the
  // boundary it must split on is only named there; standard error goes into the same output file,
  // so a parser failure is shown next to the failed status check.
  std::string dir = testsupport::makeTempDir("multipart");
  std::string bodyFile = dir + "/body", outFile = dir + "/parsed";
  testsupport::writeFile(bodyFile, text(body.data()));
  std::string command = "/usr/bin/python3 '" + testsupport::sourceRoot() +
                        "/tests/FRCrash/Reporting/HTTP/parse_multipart.py' '" + body.contentType() +
                        "' '" + bodyFile + "' > '" + outFile + "' 2>&1";
  // A non-zero status does not stop the test here: whatever was printed is still read, and the
  // field count check in the caller catches the shortfall.
  int status = system(command.c_str());
  std::string output = testsupport::readFile(outFile);
  EXPECT_EQ(status, 0) << output;
  std::vector<ParsedField> fields;
  std::istringstream lines(output);
  std::string n, f, t, d;
  // Each line holds name, filename and content type as hex, or "-" when absent, then a space and
  // the data as hex; >> skips the line break between records, and peek finds the space only when a
  // data column follows.
  while (lines >> n >> f >> t) {
    // The data column is empty for an empty field.
    d.clear();
    if (lines.peek() == ' ') lines >> d;
    // Only the first three columns can be "-", so "-" is kept as it stands; the data column is
    // always decoded.
    auto value = [](const std::string& h) { return h == "-" ? h : unhex(h); };
    fields.push_back({value(n), value(f), value(t), unhex(d)});
  }
  // The scratch directory is removed only after its output has been read into fields.
  std::system(("rm -rf '" + dir + "'").c_str());
  return fields;
}

TEST(FRHTTPMultipartPostBody, OneFieldEncodesExactly) {
  FRHTTPMultipartPostBody body;
  body.appendUTF8String("{\"a\":1}", "report", "application/json", "report.json");
  const std::string& b = body.boundary();
  // The CRLF before the closing "--boundary--" belongs to the delimiter, not to the data, so the
  // field's bytes end right after the closing brace of the JSON.
  EXPECT_EQ(text(body.data()), "--" + b +
                                   "\r\n"
                                   "Content-Disposition: form-data; name=\"report\"; "
                                   "filename=\"report.json\"\r\n"
                                   "Content-Type: application/json\r\n"
                                   "\r\n"
                                   "{\"a\":1}"
                                   "\r\n--" +
                                   b + "--\r\n");
}

TEST(FRHTTPMultipartPostBody, FieldsSeparatedOptionalLinesLeftOutQuotesEscaped) {
  FRHTTPMultipartPostBody body;
  body.appendUTF8String("1", "a");
  // Without a content type no Content-Type line is written, and without a filename the filename
  // parameter is left out; each quote in a name or filename gets a backslash before it.
  body.appendUTF8String("2", "say \"hi\"", std::nullopt, "x\"y.txt");
  const std::string& b = body.boundary();
  EXPECT_EQ(text(body.data()),
            "--" + b + "\r\nContent-Disposition: form-data; name=\"a\"\r\n\r\n1" + "\r\n--" + b +
                "\r\nContent-Disposition: form-data; name=\"say \\\"hi\\\"\"; "
                "filename=\"x\\\"y.txt\"\r\n\r\n2"
                "\r\n--" +
                b + "--\r\n");
  // Each of the four quotes gets its own backslash; nothing else in the string changes.
  EXPECT_EQ(FRHTTPMultipartPostBody::toStringWithQuotesEscaped("\"a\"\"\""), "\\\"a\\\"\\\"\\\"");
}

TEST(FRHTTPMultipartPostBody, BoundaryIsFreshRandomHexAndNamedByTheContentType) {
  FRHTTPMultipartPostBody one, two;
  // The boundary must be 32 lowercase hex characters; comparing two bodies catches a boundary that
  // does not change from one body to the next.
  EXPECT_TRUE(std::regex_match(one.boundary(), std::regex("[0-9a-f]{32}"))) << one.boundary();
  EXPECT_NE(one.boundary(), two.boundary());
  EXPECT_EQ(one.contentType(), "multipart/form-data; boundary=" + one.boundary());
  // Without fields only the closing line is left.
  EXPECT_EQ(text(one.data()), "\r\n--" + one.boundary() + "--\r\n");
}

TEST(FRHTTPMultipartPostBody, IndependentParserReadsEveryField) {
  std::string binary;
  // All 256 byte values, NUL and CR LF among them, so no byte is lost or altered on the way
  // through.
  for (int i = 0; i < 256; ++i) binary += char(i);
  // Bytes that look like the structure of the body must come through as data.
  binary += "\r\n--\r\n\r\nContent-Type: x\r\n";
  // The é is written as its two UTF-8 bytes, which must reach the parser unchanged.
  std::string json = "{\"crash\":{\"threads\":[1,2,3]},\"text\":\"caf\xC3\xA9\"}";

  FRHTTPMultipartPostBody body;
  body.appendUTF8String(json, "report", "application/json", "report.json");
  body.appendUTF8String("plain value", "a \"quoted\" name");
  body.appendData(fnd::Bytes(binary.begin(), binary.end()), "blob", "application/octet-stream",
                  "dump \"1\".bin");
  // An empty field yields an empty data column in the parser's output, which unhex turns back into
  // "".
  body.appendUTF8String("", "empty");

  std::vector<ParsedField> fields = parse(body);
  // ASSERT rather than EXPECT, so the loop below never indexes past the end of fields or expected.
  ASSERT_EQ(fields.size(), 4u);
  struct Expected {
    std::string name, filename, contentType, data;
  } expected[] = {
      {"report", "report.json", "application/json", json},
      {"a \"quoted\" name", "-", "-", "plain value"},
      {"blob", "dump \"1\".bin", "application/octet-stream", binary},
      {"empty", "-", "-", ""},
  };
  for (size_t i = 0; i < fields.size(); ++i) {
    SCOPED_TRACE("field " + std::to_string(i));
    EXPECT_EQ(fields[i].name, expected[i].name);
    EXPECT_EQ(fields[i].filename, expected[i].filename);
    EXPECT_EQ(fields[i].contentType, expected[i].contentType);
    EXPECT_EQ(fields[i].data, expected[i].data);
  }
}

}  // namespace
