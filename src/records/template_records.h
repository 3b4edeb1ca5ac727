// Summary templates: the template text (files, compiled-in templates and the
// templateJson argument), the sections text of a user template's
// sections_json column, and the entries and replies of the template commands.
#pragma once

#include <optional>
#include <string>
#include <string_view>
#include <tuple>
#include <vector>

#include "base/result.h"
#include "json/record.h"

namespace quorvel::summary {

struct TemplateSection {
  std::string title;
  std::string instruction;
  std::string format;
  std::optional<std::string> item_format;          // left out when none
  std::optional<std::string> example_item_format;  // left out when none
  friend bool operator==(const TemplateSection&, const TemplateSection&) = default;
};

struct Template {
  std::string name;
  std::string description;
  std::vector<TemplateSection> sections;
  friend bool operator==(const Template&, const Template&) = default;
};

constexpr auto json_record(json::Tag<TemplateSection>) {
  using T = TemplateSection;
  return json::record("TemplateSection", json::field("title", &T::title),
                      json::field("instruction", &T::instruction), json::field("format", &T::format),
                      json::skip_if_none("item_format", &T::item_format),
                      json::skip_if_none("example_item_format", &T::example_item_format));
}

constexpr auto json_record(json::Tag<Template>) {
  using T = Template;
  return json::record("Template", json::field("name", &T::name), json::field("description", &T::description),
                      json::field("sections", &T::sections));
}

// Decoding only; the content checks come after, in the template loader.
Result<Template> template_from_json(std::string_view text);
Result<std::vector<TemplateSection>> template_sections_from_json(std::string_view text);
std::string template_sections_to_json(const std::vector<TemplateSection>& sections);

struct TemplateListItem {
  std::string id;
  std::string name;
  std::string description;
  bool is_user = false;
  friend bool operator==(const TemplateListItem&, const TemplateListItem&) = default;
};

constexpr auto json_record(json::Tag<TemplateListItem>) {
  using T = TemplateListItem;
  return json::record("TemplateListItem", json::field("id", &T::id), json::field("name", &T::name),
                      json::field("description", &T::description), json::field("is_user", &T::is_user));
}

// (id, name, description) of a shipped, file or compiled-in template.
using TemplateTriple = std::tuple<std::string, std::string, std::string>;

std::vector<TemplateListItem> collect_template_list_items(std::vector<TemplateTriple> triples);
std::string template_list_items_to_json(const std::vector<TemplateListItem>& items);

// A user-defined template as the user template repository lists it.
struct UserTemplate {
  std::string id;
  std::string name;
  std::string description;
  std::vector<TemplateSection> sections;
  std::string created_at;
  std::string updated_at;
};

constexpr auto json_record(json::Tag<UserTemplate>) {
  using T = UserTemplate;
  return json::record("UserTemplate", json::field("id", &T::id), json::field("name", &T::name),
                      json::field("description", &T::description), json::field("sections", &T::sections),
                      json::field("created_at", &T::created_at), json::field("updated_at", &T::updated_at));
}

std::string user_templates_to_json(const std::vector<UserTemplate>& templates);

struct TemplateDetails {
  std::string id;
  std::string name;
  std::string description;
  std::vector<std::string> sections;  // the section titles, in order
};

constexpr auto json_record(json::Tag<TemplateDetails>) {
  using T = TemplateDetails;
  return json::record("TemplateDetails", json::field("id", &T::id), json::field("name", &T::name),
                      json::field("description", &T::description), json::field("sections", &T::sections));
}

std::string template_details_to_json(const TemplateDetails& details);

}  // namespace quorvel::summary
