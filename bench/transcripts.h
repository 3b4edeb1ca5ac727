// Generated meeting transcripts of a given length, the same bytes on every
// run: timestamped English speaker lines, or CJK sentences.
#pragma once

#include <cstddef>
#include <iterator>
#include <random>
#include <string>

#include "base/format.h"

namespace quorvel::bench {

inline std::string english_transcript(std::size_t chars) {
  const char* words[] = {"the", "budget", "we", "should", "review", "timeline", "before", "Friday", "and",
                         "customer", "feedback", "was", "positive", "about", "release", "plan", "team", "next"};
  std::mt19937 random(7);
  std::string out;
  int line = 0;
  while (out.size() < chars) {
    out +=
        quorvel::format("[{:02}:{:02}:{:02}] Speaker {}: ", line / 3600 % 24, line / 60 % 60, line % 60, line % 4 + 1);
    ++line;
    const int sentences = 1 + static_cast<int>(random() % 3);
    for (int s = 0; s < sentences; ++s) {
      const int n = 6 + static_cast<int>(random() % 12);
      for (int w = 0; w < n; ++w) {
        out += words[random() % std::size(words)];
        out += w + 1 < n ? " " : ". ";
      }
    }
    out += "\n";
  }
  return out;
}

// At least `chars` characters (three bytes each, but the line ends).
inline std::string cjk_transcript(std::size_t chars) {
  const char* glyphs[] = {"会", "议", "预", "算", "时", "间", "表", "客", "户", "反", "馈", "发", "布", "计",
                          "划", "团", "队", "下", "周", "我", "们", "应", "该", "检", "查"};
  std::mt19937 random(11);
  std::string out;
  std::size_t count = 0;
  while (count < chars) {
    const int n = 10 + static_cast<int>(random() % 30);
    for (int i = 0; i < n; ++i) out += glyphs[random() % std::size(glyphs)];
    out += "。\n";
    count += static_cast<std::size_t>(n) + 2;
  }
  return out;
}

}  // namespace quorvel::bench
