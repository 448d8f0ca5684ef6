#include "platform/appkit/NSWorkspace.h"

#include <dirent.h>
#include <fcntl.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cstdio>
#include <cstdlib>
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

// State letter and start time (clock ticks since boot) of a process from /proc/PID/stat; false
// when it is gone.
bool processState(pid_t pid, char* state, unsigned long long* startTime) {
  char path[64];
  snprintf(path, sizeof path, "/proc/%d/stat", static_cast<int>(pid));
  FILE* f = fopen(path, "re");
  if (!f) return false;
  char buffer[1024];
  size_t n = fread(buffer, 1, sizeof buffer - 1, f);
  fclose(f);
  buffer[n] = '\0';
  // The name in parentheses may hold spaces and ")": the fields start after the last ")".
  const char* p = strrchr(buffer, ')');
  if (!p) return false;
  *state = p[2];
  // Field 22 is the start time; the state is field 3.
  const char* field = p + 2;
  for (int i = 3; i < 22 && field; ++i) {
    field = strchr(field, ' ');
    if (field) ++field;
  }
  *startTime = field ? strtoull(field, nullptr, 10) : 0;
  return true;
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
    char state = 0;
    unsigned long long start = 0;
    if (!processState(pid, &state, &start) || state == 'Z') continue;
    found.push_back(std::make_shared<NSRunningApplication>(pid, bundleIdentifier, *program, start));
  }
  return found;
}

bool NSRunningApplication::terminate() {
  return kill(pid_, SIGTERM) == 0;
}

bool NSRunningApplication::isTerminated() const {
  char state = 0;
  unsigned long long start = 0;
  if (!processState(pid_, &state, &start)) return true;
  return state == 'Z' || state == 'X' || (startTime_ != 0 && start != startTime_);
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
