// A fresh folder per test, removed afterwards.
#pragma once

#include "support/temp_dir.h"

namespace quorvel::database::testing {

class TempDir : public quorvel::testing::TempDir {
 public:
  TempDir() : quorvel::testing::TempDir("quorvel-db") {}
};

}  // namespace quorvel::database::testing
