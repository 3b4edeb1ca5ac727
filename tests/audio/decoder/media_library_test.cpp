/*
 * Checks how FFmpeg's shared libraries are opened at run time. MediaLibrary::open takes a set of
 * library names and gives either a usable object or the reason it failed, while calling
 * media_library() gives every thread the same object. The failure tests spoil one of the default
 * names.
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
  const char* MediaLibraryNames::*const slots[] = {&MediaLibraryNames::avutil, &MediaLibraryNames::swresample,
                                                   &MediaLibraryNames::avcodec, &MediaLibraryNames::avformat};
  for (auto slot : slots) {
    // A fresh copy each round, so only one name is wrong at a time.
    MediaLibraryNames names = media_library.names();
    SCOPED_TRACE(names.*slot);
    names.*slot = "libquorvel-no-such-media.so.0";
    auto opened = MediaLibrary::open(names);
    ASSERT_FALSE(opened);
    EXPECT_TRUE(opened.error().starts_with("Media libraries are not available: libquorvel-no-such-media.so.0: "))
        << opened.error();
  }
}

TEST(MediaLibrary, ALibraryWithoutTheFunctionsIsRefused) {
  // A real library under a media library's name: the missing symbol is named.
  MediaLibraryNames names = media_library.names();
  // zlib loads without trouble but has no avio_alloc_context, so the failure comes from looking up
  // the function.
  names.avformat = "libz.so.1";
  auto opened = MediaLibrary::open(names);
  ASSERT_FALSE(opened);
  EXPECT_TRUE(opened.error().starts_with("Media libraries are not available: ")) << opened.error();
  EXPECT_NE(opened.error().find("avio_alloc_context"), std::string::npos) << opened.error();
}

TEST(MediaLibrary, TheDefaultsResolveEveryFunctionOnceForAllThreads) {
  auto opened = MediaLibrary::open(media_library.names());
  ASSERT_TRUE(opened) << opened.error();
  EXPECT_EQ(opened->error_text(AVERROR_EOF), "End of file");

  // Sized before the threads start, so their references stay valid; each writes only its own slot
  // and needs no lock.
  std::vector<const MediaLibrary*> seen(8, nullptr);
  std::vector<std::thread> threads;
  for (auto& slot : seen)
    threads.emplace_back([&slot] {
      auto loaded = media_library();
      slot = loaded ? *loaded : nullptr;
    });
  for (auto& t : threads) t.join();
  // Needed beside the set check: eight null pointers would also make a set of size 1.
  EXPECT_NE(seen.front(), nullptr);
  EXPECT_EQ(std::set<const MediaLibrary*>(seen.begin(), seen.end()).size(), 1u);
}

}  // namespace
}  // namespace quorvel::audio
