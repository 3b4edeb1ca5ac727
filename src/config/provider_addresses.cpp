/*
 * Keeps the process's one set of provider addresses, filled from the provider table and then
 * overridden by environment variables. Loading assigns into the same object that
 * provider_addresses hands out, so references taken earlier stay valid and see the new values.
 */
#include "config/provider_addresses.h"

#include <cstdlib>
#include <string>

#include "base/no_destructor.h"

namespace quorvel::config {
namespace {

// Never destroyed: every request task reads it, and one may still be running
// while the process exits.
ProviderAddresses& process_addresses() {
  static NoDestructor<ProviderAddresses> addresses;
  return *addresses;
}

}  // namespace

std::array<std::string, llm::kProviderCount> ProviderAddresses::defaults() {
  std::array<std::string, llm::kProviderCount> urls;
  // Indexed by the provider's value, so the order of the rows does not matter; a provider without
  // a row keeps "".
  for (const llm::ProviderRow& row : llm::kProviders) urls[static_cast<std::size_t>(row.provider)] = row.base_url;
  return urls;
}

ProviderAddresses provider_addresses_from_environment(const EnvironmentLookup& lookup) {
  ProviderAddresses a;
  for (const llm::ProviderRow& row : llm::kProviders) {
    if (row.base_url_variable.empty()) continue;
    const char* given = lookup(std::string(row.base_url_variable).c_str());
    if (given != nullptr && *given != '\0') a.base_url(row.provider) = given;
  }
  return a;
}

void load_provider_addresses() {
  process_addresses() = provider_addresses_from_environment([](const char* name) { return std::getenv(name); });
}

const ProviderAddresses& provider_addresses() { return process_addresses(); }

}  // namespace quorvel::config
