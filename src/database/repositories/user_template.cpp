/*
 * Stores user-written summary templates in user_templates, with a template's sections kept as one
 * JSON text column. Each function runs its database work in a small lambda that returns DbResult,
 * because TRY hands back database errors while the callers are answered in plain text; the code
 * after the lambda adds the template's id or the action to the message. The borrowed connection
 * goes out of scope with the lambda, so section decoding and the template loader run without
 * holding it. Listing skips a broken row, while fetching a single template reports it as an error.
 */
#include "database/repositories/user_template.h"

#include <fmt/format.h>

#include "base/log.h"

namespace quorvel::database {

namespace {

constexpr std::string_view kUserTemplateTarget = "app_lib::database::repositories::user_template";

// Read column by column so that one unreadable value costs only its row.
struct TemplateRow {
  // Holds "?" when the column could not be read. The read error then travels in sections_json,
  // which is why the id needs no result of its own.
  std::string id;
  DbResult<std::string> name;
  DbResult<std::string> description;
  DbResult<std::string> sections_json;
  DbResult<std::string> created_at;
  DbResult<std::string> updated_at;
};

// Copies the rows out in full, so nothing in them points into the statement once the connection is
// given back. A failing step still fails the whole list; only unreadable column values are kept
// per row.
DbResult<std::vector<TemplateRow>> read_template_rows(Connection& conn) {
  auto stmt = TRY(conn.prepare(
      "SELECT id, name, description, sections_json, created_at, updated_at FROM user_templates "
      "ORDER BY updated_at DESC, id ASC"));
  TRY(stmt.bind());
  std::vector<TemplateRow> rows;
  while (TRY(stmt.step())) {
    const Row row = stmt.row();
    auto id = row.get<std::string>("id");
    // Braced values are evaluated left to right, so the id's text is moved out before the later
    // tests of id. Those stay valid: the move empties the string, not the result that says whether
    // the read worked.
    rows.push_back({id ? std::move(*id) : std::string("?"), row.get<std::string>("name"),
                    row.get<std::string>("description"),
                    id ? row.get<std::string>("sections_json") : DbResult<std::string>(DbErr(id.error())),
                    row.get<std::string>("created_at"), row.get<std::string>("updated_at")});
  }
  return rows;
}

}  // namespace

Result<std::vector<summary::UserTemplate>> list_user_templates(const Pool& pool) {
  auto rows = [&]() -> DbResult<std::vector<TemplateRow>> {
    auto conn = TRY(pool.acquire());
    return read_template_rows(*conn);
  }();
  if (!rows) return Errf("Failed to list user templates: {}", rows.error().text());

  std::vector<summary::UserTemplate> templates;
  for (auto& row : *rows) {
    if (!row.sections_json) {  // an unreadable id lands here too
      log::warn(kUserTemplateTarget, "Skipping user template '{}' with invalid sections JSON: {}", row.id,
                row.sections_json.error().text());
      continue;
    }
    auto sections = summary::template_sections_from_json(*row.sections_json);
    if (!sections) {
      log::warn(kUserTemplateTarget, "Skipping user template '{}' with invalid sections JSON: {}", row.id,
                sections.error());
      continue;
    }
    // Stops at the first unreadable column, so a row with several bad values logs one warning.
    for (const auto* column : {&row.name, &row.description, &row.created_at, &row.updated_at}) {
      if (!*column) {
        log::warn(kUserTemplateTarget, "Skipping unreadable user template '{}': {}", row.id, column->error().text());
        // Only marks the row as dropped for the test after the loop; the warning has already been
        // written, so this error is never shown.
        sections = Err("");
        break;
      }
    }
    if (!sections) continue;
    templates.push_back({std::move(row.id), std::move(*row.name), std::move(*row.description), std::move(*sections),
                         std::move(*row.created_at), std::move(*row.updated_at)});
  }
  return templates;
}

Result<summary::Template> get_user_template(const Pool& pool, std::string_view id, const TemplateLoader& loader) {
  struct Stored {
    std::string name;
    std::string description;
    std::string sections_json;
    static DbResult<Stored> from_row(const Row& row) {
      return Stored{TRY(row.get<std::string>("name")), TRY(row.get<std::string>("description")),
                    TRY(row.get<std::string>("sections_json"))};
    }
  };
  auto stored = [&]() -> DbResult<std::optional<Stored>> {
    auto conn = TRY(pool.acquire());
    return conn->query_optional<Stored>(
        "SELECT name, description, sections_json FROM user_templates WHERE id = ?1 LIMIT 1", id);
  }();
  if (!stored) return Errf("Failed to query user template '{}': {}", id, stored.error().text());
  if (!*stored) return loader(id);
  // A stored row whose sections do not decode ends the look-up with an error. It does not fall
  // through to the loader, so a damaged user template is not silently replaced by another one with
  // the same id.
  auto sections = summary::template_sections_from_json((*stored)->sections_json);
  if (!sections) return Errf("Stored user template '{}' has invalid sections JSON: {}", id, sections.error());
  return summary::Template{std::move((*stored)->name), std::move((*stored)->description), std::move(*sections)};
}

Result<bool> user_template_exists(const Pool& pool, std::string_view id) {
  auto found = [&]() -> DbResult<bool> {
    auto conn = TRY(pool.acquire());
    // Only the presence of a row counts; the selected 1 is not looked at.
    return TRY(conn->query_optional<int64_t>("SELECT 1 FROM user_templates WHERE id = ?1 LIMIT 1", id)).has_value();
  }();
  if (!found) return Errf("Failed to check user template '{}': {}", id, found.error().text());
  return *found;
}

Result<void> create_user_template(const Pool& pool, std::string_view id, std::string_view name,
                                  std::string_view description,
                                  const std::vector<summary::TemplateSection>& sections) {
  const std::string sections_json = summary::template_sections_to_json(sections);
  auto done = [&]() -> DbResult<void> {
    auto conn = TRY(pool.acquire());
    // The two time columns are not named here, so the table's column defaults fill them.
    TRY(conn->execute("INSERT INTO user_templates (id, name, description, sections_json) VALUES (?1, ?2, ?3, ?4)",
                      id, name, description, sections_json));
    return {};
  }();
  if (!done) return Errf("Failed to create user template '{}': {}", id, done.error().text());
  return {};
}

Result<void> update_user_template(const Pool& pool, std::string_view id, std::string_view name,
                                  std::string_view description,
                                  const std::vector<summary::TemplateSection>& sections) {
  const std::string sections_json = summary::template_sections_to_json(sections);
  auto changed = [&]() -> DbResult<uint64_t> {
    auto conn = TRY(pool.acquire());
    // Numbered parameters let id stay the first argument although the statement uses it last.
    // datetime('now') is UTC text in whole seconds, so two templates changed within the same
    // second tie in the list and are then ordered by id.
    return conn->execute(
        "UPDATE user_templates SET name = ?2, description = ?3, sections_json = ?4, updated_at = datetime('now') "
        "WHERE id = ?1",
        id, name, description, sections_json);
  }();
  if (!changed) return Errf("Failed to update user template '{}': {}", id, changed.error().text());
  // An UPDATE that matches no row still succeeds in SQLite, so the change count is the only sign
  // of an unknown id. Saving identical values to an existing row counts as one change and does not
  // end up here.
  if (*changed == 0) return Errf("User template '{}' not found", id);
  return {};
}

Result<void> delete_user_template(const Pool& pool, std::string_view id) {
  auto changed = [&]() -> DbResult<uint64_t> {
    auto conn = TRY(pool.acquire());
    return conn->execute("DELETE FROM user_templates WHERE id = ?1", id);
  }();
  if (!changed) return Errf("Failed to delete user template '{}': {}", id, changed.error().text());
  // Deleting the same id twice therefore fails the second time.
  if (*changed == 0) return Errf("User template '{}' not found", id);
  return {};
}

}  // namespace quorvel::database
