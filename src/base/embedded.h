// Files put into the program at build time with quorvel_embed() (CMake).
#pragma once

#include <span>

#define QUORVEL_DECLARE_EMBEDDED(sym)                          \
  extern "C" const unsigned char quorvel_embedded_##sym##_begin[]; \
  extern "C" const unsigned char quorvel_embedded_##sym##_end[]

#define QUORVEL_EMBEDDED(sym)                                        \
  std::span<const unsigned char>(quorvel_embedded_##sym##_begin,     \
                                 quorvel_embedded_##sym##_end)
