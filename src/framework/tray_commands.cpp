/*
 * Builds the table of tray commands that a page can invoke. Each handler decodes its arguments,
 * finds the icon by resource id or by its text id, and changes the TrayIcon model, passing
 * failures on through TRY. Creating, removing and re-imaging icons share one PageTrays, which
 * holds the page icons' ids and the counters for names. Images of every accepted form go through
 * IconDecoder and end as a TrayImage with either pixels or a file written for the icon. Removal
 * and menu replacement are refused for icons the program made itself.
 */
#include "framework/tray_commands.h"

#include <unistd.h>

#include <atomic>
#include <cstdlib>
#include <mutex>
#include <set>
#include <system_error>

#include "base/format.h"
#include "platform/atomic_file.h"
#include "platform/os_error.h"
#include "platform/regular_file.h"

namespace quorvel::framework {
namespace {

namespace fs = std::filesystem;

constexpr std::string_view kTrayMacOnly = "it exists only on macOS";
// Each page icon has a thread of its own on the desktop bus.
constexpr std::size_t kMaxPageTrays = 32;
// Applies to files read from a path as well as to file bytes sent by the page.
constexpr std::uintmax_t kMaxIconFileBytes = 4 * 1024 * 1024;
// With both sides bounded, raw pixels take at most 1024 * 1024 * 4 = 4194304 bytes, so the size
// product cannot overflow.
constexpr std::uint32_t kMaxIconSide = 1024;

// What the page's icons share.
struct PageTrays {
  // Guards ids and next_id. next_file is atomic instead, because set_icon writes files without
  // taking this lock.
  std::mutex mutex;
  std::set<std::string> ids;  // of the icons the pages made and did not remove
  // Raised before use, so the first generated id is tray-icon-1.
  unsigned long next_id = 0;
  std::atomic<unsigned long> next_file{0};
};

std::string program_tray_text(std::string_view id, std::string_view what) {
  return quorvel::format("the tray icon '{}' is the program's own: {}", id, what);
}

// The folder of a page icon's files unless the page chose one: the user's
// runtime folder (private to the user, emptied at logout), else the cache.
Result<fs::path> default_icon_folder(const AppHandle& app) {
  const fs::path app_part = fs::path(app.config().identifier) / "tray-icons";
  // A relative or empty value counts as unset, and the next variable is tried. For an empty string
  // v[0] is the terminating zero, so the test is valid there too.
  auto absolute = [](const char* name) -> const char* {
    const char* v = std::getenv(name);
    return v && v[0] == '/' ? v : nullptr;
  };
  if (const char* run = absolute("XDG_RUNTIME_DIR")) return fs::path(run) / app_part;
  if (const char* cache = absolute("XDG_CACHE_HOME")) return fs::path(cache) / app_part;
  // With HOME=/home/u the files go to /home/u/.cache/<identifier>/tray-icons.
  if (const char* home = absolute("HOME")) return fs::path(home) / ".cache" / app_part;
  return Err("no folder for tray icon files: neither XDG_RUNTIME_DIR nor HOME is set");
}

// ".png" or ".ico" for the bytes of such a file, else none.
std::optional<std::string_view> icon_file_extension(std::string_view bytes) {
  if (bytes.starts_with(std::string_view("\x89PNG\r\n\x1a\n", 8))) return ".png";
  // The length must be given: this signature starts with a zero byte, so a view made from the bare
  // literal would be empty and match any input.
  if (bytes.starts_with(std::string_view("\0\0\1\0", 4))) return ".ico";
  return std::nullopt;
}

// Turns the image argument of one command call into a TrayImage. It keeps a reference to the
// shared state and views of the command and key names, so it must not outlive them; the callers
// use it as a temporary. Errors name the key and the command.
class IconDecoder {
 public:
  IconDecoder(PageTrays& trays, fs::path folder, std::string_view command, std::string_view key)
      : trays_(trays), folder_(std::move(folder)), command_(command), key_(key) {}

  // The page's image argument; null: no icon.
  Result<TrayImage> decode(const json::Value* given) {
    if (!given || given->is_null()) return TrayImage{};
    if (given->is_string()) return from_path(given->as_string());
    // A number is taken as a resource id and always answered with the resource table's text for an
    // invalid one.
    if (given->is_u64()) return Err(ResourceTable::invalid_text(static_cast<ResourceId>(given->as_u64())));
    // A bare array means the bytes of an encoded image file. Raw pixels need the object form,
    // since their width and height cannot be told from the bytes.
    if (given->is_array()) return from_file_bytes(TRY(bytes_of(*given, "expected bytes (0-255)")));
    if (given->is_object() && given->find("rgba")) return from_pixels(*given);
    return fail("expected RGBA pixels, the bytes of an image file or its path");
  }

 private:
  tl::unexpected<std::string> fail(std::string_view why) const { return Err(invalid_args_text(key_, command_, why)); }

  // Packs a JSON list of numbers into bytes. One element that is not an unsigned integer up to 255
  // fails the whole list.
  Result<std::string> bytes_of(const json::Value& list, std::string_view why) const {
    if (!list.is_array()) return fail(why);
    std::string bytes;
    bytes.reserve(list.as_array().size());
    for (const auto& b : list.as_array()) {
      if (!b.is_u64() || b.as_u64() > 255) return fail(why);
      bytes.push_back(static_cast<char>(b.as_u64()));
    }
    return bytes;
  }

  Result<TrayImage> from_pixels(const json::Value& given) const {
    const json::Value* width = given.find("width");
    const json::Value* height = given.find("height");
    // Presence and type are tested before as_u64() is used, and the range before the pixel list is
    // copied.
    if (!width || !height || !width->is_u64() || !height->is_u64() || width->as_u64() == 0 ||
        height->as_u64() == 0 || width->as_u64() > kMaxIconSide || height->as_u64() > kMaxIconSide)
      return fail(quorvel::format("`width` and `height` must be 1 to {}", kMaxIconSide));
    // The member can be dereferenced unchecked because decode() comes here only when `rgba`
    // exists.
    const std::string rgba = TRY(bytes_of(*given.find("rgba"), "`rgba` must be bytes (0-255)"));
    // A 32 x 32 image needs exactly 32 * 32 * 4 = 4096 bytes.
    if (rgba.size() != width->as_u64() * height->as_u64() * 4)
      return fail("`rgba` must hold 4 bytes for each pixel of `width` x `height`");
    return TrayImage{std::vector<unsigned char>(rgba.begin(), rgba.end()), static_cast<std::uint32_t>(width->as_u64()),
                     static_cast<std::uint32_t>(height->as_u64())};
  }

  Result<TrayImage> from_path(const std::string& text) const {
    // The file is read here and its bytes are written out again as a copy, so the icon does not
    // depend on the page's file staying in place.
    auto bytes = platform::read_whole_regular_file(fs::path(text), kMaxIconFileBytes);
    if (!bytes) {
      switch (bytes.error().kind) {
        case platform::FileReadError::Kind::missing:
        case platform::FileReadError::Kind::not_regular: return fail(quorvel::format("{} is no image file", text));
        case platform::FileReadError::Kind::too_large:
          return fail(quorvel::format("an icon file holds at most {} bytes", kMaxIconFileBytes));
        case platform::FileReadError::Kind::failed: break;
      }
      return fail(quorvel::format("{} could not be read", text));
    }
    return from_file_bytes(std::move(*bytes));
  }

  // Written into the icon's folder for the desktop to read.
  Result<TrayImage> from_file_bytes(std::string bytes) const {
    // Bytes sent directly by the page have not passed the limit of the file reader, so it is
    // tested here for both ways in.
    if (bytes.size() > kMaxIconFileBytes)
      return fail(quorvel::format("an icon file holds at most {} bytes", kMaxIconFileBytes));
    auto extension = icon_file_extension(bytes);
    if (!extension) return fail("the image is neither a PNG nor an ICO file");
    // The process id keeps processes that share a folder apart, and the counter keeps the files of
    // one process apart. The third file of process 4211, a PNG, becomes tray-icon-4211-3.png;
    // fetch_add() returns the old value, hence the + 1.
    const fs::path file =
        folder_ / quorvel::format("tray-icon-{}-{}{}", ::getpid(), trays_.next_file.fetch_add(1) + 1, *extension);
    if (auto written = platform::write_transient_file_atomically(file, bytes, 0600); !written)
      return Errf("the tray icon file could not be written: {}", written.error());
    // No pixels and no size, only the file; the last member hands its removal to the icon.
    return TrayImage{{}, 0, 0, file, true};
  }

  PageTrays& trays_;
  fs::path folder_;
  std::string_view command_;
  std::string_view key_;
};

Result<fs::path> icon_folder_of(const AppHandle& app, const TrayIcon* tray) {
  if (tray)
    if (fs::path chosen = tray->file_folder(); !chosen.empty()) return chosen;
  return default_icon_folder(app);
}

// The page's folder for icon files: absolute, or none for the default.
Result<fs::path> decode_icon_folder(const InvokePayload& payload, std::string_view command, std::string_view key) {
  auto given = TRY(decode_arg<std::optional<std::string>>(payload, command, key));
  if (!given || given->empty()) return fs::path();
  fs::path folder(*given);
  if (!folder.is_absolute()) return Err(invalid_args_text(key, command, "expected an absolute path"));
  // Resolves dots by text alone, without looking at the disk: /tmp/a/../icons becomes /tmp/icons.
  return folder.lexically_normal();
}

// The menu argument: null for none, else [rid, kind] of a menu the page holds.
Result<Menu> decode_menu(const AppHandle& app, const json::Value* given, std::string_view command) {
  if (!given || given->is_null()) return Menu();
  // Only the first element is used; the kind is not looked at.
  const json::Value* rid = given->is_array() && !given->as_array().empty() ? &given->as_array()[0] : nullptr;
  if (!rid || !rid->is_u64()) return Err(invalid_args_text("menu", command, "expected [rid, kind] of a menu"));
  // Returns a copy of the menu, so the icon's menu is independent of the page's resource.
  return *TRY(app.resources().get<Menu>(static_cast<ResourceId>(rid->as_u64())));
}

const char* button_name(TrayIconEvent::Button button) {
  switch (button) {
    case TrayIconEvent::Button::Left: return "Left";
    case TrayIconEvent::Button::Middle: return "Middle";
    case TrayIconEvent::Button::Right: return "Right";
  }
  return "Left";
}

// A click as the page's handler takes it; the desktop tells a point, no
// rectangle.
json::Value icon_event_value(const std::string& id, const TrayIconEvent& e) {
  json::Value point(json::Object{{"x", json::Value(e.x)}, {"y", json::Value(e.y)}});
  json::Value size(json::Object{{"height", json::Value(0)}, {"width", json::Value(0)}});
  json::Object rect{{"position", json::Value(json::Object{{"Physical", point}})},
                    {"size", json::Value(json::Object{{"Physical", size}})}};
  // The button state is fixed, since TrayIconEvent does not tell press from release.
  return json::Value(json::Object{{"button", json::Value(button_name(e.button))},
                                  {"buttonState", json::Value("Up")},
                                  {"id", json::Value(id)},
                                  {"position", point},
                                  {"rect", json::Value(std::move(rect))},
                                  {"type", json::Value("Click")}});
}

// The shared pointer keeps the icon alive for the whole command, even if it is removed meanwhile;
// its setters then fail because it was retired.
Result<std::shared_ptr<TrayIcon>> tray_of(const AppHandle& app, const Invoke& invoke) {
  return app.resources().get<TrayIcon>(TRY(decode_rid(invoke)));
}

// Creates a page icon and answers [resource id, id]. Most arguments are decoded before the lock is
// taken. The image comes after the limit and id checks, so a call refused by those leaves no file
// behind.
CommandAnswer new_tray(const AppHandle& app, Invoke& inv, PageTrays& trays) {
  const json::Value options = TRY(decode_arg<json::Value>(inv.payload, inv.command, "options"));
  if (!options.is_object()) return Err(invalid_args_text("options", inv.command, "expected an object"));
  const auto channel = TRY(decode_channel(inv, "handler"));
  // The options become a payload of their own so that decode_arg() can read their members.
  InvokePayload given;
  given.json = options;
  auto id = TRY(decode_arg<std::optional<std::string>>(given, inv.command, "id"));
  auto tooltip = TRY(decode_arg<std::optional<std::string>>(given, inv.command, "tooltip"));
  auto title = TRY(decode_arg<std::optional<std::string>>(given, inv.command, "title"));
  auto on_left = TRY(decode_arg<std::optional<bool>>(given, inv.command, "showMenuOnLeftClick"));
  // The older name of the same option.
  if (!on_left) on_left = TRY(decode_arg<std::optional<bool>>(given, inv.command, "menuOnLeftClick"));
  // Decoded for its type check alone; the value is dropped.
  TRY(decode_arg<std::optional<bool>>(given, inv.command, "iconAsTemplate"));  // macOS only
  fs::path folder = TRY(decode_icon_folder(given, inv.command, "tempDirPath"));
  Menu menu = TRY(decode_menu(app, options.find("menu"), inv.command));

  // Held to the end, so that counting, choosing the id, creating and recording are one step for
  // concurrent calls.
  std::lock_guard lock(trays.mutex);
  if (trays.ids.size() >= kMaxPageTrays) return Errf("a page may keep at most {} tray icons", kMaxPageTrays);
  if (!id) {
    // Skips ids already in use, including those a page chose itself: if tray-icon-1 is taken, the
    // next try is tray-icon-2.
    do {
      id = quorvel::format("tray-icon-{}", ++trays.next_id);
    } while (app.tray_by_id(*id));
  } else if (app.tray_by_id(*id)) {
    return Errf("a tray icon with id '{}' exists already", *id);
  }
  TrayConfig config;
  config.id = *id;
  config.tooltip = tooltip.value_or("");
  config.menu = std::move(menu);
  config.title = title.value_or("");
  config.show_menu_on_left_click = on_left.value_or(true);
  config.made_by_page = true;
  config.file_folder = folder;
  if (channel)
    config.on_icon_event = [channel = *channel, id = *id](AppHandle owner, const TrayIconEvent& event) {
      (void)owner.emit_value(channel, icon_event_value(id, event));
    };
  // Filled in after the config took its copy: the icon keeps an empty folder, and set_icon looks
  // up the default again.
  if (folder.empty()) folder = TRY(default_icon_folder(app));
  if (const json::Value* icon = options.find("icon"))
    config.image = TRY(IconDecoder(trays, folder, inv.command, "icon").decode(icon));
  // Copied before the config is moved away, so a file written for the icon can still be found and
  // removed when creation fails.
  const TrayImage image = config.image.value_or(TrayImage{});
  auto tray = app.create_tray(std::move(config));
  if (!tray) {
    std::error_code ec;
    if (image.owns_file) fs::remove(image.file, ec);
    return tl::unexpected(std::move(tray.error()));
  }
  trays.ids.insert(*id);
  return json::Value(json::Array{json::Value(app.resources().add(*tray)), json::Value(*id)});
}

}  // namespace

PluginCommands tray_commands() {
  PluginCommands c;
  // Captured by the handlers that need it, so the state lives as long as the command table does.
  auto trays = std::make_shared<PageTrays>();
  c["new"] = [trays](const AppHandle& app, Invoke& inv) { return new_tray(app, inv, *trays); };
  c["get_by_id"] = [](const AppHandle& app, Invoke& inv) -> CommandAnswer {
    auto tray = app.tray_by_id(TRY(decode_arg<std::string>(inv.payload, inv.command, "id")));
    if (!tray) return json::Value(nullptr);
    return json::Value(app.resources().add(tray));
  };
  c["remove_by_id"] = [trays](const AppHandle& app, Invoke& inv) -> CommandAnswer {
    const auto id = TRY(decode_arg<std::string>(inv.payload, inv.command, "id"));
    auto tray = app.tray_by_id(id);
    // Nothing to remove is no failure.
    if (!tray) return json::Value(nullptr);
    if (!tray->made_by_page()) return Err(program_tray_text(id, "it stays while the program runs"));
    app.remove_tray(id);
    std::lock_guard lock(trays->mutex);
    // Frees one of the kMaxPageTrays places.
    trays->ids.erase(id);
    return json::Value(nullptr);
  };
  c["set_tooltip"] = [](const AppHandle& app, Invoke& inv) -> CommandAnswer {
    auto tray = TRY(tray_of(app, inv));
    auto tooltip = TRY(decode_arg<std::optional<std::string>>(inv.payload, inv.command, "tooltip"));
    // A null tooltip clears the text; set_title treats its argument the same way.
    TRY(tray->set_tooltip(tooltip.value_or("")));
    return json::Value(nullptr);
  };
  c["set_title"] = [](const AppHandle& app, Invoke& inv) -> CommandAnswer {
    auto tray = TRY(tray_of(app, inv));
    auto title = TRY(decode_arg<std::optional<std::string>>(inv.payload, inv.command, "title"));
    TRY(tray->set_title(title.value_or("")));
    return json::Value(nullptr);
  };
  c["set_visible"] = [](const AppHandle& app, Invoke& inv) -> CommandAnswer {
    auto tray = TRY(tray_of(app, inv));
    const bool visible = TRY(decode_arg<bool>(inv.payload, inv.command, "visible"));
    TRY(tray->set_visible(visible));
    return json::Value(nullptr);
  };
  c["set_show_menu_on_left_click"] = [](const AppHandle& app, Invoke& inv) -> CommandAnswer {
    auto tray = TRY(tray_of(app, inv));
    const bool on_left = TRY(decode_arg<bool>(inv.payload, inv.command, "onLeft"));
    TRY(tray->set_show_menu_on_left_click(on_left));
    return json::Value(nullptr);
  };
  c["set_temp_dir_path"] = [](const AppHandle& app, Invoke& inv) -> CommandAnswer {
    auto tray = TRY(tray_of(app, inv));
    fs::path folder = TRY(decode_icon_folder(inv.payload, inv.command, "path"));
    // An empty path brings back the default folder, because icon_folder_of() reads it as none
    // chosen.
    TRY(tray->set_file_folder(std::move(folder)));
    return json::Value(nullptr);
  };
  c["set_icon"] = [trays](const AppHandle& app, Invoke& inv) -> CommandAnswer {
    auto tray = TRY(tray_of(app, inv));
    const json::Value* given = TRY(payload_member(inv.payload, inv.command, "icon"));
    const fs::path folder = TRY(icon_folder_of(app, tray.get()));
    // A null icon decodes to an empty image, which leaves the tray entry without an icon.
    TrayImage image = TRY(IconDecoder(*trays, folder, inv.command, "icon").decode(given));
    TRY(tray->set_image(std::move(image)));
    return json::Value(nullptr);
  };
  c["set_menu"] = [](const AppHandle& app, Invoke& inv) -> CommandAnswer {
    auto tray = TRY(tray_of(app, inv));
    // Its menu is the recording controls, rebuilt at every change of the
    // recording.
    if (!tray->made_by_page()) return Err(program_tray_text(tray->id(), "its menu is the program's"));
    const json::Value* given = TRY(payload_member(inv.payload, inv.command, "menu"));
    Menu menu = TRY(decode_menu(app, given, inv.command));
    TRY(tray->set_menu(std::move(menu)));
    return json::Value(nullptr);
  };
  add_not_supported(c, "tray", {"set_icon_as_template", "set_icon_with_as_template"}, kTrayMacOnly);
  return c;
}

}  // namespace quorvel::framework
