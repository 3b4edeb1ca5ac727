// The sync panel's participant review and the account view's listing.
//
//   vorlis_sync_save_participant_emails(state, "m-1", participants);
//       // {"count":1,"participants":[{"email":"ann@x.io","name":"Ann"}],"saved":true}
//   vorlis_sync_get_participant_emails(state, "m-1");   // the stored list, [] for none
//   vorlis_sync_get_meeting_attendees(state, "m-1");    // the stored attendees, [] for none
//   vorlis_sync_meetings_by_account(state);             // {"count":N,"meetings":[...]}, newest first
//
// Saving neither queues a push nor wakes the worker: the list goes out with
// the meeting's next push.
#pragma once

#include <string>
#include <vector>

#include "base/result.h"
#include "json/value.h"
#include "vorlis_sync/commands.h"

namespace quorvel::vorlis_sync {

// The confirmed list as stored: addresses trimmed and lower-cased, holding
// an "@", the first entry of an address kept; names trimmed.
json::Array clean_participant_emails(const std::vector<json::Value>& participants);

Result<json::Value> vorlis_sync_save_participant_emails(SyncStatePtr state, std::string meeting_id,
                                                        std::vector<json::Value> participants);
Result<json::Value> vorlis_sync_get_participant_emails(SyncStatePtr state, std::string meeting_id);
Result<json::Value> vorlis_sync_get_meeting_attendees(SyncStatePtr state, std::string meeting_id);
Result<json::Value> vorlis_sync_meetings_by_account(SyncStatePtr state);

}  // namespace quorvel::vorlis_sync
