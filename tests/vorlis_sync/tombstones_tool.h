// Where the tool listing meeting tombstones answers on a fake server.
#pragma once

namespace quorvel::vorlis_sync::testing {

inline constexpr const char* kTombstonesToolPath = "/api/tools/list_meeting_tombstones";

}  // namespace quorvel::vorlis_sync::testing
