/*
 * Covers where templates come from and what is made of them. The first tests pin the compiled-in
 * templates and the prompt texts built from them; the next ones check validation, parsing and the
 * making of user ids. The fixture tests then look ids up through three sources in order: the
 * custom folder, the shipped folder and the compiled-in set. Lookup and listing are tested side by
 * side, because an id can be listed and still fail to load. The shipped folder is a setting kept
 * outside the fixture, so SetUp sets it for each test.
 */
#include "summary/templates/loader.h"

#include <sodium.h>
#include <sys/stat.h>

#include <fstream>

#include <gtest/gtest.h>

#include "base/log.h"
#include "summary/templates/defaults.h"
#include "support/temp_dir.h"
#include "support/log_expect.h"

namespace quorvel::summary {
namespace {

namespace fs = std::filesystem;

std::string sha256_hex(std::string_view bytes) {
  unsigned char digest[crypto_hash_sha256_BYTES];
  crypto_hash_sha256(digest, reinterpret_cast<const unsigned char*>(bytes.data()), bytes.size());
  // Two hex digits for each digest byte and one more place for the ending zero that sodium_bin2hex
  // writes: 65 chars for a 32-byte digest. The zero lets the array become a string.
  char hex[sizeof digest * 2 + 1];
  sodium_bin2hex(hex, sizeof hex, digest, sizeof digest);
  return hex;
}

// id must be one of the compiled-in ids, because the lookup is dereferenced without a check. A
// parse failure is recorded and yields an empty template, so the calling test goes on and reports
// its own mismatches.
Template builtin(std::string_view id) {
  auto parsed = parse_template_json(*builtin_template_json(id));
  EXPECT_TRUE(parsed) << parsed.error();
  return parsed ? *parsed : Template{};
}

TEST(BuiltinTemplatesTest, StoredBytesArePinned) {
  // Every template fingerprint depends on these bytes.
  struct Case {
    std::string_view id;
    std::size_t size;
    std::string_view sha256;
  };
  for (const Case& c : {Case{"standard_meeting", 1034, "b11fdf518162fe2181c1bb9d8253af1138023a3ff4589f5d24cccca4cb151900"},
                        Case{"daily_standup", 1123, "9281f0ba911396628cf2354bb1eb6317047b05eb98d72dad2137f5352a2d63f1"}}) {
    auto text = builtin_template_json(c.id);
    ASSERT_TRUE(text) << c.id;
    EXPECT_EQ(text->size(), c.size) << c.id;
    EXPECT_EQ(sha256_hex(*text), c.sha256) << c.id;
    EXPECT_TRUE(text->starts_with("{\r\n  \"name\": ")) << c.id;
    EXPECT_EQ(text->find("\n\n"), std::string_view::npos);
    // The text begins with a brace, CR and LF, so the pair is found at 1 and the first LF at 2. A
    // bare LF before the pair would break the equation.
    EXPECT_EQ(text->find_first_of("\n"), text->find("\r\n") + 1) << "CR LF line ends";
  }
  EXPECT_FALSE(builtin_template_json("Standard_meeting"));
  EXPECT_FALSE(builtin_template_json("standard_meeting "));
}

TEST(BuiltinTemplatesTest, ContentAndPromptTexts) {
  const Template standard = builtin("standard_meeting");
  EXPECT_EQ(standard.name, "Standard Meeting Notes");
  EXPECT_EQ(standard.description, "A standard template for general meetings, focusing on key outcomes and actions.");
  EXPECT_EQ(template_markdown_skeleton(standard),
            "# <Add Title here>\n\n**Summary**\n\n**Key Decisions**\n\n**Action Items**\n\n**Discussion Highlights**\n\n");
  const std::string standard_instructions = template_section_instructions(standard);
  // Index 139 is the 140th byte. The item format test below skips this fixed first line with
  // substr(140).
  EXPECT_EQ(standard_instructions.find('\n'), 139u) << "a first line of 140 bytes";
  // A full stop is added after the instruction, so an instruction that ends in one shows two. The
  // item format goes in unchanged, and the line break within it splits the bullet over two lines.
  EXPECT_EQ(standard_instructions,
            "- **For the main title (`# [AI-Generated Title]`):** Analyze the entire transcript and create a concise, "
            "descriptive title for the meeting.\n"
            "- **For the 'Summary' section:** Provide a brief, one-paragraph executive summary of the entire meeting..\n"
            "- **For the 'Key Decisions' section:** List the most important decisions made during the meeting..\n"
            "- **For the 'Action Items' section:** List all assigned tasks with their owners and due date. Always add "
            "reference transcript segment and timestamp in the table..\n"
            "  - Items in this section should follow the format: `| **Owner** | Task | Due | Reference Transcript "
            "Segment | Segment Time stamp |\n| --- | --- | --- | --- | --- |`.\n"
            "- **For the 'Discussion Highlights' section:** Summarize the main topics of discussion, key arguments, "
            "and important insights..\n");

  const Template standup = builtin("daily_standup");
  EXPECT_EQ(standup.name, "Daily Standup");
  EXPECT_EQ(standup.description, "Time-boxed daily updates for engineering/product teams.");
  std::vector<std::string> formats;
  for (const auto& s : standup.sections) formats.push_back(s.format);
  EXPECT_EQ(formats, (std::vector<std::string>{"string", "list", "list", "list", "list", "paragraph"}));
  EXPECT_EQ(template_markdown_skeleton(standup),
            "# <Add Title here>\n\n**Date**\n\n**Attendees**\n\n**Yesterday**\n\n**Today**\n\n**Blockers**\n\n"
            "**Notes**\n\n");
  EXPECT_EQ(template_section_instructions(standup),
            "- **For the main title (`# [AI-Generated Title]`):** Analyze the entire transcript and create a concise, "
            "descriptive title for the meeting.\n"
            "- **For the 'Date' section:** YYYY-MM-DD.\n"
            "- **For the 'Attendees' section:** List of participants present.\n"
            "- **For the 'Yesterday' section:** What I completed yesterday (short bullets).\n"
            "  - Items in this section should follow the format: `| **Owner** | **Completed Work** |\n| --- | --- |`.\n"
            "- **For the 'Today' section:** Planned work for today (short bullets).\n"
            "  - Items in this section should follow the format: `| **Owner** | **Planned Work** |\n| --- | --- |`.\n"
            "- **For the 'Blockers' section:** Any impediments and owner if known.\n"
            "  - Items in this section should follow the format: `| **Owner** | **Blocker** | Impact |\n| --- | --- | "
            "--- |`.\n"
            "- **For the 'Notes' section:** Optional quick notes or announcements.\n");
  // Blockers has its format in item_format and Yesterday in example_item_format, yet both print
  // the same kind of line above. The rendered text cannot tell the two fields apart, so they are
  // checked directly.
  EXPECT_TRUE(standup.sections[4].item_format && !standup.sections[4].example_item_format);
  EXPECT_TRUE(!standup.sections[2].item_format && standup.sections[2].example_item_format);
}

TEST(TemplateTextsTest, ItemFormatComesBeforeTheExample) {
  // When both fields are set, only item_format is printed and the example appears nowhere; when
  // neither is, the format line is left out.
  Template t{"n", "d", {{"Both", "Do", "list", "| a |", "| b |"}, {"None", "Do", "list", std::nullopt, std::nullopt}}};
  EXPECT_EQ(template_section_instructions(t).substr(140),
            "- **For the 'Both' section:** Do.\n  - Items in this section should follow the format: `| a |`.\n"
            "- **For the 'None' section:** Do.\n");
}

TEST(ValidateTemplateTest, ChecksInOrder) {
  const TemplateSection good{"T", "I", "list", std::nullopt, std::nullopt};
  // Puts a valid section in front, so the tested one has index 1 and an error that counts sections
  // has to say 1.
  auto with = [&](TemplateSection s) { return Template{"n", "d", {good, std::move(s)}}; };
  struct Case {
    Template t;
    const char* error;  // nullptr: passes
  };
  // Several cases carry more than one fault to show which is reported first: name, description,
  // number of sections, then title, instruction and format within a section. The section with no
  // title, no instruction and the format bad reports only its title. Texts are not trimmed, so a
  // single space counts as filled, while a leading space or a capital makes a format invalid.
  // Empty item formats pass.
  const Case cases[] = {
      {{"", "", {}}, "Template name cannot be empty"},
      {{"n", "", {}}, "Template description cannot be empty"},
      {{"n", "d", {}}, "Template must have at least one section"},
      {{"n", "d", {{"", "", "bad", {}, {}}}}, "Section 0 has empty title"},
      {with({"", "I", "list", {}, {}}), "Section 1 has empty title"},
      {with({"X", "", "bad", {}, {}}), "Section 'X' has empty instruction"},
      {with({"X", "I", "List", {}, {}}),
       "Section 'X' has invalid format 'List'. Must be 'paragraph', 'list', or 'string'"},
      {with({"X", "I", " list", {}, {}}),
       "Section 'X' has invalid format ' list'. Must be 'paragraph', 'list', or 'string'"},
      {{" ", " ", {{" ", " ", "string", {}, {}}}}, nullptr},
      {with({"X", "I", "paragraph", "", ""}), nullptr},
  };
  for (const auto& c : cases) {
    auto result = validate_template(c.t);
    if (c.error) {
      EXPECT_EQ(result.error(), c.error);
    } else {
      EXPECT_TRUE(result) << result.error();
    }
  }
}

TEST(ParseTemplateJsonTest, WrapsDecoderErrorsOnly) {
  EXPECT_TRUE(parse_template_json("{").error().starts_with("Failed to parse template JSON: "));
  EXPECT_TRUE(parse_template_json(R"({"name":"n","description":"d"})")
                  .error()
                  .starts_with("Failed to parse template JSON: missing field `sections`"));
  // An empty list decodes without error, so this message comes from validation and carries no
  // parse prefix. A missing sections field fails earlier, in the decoder.
  EXPECT_EQ(parse_template_json(R"({"name":"n","description":"d","sections":[]})").error(),
            "Template must have at least one section");
}

TEST(UserTemplateIdTest, Slugs) {
  struct Case {
    std::string name;
    std::string id;
  };
  // The name is trimmed and lower-cased, spaces, punctuation and accented letters become
  // underscores, underscores at both ends go, and the rest is cut to 40 characters. "  Weekly
  // Sync!  " passes through "weekly sync!" and "weekly_sync_" to "weekly_sync". An é is two bytes
  // but gives one underscore, and runs are not merged, as "a_b__c" shows. If nothing is left, the
  // slug is template. In the last case 39 letters and "_bcd" make 43 characters; the cut leaves
  // one underscore, and "_42" adds the second.
  const Case cases[] = {
      {"  Weekly Sync!  ", "user_weekly_sync_42"},
      {"!!! ...", "user_template_42"},
      {"", "user_template_42"},
      {"Réunion", "user_r_union_42"},
      {"\u00a0\u3000Plan\u2003", "user_plan_42"},   // Unicode white space trimmed
      {"İstanbul", "user_i_stanbul_42"},            // full lower-casing: i and a combining dot
      {"ÄRGER", "user_rger_42"},                    // 'ä' is no ASCII letter, then '_' trimmed
      {"a-b  c", "user_a_b__c_42"},
      {std::string(60, 'x'), "user_" + std::string(40, 'x') + "_42"},
      // Cut after trimming: a slug may end in '_'.
      {std::string(39, 'a') + " bcd", "user_" + std::string(39, 'a') + "__42"},
  };
  for (const auto& c : cases) EXPECT_EQ(generate_user_template_id(c.name, 42), c.id) << c.name;
  // Unlike the slug, the result keeps its trailing underscores: the colon and the é give one each.
  EXPECT_EQ(sanitize_template_id("a.b/c\\d:é"), "a_b_c_d__");

  // With no time given, the id uses the current one. Readings before and after bracket it, so the
  // test holds however long the call takes.
  const uint64_t before = unix_millis_now();
  const std::string id = generate_user_template_id("X");
  const uint64_t stamp = std::stoull(id.substr(id.rfind('_') + 1));
  EXPECT_TRUE(id.starts_with("user_x_"));
  EXPECT_GE(stamp, before);
  EXPECT_LE(stamp, unix_millis_now());
}

// A custom and a shipped folder under one temporary root.
class TemplateSourcesTest : public ::testing::Test {
 protected:
  void SetUp() override {
    paths_ = platform::FixedPaths::under(dir_.path());
    set_resource_templates_dir(shipped());
  }
  // Needs paths_.config to be set, so it must not be used after a test has reset that.
  fs::path custom() const { return *paths_.config / "templates"; }
  fs::path shipped() const { return dir_.path() / "resources" / "templates"; }
  // Creates the folder if needed and replaces a file of the same name. Binary mode writes the
  // bytes as given, including ones that are not UTF-8.
  static void put(const fs::path& folder, const std::string& file, const std::string& bytes) {
    fs::create_directories(folder);
    std::ofstream(folder / file, std::ios::binary) << bytes;
  }
  static std::string json(const std::string& name, const std::string& description = "d") {
    return R"({"name":")" + name + R"(","description":")" + description +
           R"(","sections":[{"title":"T","instruction":"I","format":"list"}]})";
  }
  std::vector<std::string> ids() const { return list_template_ids_with(paths_); }
  std::vector<std::string> listed() const {
    std::vector<std::string> out;
    // Unlike ids(), this shows only templates that load, since the name comes out of the template
    // itself.
    for (const auto& [id, name, description] : list_templates_with(paths_)) out.push_back(id + "=" + name);
    return out;
  }
  std::string name_of(std::string_view id) const {
    auto t = load_template_with(paths_, id);
    return t ? t->name : "error: " + t.error();
  }

  quorvel::testing::TempDir dir_;
  platform::FixedPaths paths_;
};

TEST_F(TemplateSourcesTest, OnlyCompiledInWithoutFiles) {
  using Triple = TemplateTriple;
  EXPECT_EQ(ids(), (std::vector<std::string>{"daily_standup", "standard_meeting"}));
  EXPECT_EQ(list_templates_with(paths_),
            (std::vector<Triple>{
                {"daily_standup", "Daily Standup", "Time-boxed daily updates for engineering/product teams."},
                {"standard_meeting", "Standard Meeting Notes",
                 "A standard template for general meetings, focusing on key outcomes and actions."}}));
  paths_.config.reset();  // no configuration folder: no custom folder either
  EXPECT_EQ(name_of("daily_standup"), "Daily Standup");
}

TEST_F(TemplateSourcesTest, CustomThenShippedThenCompiledIn) {
  put(shipped(), "standard_meeting.json", json("Shipped standard"));
  put(shipped(), "both.json", json("Shipped both"));
  put(custom(), "both.json", json("Custom both"));
  put(shipped(), "only_shipped.json", json("Shipped only"));
  log::ScopedCapture logs;
  EXPECT_EQ(name_of("both"), "Custom both");
  EXPECT_TRUE(logged(logs, "Loaded custom template 'both' from " + (custom() / "both.json").string()));
  EXPECT_EQ(name_of("standard_meeting"), "Shipped standard");
  EXPECT_TRUE(logged(logs, "No custom template 'standard_meeting' found: No such file or directory (os error 2)"));
  EXPECT_TRUE(logged(logs, "Loaded bundled template 'standard_meeting' from "));
  EXPECT_EQ(name_of("daily_standup"), "Daily Standup");
  EXPECT_TRUE(logged(logs, "Using built-in template for 'daily_standup'"));
  // Each id appears once, in sorted order, even when two sources have it, as with both and
  // standard_meeting.
  EXPECT_EQ(ids(), (std::vector<std::string>{"both", "daily_standup", "only_shipped", "standard_meeting"}));

  // A custom file for a compiled-in id wins until it stops parsing; then the
  // lookup fails instead of falling back, and the listing leaves it out.
  put(custom(), "standard_meeting.json", json("Custom standard"));
  EXPECT_EQ(listed(), (std::vector<std::string>{"both=Custom both", "daily_standup=Daily Standup",
                                                "only_shipped=Shipped only", "standard_meeting=Custom standard"}));
  put(custom(), "standard_meeting.json", "{\"name\":");
  EXPECT_TRUE(name_of("standard_meeting").starts_with("error: Failed to parse template JSON: "));
  logs->clear();
  EXPECT_EQ(listed(), (std::vector<std::string>{"both=Custom both", "daily_standup=Daily Standup",
                                                "only_shipped=Shipped only"}));
  EXPECT_TRUE(logged(logs, "Failed to load template 'standard_meeting': Failed to parse template JSON: "));
}

TEST_F(TemplateSourcesTest, FileNamesThatBecomeIds) {
  put(custom(), "weekly.json", json("Weekly"));
  // The ending is matched with its case, so this file gets no id.
  put(custom(), "Loud.JSON", json("Loud"));
  // The .json ending is stripped twice, so this file is listed as x.
  put(custom(), "x.json.json", json("Twice"));
  // With its ending removed this name leaves an empty id, which is listed and can be loaded.
  put(custom(), ".json", json("Nameless"));
  put(custom(), "notes.txt", json("Text"));
  put(custom(), "a\\b.json", json("Backslash"));
  fs::create_directories(custom() / "folder.json");
  put(shipped(), "weekly.json", json("Shipped weekly"));
  put(custom(), std::string("bad\xff.json"), json("Not Unicode"));
  // A folder is not listed: only what can be read as a template file is.
  EXPECT_EQ(ids(), (std::vector<std::string>{"", "a\\b", "daily_standup", "standard_meeting", "weekly", "x"}));
  EXPECT_EQ(name_of(""), "Nameless");
  EXPECT_EQ(name_of("weekly"), "Weekly");
  // Listed but not loadable: "x" has no file "x.json".
  const std::string available = "Available templates: , a\\b, daily_standup, standard_meeting, weekly, x";
  EXPECT_EQ(name_of("x"), "error: Template 'x' not found. " + available);
  log::ScopedCapture logs;
  const std::string folder_error = "failed to read " + (custom() / "folder.json").string() + ": Is a directory (os error 21)";
  // The folder exists but cannot be read as a file, so with no other source the reason is given in
  // place of not found.
  EXPECT_EQ(name_of("folder"), "error: Template 'folder' cannot be read: " + folder_error);
  EXPECT_TRUE(logged(logs, "No custom template 'folder' found: " + folder_error));
  EXPECT_EQ(listed(), (std::vector<std::string>{"=Nameless", "daily_standup=Daily Standup",
                                                "standard_meeting=Standard Meeting Notes", "weekly=Weekly"}));
}

TEST_F(TemplateSourcesTest, IdsThatAreNoPlainFileNameSkipTheFolders) {
  put(custom(), "a\\b.json", json("Backslash"));
  put(custom(), "weekly.json", json("Weekly"));
  put(custom(), "c:d.json", json("Colon"));
  put(dir_.path() / "elsewhere", "standard_meeting.json", json("Reached through a path"));
  const std::string available =
      "Available templates: a\\b, c:d, daily_standup, standard_meeting, weekly";
  // The file exists and its id is listed, but a lookup refuses a backslash, and likewise a colon,
  // in an id.
  EXPECT_EQ(name_of("a\\b"), "error: Template 'a\\b' not found. " + available);
  EXPECT_EQ(name_of("c:d"), "error: Template 'c:d' not found. " + available);
  // The length of 8 carries the zero byte and the x along; without it the view would end at weekly
  // and find that file.
  EXPECT_EQ(name_of(std::string_view("weekly\0x", 8)),
            "error: Template '" + std::string("weekly\0x", 8) + "' not found. " + available);
  // Joined to the custom folder this path would lead back to the existing weekly.json, so only the
  // check on the id keeps it from loading.
  EXPECT_EQ(name_of("../templates/weekly"), "error: Template '../templates/weekly' not found. " + available);
  // A path to a file elsewhere is not followed either.
  EXPECT_EQ(name_of("../../elsewhere/standard_meeting"),
            "error: Template '../../elsewhere/standard_meeting' not found. " + available);
}

TEST_F(TemplateSourcesTest, UnreadableFilesAndFolders) {
  put(custom(), "daily_standup.json", "{\"name\":\"\xff\"}");  // not UTF-8: the next source
  put(shipped(), "daily_standup.json", json("Shipped standup"));
  log::ScopedCapture logs;
  EXPECT_EQ(name_of("daily_standup"), "Shipped standup");
  EXPECT_TRUE(logged(logs, "No custom template 'daily_standup' found: failed to read " +
                               (custom() / "daily_standup.json").string() + ": stream did not contain valid UTF-8"));

  // A named pipe is not read (it would block): the next source is tried.
  ASSERT_EQ(::mkfifo((custom() / "pipe.json").c_str(), 0600), 0);
  put(shipped(), "pipe.json", json("Shipped pipe"));
  EXPECT_EQ(name_of("pipe"), "Shipped pipe");
  EXPECT_TRUE(logged(logs, "No custom template 'pipe' found: failed to read " + (custom() / "pipe.json").string() +
                               ": not a regular file (a named pipe)"));

  // With no other source, each is either not listed, or listed and answered
  // with its reason: never listed and then not found.
  ASSERT_EQ(::mkfifo((custom() / "fifo.json").c_str(), 0600), 0);
  fs::create_symlink("/dev/zero", custom() / "zero.json");
  {
    // One byte written at the limit makes the file one byte too long: 1,048,577 bytes for a limit
    // of 1 MiB, which the message rounds to 1.0 MiB. The block closes the stream so that the file
    // is complete before it is looked up.
    std::ofstream huge(custom() / "huge.json", std::ios::binary);
    huge.seekp(static_cast<std::streamoff>(kMaxTemplateFileBytes));  // sparse: no disk used
    huge << '}';
  }
  put(custom(), "latin1.json", json("Caf\xe9"));
  struct Case {
    std::string id;
    std::string reason;
  };
  const Case cases[] = {
      {"fifo", "not a regular file (a named pipe)"},
      {"zero", "not a regular file (a character device)"},
      {"huge", "too large (1.0 MiB; at most 1 MiB is read)"},
      {"latin1", "stream did not contain valid UTF-8"},
  };
  const auto listed_ids = ids();
  for (const auto& c : cases) {
    SCOPED_TRACE(c.id);
    // These ids have no shipped or compiled-in version, so the custom file's failure is what the
    // lookup returns, whereas daily_standup and pipe above went on to the next source.
    EXPECT_EQ(name_of(c.id), "error: Template '" + c.id + "' cannot be read: failed to read " +
                                 (custom() / (c.id + ".json")).string() + ": " + c.reason);
  }
  // Text that is not UTF-8 does not keep latin1 out of the ids, while the kind or size of fifo,
  // zero and huge does. pipe is there thanks to its shipped file.
  EXPECT_EQ(listed_ids,
            (std::vector<std::string>{"daily_standup", "latin1", "pipe", "standard_meeting"}));
  EXPECT_EQ(listed(), (std::vector<std::string>{"daily_standup=Shipped standup", "pipe=Shipped pipe",
                                                "standard_meeting=Standard Meeting Notes"}));
  EXPECT_TRUE(logged(logs, "Failed to load template 'latin1': Template 'latin1' cannot be read: "));

  // A file where a templates folder should be: warned, the listing goes on.
  fs::remove_all(custom());
  put(*paths_.config, "templates", "not a folder");
  logs->clear();
  // Only the custom files are gone: daily_standup and pipe still come from the shipped folder, and
  // standard_meeting is compiled in.
  EXPECT_EQ(ids(), (std::vector<std::string>{"daily_standup", "pipe", "standard_meeting"}));
  EXPECT_TRUE(logged(logs, "Failed to read custom templates directory: Not a directory (os error 20)"));
  EXPECT_EQ(name_of("daily_standup"), "Shipped standup");
}

TEST_F(TemplateSourcesTest, ShippedFolderSetOnce) {
  log::ScopedCapture logs;
  // SetUp has already set a folder, so this call shows that a later one replaces it.
  set_resource_templates_dir("/opt/quorvel/templates");
  EXPECT_TRUE(logged(logs, "Bundled templates directory set to: \"/opt/quorvel/templates\""));
  EXPECT_EQ(resource_templates_dir(), fs::path("/opt/quorvel/templates"));
}

}  // namespace
}  // namespace quorvel::summary
