// The access table the framework checks plugin commands against: which
// command keys ("plugin:<name>|<command>") a calling window and page may run.
// It is built once with the application's configuration and only read
// afterwards, so lookups take no lock.
//
//   if (!table.allows("plugin:window|set_title", Caller{true, "main", "main"}))
//     reply.reject(acl_refusal_text(name));
#pragma once

#include <cstddef>
#include <cstdint>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "json/value.h"

namespace quorvel::framework {

// Who calls: a page the program serves itself (local) or one loaded from
// elsewhere, with its origin.
struct Caller {
  bool local = true;
  std::string_view window;
  std::string_view webview;
  std::string_view origin;  // only meaningful when not local
};

// One grant of a command key.
struct ResolvedEntry {
  // Local pages, or remote ones whose origin matches one of `remote_urls`.
  bool local = true;
  std::vector<std::string> remote_urls;
  // Glob patterns ('*', '?') matched against the calling window's label and
  // web view's label.
  std::vector<std::string> windows;
  std::vector<std::string> webviews;
  // Selects an entry of the command scopes.
  std::optional<std::uint64_t> scope_id;

  bool matches(const Caller& caller) const;
  bool operator==(const ResolvedEntry&) const = default;
};

// A scope's values, as the permission that brings them lists them.
struct Scope {
  std::vector<json::Value> allow;
  std::vector<json::Value> deny;
  bool operator==(const Scope&) const = default;
};

// Command key -> its grants, ordered by key (byte-wise), with a hash index
// beside the rows: the lookup runs on every plugin call, and hashing one key
// costs less than comparing it with the eight keys a binary search over the
// table's rows would. The index is open addressing over a power-of-two
// number of slots, so a lookup is one hash, a mask and mostly one compare
// (a standard hash map's prime bucket count costs a division per lookup,
// about as much again as the hash).
class CommandTable {
 public:
  using Row = std::pair<std::string, std::vector<ResolvedEntry>>;

  // Appends one grant; nothing is merged.
  void add(std::string_view key, ResolvedEntry entry);
  // The table that add() called for each grant in turn would build, made
  // with one sort instead of an insertion per grant.
  static CommandTable from_grants(std::vector<std::pair<std::string, ResolvedEntry>> grants);
  // The grants of `key`, or nullptr.
  const std::vector<ResolvedEntry>* find(std::string_view key) const;

  const std::vector<Row>& rows() const { return rows_; }
  bool empty() const { return rows_.empty(); }
  std::size_t entry_count() const;

 private:
  // Rebuilds slots_ after rows_ changed.
  void index_rows();
  // Where the probe for `key` starts, and the slot after `at`, wrapping.
  std::size_t home_slot(std::string_view key) const {
    return std::hash<std::string_view>{}(key) & (slots_.size() - 1);
  }
  std::size_t next_slot(std::size_t at) const { return (at + 1) & (slots_.size() - 1); }

  std::vector<Row> rows_;
  // A key's row position + 1 at its hash's slot or the next free one after
  // it; 0 is a free slot. At least twice as many slots as rows.
  std::vector<std::uint32_t> slots_;
};

struct PermissionTable {
  CommandTable allowed;
  CommandTable denied;
  std::map<std::uint64_t, Scope> command_scopes;
  // By permission namespace ("fs").
  std::map<std::string, Scope> global_scopes;
  // Whether names without the "plugin:" prefix are looked up too.
  bool app_command_check = false;

  // Whether the table governs `name` at all.
  bool governs(std::string_view name) const;
  // A denied key is refused outright; otherwise one grant must match the
  // caller.
  bool allows(std::string_view key, const Caller& caller) const;
};

// The one answer to a refused call.
std::string acl_refusal_text(std::string_view command);

// Glob match of a label: '*' any run, '?' one byte, everything else literal.
bool glob_matches(std::string_view pattern, std::string_view text);

}  // namespace quorvel::framework
