/* Records every program a process tree starts, for scripts/check-deps.
 *
 *   cc -shared -fPIC -O2 -o exec-recorder.so scripts/exec-recorder.c -ldl
 *   QUAVE_EXEC_LOG=/path/log LD_PRELOAD=$PWD/exec-recorder.so ctest ...
 *
 * Appends one line per exec or spawn to $QUAVE_EXEC_LOG: the path of the program started. The
 * wrappers run between fork and exec, so they only use async-signal-safe calls and a stack buffer;
 * the real functions are looked up at load time. */
#define _GNU_SOURCE
#include <dlfcn.h>
#include <fcntl.h>
#include <spawn.h>
#include <stdarg.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <unistd.h>

typedef int (*execve_fn)(const char*, char* const[], char* const[]);
typedef int (*execv_fn)(const char*, char* const[]);
typedef int (*spawn_fn)(pid_t*, const char*, const posix_spawn_file_actions_t*,
                        const posix_spawnattr_t*, char* const[], char* const[]);

static execve_fn real_execve, real_execvpe;
static execv_fn real_execv, real_execvp;
static spawn_fn real_posix_spawn, real_posix_spawnp;
static int (*real_system)(const char*);
static FILE* (*real_popen)(const char*, const char*);
static char log_path[4096];

__attribute__((constructor)) static void recorder_init(void) {
  real_execve = (execve_fn)dlsym(RTLD_NEXT, "execve");
  real_execvpe = (execve_fn)dlsym(RTLD_NEXT, "execvpe");
  real_execv = (execv_fn)dlsym(RTLD_NEXT, "execv");
  real_execvp = (execv_fn)dlsym(RTLD_NEXT, "execvp");
  real_posix_spawn = (spawn_fn)dlsym(RTLD_NEXT, "posix_spawn");
  real_posix_spawnp = (spawn_fn)dlsym(RTLD_NEXT, "posix_spawnp");
  real_system = (int (*)(const char*))dlsym(RTLD_NEXT, "system");
  real_popen = (FILE * (*)(const char*, const char*)) dlsym(RTLD_NEXT, "popen");
  const char* p = getenv("QUAVE_EXEC_LOG");
  if (p && strlen(p) < sizeof log_path) strcpy(log_path, p);
}

static void append_line(const char* program) {
  char line[4096];
  size_t n = strlen(program);
  if (n >= sizeof line) return;
  memcpy(line, program, n);
  line[n] = '\n';
  int fd = open(log_path, O_WRONLY | O_APPEND | O_CREAT | O_CLOEXEC, 0644);
  if (fd < 0) return;
  /* One write per line: appends of this size do not interleave. */
  ssize_t ignored = write(fd, line, n + 1);
  (void)ignored;
  close(fd);
}

/* Records the program that the exec will start: a path as given if it can run, a bare name
 * resolved along PATH the way the exec calls search it. Failed attempts are not recorded. */
static void record(const char* program) {
  if (!log_path[0] || !program || !program[0]) return;
  if (strchr(program, '/')) {
    if (access(program, X_OK) == 0) append_line(program);
    return;
  }
  const char* path = getenv("PATH");
  if (!path) path = "/bin:/usr/bin";
  size_t name_len = strlen(program);
  char candidate[4096];
  while (*path) {
    const char* end = strchr(path, ':');
    size_t dir_len = end ? (size_t)(end - path) : strlen(path);
    if (dir_len + 1 + name_len < sizeof candidate) {
      size_t n = 0;
      if (dir_len == 0) {
        candidate[n++] = '.';
      } else {
        memcpy(candidate, path, dir_len);
        n = dir_len;
      }
      candidate[n++] = '/';
      memcpy(candidate + n, program, name_len + 1);
      if (access(candidate, X_OK) == 0) {
        append_line(candidate);
        return;
      }
    }
    if (!end) break;
    path = end + 1;
  }
}

int execve(const char* path, char* const argv[], char* const envp[]) {
  record(path);
  return real_execve(path, argv, envp);
}

int execvpe(const char* file, char* const argv[], char* const envp[]) {
  record(file);
  return real_execvpe(file, argv, envp);
}

int execv(const char* path, char* const argv[]) {
  record(path);
  return real_execv(path, argv);
}

int execvp(const char* file, char* const argv[]) {
  record(file);
  return real_execvp(file, argv);
}

/* The list forms gather their arguments and go through the vector forms above. */
#define MAX_LIST_ARGS 256
#define COLLECT_ARGS(first, argv, ap)       \
  char* argv[MAX_LIST_ARGS];                \
  {                                         \
    size_t i = 0;                           \
    char* a = (char*)(first);               \
    argv[i++] = a;                          \
    while (a) {                             \
      a = va_arg(ap, char*);                \
      if (i < MAX_LIST_ARGS) argv[i++] = a; \
    }                                       \
    argv[MAX_LIST_ARGS - 1] = NULL;         \
  }

int execl(const char* path, const char* arg, ...) {
  va_list ap;
  va_start(ap, arg);
  COLLECT_ARGS(arg, argv, ap);
  va_end(ap);
  return execv(path, argv);
}

int execlp(const char* file, const char* arg, ...) {
  va_list ap;
  va_start(ap, arg);
  COLLECT_ARGS(arg, argv, ap);
  va_end(ap);
  return execvp(file, argv);
}

int execle(const char* path, const char* arg, ...) {
  va_list ap;
  va_start(ap, arg);
  COLLECT_ARGS(arg, argv, ap);
  char* const* envp = va_arg(ap, char* const*);
  va_end(ap);
  return execve(path, argv, envp);
}

/* Both run the shell through libc's own spawn, which the wrappers below do not see. */
int system(const char* command) {
  if (command) record("/bin/sh");
  return real_system(command);
}

FILE* popen(const char* command, const char* mode) {
  record("/bin/sh");
  return real_popen(command, mode);
}

int posix_spawn(pid_t* pid, const char* path, const posix_spawn_file_actions_t* actions,
                const posix_spawnattr_t* attr, char* const argv[], char* const envp[]) {
  record(path);
  return real_posix_spawn(pid, path, actions, attr, argv, envp);
}

int posix_spawnp(pid_t* pid, const char* file, const posix_spawn_file_actions_t* actions,
                 const posix_spawnattr_t* attr, char* const argv[], char* const envp[]) {
  record(file);
  return real_posix_spawnp(pid, file, actions, attr, argv, envp);
}
