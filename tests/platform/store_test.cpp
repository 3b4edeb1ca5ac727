#include "platform/store.h"

#include <sys/stat.h>

#include <atomic>
#include <fstream>
#include <thread>

#include <gtest/gtest.h>

#include "base/log.h"
#include "json/json.h"
#include "platform/temp_dir.h"
#include "support/log_expect.h"

namespace quorvel::platform {
namespace {

using quorvel::platform::testing::read_bytes;
using quorvel::platform::testing::TempDir;
using quorvel::platform::testing::write_file;
namespace fs = std::filesystem;

std::vector<std::string> folder_listing(const fs::path& dir) {
  std::vector<std::string> names;
  for (const auto& e : fs::directory_iterator(dir)) names.push_back(e.path().filename());
  std::sort(names.begin(), names.end());
  return names;
}

class StoreTest : public ::testing::Test {
 protected:
  TempDir tmp;
  FixedPaths paths = FixedPaths::under(tmp.path());
  fs::path data() const { return *paths.app_data; }
};

TEST_F(StoreTest, RoundTripWithSortedCompactFileAndOneObjectPerName) {
  StoreRegistry stores(paths);
  auto store = stores.open_store("vorlis-sync.json").value();
  EXPECT_EQ(store->get("tenant"), std::nullopt);  // not yet written: empty
  EXPECT_FALSE(fs::exists(data()));               // opening creates nothing

  store->set("tenant", "acme");
  store->set("relay_base_url", "https://relay.example");
  store->set("preferences", json::parse(R"({"z":1,"a":{"y":null,"b":[true,0.5]}})").value());
  EXPECT_TRUE(store->remove("tenant"));
  EXPECT_FALSE(store->remove("tenant"));
  // Another opening of the same name is the same store.
  EXPECT_EQ(stores.open_store("vorlis-sync.json").value(), store);
  EXPECT_NE(stores.open_store("onboarding-status.json").value(), store);

  ASSERT_TRUE(store->save());
  EXPECT_EQ(read_bytes(data() / "vorlis-sync.json"),
            R"({"preferences":{"a":{"b":[true,0.5],"y":null},"z":1},)"
            R"("relay_base_url":"https://relay.example"})");
  EXPECT_EQ(folder_listing(data()), std::vector<std::string>{"vorlis-sync.json"});

  // A new process reads back what was saved.
  StoreRegistry restarted(paths);
  auto again = restarted.open_store("vorlis-sync.json").value();
  EXPECT_EQ(again->entries(), store->entries());
  EXPECT_EQ(again->get("relay_base_url"), json::Value("https://relay.example"));
}

TEST_F(StoreTest, UnreadableFileOpensEmptyAndIsKeptAside) {
  struct Case {
    const char* what;
    std::string content;
  };
  const Case cases[] = {
      {"not JSON", "{\"preferences\": "},
      {"not an object", "[1,2]"},
      {"empty file", ""},
  };
  log::ScopedCapture capture;
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    fs::remove_all(data());
    write_file(data() / "recording_preferences.json", c.content);
    StoreRegistry stores(paths);
    auto store = stores.open_store("recording_preferences.json");
    ASSERT_TRUE(store) << store.error();
    EXPECT_TRUE((*store)->entries().empty());
    EXPECT_EQ(read_bytes(data() / "recording_preferences.json.corrupt"), c.content);
    EXPECT_FALSE(fs::exists(data() / "recording_preferences.json"));
  }
  EXPECT_TRUE(logged(capture, "recording_preferences.json.corrupt"));

  // An earlier copy kept aside is not overwritten.
  write_file(data() / "recording_preferences.json", "second bad");
  StoreRegistry stores(paths);
  ASSERT_TRUE(stores.open_store("recording_preferences.json"));
  EXPECT_EQ(read_bytes(data() / "recording_preferences.json.corrupt"), "");
  EXPECT_EQ(read_bytes(data() / "recording_preferences.json.corrupt.1"), "second bad");
}

TEST_F(StoreTest, OpenAndSaveFailuresAreErrorValues) {
  // A folder where the file should be: cannot be read, so nothing opens.
  fs::create_directories(data() / "onboarding-status.json");
  StoreRegistry stores(paths);
  auto folder = stores.open_store("onboarding-status.json");
  ASSERT_FALSE(folder);
  EXPECT_NE(folder.error().find("Is a directory (os error 21)"), std::string::npos)
      << folder.error();

  // What is not a file is refused at once, named, and left in place; so is a
  // file over the bound, which is not read.
  ASSERT_EQ(::mkfifo((data() / "recording_preferences.json").c_str(), 0600), 0);
  fs::create_symlink("/dev/zero", data() / "transcription-preferences.json");
  {
    std::ofstream huge(data() / "vorlis-sync.json", std::ios::binary);
    huge.seekp(static_cast<std::streamoff>(kMaxStoreBytes));
    huge << '}';
  }
  const struct {
    const char* name;
    const char* reason;
  } refused[] = {
      {"recording_preferences.json", "not a regular file (a named pipe)"},
      {"transcription-preferences.json", "not a regular file (a character device)"},
      {"vorlis-sync.json", "too large (4.0 MiB; at most 4 MiB is read)"},
  };
  for (const auto& r : refused) {
    auto opened = stores.open_store(r.name);
    ASSERT_FALSE(opened) << r.name;
    EXPECT_EQ(opened.error(), "failed to read " + (data() / r.name).string() + ": " + r.reason);
  }
  EXPECT_EQ(folder_listing(data()), (std::vector<std::string>{"onboarding-status.json", "recording_preferences.json",
                                                              "transcription-preferences.json", "vorlis-sync.json"}));
  EXPECT_TRUE(fs::is_fifo(data() / "recording_preferences.json"));
  EXPECT_TRUE(fs::is_symlink(data() / "transcription-preferences.json"));
  for (const char* name : {"recording_preferences.json", "transcription-preferences.json", "vorlis-sync.json"})
    fs::remove(data() / name);

  for (std::string name : {"", "..", "../escape.json", "sub/x.json"}) {
    EXPECT_FALSE(stores.open_store(name)) << name;
  }
  FixedPaths nowhere;
  nowhere.error = "no data folder";
  EXPECT_EQ(StoreRegistry(nowhere).open_store("x.json").error(), "no data folder");

  // A save whose target turned into a folder fails, leaving no temporary file.
  auto store = stores.open_store("vorlis-sync.json").value();
  store->set("k", "v");
  fs::create_directories(data() / "vorlis-sync.json" / "inner");
  auto saved = store->save();
  ASSERT_FALSE(saved);
  EXPECT_NE(saved.error().find("failed to replace"), std::string::npos) << saved.error();
  EXPECT_EQ(folder_listing(data()),
            (std::vector<std::string>{"onboarding-status.json", "vorlis-sync.json"}));

  // A removed application data folder is created again by the save ...
  fs::remove_all(data());
  EXPECT_TRUE(store->save());
  // ... but a file in its place makes the save fail.
  fs::remove_all(data());
  write_file(data(), "");
  EXPECT_FALSE(store->save());
  EXPECT_EQ(store->get("k"), json::Value("v"));  // memory unchanged

  // A save that would make a file over the bound is refused: it could not
  // be read back.
  fs::remove_all(data());
  store->set("k", std::string(kMaxStoreBytes, 'x'));
  auto too_big = store->save();
  ASSERT_FALSE(too_big);
  EXPECT_NE(too_big.error().find("more than the 4 MiB a store may hold"), std::string::npos) << too_big.error();
  EXPECT_FALSE(fs::exists(data() / "vorlis-sync.json"));
}

TEST_F(StoreTest, SaveReplacesTheFileWhole) {
  StoreRegistry stores(paths);
  auto store = stores.open_store("big.json").value();
  std::string big(256 * 1024, 'x');
  store->set("v", "old");
  ASSERT_TRUE(store->save());

  // A reader that keeps reading while saves run sees a whole file every time.
  std::atomic<bool> stop{false};
  std::atomic<int> partial{0};
  std::thread reader([&] {
    while (!stop) {
      auto parsed = json::parse(read_bytes(data() / "big.json"));
      if (!parsed || !parsed->is_object()) ++partial;
    }
  });
  std::vector<std::thread> writers;
  for (int w = 0; w < 4; ++w) {
    writers.emplace_back([&, w] {
      for (int i = 0; i < 10; ++i) {
        store->set("v", big + std::to_string(w * 100 + i));
        EXPECT_TRUE(store->save());
      }
    });
  }
  for (auto& t : writers) t.join();
  stop = true;
  reader.join();
  EXPECT_EQ(partial, 0);
  EXPECT_EQ(json::parse(read_bytes(data() / "big.json")).value(), json::Value(store->entries()));
  EXPECT_EQ(folder_listing(data()), std::vector<std::string>{"big.json"});
}

}  // namespace
}  // namespace quorvel::platform
