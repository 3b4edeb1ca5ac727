/*
 * Checks that stored speaker names parse into a map from label to name, and that a label is shown
 * by its mapped name or by a fallback built from the label.
 */
#include "records/speaker_names.h"

#include <gtest/gtest.h>

namespace quorvel::summary {
namespace {

TEST(SpeakerNames, ParseAndDisplay) {
  const SpeakerNames names = parse_speaker_names(R"({"7":"Ada","2":"Bo"})");
  EXPECT_EQ(names, (SpeakerNames{{"7", "Ada"}, {"2", "Bo"}}));
  // Reading is all or nothing: one null or numeric value discards the valid Ada entry too.
  for (const std::optional<std::string>& text :
       {std::optional<std::string>(), std::optional<std::string>(R"({"7":"Ada","2":null})"),
        std::optional<std::string>(R"({"7":"Ada","2":3})"), std::optional<std::string>(R"(["Ada"])"),
        std::optional<std::string>(R"({"7":"Ada"} {})"), std::optional<std::string>("not json")}) {
    EXPECT_TRUE(parse_speaker_names(text).empty()) << text.value_or("(none)");
  }

  const SpeakerNames none;
  const struct {
    std::string label;
    const SpeakerNames& map;
    std::string shown;
  } cases[] = {
      {"7", none, "S7"},
      {"07", none, "S07"},
      {"12", none, "S12"},
      {"7", names, "Ada"},
      {"S1", none, "S1"},
      {"\xD9\xA3", none, "\xD9\xA3"},  // Arabic-Indic three
      {"", none, ""},
      {"Speaker 1", none, "Speaker 1"},
      {"7 ", none, "7 "},
  };
  // A mapped name wins. Otherwise a label made up solely of ASCII digits gets an S in front,
  // keeping leading zeros, so 07 shows as S07. Other labels come back unchanged, including the
  // empty one and \"7 \", whose trailing space stops it counting as digits.
  for (const auto& c : cases) EXPECT_EQ(speaker_display_name(c.label, c.map), c.shown) << c.label;
}

}  // namespace
}  // namespace quorvel::summary
