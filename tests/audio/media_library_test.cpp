/*
 * Loads the media libraries by name and checks what comes back. The first two tests alter one name
 * in the default set and read the error text of open_media_library. The last opens the defaults,
 * checks each function pointer, and then has eight threads ask media_library for the shared
 * instance.
 */
#include "audio/decoder/media_library.h"

#include <set>
#include <thread>
#include <vector>

#include <gtest/gtest.h>


namespace quorvel::audio {
namespace {

TEST(MediaLibrary, AMissingLibraryAnswersTheLoadersReason) {
  // Each library in turn, so every one is loaded by its own name.
  std::string MediaLibraryNames::*const slots[] = {&MediaLibraryNames::avutil, &MediaLibraryNames::swresample,
                                                   &MediaLibraryNames::avcodec, &MediaLibraryNames::avformat};
  for (auto slot : slots) {
    MediaLibraryNames names = default_media_library_names();
    // Only one name is replaced in each round, so the name in the error must be that of the slot
    // being tried.
    names.*slot = "libquorvel-no-such-media.so.0";
    SCOPED_TRACE(names.*slot);
    auto opened = open_media_library(names);
    ASSERT_FALSE(opened);
    EXPECT_TRUE(opened.error().starts_with("Media libraries are not available: libquorvel-no-such-media.so.0: "))
        << opened.error();
  }
}

TEST(MediaLibrary, ALibraryWithoutTheFunctionsIsRefused) {
  // A real library under a media library's name: the missing symbol is named.
  MediaLibraryNames names = default_media_library_names();
  // zlib loads but has no avformat functions, so the failure comes at the symbol lookup and not at
  // the load.
  names.avformat = "libz.so.1";
  auto opened = open_media_library(names);
  ASSERT_FALSE(opened);
  EXPECT_TRUE(opened.error().starts_with("Media libraries are not available: ")) << opened.error();
  EXPECT_NE(opened.error().find("avio_alloc_context"), std::string::npos) << opened.error();
}

TEST(MediaLibrary, TheDefaultsResolveEveryFunctionOnceForAllThreads) {
  auto opened = open_media_library(default_media_library_names());
  ASSERT_TRUE(opened) << opened.error();
#define QUORVEL_EXPECT_RESOLVED(library, name) EXPECT_NE(opened->name, nullptr) << #name;
  QUORVEL_MEDIA_FUNCTIONS(QUORVEL_EXPECT_RESOLVED)
#undef QUORVEL_EXPECT_RESOLVED
  EXPECT_EQ(opened->error_text(AVERROR_EOF), "End of file");

  // The vector has its full size before the threads start, so each thread writes its own element
  // without a lock.
  std::vector<const MediaLibrary*> seen(8, nullptr);
  std::vector<std::thread> threads;
  for (auto& slot : seen)
    threads.emplace_back([&slot] {
      auto loaded = media_library();
      slot = loaded ? *loaded : nullptr;
    });
  for (auto& t : threads) t.join();
  // Needed beside the set check: eight failed loads would store eight nulls, which also make a set
  // of one.
  EXPECT_NE(seen.front(), nullptr);
  EXPECT_EQ(std::set<const MediaLibrary*>(seen.begin(), seen.end()).size(), 1u);
}

}  // namespace
}  // namespace quorvel::audio
