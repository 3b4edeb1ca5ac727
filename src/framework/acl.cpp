/*
 * Decides whether a caller may run a command key. PermissionTable::allows first looks in the
 * denied table, then asks each grant of the key in the allowed table whether it matches the
 * caller, using glob patterns. CommandTable keeps its rows sorted by key and finds them through a
 * separate slot index, which has to be rebuilt whenever row positions change.
 */
#include "framework/acl.h"

#include <algorithm>

#include "base/format.h"

namespace quorvel::framework {
namespace {

bool any_matches(const std::vector<std::string>& patterns, std::string_view text) {
  for (const std::string& p : patterns)
    if (glob_matches(p, text)) return true;
  return false;
}

}  // namespace

bool glob_matches(std::string_view pattern, std::string_view text) {
  // Backtracks only to the last '*', which is enough for '*' and '?'.
  std::size_t p = 0, t = 0;
  // The last '*' seen, and the text position where the next retry begins. For "ma*n" on "main",
  // the star first takes nothing, 'n' fails against 'i', so the star takes 'i' and 'n' then
  // matches.
  std::size_t star = std::string_view::npos, resume = 0;
  while (t < text.size()) {
    // A '*' in the pattern is kept out of the literal comparison, so it stays a wildcard even when
    // the text holds a '*' there.
    if (p < pattern.size() && (pattern[p] == '?' || (pattern[p] != '*' && pattern[p] == text[t]))) {
      ++p;
      ++t;
    } else if (p < pattern.size() && pattern[p] == '*') {
      star = p++;
      resume = t;
    } else if (star != std::string_view::npos) {
      p = star + 1;
      t = ++resume;
    } else {
      return false;
    }
  }
  while (p < pattern.size() && pattern[p] == '*') ++p;
  return p == pattern.size();
}

bool ResolvedEntry::matches(const Caller& caller) const {
  // A local caller needs the local flag; a remote one needs a matching origin, whatever that flag
  // says. An empty pattern list matches nothing, so a grant without windows and webviews admits
  // nobody.
  if (caller.local ? !local : !any_matches(remote_urls, caller.origin)) return false;
  return any_matches(webviews, caller.webview) || any_matches(windows, caller.window);
}

void CommandTable::add(std::string_view key, ResolvedEntry entry) {
  auto at = std::lower_bound(rows_.begin(), rows_.end(), key,
                             [](const Row& row, std::string_view k) { return row.first < k; });
  if (at == rows_.end() || at->first != key) {
    at = rows_.insert(at, Row{std::string(key), {}});
    at->second.push_back(std::move(entry));
    // The insertion moved every later row, so their stored positions are stale. Appending to an
    // existing row moves none and needs no rebuild.
    index_rows();
  } else {
    at->second.push_back(std::move(entry));
  }
}

void CommandTable::index_rows() {
  // Five rows need at least 10 slots and get 16. The power of two lets the mask stand in for a
  // modulo, and the free half guarantees that a probe ends.
  std::size_t size = 8;
  while (size < 2 * rows_.size()) size *= 2;
  slots_.assign(size, 0);
  for (std::size_t i = 0; i < rows_.size(); ++i) {
    std::size_t at = home_slot(rows_[i].first);
    while (slots_[at] != 0) at = next_slot(at);
    slots_[at] = static_cast<std::uint32_t>(i + 1);
  }
}

CommandTable CommandTable::from_grants(std::vector<std::pair<std::string, ResolvedEntry>> grants) {
  // A stable order of the grants' indices: the grants of one key keep the
  // order they were given in, as appending them one by one keeps it.
  std::vector<std::size_t> order(grants.size());
  for (std::size_t i = 0; i < order.size(); ++i) order[i] = i;
  std::stable_sort(order.begin(), order.end(),
                   [&](std::size_t a, std::size_t b) { return grants[a].first < grants[b].first; });
  CommandTable table;
  for (std::size_t i = 0; i < order.size();) {
    // The end of the run is found before the key is moved out, since the comparison reads that
    // key.
    std::size_t end = i + 1;
    while (end < order.size() && grants[order[end]].first == grants[order[i]].first) ++end;
    Row& row = table.rows_.emplace_back(std::move(grants[order[i]].first), std::vector<ResolvedEntry>{});
    row.second.reserve(end - i);
    for (; i < end; ++i) row.second.push_back(std::move(grants[order[i]].second));
  }
  table.index_rows();
  return table;
}

const std::vector<ResolvedEntry>* CommandTable::find(std::string_view key) const {
  // Without slots the mask would wrap to all ones and the probe would read out of range.
  if (slots_.empty()) return nullptr;
  for (std::size_t at = home_slot(key);; at = next_slot(at)) {
    const std::uint32_t slot = slots_[at];
    if (slot == 0) return nullptr;
    const Row& row = rows_[slot - 1];
    if (row.first == key) return &row.second;
  }
}

std::size_t CommandTable::entry_count() const {
  std::size_t n = 0;
  for (const Row& row : rows_) n += row.second.size();
  return n;
}

bool PermissionTable::governs(std::string_view name) const {
  return name.starts_with("plugin:") || app_command_check;
}

bool PermissionTable::allows(std::string_view key, const Caller& caller) const {
  // The denied row's own window and origin patterns are not consulted: its presence refuses every
  // caller.
  if (!denied.empty() && denied.find(key)) return false;
  const auto* granted = allowed.find(key);
  if (!granted) return false;
  return std::any_of(granted->begin(), granted->end(), [&](const ResolvedEntry& e) { return e.matches(caller); });
}

std::string acl_refusal_text(std::string_view command) {
  return quorvel::format("Command {} not allowed by ACL", command);
}

}  // namespace quorvel::framework
