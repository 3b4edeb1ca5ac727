// The sync panel's commands on one meeting: send it to the cloud with its
// links, read its sync state, opt it out or back in, and delete it in the
// cloud with the other artifacts filed under the same local meeting.
//
//   vorlis_sync_enqueue_meeting(state, "m-1", "evt-7", attendees, ...);  // {"queued":true}
//   vorlis_sync_set_opt_out(state, "m-1", true);   // {"vorlis_meeting_id":..,"vorlis_sync":"opted_out"}
//   vorlis_sync_delete_remote(app, "vm-9", "m-1"); // the service's result + "siblings_deleted"
//
// Only the remote delete talks to the service; it touches no local data.
// Text arguments are trimmed of Unicode white space; a blank optional text
// counts as absent.
#pragma once

#include <functional>
#include <memory>
#include <optional>
#include <string>

#include "base/result.h"
#include "database/manager.h"
#include "database/pool.h"
#include "framework/app.h"
#include "json/value.h"

namespace quorvel::vorlis_sync {

using SyncStatePtr = std::shared_ptr<database::AppState>;

// What the sync panel links to a meeting when it sends it.
struct EnqueueMeetingArgs {
  std::string meeting_id{};
  std::optional<std::string> event_id{};
  std::optional<json::Value> attendees{};  // must be an array when given
  std::optional<std::string> account_id{};
  std::optional<std::string> account_name{};
  std::optional<std::string> person_id{};
  std::optional<std::string> person_name{};
};

// The calendar attendees as stored: objects of "email", "name" (trimmed,
// non-empty) and a boolean "self"; none when nothing usable was given.
// Fails only for a value that is not an array.
Result<std::optional<json::Array>> clean_attendees(const json::Value& attendees);

// Marks the meeting "pending" with its links (a blank link keeps the stored
// one), queues a transcript push and, with a summary, a summary push, then
// wakes the worker. An opted-out meeting answers {"queued":false,
// "reason":"opted_out"} and nothing changes, also when it was opted out
// while this call ran. `after_state_check` runs between the state check and
// the update (tests land an opt-out there).
Result<json::Value> enqueue_meeting_sync(const database::Pool& pool, const EnqueueMeetingArgs& args,
                                         const std::function<void()>& after_state_check = {});

Result<json::Value> vorlis_sync_enqueue_meeting(SyncStatePtr state, std::string meeting_id,
                                                std::optional<std::string> event_id,
                                                std::optional<json::Value> attendees,
                                                std::optional<std::string> account_id,
                                                std::optional<std::string> account_name,
                                                std::optional<std::string> person_id,
                                                std::optional<std::string> person_name);

// {"vorlis_meeting_id": text|null, "vorlis_sync": text|null}.
Result<json::Value> vorlis_sync_get_meeting(SyncStatePtr state, std::string meeting_id);

// Opting out drops the meeting's queued pushes; opting back in sets
// "pending", queues the pushes again and wakes the worker. Answers the state
// read afterwards.
Result<json::Value> vorlis_sync_set_opt_out(SyncStatePtr state, std::string meeting_id, bool opted_out);

// Deletes the cloud meeting and, given the local id, every other cloud
// meeting filed under it (counted in "siblings_deleted" when the service's
// result is an object). A refused credential is marked for re-pairing.
Result<json::Value> vorlis_sync_delete_remote(framework::AppHandle app, std::string vorlis_meeting_id,
                                              std::optional<std::string> client_meeting_id);

}  // namespace quorvel::vorlis_sync
