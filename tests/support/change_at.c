// Preloaded into a test server: rewrites a file in place at a chosen byte of the server's own read
// of it, as rsync --inplace or a database would while a client copies it. The server then sends
// the old file's head and the new file's tail, whatever its reads are (read, pread, sendfile).
//
// Only files whose name ends in VARNEL_CHANGE_NAME are watched, told apart when the server opens
// them, so that other reads cost nothing and a sandboxed process makes no call it may not. For
// those, VARNEL_CHANGE_PLAN names a plan file: the file's path on a line, the byte, then the new
// content (of the file's size) to the end. The first read of that file to reach the byte takes
// the plan (renames it to PLAN.done, so it acts once), writes the content over the file and moves
// its time on by two minutes.
#define _GNU_SOURCE
#include <dlfcn.h>
#include <fcntl.h>
#include <stdarg.h>
#include <stdint.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <sys/sendfile.h>
#include <sys/stat.h>
#include <unistd.h>

// The two settings, taken when the library loads: servers clear their environment later.
static char change_name[256];
static char change_plan[4096];

struct plan {
  char path[4096];
  off_t at;
  char* content;
  size_t length;
};

static int read_plan(const char* name, struct plan* p) {
  const int fd = open(name, O_RDONLY | O_CLOEXEC);
  if (fd < 0) return 0;
  struct stat st;
  if (fstat(fd, &st) != 0 || st.st_size <= 0) {
    close(fd);
    return 0;
  }
  char* text = malloc((size_t)st.st_size + 1);
  ssize_t got = text ? pread(fd, text, (size_t)st.st_size, 0) : -1;
  close(fd);
  if (got != st.st_size) {
    free(text);
    return 0;
  }
  text[got] = '\0';
  char* nl1 = memchr(text, '\n', (size_t)got);
  char* nl2 = nl1 ? memchr(nl1 + 1, '\n', (size_t)(text + got - nl1 - 1)) : NULL;
  if (!nl2 || (size_t)(nl1 - text) >= sizeof p->path) {
    free(text);
    return 0;
  }
  memcpy(p->path, text, (size_t)(nl1 - text));
  p->path[nl1 - text] = '\0';
  p->at = (off_t)strtoll(nl1 + 1, NULL, 10);
  p->length = (size_t)(text + got - nl2 - 1);
  p->content = malloc(p->length ? p->length : 1);
  if (p->content) memcpy(p->content, nl2 + 1, p->length);
  free(text);
  return p->content != NULL;
}

static void rewrite(const struct plan* p) {
  const int fd = open(p->path, O_WRONLY | O_CLOEXEC);
  if (fd < 0) return;
  struct stat st;
  if (fstat(fd, &st) == 0 && pwrite(fd, p->content, p->length, 0) == (ssize_t)p->length) {
    struct timespec times[2] = {{0, UTIME_OMIT}, st.st_mtim};
    times[1].tv_sec += 120;
    (void)futimens(fd, times);
  }
  close(fd);
}

// How much of `count` bytes read from `fd` at `pos` may be read now. A read that reaches the
// plan's byte carries the plan out first; with `cut`, one that would pass it is cut short there
// and the next begins at it (a sendfile loop goes on; an SFTP server would answer a short read,
// which clients take as the end, so reads are not cut and the change comes at a read's start).
static size_t allowed(int fd, off_t pos, size_t count, int cut) {
  const char* name = change_plan;
  struct stat st;
  if (!*name || count == 0 || fstat(fd, &st) != 0) return count;
  struct plan p;
  if (!read_plan(name, &p)) return count;
  struct stat target;
  const int same = stat(p.path, &target) == 0 && target.st_dev == st.st_dev && target.st_ino == st.st_ino;
  const int reaches = same && pos <= p.at && (off_t)(pos + count) > p.at;
  if (reaches && cut && pos < p.at) {
    count = (size_t)(p.at - pos);
  } else if (reaches) {
    char done[4200];
    snprintf(done, sizeof done, "%s.done", name);
    if (rename(name, done) == 0) rewrite(&p);
  }
  free(p.content);
  return count;
}

// The watched file the server has open, or -1.
static int watched = -1;

// The real calls, found when the library loads (or at their first use, by a library loaded
// earlier): a sandboxed process then looks nothing up.
static int (*real_open)(const char*, int, ...);
static int (*real_open64)(const char*, int, ...);
static int (*real_openat)(int, const char*, int, ...);
static int (*real_close)(int);
static ssize_t (*real_read)(int, void*, size_t);
static ssize_t (*real_pread)(int, void*, size_t, off_t);
static ssize_t (*real_sendfile)(int, int, off_t*, size_t);

#define FIND(var, name) \
  if (!var) *(void**)&var = dlsym(RTLD_NEXT, name)

static void take_setting(char* to, size_t size, const char* name) {
  const char* value = getenv(name);
  if (value && strlen(value) < size) strcpy(to, value);
}

__attribute__((constructor)) static void find_real_calls(void) {
  take_setting(change_name, sizeof change_name, "VARNEL_CHANGE_NAME");
  take_setting(change_plan, sizeof change_plan, "VARNEL_CHANGE_PLAN");
  FIND(real_open, "open");
  FIND(real_open64, "open64");
  FIND(real_openat, "openat");
  FIND(real_close, "close");
  FIND(real_read, "read");
  FIND(real_pread, "pread");
  FIND(real_sendfile, "sendfile");
}

static void watch(int fd, int flags, const char* path) {
  const char* name = change_name;
  if (fd < 0 || (flags & O_ACCMODE) != O_RDONLY || !*name || !path) return;
  const size_t n = strlen(name), m = strlen(path);
  if (m >= n && strcmp(path + m - n, name) == 0) watched = fd;
}

#define MODE_ARG(flags)                  \
  mode_t mode = 0;                       \
  if ((flags) & (O_CREAT | O_TMPFILE)) { \
    va_list ap;                          \
    va_start(ap, flags);                 \
    mode = va_arg(ap, mode_t);           \
    va_end(ap);                          \
  }

int open(const char* path, int flags, ...) {
  MODE_ARG(flags);
  FIND(real_open, "open");
  const int fd = real_open(path, flags, mode);
  watch(fd, flags, path);
  return fd;
}

int open64(const char* path, int flags, ...) {
  MODE_ARG(flags);
  FIND(real_open64, "open64");
  const int fd = real_open64(path, flags, mode);
  watch(fd, flags, path);
  return fd;
}

int openat(int dir, const char* path, int flags, ...) {
  MODE_ARG(flags);
  FIND(real_openat, "openat");
  const int fd = real_openat(dir, path, flags, mode);
  watch(fd, flags, path);
  return fd;
}

// What calls of open with two arguments become where the server was built fortified.
int __open_2(const char* path, int flags) { return open(path, flags); }
int __open64_2(const char* path, int flags) { return open64(path, flags); }

int close(int fd) {
  FIND(real_close, "close");
  if (fd == watched) watched = -1;
  return real_close(fd);
}

ssize_t read(int fd, void* buf, size_t count) {
  FIND(real_read, "read");
  if (fd == watched) {
    const off_t pos = lseek(fd, 0, SEEK_CUR);
    if (pos >= 0) count = allowed(fd, pos, count, 0);
  }
  return real_read(fd, buf, count);
}

ssize_t pread(int fd, void* buf, size_t count, off_t offset) {
  FIND(real_pread, "pread");
  if (fd == watched) count = allowed(fd, offset, count, 0);
  return real_pread(fd, buf, count, offset);
}

ssize_t pread64(int fd, void* buf, size_t count, off_t offset) { return pread(fd, buf, count, offset); }

ssize_t sendfile(int out, int in, off_t* offset, size_t count) {
  FIND(real_sendfile, "sendfile");
  if (in == watched) {
    const off_t pos = offset ? *offset : lseek(in, 0, SEEK_CUR);
    if (pos >= 0) count = allowed(in, pos, count, 1);
  }
  return real_sendfile(out, in, offset, count);
}

ssize_t sendfile64(int out, int in, off_t* offset, size_t count) { return sendfile(out, in, offset, count); }
