#include "base/shared_library.h"

#include <set>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

namespace quorvel {
namespace {

constexpr std::string_view kUnavailable = "Z is not available: ";

TEST(SharedLibrary, AMissingLibraryOrFunctionAnswersTheLoadersReason) {
  auto missing = SharedLibrary::open("libquorvel-no-such-library.so.0", kUnavailable);
  ASSERT_FALSE(missing);
  EXPECT_TRUE(missing.error().starts_with("Z is not available: libquorvel-no-such-library.so.0: "))
      << missing.error();

  auto z = SharedLibrary::open("libz.so.1", kUnavailable);
  ASSERT_TRUE(z) << z.error();
  auto absent = z->function<void (*)()>("quorvel_no_such_function");
  ASSERT_FALSE(absent);
  EXPECT_TRUE(absent.error().starts_with(kUnavailable)) << absent.error();
  EXPECT_NE(absent.error().find("quorvel_no_such_function"), std::string::npos) << absent.error();

  using ZlibVersion = const char* (*)();
  auto version = z->function<ZlibVersion>("zlibVersion");
  ASSERT_TRUE(version) << version.error();
  EXPECT_STRNE((*version)(), "");
}

struct Table {
  int value = 0;
};

TEST(LoadOnce, AFailedLoadIsTriedAgainAndASuccessIsKeptForEveryThread) {
  LoadOnce<Table> once;
  int calls = 0;
  auto failing = [&]() -> Result<Table> {
    ++calls;
    return Err("not yet");
  };
  auto first = once.get(failing);
  ASSERT_FALSE(first);
  EXPECT_EQ(first.error(), "not yet");
  EXPECT_FALSE(once.get(failing));
  EXPECT_EQ(calls, 2);

  std::vector<const Table*> seen(8, nullptr);
  std::vector<std::thread> threads;
  for (auto& slot : seen)
    threads.emplace_back([&once, &calls, &slot] {
      auto loaded = once.get([&calls]() -> Result<Table> {
        ++calls;  // under the loader's lock
        return Table{7};
      });
      slot = loaded ? *loaded : nullptr;
    });
  for (auto& t : threads) t.join();
  EXPECT_EQ(calls, 3);
  ASSERT_NE(seen.front(), nullptr);
  EXPECT_EQ(seen.front()->value, 7);
  EXPECT_EQ(std::set<const Table*>(seen.begin(), seen.end()).size(), 1u);
}

}  // namespace
}  // namespace quorvel
