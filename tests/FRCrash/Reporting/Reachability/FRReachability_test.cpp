// Reachability: host extraction, the flags rule and the change path fed directly, and the real
// thing in a network namespace of a child process's own.
#include <gtest/gtest.h>

#include "FRCrash/Reporting/FRReachabilityFRCrash.h"
#include "FRCrash/Reporting/FRReachableOperationFRCrash.h"
#include "platform/foundation/Dispatch.h"
#include "platform/foundation/NotificationCenter.h"
#include "tests/support/ChildProcess.h"

namespace {

TEST(FRReachabilityFRCrash, ExtractHostName) {
  using O = std::optional<std::string>;
  struct Case {
    O in, out;
  } cases[] = {
      {"https://h/x", "h"},
      {"https://user@vigil.example.org:8443/api/1/store/", "vigil.example.org"},
      {"h", "h"},
      {"vigil.example.org", "vigil.example.org"},
      {"not a url", "not a url"},
      {"https://k:s@[::1]:8443/13", "::1"},
      {"https://[fd00::2]/api/13/store/", "fd00::2"},
      {"[::1]", "::1"},
      {"::1", "::1"},
      {std::nullopt, std::nullopt},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(FRReachabilityFRCrash::extractHostName(c.in), c.out) << c.in.value_or("(none)");
  }
}

TEST(FRReachabilityFRCrash, ReachabilityRule) {
  struct Case {
    uint32_t flags;
    bool reachable;
  } cases[] = {
      {0x0, false},       {0x2, true},           {0x6, false},
      {0x6 | 0x8, true},  {0x6 | 0x20, true},    {0x6 | 0x8 | 0x10, false},
      {0x4 | 0x8, false}, {0x2 | 0x10000, true}, {0x2 | 0x10, true},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(FRReachabilityFRCrash::isReachableWithFlags(c.flags), c.reachable)
        << std::hex << c.flags;
  }
}

// The change path, fed by hand: one callback and one notification per change of the flags, none
// for a repeat. (The platform's own readings only arrive through the main queue, which this test
// does not run.)
TEST(FRReachabilityFRCrash, FlagChangesAreAnnouncedOncePerChange) {
  auto watcher = FRReachabilityFRCrash::reachabilityToHost("127.0.0.1");
  if (!watcher) GTEST_SKIP() << "no netlink route socket here";
  std::vector<std::pair<uint32_t, bool>> seen;
  watcher->setOnReachabilityChanged([&](const std::shared_ptr<FRReachabilityFRCrash>& w) {
    EXPECT_EQ(w.get(), watcher.get());
    seen.emplace_back(w->flags(), w->reachable());
  });
  watcher->setNotificationName("FRReachabilityTestChanged");
  int notifications = 0;
  auto& center = fnd::NotificationCenter::defaultCenter();
  auto token = center.addObserverForName("FRReachabilityTestChanged", [&](const auto& n) {
    EXPECT_EQ(n.object, watcher.get());
    ++notifications;
  });

  for (uint32_t flags : {0x2u, 0x2u, 0x6u, 0x6u | 0x8u, 0x6u | 0x8u | 0x10u, 0x6u | 0x8u | 0x10u}) {
    watcher->onReachabilityFlagsChanged(flags);
    EXPECT_EQ(watcher->flags(), flags);
    EXPECT_FALSE(watcher->WWANOnly());
  }
  center.removeObserver(token);
  std::vector<std::pair<uint32_t, bool>> expected = {
      {0x2, true}, {0x6, false}, {0xe, true}, {0x1e, false}};
  EXPECT_EQ(seen, expected);
  EXPECT_EQ(notifications, 4);
}

TEST(FRReachableOperationFRCrash, BlockRunsOnceAtTheFirstReachableChange) {
  int runs = 0;
  auto operation =
      FRReachableOperationFRCrash::operationWithHost("127.0.0.1", false, [&] { ++runs; });
  auto watcher = operation->reachability();
  if (!watcher) GTEST_SKIP() << "no netlink route socket here";
  watcher->onReachabilityFlagsChanged(0x6);  // a change, but not reachable
  EXPECT_EQ(runs, 0);
  watcher->onReachabilityFlagsChanged(0x2);
  EXPECT_EQ(runs, 1);
  EXPECT_EQ(operation->reachability(), nullptr);
  // The operation let go of its watcher; the watcher itself lives on here and changes again.
  watcher->onReachabilityFlagsChanged(0x6);
  watcher->onReachabilityFlagsChanged(0x2);
  EXPECT_EQ(runs, 1);
}

TEST(FRReachabilityFRCrash, FollowsTheLoopbackLinkInANetworkNamespace) {
  auto child = testsupport::runChild(REACHABILITY_NAMESPACE_HELPER_PATH, {}, 120);
  if (child.exitCode == 77) GTEST_SKIP() << child.output;
  EXPECT_FALSE(child.hung);
  EXPECT_EQ(child.exitCode, 0) << child.output;
}

// A name that does not resolve at start (the network or its DNS server not there yet) is asked
// again, after a growing delay, until it resolves; no route change is needed for that.
TEST(FRReachabilityFRCrash, AsksAgainForANameThatDidNotResolve) {
  auto child = testsupport::runChild(REACHABILITY_NAMESPACE_HELPER_PATH, {"resolve"}, 120);
  if (child.exitCode == 77) GTEST_SKIP() << child.output;
  EXPECT_FALSE(child.hung);
  EXPECT_EQ(child.exitCode, 0) << child.output;
}

}  // namespace
