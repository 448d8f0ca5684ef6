// Watches 127.0.0.1 inside a network namespace of its own (so that nothing outside this process
// notices, and no address outside the machine is involved) while it takes the loopback interface
// down and up. Exits 0 when everything went as it should, 1 (with the reason on standard error)
// when not, and 77 when this machine cannot make a network namespace.
//
// With the argument "resolve", it watches a name that does not resolve at start instead, inside
// a mount namespace of its own too, where its own file stands in for /etc/hosts; the name is added
// to that file a moment later, with no change to any route.
#include <errno.h>
#include <fcntl.h>
#include <net/if.h>
#include <sched.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <sys/ioctl.h>
#include <sys/mount.h>
#include <sys/socket.h>
#include <unistd.h>

#include <chrono>
#include <string>
#include <vector>

#include "FRCrash/Reporting/FRReachabilityFRCrash.h"
#include "FRCrash/Reporting/FRReachableOperationFRCrash.h"
#include "platform/foundation/Dispatch.h"
#include "platform/foundation/NetworkReachability.h"

namespace {

bool writeText(const char* path, const std::string& text) {
  int fd = open(path, O_WRONLY | O_CLOEXEC);
  if (fd < 0) return false;
  bool ok = write(fd, text.data(), text.size()) == ssize_t(text.size());
  close(fd);
  return ok;
}

// A new network namespace (and mount namespace, when asked for one); without the privilege for
// that, inside a new user namespace that maps the caller to root (which may create namespaces of
// its own).
bool enterNetworkNamespace(std::string* why, int extra = 0) {
  if (unshare(CLONE_NEWNET | extra) == 0) return true;
  *why = std::string("unshare(CLONE_NEWNET): ") + strerror(errno);
  uid_t uid = getuid();
  gid_t gid = getgid();
  if (unshare(CLONE_NEWUSER | CLONE_NEWNET | extra) != 0) {
    *why += std::string("; unshare(CLONE_NEWUSER | CLONE_NEWNET): ") + strerror(errno);
    return false;
  }
  writeText("/proc/self/setgroups", "deny");
  if (!writeText("/proc/self/uid_map", "0 " + std::to_string(uid) + " 1") ||
      !writeText("/proc/self/gid_map", "0 " + std::to_string(gid) + " 1")) {
    *why += "; cannot map the user into the new user namespace";
    return false;
  }
  return true;
}

bool setLoopback(bool up) {
  int fd = socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
  if (fd < 0) return false;
  ifreq request{};
  strncpy(request.ifr_name, "lo", IFNAMSIZ - 1);
  bool ok = ioctl(fd, SIOCGIFFLAGS, &request) == 0;
  if (ok) {
    if (up)
      request.ifr_flags |= IFF_UP;
    else
      request.ifr_flags &= ~IFF_UP;
    ok = ioctl(fd, SIOCSIFFLAGS, &request) == 0;
  }
  close(fd);
  return ok;
}

int failures = 0;
void check(bool condition, const char* what) {
  if (!condition) {
    fprintf(stderr, "FAILED: %s\n", what);
    ++failures;
  }
}

bool runUntil(const std::function<bool()>& done) {
  return fnd::RunLoop::runUntil(done, 60);
}

bool createFile(const std::string& path, const std::string& text) {
  int fd = open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0644);
  if (fd < 0) return false;
  bool ok = write(fd, text.data(), text.size()) == ssize_t(text.size());
  close(fd);
  return ok;
}

bool writeWhole(const std::string& path, const std::string& text) {
  // Rewritten in place: the file is mounted over /etc/hosts by its inode, which a rename would
  // leave behind.
  int fd = open(path.c_str(), O_WRONLY | O_TRUNC | O_CLOEXEC);
  if (fd < 0) return false;
  bool ok = write(fd, text.data(), text.size()) == ssize_t(text.size());
  close(fd);
  return ok;
}

// A name that does not resolve when the watching starts and resolves a little later, while no
// route changes: the watcher must ask again by itself.
int resolveLater() {
  std::string why;
  if (!enterNetworkNamespace(&why, CLONE_NEWNS)) {
    fprintf(stderr, "cannot make network and mount namespaces here (%s)\n", why.c_str());
    return 77;
  }
  // Nothing mounted here may reach the rest of the machine.
  if (mount(nullptr, "/", nullptr, MS_REC | MS_PRIVATE, nullptr) != 0) {
    fprintf(stderr, "cannot make the mounts private: %s\n", strerror(errno));
    return 77;
  }
  char dir[] = "/tmp/reachability-hosts-XXXXXX";
  if (!mkdtemp(dir)) return 1;
  std::string hosts = std::string(dir) + "/hosts", resolv = std::string(dir) + "/resolv.conf";
  // No DNS server in here: the loopback answers port 53 with a refusal at once.
  bool made =
      createFile(hosts, "127.0.0.1 localhost\n") && createFile(resolv, "nameserver 127.0.0.1\n");
  if (!made || mount(hosts.c_str(), "/etc/hosts", nullptr, MS_BIND, nullptr) != 0 ||
      mount(resolv.c_str(), "/etc/resolv.conf", nullptr, MS_BIND, nullptr) != 0) {
    fprintf(stderr, "cannot stand in for /etc/hosts: %s\n", strerror(errno));
    return 77;
  }
  if (!setLoopback(true)) {
    fprintf(stderr, "cannot bring the loopback interface up: %s\n", strerror(errno));
    return 1;
  }

  const char* name = "vigil-later.test";
  auto target = fnd::NetworkReachability::createWithName(name);
  std::vector<uint32_t> targetFlags;
  target->setCallback([&](uint32_t flags) { targetFlags.push_back(flags); });
  check(target->scheduleWithMainRunLoop(), "the target is scheduled");
  int blockRuns = 0;
  auto operation = FRReachableOperationFRCrash::operationWithHost(
      std::string("https://") + name + ":8443/api/13/store/", true, [&] { ++blockRuns; });
  check(operation->reachability() != nullptr, "the operation watches");
  check(runUntil([&] { return !targetFlags.empty(); }), "the target reports at start");
  check(!targetFlags.empty() && targetFlags[0] == 0, "the name does not resolve at start");
  fnd::RunLoop::runUntil([] { return false; }, 0.5);
  check(blockRuns == 0, "the block waits while the name does not resolve");

  auto added = std::chrono::steady_clock::now();
  check(writeWhole(hosts, std::string("127.0.0.1 localhost\n127.0.0.1 ") + name + "\n"),
        "the name is added");
  check(runUntil([&] { return blockRuns > 0 && targetFlags.size() > 1; }),
        "reachable once the name resolves");
  fprintf(
      stderr, "name added to block run: %.1f ms\n",
      std::chrono::duration<double, std::milli>(std::chrono::steady_clock::now() - added).count());
  check(!targetFlags.empty() && (targetFlags.back() & fnd::kReachabilityFlagsReachable),
        "the target reports reachable");
  check(blockRuns == 1, "the block ran once");

  umount("/etc/resolv.conf");
  umount("/etc/hosts");
  unlink(hosts.c_str());
  unlink(resolv.c_str());
  rmdir(dir);
  fprintf(stderr, "%s\n", failures ? "FAILED" : "OK");
  return failures ? 1 : 0;
}

}  // namespace

int main(int argc, char** argv) {
  if (argc > 1 && strcmp(argv[1], "resolve") == 0) return resolveLater();
  std::string why;
  if (!enterNetworkNamespace(&why)) {
    fprintf(stderr, "cannot make a network namespace here (%s)\n", why.c_str());
    return 77;
  }
  // A fresh namespace starts with its loopback interface down.
  if (!setLoopback(false)) {
    fprintf(stderr, "cannot change the loopback interface: %s\n", strerror(errno));
    return 1;
  }

  // The platform target reports the flags at start: unreachable.
  auto target = fnd::NetworkReachability::createWithName("127.0.0.1");
  std::vector<uint32_t> targetFlags;
  target->setCallback([&](uint32_t flags) { targetFlags.push_back(flags); });
  check(target->scheduleWithMainRunLoop(), "the target is scheduled");
  check(runUntil([&] { return !targetFlags.empty(); }), "the target reports at start");
  check(!targetFlags.empty() && targetFlags[0] == 0, "unreachable at start");

  // The watcher (given a URL, as the sinks do) and a reachable operation.
  auto watcher = FRReachabilityFRCrash::reachabilityToHost("https://127.0.0.1:8443/api/store/");
  check(watcher != nullptr, "a watcher is made");
  if (!watcher) return 1;
  std::vector<bool> changes;
  watcher->setOnReachabilityChanged(
      [&](const std::shared_ptr<FRReachabilityFRCrash>& w) { changes.push_back(w->reachable()); });
  int blockRuns = 0;
  bool blockOnMain = false;
  auto operation = FRReachableOperationFRCrash::operationWithHost("127.0.0.1", false, [&] {
    ++blockRuns;
    blockOnMain = fnd::isMainThread();
  });
  check(operation->reachability() != nullptr, "the operation watches");
  check(watcher->updateFlags() && !watcher->reachable() && watcher->flags() == 0,
        "the watcher reads unreachable");
  fnd::RunLoop::drainPending();
  check(blockRuns == 0, "the block waits while the host is unreachable");

  // Link up: reachable, and the block runs once, on the main thread.
  auto linkUp = std::chrono::steady_clock::now();
  check(setLoopback(true), "loopback up");
  check(runUntil([&] { return watcher->reachable() && blockRuns > 0; }),
        "reachable after the link came up");
  fprintf(
      stderr, "link up to block run: %.1f ms\n",
      std::chrono::duration<double, std::milli>(std::chrono::steady_clock::now() - linkUp).count());
  check(blockRuns == 1 && blockOnMain, "the block ran once on the main thread");
  check(operation->reachability() == nullptr, "the operation stopped watching");
  check((watcher->flags() & fnd::kReachabilityFlagsReachable) != 0, "the reachable bit is set");

  // Down and up again: the watcher follows, the spent operation does not run again.
  check(setLoopback(false), "loopback down");
  check(runUntil([&] { return !watcher->reachable(); }), "unreachable after the link went down");
  check(setLoopback(true), "loopback up again");
  check(runUntil([&] { return watcher->reachable(); }), "reachable again");
  check(changes == std::vector<bool>({true, false, true}), "the watcher saw up, down, up");
  fnd::RunLoop::drainPending();
  check(blockRuns == 1, "the block did not run a second time");

  // A host that is reachable already: the block runs at the first reading.
  int secondRuns = 0;
  auto second =
      FRReachableOperationFRCrash::operationWithHost("localhost", false, [&] { ++secondRuns; });
  check(runUntil([&] { return secondRuns > 0; }), "a reachable host runs the block at once");
  fnd::RunLoop::drainPending();
  check(secondRuns == 1, "exactly once");

  fprintf(stderr, "target flags:");
  for (uint32_t f : targetFlags) fprintf(stderr, " 0x%x", f);
  fprintf(stderr, "\n%s\n", failures ? "FAILED" : "OK");
  return failures ? 1 : 0;
}
