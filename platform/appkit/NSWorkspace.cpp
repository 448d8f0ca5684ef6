#include "platform/appkit/NSWorkspace.h"

#include <dirent.h>
#include <fcntl.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cstring>
#include <thread>

#include "platform/appkit/DesktopEntry.h"
#include "platform/foundation/Log.h"
#include "platform/foundation/Task.h"

extern char** environ;

namespace appkit {

namespace {

// The executable of a process, as /proc shows it. A program replaced on disk while it runs (an
// update installed over a running player) shows " (deleted)" after its path; it is still that
// program.
std::string processExecutable(pid_t pid) {
  char link[64];
  snprintf(link, sizeof link, "/proc/%d/exe", static_cast<int>(pid));
  char buffer[4096];
  ssize_t n = readlink(link, buffer, sizeof buffer - 1);
  if (n <= 0) return {};
  std::string path(buffer, static_cast<size_t>(n));
  static const std::string kDeleted = " (deleted)";
  if (path.size() > kDeleted.size() &&
      path.compare(path.size() - kDeleted.size(), kDeleted.size(), kDeleted) == 0) {
    path.resize(path.size() - kDeleted.size());
  }
  return path;
}

}  // namespace

std::vector<std::shared_ptr<NSRunningApplication>>
NSRunningApplication::runningApplicationsWithBundleIdentifier(const std::string& bundleIdentifier) {
  std::vector<std::shared_ptr<NSRunningApplication>> found;
  auto entry = findDesktopEntry(bundleIdentifier);
  if (!entry) return found;
  auto program = resolveProgram(entry->exec.front());
  if (!program) return found;

  std::vector<pid_t> pids;
  if (DIR* proc = opendir("/proc")) {
    while (dirent* d = readdir(proc)) {
      char* end = nullptr;
      long pid = strtol(d->d_name, &end, 10);
      if (pid <= 0 || *end != '\0' || pid == getpid()) continue;
      if (processExecutable(static_cast<pid_t>(pid)) == *program) {
        pids.push_back(static_cast<pid_t>(pid));
      }
    }
    closedir(proc);
  }
  std::sort(pids.begin(), pids.end());
  for (pid_t pid : pids) {
    found.push_back(std::make_shared<NSRunningApplication>(pid, bundleIdentifier, *program));
  }
  return found;
}

bool NSRunningApplication::terminate() {
  return kill(pid_, SIGTERM) == 0;
}

NSWorkspace& NSWorkspace::sharedWorkspace() {
  static NSWorkspace* workspace = new NSWorkspace();
  return *workspace;
}

bool NSWorkspace::launchAppWithBundleIdentifier(const std::string& bundleIdentifier, unsigned long,
                                                const void*, std::string* launchIdentifier) {
  auto entry = findDesktopEntry(bundleIdentifier);
  if (!entry) {
    fnd::consoleLog("No application with the bundle identifier %@ is installed", bundleIdentifier);
    return false;
  }
  std::vector<char*> argv;
  for (auto& arg : entry->exec) argv.push_back(arg.data());
  argv.push_back(nullptr);

  // Its own session, default signal handling and an empty signal mask: the application must not
  // inherit what this process set up for itself, nor end with it.
  posix_spawnattr_t attr;
  fnd::initCleanSpawnAttributes(&attr, POSIX_SPAWN_SETSID);
  // Detached also from this process's terminal and pipes: whoever reads this process's output
  // must not wait for the application too.
  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  posix_spawn_file_actions_addopen(&actions, 0, "/dev/null", O_RDONLY, 0);
  posix_spawn_file_actions_addopen(&actions, 1, "/dev/null", O_WRONLY, 0);
  posix_spawn_file_actions_addopen(&actions, 2, "/dev/null", O_WRONLY, 0);
  pid_t pid = -1;
  int rc = posix_spawnp(&pid, argv[0], &actions, &attr, argv.data(), environ);
  posix_spawn_file_actions_destroy(&actions);
  posix_spawnattr_destroy(&attr);
  if (rc != 0) {
    fnd::consoleLog("Could not start %@: %@", entry->exec.front(), strerror(rc));
    return false;
  }
  // Nobody else waits for it: reap it when it ends so that it leaves no zombie behind while this
  // process still runs. When this process ends first, init adopts it.
  std::thread([pid] {
    int status;
    while (waitpid(pid, &status, 0) < 0 && errno == EINTR) {
    }
  }).detach();
  if (launchIdentifier) *launchIdentifier = std::to_string(pid);
  return true;
}

}  // namespace appkit
