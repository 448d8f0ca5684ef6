// What the local HTTPS server received: every POST it kept, read by parse_post.py with parsers of
// its own (gzip, Python's email package for multipart, xml.etree, json), oldest first.
#pragma once

#include <gtest/gtest.h>

#include <algorithm>
#include <string>
#include <vector>

#include "FRCrash/Recording/Tools/FRJSONCodecObjC.h"
#include "platform/foundation/FileManager.h"
#include "tests/support/ChildProcess.h"
#include "tests/support/HttpsServer.h"
#include "tests/support/SourceRoot.h"

namespace testsupport {

inline std::vector<fnd::Value> receivedPosts(const HttpsServer& server) {
  std::vector<int> numbers;
  auto names = fnd::FileManager::defaultManager().contentsOfDirectoryAtPath(server.postsDir());
  for (const std::string& name : names.value_or(std::vector<std::string>())) {
    if (name.size() > 5 && name.compare(name.size() - 5, 5, ".json") == 0) {
      numbers.push_back(std::stoi(name));
    }
  }
  std::sort(numbers.begin(), numbers.end());
  std::vector<fnd::Value> posts;
  for (int n : numbers) {
    std::string meta = server.postsDir() + "/" + std::to_string(n) + ".json";
    ChildOutcome parsed = runChild(
        "/usr/bin/python3", {sourceRoot() + "/tests/FRCrash/Reporting/Sinks/parse_post.py", meta},
        capturing(Capture::Output));
    EXPECT_EQ(parsed.exitCode, 0) << meta;
    fnd::Value post = FRJSONCodec::decode(parsed.output.data(), parsed.output.size(), 0);
    EXPECT_TRUE(post.isDictionary()) << parsed.output;
    posts.push_back(post);
  }
  return posts;
}

// Removes what the server kept so far, so that the next receivedPosts starts afresh.
inline void forgetPosts(const HttpsServer& server) {
  auto& files = fnd::FileManager::defaultManager();
  files.removeItemAtPath(server.postsDir());
  files.createDirectoryAtPath(server.postsDir(), true);
}

}  // namespace testsupport
