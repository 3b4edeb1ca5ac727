// A library named like a CPU backend. Loading it leaves a file behind in the
// working folder, so a test can tell whether a program ever loaded it.
#include <fcntl.h>
#include <unistd.h>

namespace {

__attribute__((constructor)) void leave_mark() {
  int fd = ::open("decoy-backend-was-loaded", O_CREAT | O_WRONLY | O_CLOEXEC, 0644);
  if (fd >= 0) ::close(fd);
}

}  // namespace

// Scores above every real backend, so a search that sees it would pick it.
extern "C" int ggml_backend_score() { return 1 << 20; }
