/*
 * Checks the context built into the application: its identity, main window, icon, asset scope and
 * updater settings, how framework_config carries them over, and how the content security policy is
 * put together. The last test unwraps the updater's public key layer by layer, down to the key id.
 */
#include "config/app_context.h"

#include <sodium.h>

#include <gtest/gtest.h>

namespace quorvel::config {
namespace {

TEST(AppContext, IdentityAndMainWindow) {
  auto context = build_app_context();
  ASSERT_TRUE(context.has_value()) << context.error();
  EXPECT_EQ(context->product_name, "Quorvel");
  EXPECT_EQ(context->version, "0.4.1");
  EXPECT_EQ(context->identifier, "ai.vindrel.quorvel");
  ASSERT_EQ(context->windows.size(), 1u);
  const WindowSettings& w = context->windows[0];
  EXPECT_EQ(w.label, "main");
  EXPECT_EQ(w.url, "index.html");
  EXPECT_EQ(w.title, "Quorvel");
  EXPECT_EQ(w.width, 1100.0);
  EXPECT_EQ(w.height, 700.0);
  EXPECT_EQ(w.theme, Theme::Light);
  EXPECT_FALSE(w.center);
  EXPECT_TRUE(w.resizable && w.visible && w.focus && w.create && w.decorations);
  EXPECT_FALSE(w.use_https_scheme);
  EXPECT_EQ(context->default_window_icon.size(), 4096u);
  // Every fourth byte from index 3 is 0xff, as the alpha of opaque four-byte pixels would be.
  for (std::size_t i = 3; i < 4096; i += 4) ASSERT_EQ(context->default_window_icon[i], 0xff);
  EXPECT_EQ(context->asset_scope, std::vector<std::string>{"$APPDATA/**"});

  auto framework = framework_config(*context, "/data", {"quorvel"});
  ASSERT_EQ(framework.windows.size(), 1u);
  EXPECT_EQ(framework.windows[0].label, "main");
  EXPECT_EQ(framework.windows[0].title, "Quorvel");
  EXPECT_EQ(framework.windows[0].width, 1100);
  EXPECT_EQ(framework.windows[0].height, 700);
  EXPECT_EQ(framework.app_data_dir, "/data");
  EXPECT_EQ(framework.updater.endpoints, context->updater.endpoints);
  EXPECT_EQ(framework.updater.pubkey, context->updater.pubkey);
  EXPECT_EQ(framework.asset_roots, std::vector<std::filesystem::path>{"/data"});
  EXPECT_EQ(framework.content_security_policy, content_security_policy(*context));
}

TEST(AppContext, ContentSecurityPolicyUsesTheCloudHostSetting) {
  ContextSettings settings;
  // This one setting yields two sources in the policy, one with https and one with wss.
  settings.cloud_web_host = "cloud.example.test";
  EXPECT_EQ(content_security_policy(build_app_context(settings).value()),
            "default-src 'self'; connect-src 'self' http://localhost:11434 http://localhost:4173 "
            "ws://localhost:4173 https://cloud.example.test wss://cloud.example.test; img-src 'self' asset: "
            "https://asset.localhost data:; style-src 'self' 'unsafe-inline'");
}

TEST(AppContext, UpdaterManifestAndMinisignKeyShape) {
  auto context = build_app_context().value();
  ASSERT_EQ(context.updater.endpoints.size(), 1u);
  const std::string& url = context.updater.endpoints[0];
  EXPECT_TRUE(url.starts_with("https://") && url.ends_with("/latest.json")) << url;
  EXPECT_EQ(url.find('{'), std::string::npos);

  const std::string& key = context.updater.pubkey;
  // 152 base64 characters decode to at most 152 / 4 * 3 = 114 bytes, which fits the buffer below.
  ASSERT_EQ(key.size(), 152u);
  // Answers 0 on the first call, 1 when already initialised and -1 on failure, so both 0 and 1 are
  // good.
  ASSERT_GE(sodium_init(), 0);
  unsigned char file[200];
  size_t length = 0;
  ASSERT_EQ(sodium_base642bin(file, sizeof file, key.data(), key.size(), nullptr, &length, nullptr,
                              sodium_base64_VARIANT_ORIGINAL),
            0);
  std::string text(reinterpret_cast<char*>(file), length);
  auto newline = text.find('\n');
  ASSERT_NE(newline, std::string::npos);
  std::string comment = text.substr(0, newline);
  ASSERT_TRUE(comment.starts_with("untrusted comment: minisign public key "));
  // The prefix checked above is longer than 16 characters, so the subtraction cannot wrap.
  std::string key_id = comment.substr(comment.size() - 16);
  std::string line = text.substr(newline + 1);
  ASSERT_TRUE(line.ends_with("\n"));
  // With no characters to ignore and no end pointer, the decoder refuses anything that is not
  // base64, so the newline has to go first.
  line.pop_back();
  unsigned char raw[64];
  size_t raw_length = 0;
  ASSERT_EQ(sodium_base642bin(raw, sizeof raw, line.data(), line.size(), nullptr, &raw_length, nullptr,
                              sodium_base64_VARIANT_ORIGINAL),
            0);
  ASSERT_EQ(raw_length, 42u);  // "Ed", the 8-byte key id, the 32-byte key
  EXPECT_EQ(raw[0], 'E');
  EXPECT_EQ(raw[1], 'd');
  // The comment names the key id, most significant byte first.
  char hex[17];
  // The id lies in raw[2] to raw[9] and is read backwards, from raw[9] at i = 0 to raw[2] at i =
  // 7. Each write is two digits and a terminator that the next one overwrites; the last terminator
  // lands in hex[16].
  for (int i = 0; i < 8; ++i) snprintf(hex + 2 * i, 3, "%02X", raw[2 + 7 - i]);
  EXPECT_EQ(key_id, hex);
}

}  // namespace
}  // namespace quorvel::config
