// Rows of the command table (see command_table.cpp).
// The onboarding commands: its saved status and its completion.
#include <array>

#include "onboarding/onboarding.h"
#include "shell/command_table_parts.h"
#include "shell/command_table_rows.h"

namespace quorvel::shell {
namespace {

using namespace table_rows;

constexpr std::array kRows = {
    command<"get_onboarding_status", Task, &onboarding::get_onboarding_status, AppCtx>(),
    command<"save_onboarding_status_cmd", Task, &onboarding::save_onboarding_status_cmd, AppCtx,
            Arg<api::OnboardingStatus, "status">>(),
    command<"reset_onboarding_status_cmd", Task, &onboarding::reset_onboarding_status_cmd, AppCtx>(),
    command<"complete_onboarding", Task, &onboarding::complete_onboarding, AppCtx, AppStateArg,
            Arg<string, "model">>(),
};

}  // namespace

std::span<const CommandEntry> onboarding_command_rows() { return kRows; }

}  // namespace quorvel::shell
