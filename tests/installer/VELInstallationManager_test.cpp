// The installation manager against the local HTTPS server and the real package installer:
// exactly-once outcomes on the main queue, progress, the local file name, the mended failures
// (HTTP errors, bad package addresses) and the package installer's command line and status.
#include "installer/VELInstallationManager.h"

#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>

#include "installer/VELErrors.h"
#include "platform/foundation/Dispatch.h"
#include "tests/installer/InstallerTestSupport.h"

using namespace vel;
namespace fs = std::filesystem;

namespace {

// Builds the feed in code instead of parsing JSON, so a test can give any pkgUrl, including none
// at all or one that is not HTTPS.
std::shared_ptr<VELFeedData> feedFor(std::optional<std::string> pkgUrl) {
  auto feed = std::make_shared<VELFeedData>();
  feed->setProduct("Quave");
  feed->setBundleId("com.example.Quave");
  feed->setPkgUrl(std::move(pkgUrl));
  return feed;
}

// onMainThread starts true and is ANDed in every callback, so a single call off the main thread,
// completion or progress, leaves it false. progress keeps the reported values in the order they
// arrived.
struct Download {
  int calls = 0;
  bool onMainThread = true;
  std::optional<std::string> path;
  fnd::OptionalError error;
  std::vector<double> progress;
  std::shared_ptr<VELInstallationManager> manager;  // its private folder lives as long
};

// The callbacks capture d by reference and d is only returned after the pumping. The first
// runMainQueueUntil waits for the outcome; the 0.3 s turn after it lets a second completion, if
// one came, raise calls above 1.
Download download(const std::optional<std::string>& pkgUrl) {
  Download d;
  auto manager = VELInstallationManager::initWithFeedData(feedFor(pkgUrl));
  d.manager = manager;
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

// Every test starts with a 3 MiB package on the shared server (3 * 1024 * 1024 = 3145728 bytes,
// the size the first test checks on disk). The tests expect each manager's private folder directly
// under sandbox.tmp.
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

// The file name is "tmp-" plus the URL's last segment. Progress never falls, starts above 0 and
// ends at exactly 100.0; the outcome arrives once, on the main thread.
TEST_F(VELInstallationManagerTest, DownloadReportsThePathOnceWithRisingProgress) {
  Download d = download(server.url("pkg/Quave.pkg"));
  EXPECT_EQ(d.calls, 1);
  EXPECT_TRUE(d.onMainThread);
  EXPECT_FALSE(d.error) << d.error->description();
  ASSERT_TRUE(d.path);
  EXPECT_EQ(fs::path(*d.path).filename(), "tmp-Quave.pkg");
  EXPECT_EQ(fs::file_size(*d.path), 3u * 1024 * 1024);
  ASSERT_FALSE(d.progress.empty());
  for (size_t i = 1; i < d.progress.size(); ++i) EXPECT_GE(d.progress[i], d.progress[i - 1]);
  EXPECT_GT(d.progress.front(), 0.0);
  EXPECT_DOUBLE_EQ(d.progress.back(), 100.0);
}

// The package lands in a folder of its own that nobody else can enter or foresee: what another
// user placed at a predictable name in the shared temporary folder is neither used nor touched.
TEST_F(VELInstallationManagerTest, ThePackageGoesToAPrivateFolderThatIsRemovedAfterwards) {
  // A symlink sits at the name a shared-folder download would use and points at a file outside the
  // temporary folder. After two downloads both the link and the file it points at must be
  // unchanged. The two managers must also use different folders.
  std::string victim = sandbox.root + "/victim";
  std::ofstream(victim) << "keep me";
  fs::create_symlink(victim, sandbox.tmp + "/tmp-Quave.pkg");

  Download first = download(server.url("pkg/Quave.pkg"));
  Download second = download(server.url("pkg/Quave.pkg"));
  ASSERT_TRUE(first.path && second.path);
  fs::path folder = fs::path(*first.path).parent_path();
  EXPECT_EQ(folder.parent_path(), fs::path(sandbox.tmp));
  EXPECT_NE(folder, fs::path(*second.path).parent_path());
  struct stat st {};
  // lstat rather than stat, so a symlink standing in for the folder fails the S_ISDIR check
  // instead of being followed. Mode 0700 and the current user as owner keep other users out.
  ASSERT_EQ(lstat(folder.c_str(), &st), 0);
  EXPECT_TRUE(S_ISDIR(st.st_mode));
  EXPECT_EQ(st.st_mode & 0777, 0700u);
  EXPECT_EQ(st.st_uid, getuid());
  EXPECT_EQ(itest::readFile(victim), "keep me");
  EXPECT_TRUE(fs::is_symlink(sandbox.tmp + "/tmp-Quave.pkg"));

  // Gone with the manager (the install removes it too; see the install tests).
  first.manager->backgroundSession()->invalidateAndCancel();
  // This is the only reference left to the first manager, because download()'s local one has gone
  // out of scope. The folder must be gone as soon as it is dropped, while the second manager's
  // package stays.
  first.manager.reset();
  EXPECT_FALSE(fs::exists(folder));
  EXPECT_TRUE(fs::exists(*second.path));
}

// When the server sends no length, every progress report is -1.0, never a computed percentage.
TEST_F(VELInstallationManagerTest, UnknownLengthGivesMinusOneInsteadOfAPercentage) {
  Download d = download(server.url("nolength/pkg/Quave.pkg"));
  EXPECT_EQ(d.calls, 1);
  EXPECT_FALSE(d.error);
  ASSERT_FALSE(d.progress.empty());
  for (double p : d.progress) EXPECT_EQ(p, -1.0);
}

// A code of 0 means the code is not checked. The truncated download only needs the URL domain: its
// empty expected text matches any description. The last four addresses are rejected with
// VELErrorPackageURL: no address, an unparsable one, plain HTTP and file:.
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
      // Redirected to plain HTTP: refused, not followed.
      {server.url("redirect?to=http%3A%2F%2F127.0.0.1%3A" + std::to_string(server.port()) +
                  "%2Fpkg%2FQuave.pkg"),
       fnd::kURLErrorDomain, fnd::URLErrorAppTransportSecurityRequiresSecureConnection,
       "The package could not be downloaded. The server at 127.0.0.1 redirected to the insecure "
       "address http://127.0.0.1:"},
      {std::nullopt, kVELInstallerErrorDomain, VELErrorPackageURL, "is not an HTTPS URL"},
      {"not a url", kVELInstallerErrorDomain, VELErrorPackageURL, "is not an HTTPS URL"},
      {"http://127.0.0.1/pkg/Quave.pkg", kVELInstallerErrorDomain, VELErrorPackageURL,
       "\"http://127.0.0.1/pkg/Quave.pkg\" is not an HTTPS URL"},
      {"file:///etc/passwd", kVELInstallerErrorDomain, VELErrorPackageURL, "is not an HTTPS URL"},
  };
  // After every case sandbox.tmp must be empty, neither a partial package nor its folder may
  // remain. The streamed directory_iterator is only built when that check fails, so the iterator
  // is never dereferenced on an empty folder.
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
    // Nothing was handed on: the temporary folder holds no package and no folder for one.
    EXPECT_TRUE(fs::is_empty(sandbox.tmp)) << fs::directory_iterator(sandbox.tmp)->path();
  }
}

// getInstallerPath works without any download. The last segment decides the name: query and
// fragment are dropped; "..%2F..%2F..%2Fetc%2Fpasswd" ends as "tmp-passwd"; an empty segment gives
// "tmp-package"; 400 q's are cut to 200. In every case the file's grandparent is sandbox.tmp, so
// no name escapes it.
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
    fs::path path = manager->getInstallerPath();
    EXPECT_EQ(path.filename(), c.name) << c.pkgUrl;
    EXPECT_EQ(path.parent_path().parent_path(), fs::path(sandbox.tmp)) << c.pkgUrl;
    manager->backgroundSession()->invalidateAndCancel();
  }
}

namespace {

// Runs the install and pumps the main queue until the completion has run, then 0.2 s more so that
// a second call would raise *calls. The thread check runs inside the completion itself, for every
// call.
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

// The manager's own package path is filled with a real package before installing.
// QUAVE_TEST_ARGS_FILE makes QUAVE_TEST_RECORDER write its arguments there one per line, after its
// own path: -dumplog, -verbose, -pkg with the path, and -target CurrentUserHomeDirectory. The
// package and its folder must be gone afterwards, and the installed program and its desktop entry
// must exist under dataHome.
TEST_F(VELInstallationManagerTest, InstallRunsThePackageInstallerThroughEnvAndRemovesThePackage) {
  auto manager = VELInstallationManager::initWithFeedData(feedFor("https://h/Quave.pkg"));
  std::string pkg = manager->getInstallerPath();
  std::ofstream(pkg, std::ios::binary) << itest::makePackage(sandbox.root, "/usr/bin/true", "");
  std::string argsFile = sandbox.root + "/args.txt";
  setenv("QUAVE_TEST_ARGS_FILE", argsFile.c_str(), 1);
  int calls = 0;
  fnd::OptionalError error = install(manager, &calls);
  // Unset right after the install, so no later test's package installer writes into this test's
  // file.
  unsetenv("QUAVE_TEST_ARGS_FILE");
  EXPECT_EQ(calls, 1);
  EXPECT_FALSE(error) << error->description();
  EXPECT_EQ(itest::readFile(argsFile), std::string(QUAVE_TEST_RECORDER) + "\n-dumplog\n-verbose\n" +
                                           "-pkg\n" + pkg +
                                           "\n-target\nCurrentUserHomeDirectory\n");
  EXPECT_FALSE(itest::fileExists(pkg));
  EXPECT_FALSE(fs::exists(fs::path(pkg).parent_path()));
  EXPECT_TRUE(itest::fileExists(sandbox.dataHome + "/Quave/bin/quave"));
  EXPECT_NE(itest::readFile(sandbox.dataHome + "/applications/com.example.Quave.desktop")
                .find("Exec=" + sandbox.dataHome + "/Quave/bin/quave"),
            std::string::npos);
  manager->backgroundSession()->invalidateAndCancel();
}

// The installation error's fixed sentence, then the package installer's own reason (a damaged package will not
// install on a second try either); the package and its folder are removed all the same.
TEST_F(VELInstallationManagerTest, AFailingPackageInstallerGivesTheInstallErrorWithItsReason) {
  // The package installer's stderr is captured so the reason can be found in it. The test expects
  // domain "some_domain" and code 100. The reason after the fixed sentence must be more than 5
  // characters, start with a capital and end with a period.
  auto manager = VELInstallationManager::initWithFeedData(feedFor("https://h/Quave.pkg"));
  std::string pkg = manager->getInstallerPath();
  std::ofstream(pkg) << "this is not a package";
  int calls = 0;
  testing::internal::CaptureStderr();
  fnd::OptionalError error = install(manager, &calls);
  std::string log = testing::internal::GetCapturedStderr();
  EXPECT_EQ(calls, 1);
  ASSERT_TRUE(error);
  EXPECT_EQ(error->domain(), "some_domain");
  EXPECT_EQ(error->code(), 100);
  const std::string sentence = "Installation could not be completed. ";
  std::string text = error->localizedDescription();
  ASSERT_EQ(text.substr(0, sentence.size()), sentence) << text;
  std::string reason = text.substr(sentence.size());
  EXPECT_GT(reason.size(), 5u) << text;
  EXPECT_EQ(reason.back(), '.') << text;
  EXPECT_TRUE(reason[0] >= 'A' && reason[0] <= 'Z') << text;
  // The reason is the package installer's, which also still reaches the log.
  EXPECT_NE(log.find(reason.substr(1, reason.size() - 2)), std::string::npos) << log;
  EXPECT_FALSE(fs::exists(fs::path(pkg).parent_path()));
  manager->backgroundSession()->invalidateAndCancel();
}

// runShellWithArgs returns the child's status and fills reason only on failure. The reason is the
// last non-empty stderr line with its "name: " prefix removed, a capital first letter and a final
// period ("installer: the disk is full" becomes "The disk is full."). A trailing blank line is
// skipped, and "Bad package!" gets no added period. Without stderr text the reason gives the exit
// status or the signal. For a missing program it starts with env's own message. stderr is captured
// only to keep the output quiet.
TEST(VELInstallationManagerShell, RunShellReturnsTheChildsStatusAndWhyItFailed) {
  struct Case {
    std::vector<std::string> args;
    bool failed;
    std::string reason;  // the start of it
  } cases[] = {
      {{"true"}, false, ""},
      {{"sh", "-c", "echo 'installer: the disk is full' >&2; exit 1"}, true, "The disk is full."},
      {{"sh", "-c", "echo 'pkg_installer: Bad package!' >&2; echo >&2; exit 1"},
       true,
       "Bad package!"},
      {{"sh", "-c", "exit 3"}, true, "The package installer ended with status 3."},
      {{"sh", "-c", "kill -9 $$"}, true, "The package installer was stopped by signal 9."},
      // env says it cannot find the program.
      {{"/nonexistent/program"}, true, "/usr/bin/env: "},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.args.back());
    std::string reason;
    testing::internal::CaptureStderr();
    int status = VELInstallationManager::runShellWithArgs(c.args, &reason);
    testing::internal::GetCapturedStderr();
    EXPECT_EQ(status != 0, c.failed);
    EXPECT_EQ(reason.substr(0, c.reason.size()), c.reason);
    if (!c.failed) {
      EXPECT_TRUE(reason.empty());
    }
  }
}
