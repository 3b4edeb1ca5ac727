// Checks shared by the tests of the libraries opened on first use.
#pragma once

#include <string>
#include <string_view>

#include <gtest/gtest.h>

#include "base/shared_library.h"

namespace quorvel::testing {

// A table opened from a file that is not installed fails with the table's
// own text, then the file's name and the loader's reason.
template <class Table>
void expect_missing_library_named(const LazyLibrary<Table>& library, std::string_view text) {
  constexpr const char* kMissing = "libquorvel-no-such-library.so.0";
  auto opened = Table::open({kMissing, library.names().unavailable});
  ASSERT_FALSE(opened);
  EXPECT_TRUE(opened.error().starts_with(std::string(text) + kMissing + ": ")) << opened.error();
}

}  // namespace quorvel::testing
