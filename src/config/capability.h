// The main window's capability and the permission table it resolves to: the
// plugin commands the program's own pages may call. Both are built once with
// the application's configuration and never change afterwards.
//
// An identifier is "<namespace>:<name>" (split at the last colon); the name
// "default" is the namespace's default set, a set stands for its members in
// order, and a permission adds one grant per command it allows. Nothing is
// merged: a command reached k times has k grants.
#pragma once

#include <map>
#include <optional>
#include <string>
#include <vector>

#include "base/result.h"
#include "framework/acl.h"

namespace quorvel::config {

using framework::PermissionTable;

// One entry of a capability: a permission or set, with scope values that the
// entry attaches.
struct CapabilityPermission {
  std::string identifier;
  std::optional<framework::Scope> scope;
  bool operator==(const CapabilityPermission&) const = default;
};

struct Capability {
  std::string identifier;
  std::string description;
  std::vector<std::string> windows;
  std::vector<std::string> webviews;
  bool local = true;
  // Remote page addresses granted too; none: no remote page is.
  std::optional<std::vector<std::string>> remote;
  // none: every platform.
  std::optional<std::vector<std::string>> platforms;
  std::vector<CapabilityPermission> permissions;
};

struct Permission {
  std::string identifier;
  std::vector<std::string> allow_commands;
  std::vector<std::string> deny_commands;
  // Only read for a permission without commands.
  framework::Scope scope;
};

struct PermissionSet {
  std::string identifier;
  std::vector<std::string> members;
};

// What one plugin publishes.
struct PermissionNamespace {
  std::vector<std::string> default_set;
  std::vector<Permission> permissions;
  std::vector<PermissionSet> sets;
};

// By namespace ("fs", "core:window").
using PermissionDefinitions = std::map<std::string, PermissionNamespace>;

// The capability "main".
Capability main_capability();

// The definitions of every permission that the capability "main" reaches.
PermissionDefinitions permission_definitions();

// Fails on an identifier the definitions do not hold, or on sets that
// contain themselves.
Result<PermissionTable> resolve_permissions(const Capability& capability, const PermissionDefinitions& definitions);

}  // namespace quorvel::config
