/*
 * Answers the front end's template requests from two sources: the templates the loader finds and
 * the user's rows in the database. The api_ functions unwrap the shared state into its pool;
 * listing, details and creation then go on to functions that also take an environment, so the same
 * code runs over given folders and a given clock. JSON is decoded and checked by
 * parse_template_json before a row is inserted or updated. Update and delete first test the id's
 * prefix, so a refused id never reaches the database.
 */
#include "summary/template_commands.h"

#include <unordered_set>

#include "base/log.h"
#include "database/repositories/user_template.h"
#include "summary/templates/loader.h"

namespace quorvel::summary {
namespace {

constexpr std::string_view kTemplateCommandsTarget = "app_lib::summary::template_commands";
// Must stay equal to the prefix that generate_user_template_id writes, or update and delete would
// refuse newly created templates.
constexpr std::string_view kUserPrefix = "user_";

}  // namespace

std::vector<TemplateListItem> list_template_items(const database::Pool& pool, const TemplateCommandEnv& env) {
  log::info(kTemplateCommandsTarget, "api_list_templates called");
  std::vector<TemplateListItem> items = collect_template_list_items(list_templates_with(*env.paths));
  auto user_templates = database::list_user_templates(pool);
  // A database error is only logged here, since the return type carries none; the list then holds
  // just what the loader found.
  if (!user_templates) {
    log::warn(kTemplateCommandsTarget, "Failed to list user templates (showing built-ins only): {}",
              user_templates.error());
  } else {
    std::unordered_set<std::string> listed;
    for (const auto& item : items) listed.insert(item.id);
    for (auto& user : *user_templates) {
      // insert answers false for an id already present, so a loader entry keeps its place over a
      // row with the same id, and no row is added twice. The set holds its own copy of the id,
      // which leaves the row's string free to be moved below.
      if (!listed.insert(user.id).second) continue;
      items.push_back({std::move(user.id), std::move(user.name), std::move(user.description), true});
    }
  }
  log::info(kTemplateCommandsTarget, "Found {} available templates", items.size());
  return items;
}

Result<TemplateDetails> template_details(const database::Pool& pool, const TemplateCommandEnv& env,
                                         const std::string& template_id) {
  log::info(kTemplateCommandsTarget, "api_get_template_details called for template_id: {}", template_id);
  const platform::Paths& paths = *env.paths;
  // The lambda ties the lookup to the folders of this environment. It holds a reference to them,
  // so it must not outlive this call.
  Template found = TRY(database::get_user_template(
      pool, template_id, [&paths](std::string_view id) { return load_template_with(paths, id); }));
  // Logged before the next statement moves the name away.
  log::info(kTemplateCommandsTarget, "Retrieved template details for '{}'", found.name);
  // The answer carries the id as it was asked for. Of each section only the title is passed on,
  // not its instruction or format.
  TemplateDetails details{template_id, std::move(found.name), std::move(found.description), {}};
  details.sections.reserve(found.sections.size());
  for (auto& section : found.sections) details.sections.push_back(std::move(section.title));
  return details;
}

Result<std::string> create_user_template_from_json(const database::Pool& pool, const TemplateCommandEnv& env,
                                                   const std::string& template_json) {
  log::info(kTemplateCommandsTarget, "api_create_user_template called");
  const Template parsed = TRY(parse_template_json(template_json));
  // Calling an empty std::function would throw, hence the test. Two templates named "Weekly Sync"
  // created in millisecond 1000 both get user_weekly_sync_1000, and the second is then stored as
  // user_weekly_sync_1000_x.
  std::string id = env.unix_millis ? generate_user_template_id(parsed.name, env.unix_millis())
                                   : generate_user_template_id(parsed.name);
  // Once only: a third clash is refused by the primary key on insert.
  if (TRY(database::user_template_exists(pool, id))) id += "_x";
  // The decoded fields are stored, not the JSON text as received.
  TRY(database::create_user_template(pool, id, parsed.name, parsed.description, parsed.sections));
  log::info(kTemplateCommandsTarget, "Created user template '{}' ('{}')", id, parsed.name);
  return id;
}

std::vector<TemplateListItem> api_list_templates(std::shared_ptr<database::AppState> state) {
  // The empty braces build a default environment: the system paths and no clock function.
  return list_template_items(pool_of(state), {});
}

Result<TemplateDetails> api_get_template_details(std::shared_ptr<database::AppState> state, std::string template_id) {
  return template_details(pool_of(state), {}, template_id);
}

// Stores nothing and needs no database state; success is answered with the template's name.
Result<std::string> api_validate_template(framework::AppHandle, std::string template_json) {
  log::info(kTemplateCommandsTarget, "api_validate_template called");
  auto parsed = parse_template_json(template_json);
  if (!parsed) {
    log::warn(kTemplateCommandsTarget, "Template validation failed: {}", parsed.error());
    return Err(std::move(parsed.error()));
  }
  log::info(kTemplateCommandsTarget, "Template '{}' validated successfully", parsed->name);
  return std::move(parsed->name);
}

// Unlike api_list_templates, this hands a database error on to the caller.
Result<std::vector<UserTemplate>> api_list_user_templates(std::shared_ptr<database::AppState> state) {
  log::info(kTemplateCommandsTarget, "api_list_user_templates called");
  return database::list_user_templates(pool_of(state));
}

Result<std::string> api_create_user_template(std::shared_ptr<database::AppState> state, std::string template_json) {
  return create_user_template_from_json(pool_of(state), {}, template_json);
}

Status api_update_user_template(std::shared_ptr<database::AppState> state, std::string template_id,
                                std::string template_json) {
  log::info(kTemplateCommandsTarget, "api_update_user_template called for '{}'", template_id);
  // Tested before the JSON is parsed, so a built-in id gets this answer whatever the text holds.
  // The match is case-sensitive: "User_a" counts as built in.
  if (!template_id.starts_with(kUserPrefix)) return Errf("Template '{}' is built-in and cannot be edited", template_id);
  const Template parsed = TRY(parse_template_json(template_json));
  // The id is kept even when the name changes: user_weekly_1000 renamed to "Daily" is still
  // user_weekly_1000.
  TRY(database::update_user_template(pool_of(state), template_id, parsed.name, parsed.description, parsed.sections));
  log::info(kTemplateCommandsTarget, "Updated user template '{}'", template_id);
  return Ok();
}

Status api_delete_user_template(std::shared_ptr<database::AppState> state, std::string template_id) {
  log::info(kTemplateCommandsTarget, "api_delete_user_template called for '{}'", template_id);
  if (!template_id.starts_with(kUserPrefix)) {
    return Errf("Template '{}' is built-in and cannot be deleted", template_id);
  }
  TRY(database::delete_user_template(pool_of(state), template_id));
  log::info(kTemplateCommandsTarget, "Deleted user template '{}'", template_id);
  return Ok();
}

}  // namespace quorvel::summary
