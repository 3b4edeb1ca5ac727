// Writes the IPC command reference (shell/command_reference.h) to the file
// given, for `make commands-doc`.
#include <cstdio>

#include "platform/atomic_file.h"
#include "shell/command_reference.h"

int main(int argc, char** argv) {
  if (argc != 2) {
    std::fprintf(stderr, "usage: %s <file to write>\n", argv[0]);
    return 2;
  }
  const auto written = quorvel::platform::write_file_atomically(
      argv[1], quorvel::shell::command_reference(quorvel::shell::command_table()));
  if (!written) {
    std::fprintf(stderr, "%s: cannot write %s: %s\n", argv[0], argv[1], written.error().c_str());
    return 1;
  }
  return 0;
}
