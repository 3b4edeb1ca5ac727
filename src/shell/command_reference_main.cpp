// Writes the IPC command reference (shell/command_reference.h) to the file
// given, for `make commands-doc`.
#include <cstdio>
#include <fstream>

#include "shell/command_reference.h"

int main(int argc, char** argv) {
  if (argc != 2) {
    std::fprintf(stderr, "usage: %s <file to write>\n", argv[0]);
    return 2;
  }
  std::ofstream out(argv[1], std::ios::binary | std::ios::trunc);
  out << quorvel::shell::command_reference(quorvel::shell::command_table());
  out.close();
  if (!out) {
    std::fprintf(stderr, "%s: cannot write %s\n", argv[0], argv[1]);
    return 1;
  }
  return 0;
}
