/*
 * Covers loading shared libraries at run time on three levels: opening a library and finding a
 * function by name, loading a value once for many threads, and a table of functions that is opened
 * and started on first use. Real loads use zlib, and failures come from names that do not exist or
 * from a loader or start function that refuses.
 */
#include "base/shared_library.h"

#include <zlib.h>

#include <set>
#include <string>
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
  // A failure is not remembered, so each of the two calls ran the loader.
  EXPECT_EQ(calls, 2);

  std::vector<const Table*> seen(8, nullptr);
  std::vector<std::thread> threads;
  // Each thread writes only its own slot and the vector is not resized meanwhile, so the slots
  // need no lock.
  for (auto& slot : seen)
    threads.emplace_back([&once, &calls, &slot] {
      auto loaded = once.get([&calls]() -> Result<Table> {
        ++calls;  // under the loader's lock
        return Table{7};
      });
      slot = loaded ? *loaded : nullptr;
    });
  for (auto& t : threads) t.join();
  // Two failed loads and one success: of the eight threads only one ran the loader, and the others
  // were given its result.
  EXPECT_EQ(calls, 3);
  ASSERT_NE(seen.front(), nullptr);
  EXPECT_EQ(seen.front()->value, 7);
  EXPECT_EQ(std::set<const Table*>(seen.begin(), seen.end()).size(), 1u);
}

#define QUORVEL_ZLIB_FUNCTIONS(X) \
  X(zlibVersion)                  \
  X(crc32)

struct ZlibLibrary {
  QUORVEL_LIBRARY_TABLE(ZlibLibrary, QUORVEL_ZLIB_FUNCTIONS)
};

// Counts for the whole process. The test below needs it to begin at 0, so another test that starts
// this table first would break it.
int starts = 0;
Status start_zlib(const ZlibLibrary& z) {
  // Fails the first load, as a library's own initialisation may.
  if (++starts == 1) return Err("not started");
  return z.zlibVersion()[0] != '\0' ? Ok() : Err("no version");
}

TEST(LazyLibrary, ResolvesEveryEntryAndAFailedStartFailsTheLoadUntilOneSucceeds) {
  LazyLibrary<ZlibLibrary> zlib{{"libz.so.1", "Z is not available: "}, start_zlib};
  auto first = zlib();
  ASSERT_FALSE(first);
  EXPECT_EQ(first.error(), "not started");
  auto second = zlib();
  ASSERT_TRUE(second) << second.error();
  EXPECT_EQ((*second)->crc32(0, reinterpret_cast<const Bytef*>("abc"), 3), 0x352441c2u);
  // loaded() hands out the table that is already there and does not start it again, so `starts`
  // stays at 2.
  EXPECT_EQ(&zlib.loaded(), *second);
  EXPECT_EQ(starts, 2);

  auto renamed = ZlibLibrary::open({"libz.so.1", "Z is not available: "});
  ASSERT_TRUE(renamed) << renamed.error();
  // The loader maps a library once per process, so a second open finds the function at the same
  // address.
  EXPECT_EQ(renamed->zlibVersion, (*second)->zlibVersion);
}

TEST(LazyLibraryDeathTest, LoadedStopsTheProcessWithTheLoadersReasonWhenTheLibraryIsMissing) {
  LazyLibrary<ZlibLibrary> missing{{"libquorvel-no-such-library.so.0", "Z is not available: "}};
  EXPECT_FALSE(missing());  // answered, the process goes on
  // The call runs in a child process, and the pattern is matched against what the child writes to
  // stderr.
  EXPECT_EXIT(missing.loaded(), ::testing::ExitedWithCode(127),
              "^Z is not available: libquorvel-no-such-library.so.0: cannot open shared object file");
}

// What may cross to a C++ library that runs on a runtime of its own.
static_assert(kTakesPlainData<int (*)(const char*, int*, const void*)>);
static_assert(kTakesPlainData<void (*)(z_stream*)>);
// C++ library types are refused as a parameter, as a result and even behind a pointer, while
// pointers to plain types and to C structs pass.
static_assert(!kTakesPlainData<void (*)(std::string)>);
static_assert(!kTakesPlainData<std::string (*)()>);
static_assert(!kTakesPlainData<void (*)(const std::vector<int>*)>);

}  // namespace
}  // namespace quorvel
