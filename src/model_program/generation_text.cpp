#include "model_program/generation_text.h"

#include <algorithm>

#include "base/unicode.h"

namespace quorvel::model_program {

std::optional<size_t> find_stop(std::string_view text, size_t new_from, const std::vector<std::string>& stops) {
  std::optional<size_t> best;
  for (const std::string& stop : stops) {
    if (stop.empty() || stop.size() > text.size()) continue;
    // An occurrence that ends after new_from starts after new_from - size.
    size_t start = new_from >= stop.size() ? new_from - stop.size() + 1 : 0;
    size_t at = text.find(stop, start);
    if (at != std::string_view::npos && (!best || at < *best)) best = at;
  }
  return best;
}

namespace {

// How many bytes a character with this lead byte has; 0 when it cannot lead.
size_t sequence_length(unsigned char lead) {
  if (lead < 0x80) return 1;
  if (lead >= 0xC2 && lead <= 0xDF) return 2;
  if (lead >= 0xE0 && lead <= 0xEF) return 3;
  if (lead >= 0xF0 && lead <= 0xF4) return 4;
  return 0;
}

// Whether the byte may stand second after this lead (the ranges that keep
// out overlong forms, surrogates and values above U+10FFFF).
bool valid_second(unsigned char lead, unsigned char b) {
  switch (lead) {
    case 0xE0: return b >= 0xA0 && b <= 0xBF;
    case 0xED: return b >= 0x80 && b <= 0x9F;
    case 0xF0: return b >= 0x90 && b <= 0xBF;
    case 0xF4: return b >= 0x80 && b <= 0x8F;
    default: return b >= 0x80 && b <= 0xBF;
  }
}

// The length of an unfinished but so far valid character at the end, or 0.
size_t unfinished_tail(std::string_view raw) {
  size_t n = raw.size();
  for (size_t back = 1; back <= 3 && back <= n; ++back) {
    auto lead = static_cast<unsigned char>(raw[n - back]);
    if (lead >= 0x80 && lead <= 0xBF) continue;  // a continuation byte
    size_t need = sequence_length(lead);
    if (need <= back) return 0;
    for (size_t i = 1; i < back; ++i) {
      auto b = static_cast<unsigned char>(raw[n - back + i]);
      if (i == 1 ? !valid_second(lead, b) : (b < 0x80 || b > 0xBF)) return 0;
    }
    return back;
  }
  return 0;
}

}  // namespace

std::string finish_utf8(std::string_view raw) {
  raw.remove_suffix(unfinished_tail(raw));
  return unicode::make_valid_utf8(raw);
}

}  // namespace quorvel::model_program
