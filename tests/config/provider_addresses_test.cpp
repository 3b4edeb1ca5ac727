#include "config/provider_addresses.h"

#include <map>
#include <string>

#include <gtest/gtest.h>

namespace quorvel::config {
namespace {

// The defaults and variables themselves are pinned with the provider table
// (tests/records/llm_providers_test.cpp); here, how the variables apply.
TEST(ProviderAddressesTest, EachVariableMovesItsOwnAddressOnly) {
  std::vector<const llm::ProviderRow*> with_variable;
  for (const llm::ProviderRow& row : llm::kProviders)
    if (!row.base_url_variable.empty()) with_variable.push_back(&row);
  ASSERT_FALSE(with_variable.empty());

  std::map<std::string, std::string> env;
  auto lookup = [&](const char* name) -> const char* {
    auto it = env.find(name);
    return it == env.end() ? nullptr : it->second.c_str();
  };
  const auto defaults_but = [&](const ProviderAddresses& got, const llm::ProviderRow* moved) {
    for (const llm::ProviderRow& row : llm::kProviders) {
      const std::string expected = &row == moved ? env[std::string(row.base_url_variable)] : std::string(row.base_url);
      EXPECT_EQ(got.base_url(row.provider), expected) << row.plain_name;
    }
  };
  defaults_but(provider_addresses_from_environment(lookup), nullptr);
  // An empty variable counts as unset; the values are taken as they stand.
  for (std::size_t i = 0; i < with_variable.size(); ++i) {
    env = {{std::string(with_variable[i]->base_url_variable), "http://127.0.0.1:" + std::to_string(1000 + i) + "/x/"}};
    if (i > 0) env[std::string(with_variable[i - 1]->base_url_variable)] = "";
    defaults_but(provider_addresses_from_environment(lookup), with_variable[i]);
  }
}

}  // namespace
}  // namespace quorvel::config
