// The installation manager against the local HTTPS server and the real package installer:
// exactly-once outcomes on the main queue, progress, the local file name, the mended failures
// (HTTP errors, bad package addresses) and the package installer's command line and status.
#include "installer/VELInstallationManager.h"

#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>

#include "installer/VELErrors.h"
#include "platform/foundation/Dispatch.h"
#include "tests/installer/InstallerTestSupport.h"

using namespace vel;
namespace fs = std::filesystem;

namespace {

std::shared_ptr<VELFeedData> feedFor(std::optional<std::string> pkgUrl) {
  auto feed = std::make_shared<VELFeedData>();
  feed->setProduct("Quave");
  feed->setBundleId("com.example.Quave");
  feed->setPkgUrl(std::move(pkgUrl));
  return feed;
}

struct Download {
  int calls = 0;
  bool onMainThread = true;
  std::optional<std::string> path;
  fnd::OptionalError error;
  std::vector<double> progress;
};

Download download(const std::optional<std::string>& pkgUrl) {
  Download d;
  auto manager = VELInstallationManager::initWithFeedData(feedFor(pkgUrl));
  manager->startDownloadWithCompletion(
      [&d](const std::optional<std::string>& path, const fnd::OptionalError& error) {
        d.calls++;
        d.onMainThread = d.onMainThread && fnd::isMainThread();
        d.path = path;
        d.error = error;
      },
      [&d](double p) {
        d.onMainThread = d.onMainThread && fnd::isMainThread();
        d.progress.push_back(p);
      });
  itest::runMainQueueUntil([&] { return d.calls > 0; });
  // The session's invalidation reports again after the outcome; give it time to arrive.
  itest::runMainQueueUntil([] { return false; }, 0.3);
  return d;
}

class VELInstallationManagerTest : public ::testing::Test {
 protected:
  void SetUp() override {
    std::string big(3 * 1024 * 1024, 'x');
    server.writeFile("pkg/Quave.pkg", big);
  }
  itest::TestServer& server = itest::TestServer::shared();
  itest::Sandbox sandbox;
};

}  // namespace

TEST_F(VELInstallationManagerTest, DownloadReportsThePathOnceWithRisingProgress) {
  // A package left by an earlier failed run sits at the same path and must be replaced.
  std::string expectedPath = sandbox.tmp + "/tmp-Quave.pkg";
  itest::TestServer::shared();  // server up before the leftover is written
  std::ofstream(expectedPath) << "left over";
  Download d = download(server.url("pkg/Quave.pkg"));
  EXPECT_EQ(d.calls, 1);
  EXPECT_TRUE(d.onMainThread);
  EXPECT_FALSE(d.error) << d.error->description();
  ASSERT_EQ(d.path, expectedPath);
  EXPECT_EQ(fs::file_size(expectedPath), 3u * 1024 * 1024);
  ASSERT_FALSE(d.progress.empty());
  for (size_t i = 1; i < d.progress.size(); ++i) EXPECT_GE(d.progress[i], d.progress[i - 1]);
  EXPECT_GT(d.progress.front(), 0.0);
  EXPECT_DOUBLE_EQ(d.progress.back(), 100.0);
}

TEST_F(VELInstallationManagerTest, UnknownLengthGivesMinusOneInsteadOfAPercentage) {
  Download d = download(server.url("nolength/pkg/Quave.pkg"));
  EXPECT_EQ(d.calls, 1);
  EXPECT_FALSE(d.error);
  ASSERT_FALSE(d.progress.empty());
  for (double p : d.progress) EXPECT_EQ(p, -1.0);
}

TEST_F(VELInstallationManagerTest, FailedDownloadsReportOnceWithAnErrorAndLeaveNoPackage) {
  struct Case {
    std::optional<std::string> pkgUrl;
    std::string domain;
    int64_t code;
    std::string expected;
  } cases[] = {
      {server.url("pkg/Missing.pkg"), kVELInstallerErrorDomain, VELErrorPackageHTTPStatus,
       "HTTP status 404"},
      {server.url("status/503"), kVELInstallerErrorDomain, VELErrorPackageHTTPStatus,
       "HTTP status 503"},
      {server.url("truncate/pkg/Quave.pkg"), fnd::kURLErrorDomain, 0, ""},
      // Refused before any request is made.
      {std::nullopt, kVELInstallerErrorDomain, VELErrorPackageURL, "is not an HTTPS URL"},
      {"not a url", kVELInstallerErrorDomain, VELErrorPackageURL, "is not an HTTPS URL"},
      {"http://127.0.0.1/pkg/Quave.pkg", kVELInstallerErrorDomain, VELErrorPackageURL,
       "\"http://127.0.0.1/pkg/Quave.pkg\" is not an HTTPS URL"},
      {"file:///etc/passwd", kVELInstallerErrorDomain, VELErrorPackageURL, "is not an HTTPS URL"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.pkgUrl.value_or("(none)"));
    Download d = download(c.pkgUrl);
    EXPECT_EQ(d.calls, 1);
    EXPECT_TRUE(d.onMainThread);
    EXPECT_FALSE(d.path);
    ASSERT_TRUE(d.error);
    EXPECT_EQ(d.error->domain(), c.domain);
    if (c.code) {
      EXPECT_EQ(d.error->code(), c.code);
    }
    EXPECT_NE(d.error->localizedDescription().find(c.expected), std::string::npos)
        << d.error->localizedDescription();
    // Nothing was handed on: the temporary folder holds no package.
    EXPECT_TRUE(fs::is_empty(sandbox.tmp)) << fs::directory_iterator(sandbox.tmp)->path();
  }
}

TEST_F(VELInstallationManagerTest, TheLocalFileNeverLeavesTheTemporaryDirectory) {
  struct Case {
    std::string pkgUrl;
    std::string name;
  } cases[] = {
      {"https://h/a/b/Quave.pkg", "tmp-Quave.pkg"},
      {"https://h/Quave.pkg?x=/../../y#frag", "tmp-Quave.pkg"},
      {"https://h/..%2F..%2F..%2Fetc%2Fpasswd", "tmp-passwd"},
      {"https://h/", "tmp-package"},
      {"https://h/" + std::string(400, 'q'), "tmp-" + std::string(200, 'q')},
  };
  for (const auto& c : cases) {
    auto manager = VELInstallationManager::initWithFeedData(feedFor(c.pkgUrl));
    std::string path = manager->getInstallerPath();
    EXPECT_EQ(path, sandbox.tmp + "/" + c.name) << c.pkgUrl;
    manager->backgroundSession()->invalidateAndCancel();
  }
}

namespace {

fnd::OptionalError install(const std::shared_ptr<VELInstallationManager>& manager, int* calls) {
  fnd::OptionalError result;
  manager->startInstallWithCompletion([&](const fnd::OptionalError& error) {
    ++*calls;
    EXPECT_TRUE(fnd::isMainThread());
    result = error;
  });
  itest::runMainQueueUntil([&] { return *calls > 0; });
  itest::runMainQueueUntil([] { return false; }, 0.2);
  return result;
}

}  // namespace

TEST_F(VELInstallationManagerTest, InstallRunsThePackageInstallerThroughEnvAndRemovesThePackage) {
  auto manager = VELInstallationManager::initWithFeedData(feedFor("https://h/Quave.pkg"));
  std::string pkg = manager->getInstallerPath();
  std::ofstream(pkg, std::ios::binary) << itest::makePackage(sandbox.root, "/usr/bin/true", "");
  std::string argsFile = sandbox.root + "/args.txt";
  setenv("QUAVE_TEST_ARGS_FILE", argsFile.c_str(), 1);
  int calls = 0;
  fnd::OptionalError error = install(manager, &calls);
  unsetenv("QUAVE_TEST_ARGS_FILE");
  EXPECT_EQ(calls, 1);
  EXPECT_FALSE(error) << error->description();
  EXPECT_EQ(itest::readFile(argsFile), std::string(QUAVE_TEST_RECORDER) + "\n-dumplog\n-verbose\n" +
                                           "-pkg\n" + pkg +
                                           "\n-target\nCurrentUserHomeDirectory\n");
  EXPECT_FALSE(itest::fileExists(pkg));
  EXPECT_TRUE(itest::fileExists(sandbox.dataHome + "/Quave/bin/quave"));
  EXPECT_NE(itest::readFile(sandbox.dataHome + "/applications/com.example.Quave.desktop")
                .find("Exec=" + sandbox.dataHome + "/Quave/bin/quave"),
            std::string::npos);
  manager->backgroundSession()->invalidateAndCancel();
}

TEST_F(VELInstallationManagerTest, AFailingPackageInstallerGivesTheInstallErrorAndKeepsThePackage) {
  auto manager = VELInstallationManager::initWithFeedData(feedFor("https://h/Quave.pkg"));
  std::string pkg = manager->getInstallerPath();
  std::ofstream(pkg) << "this is not a package";
  int calls = 0;
  fnd::OptionalError error = install(manager, &calls);
  EXPECT_EQ(calls, 1);
  ASSERT_TRUE(error);
  EXPECT_EQ(error->domain(), "some_domain");
  EXPECT_EQ(error->code(), 100);
  EXPECT_EQ(error->localizedDescription(), "Installation could not be completed.");
  EXPECT_TRUE(itest::fileExists(pkg));
  manager->backgroundSession()->invalidateAndCancel();
}

TEST(VELInstallationManagerShell, RunShellReturnsTheChildsStatus) {
  EXPECT_EQ(VELInstallationManager::runShellWithArgs({"true"}), 0);
  EXPECT_EQ(VELInstallationManager::runShellWithArgs({"sh", "-c", "exit 3"}), 3);
  EXPECT_NE(VELInstallationManager::runShellWithArgs({"sh", "-c", "kill -9 $$"}), 0);
  EXPECT_NE(VELInstallationManager::runShellWithArgs({"/nonexistent/program"}), 0);
}
