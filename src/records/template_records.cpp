/*
 * Converts templates and command replies between JSON text and records by handing each to the json
 * layer, which works from the json_record descriptions in the header; a JSON key is therefore
 * changed there, not here.
 */
#include "records/template_records.h"

namespace quorvel::summary {

Result<Template> template_from_json(std::string_view text) { return json::from_text<Template>(text); }

Result<std::vector<TemplateSection>> template_sections_from_json(std::string_view text) {
  return json::from_text<std::vector<TemplateSection>>(text);
}

std::string template_sections_to_json(const std::vector<TemplateSection>& sections) {
  return json::to_text(sections);
}

std::vector<TemplateListItem> collect_template_list_items(std::vector<TemplateTriple> triples) {
  std::vector<TemplateListItem> items;
  items.reserve(triples.size());
  for (auto& [id, name, description] : triples) {
    // The fields are filled by position, and id, name and description are all strings, so a swap
    // would still compile. Moving them out is fine because triples was taken by value.
    items.push_back({std::move(id), std::move(name), std::move(description), false});
  }
  return items;
}

std::string template_list_items_to_json(const std::vector<TemplateListItem>& items) { return json::to_text(items); }

std::string user_templates_to_json(const std::vector<UserTemplate>& templates) { return json::to_text(templates); }

std::string template_details_to_json(const TemplateDetails& details) { return json::to_text(details); }

}  // namespace quorvel::summary
