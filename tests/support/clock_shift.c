// Preloaded into a test server after libfaketime, which shifts the server's clock: the files the
// server writes then carry that clock, as on a machine whose clock is off, instead of the kernel's
// true time. A time the server sets afterwards (MFMT) still wins.
#define _GNU_SOURCE
#include <dlfcn.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <time.h>
#include <unistd.h>

int close(int fd) {
  static int (*real_close)(int);
  if (!real_close) real_close = (int (*)(int))dlsym(RTLD_NEXT, "close");
  const int flags = fcntl(fd, F_GETFL);
  struct stat st;
  if (flags >= 0 && (flags & O_ACCMODE) != O_RDONLY && fstat(fd, &st) == 0 && S_ISREG(st.st_mode)) {
    struct timespec times[2] = {{0, UTIME_OMIT}, {0, 0}};
    clock_gettime(CLOCK_REALTIME, &times[1]);  // the shifted clock
    (void)futimens(fd, times);
  }
  return real_close(fd);
}
