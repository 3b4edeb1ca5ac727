// The template commands of the front end: listing and showing templates,
// checking a template's JSON, and keeping the user's own templates (rows of
// user_templates whose ids begin with "user_"; every other id is built in
// and read-only). Failures are answered as text.
#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "base/result.h"
#include "database/manager.h"
#include "framework/app.h"
#include "platform/paths.h"
#include "records/template_records.h"

namespace quorvel::summary {

// The IPC command bodies, over the process's template folders and clock.
std::vector<TemplateListItem> api_list_templates(std::shared_ptr<database::AppState> state);
Result<TemplateDetails> api_get_template_details(std::shared_ptr<database::AppState> state, std::string template_id);
Result<std::string> api_validate_template(framework::AppHandle app, std::string template_json);
Result<std::vector<UserTemplate>> api_list_user_templates(std::shared_ptr<database::AppState> state);
Result<std::string> api_create_user_template(std::shared_ptr<database::AppState> state, std::string template_json);
Status api_update_user_template(std::shared_ptr<database::AppState> state, std::string template_id,
                                std::string template_json);
Status api_delete_user_template(std::shared_ptr<database::AppState> state, std::string template_id);

// The same over given folders and clock (tests).
struct TemplateCommandEnv {
  const platform::Paths* paths = &platform::system_paths();
  std::function<uint64_t()> unix_millis;  // empty: the system clock
};

std::vector<TemplateListItem> list_template_items(const database::Pool& pool, const TemplateCommandEnv& env);
Result<TemplateDetails> template_details(const database::Pool& pool, const TemplateCommandEnv& env,
                                         const std::string& template_id);
Result<std::string> create_user_template_from_json(const database::Pool& pool, const TemplateCommandEnv& env,
                                                   const std::string& template_json);

}  // namespace quorvel::summary
