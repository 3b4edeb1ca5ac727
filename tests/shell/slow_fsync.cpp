// A slow disk for a program it is preloaded into: every fsync and fdatasync
// waits QUORVEL_TEST_FSYNC_DELAY_MS milliseconds (100 when unset) before the
// real call, so that a first-launch migration lasts long enough for a test
// to act while it runs.
#include <dlfcn.h>
#include <time.h>

#include <cerrno>
#include <cstdlib>

namespace {

long delay_ms() {
  static const long value = [] {
    const char* given = std::getenv("QUORVEL_TEST_FSYNC_DELAY_MS");
    return given != nullptr ? std::strtol(given, nullptr, 10) : 100L;
  }();
  return value;
}

void wait_a_while() {
  timespec left{delay_ms() / 1000, (delay_ms() % 1000) * 1'000'000L};
  while (::nanosleep(&left, &left) != 0 && errno == EINTR) {
  }
}

using SyncCall = int (*)(int);

SyncCall next(const char* name) { return reinterpret_cast<SyncCall>(::dlsym(RTLD_NEXT, name)); }

int slowed(SyncCall real, int fd) {
  const int saved = errno;
  wait_a_while();
  errno = saved;
  if (real == nullptr) {
    errno = ENOSYS;
    return -1;
  }
  return real(fd);
}

}  // namespace

extern "C" int fsync(int fd) {
  static const SyncCall real = next("fsync");
  return slowed(real, fd);
}

extern "C" int fdatasync(int fd) {
  static const SyncCall real = next("fdatasync");
  return slowed(real, fd);
}
