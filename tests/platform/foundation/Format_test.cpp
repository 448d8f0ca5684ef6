#include "platform/foundation/Format.h"

#include <gtest/gtest.h>

using fnd::format;
using fnd::Value;

TEST(Format, ObjectPlaceholderTakesEveryKindOfText) {
  std::string s = "text";
  const char* none = nullptr;
  EXPECT_EQ(format("%@ - %@", Value("Quave"), Value("2.1")), "Quave - 2.1");
  EXPECT_EQ(format("[%@|%@|%@]", s, "c", none), "[text|c|(null)]");
  EXPECT_EQ(format("%@", Value()), "(null)");
  EXPECT_EQ(format("%@", fnd::Error::withDescription("D", 1, "x")), "Error Domain=D Code=1 \"x\"");
  std::optional<fnd::Error> noError;
  EXPECT_EQ(format("error %@", noError), "error (null)");
}

TEST(Format, PrintfConversionsKeepFlagsWidthsAndLengths) {
  EXPECT_EQ(format("%s: %s (%u): %s: ", "ERROR", "f.c", 12u, "fn"), "ERROR: f.c (12): fn: ");
  EXPECT_EQ(format("%04d-%02d", 7, 3), "0007-03");
  EXPECT_EQ(format("%llx %lld %zu", 255ull, -5ll, size_t(9)), "ff -5 9");
  EXPECT_EQ(format("%.2f|%lg|%g", 3.14159, 1e6, 0.1), "3.14|1e+06|0.1");
  EXPECT_EQ(format("%-5s|%5s", "ab", "cd"), "ab   |   cd");
  EXPECT_EQ(format("%*d", 4, 7), "   7");
  EXPECT_EQ(format("100%% %c", 'x'), "100% x");
  EXPECT_EQ(format("%d%@", 1), "1(null)");  // missing arguments never read past the list
  EXPECT_EQ(format("trailing %"), "trailing %");
}
