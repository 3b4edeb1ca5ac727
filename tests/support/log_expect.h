// Assertions on a captured log that show the log when they fail:
//
//   log::ScopedCapture capture;
//   ...
//   EXPECT_TRUE(logged(capture, "Database opened"));
//   EXPECT_FALSE(logged(capture, "sk-secret"));
//
// Found by argument-dependent lookup, so no qualification is needed.
#pragma once

#include <string>
#include <string_view>

#include <gtest/gtest.h>

#include "base/log.h"

namespace quorvel::log {

// Whether a captured record contains `needle`. The result carries every
// captured message either way, so EXPECT_TRUE and EXPECT_FALSE alike print
// the log beside their failure.
inline ::testing::AssertionResult logged(const CaptureSink& sink, std::string_view needle) {
  ::testing::AssertionResult result =
      sink.contains(needle) ? ::testing::AssertionSuccess() : ::testing::AssertionFailure();
  std::string text = sink.text();
  result << (result ? "the captured log holds \"" : "the captured log lacks \"") << needle << "\"; it reads";
  if (text.empty()) return result << " nothing";
  return result << ":\n" << text;
}

inline ::testing::AssertionResult logged(ScopedCapture& capture, std::string_view needle) {
  return logged(capture.sink(), needle);
}

}  // namespace quorvel::log
