/*
 * Tests the two decisions behind an update: how release versions are ordered, and whether a
 * minisign signature belongs to a package. Signatures are made on the spot by MinisignSigner,
 * parsed, then passed to verify_minisign together with the parsed public key and the data.
 */
#include <gtest/gtest.h>

#include "base/base64.h"
#include "framework/plugins/minisign.h"
#include "framework/plugins/updater.h"
#include "support/minisign_signer.h"

namespace quorvel::framework::plugins {
namespace {

TEST(UpdaterTest, VersionsCompareAsReleases) {
  struct Case {
    const char *a, *b;
    std::optional<int> order;
  };
  // Parts compare as numbers, so 0.4.1 comes before 0.10.0 because 4 < 10, though as text "10"
  // would sort first. Anything but three numeric parts has no order and gives nullopt, which
  // differs from 0 for equal.
  const Case cases[] = {
      {"0.5.0", "0.4.1", 1},       {"v0.4.1", "0.4.1", 0},        {"0.4.1", "0.10.0", -1},
      {"1.0.0-beta.1", "1.0.0", -1}, {"1.0.0+build.7", "1.0.0", 0}, {"1.0", "1.0.0", std::nullopt},
      {"1.0.0.1", "1.0.0", std::nullopt}, {"x.y.z", "1.0.0", std::nullopt},
  };
  for (const Case& c : cases) EXPECT_EQ(compare_versions(c.a, c.b), c.order) << c.a << " " << c.b;
}

TEST(UpdaterTest, MinisignSignaturesVerifyOnlyForTheirDataKeyAndComment) {
  quorvel::testing::MinisignSigner signer;
  auto key = parse_minisign_public_key(signer.public_key_file());
  ASSERT_TRUE(key) << key.error();
  for (bool prehashed : {true, false}) {
    auto sig = parse_minisign_signature(signer.sign("package bytes", prehashed));
    ASSERT_TRUE(sig) << sig.error();
    EXPECT_TRUE(verify_minisign(*key, *sig, "package bytes")) << prehashed;
    EXPECT_EQ(verify_minisign(*key, *sig, "package bytez").error(), "the signature does not match the data");
    // The data still matches here, so the failure can come only from the check on the comment.
    auto altered = *sig;
    altered.trusted_comment += "x";
    EXPECT_EQ(verify_minisign(*key, altered, "package bytes").error(), "the signature's trusted comment was altered");
  }
  quorvel::testing::MinisignSigner other("\x01\x02\x03\x04\x05\x06\x07\x08");
  auto foreign = parse_minisign_signature(other.sign("package bytes"));
  ASSERT_TRUE(foreign);
  EXPECT_EQ(verify_minisign(*key, *foreign, "package bytes").error(), "the signature was made with another key");

  // The form is checked before anything is verified.
  EXPECT_FALSE(parse_minisign_signature("not base64!"));
  // This decodes as base64, so it is the decoded content that gets refused.
  EXPECT_FALSE(parse_minisign_signature(base64::encode("untrusted comment: x\nAAAA\n")));
  EXPECT_FALSE(parse_minisign_public_key(base64::encode("just text")));
}

}  // namespace
}  // namespace quorvel::framework::plugins
