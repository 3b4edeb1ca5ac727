// The key-value store plugin: store files of the application data folder,
// reached through the application handle. One store object per file name
// serves the whole process (see platform/store.h).
//
//   auto store = TRY(plugins::open_store(app, "vorlis-sync.json"));
#pragma once

#include <memory>
#include <string_view>

#include "base/result.h"
#include "framework/app.h"
#include "platform/paths.h"
#include "platform/store.h"

namespace quorvel::framework::plugins {

inline constexpr const char* kStorePluginName = "store";

// `paths` resolves the application data folder; without it the folder is
// the application's configured one, else the system's. Besides the
// framework's own files there (ipc.json, the single-instance socket), no
// store opens the `reserved` ones.
Plugin store_plugin(std::shared_ptr<const platform::Paths> paths = nullptr, platform::ReservedFiles reserved = {});

Result<std::shared_ptr<platform::Store>> open_store(const AppHandle& app, std::string_view name);

}  // namespace quorvel::framework::plugins
