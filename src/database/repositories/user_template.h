// Summary templates that users write themselves. Failures are answered as
// plain text. A user template shadows a file or compiled-in template of the
// same id.
#pragma once

#include <functional>
#include <string>
#include <string_view>
#include <vector>

#include "base/result.h"
#include "database/pool.h"
#include "records/template_records.h"

namespace quorvel::database {

// Newest change first, equal times by id; a row whose sections do not
// decode is left out with a warning.
Result<std::vector<summary::UserTemplate>> list_user_templates(const Pool& pool);

// Where the table has no template of the id, the look-up goes on to the
// template loader (template files and compiled-in templates).
using TemplateLoader = std::function<Result<summary::Template>(std::string_view id)>;
Result<summary::Template> get_user_template(const Pool& pool, std::string_view id, const TemplateLoader& loader);

Result<bool> user_template_exists(const Pool& pool, std::string_view id);
Result<void> create_user_template(const Pool& pool, std::string_view id, std::string_view name,
                                  std::string_view description,
                                  const std::vector<summary::TemplateSection>& sections);
// Fails with "User template '{}' not found" when there is no such row.
Result<void> update_user_template(const Pool& pool, std::string_view id, std::string_view name,
                                  std::string_view description,
                                  const std::vector<summary::TemplateSection>& sections);
Result<void> delete_user_template(const Pool& pool, std::string_view id);

}  // namespace quorvel::database
