// Each folder of src/ is one namespace, so a name's folder is found from its
// namespace and the other way round. Read from the headers themselves:
// every namespace in which a header declares something must be its folder's,
// or one inside it:
//   - a folder's namespace is quorvel::<folder>; base/ holds the house's own
//     vocabulary in quorvel itself and in namespaces named for a facility
//     (quorvel::log, quorvel::runtime), none of them another folder's name;
//   - a record in records/ keeps the namespace of the subsystem that defines
//     what it means (the database stores a meeting of api/, so that record
//     is in quorvel::api), which must be one of the subsystems' namespaces.
// A block that only declares another namespace's types ahead (ours, or a
// library's such as boost::asio) or specialises its templates (json::Codec)
// declares nothing of the header's own and is not checked.
#include <algorithm>
#include <filesystem>
#include <fstream>
#include <map>
#include <set>
#include <sstream>
#include <string>
#include <string_view>
#include <vector>

#include <unistd.h>

#include <gtest/gtest.h>

namespace quorvel::house {
namespace {

namespace fs = std::filesystem;

const fs::path kHeaderRoot = QUORVEL_SOURCE_DIR;

// The code of a header without its comments and preprocessor lines, each
// literal an "@": they may hold braces and words that are not code.
std::string header_code(std::string_view text) {
  std::string out;
  out.reserve(text.size());
  bool line_start = true;
  for (std::size_t i = 0; i < text.size();) {
    const char c = text[i];
    const auto next = [&](std::size_t k) { return i + k < text.size() ? text[i + k] : '\0'; };
    if (line_start && c == '#') {
      // A directive, with its continued lines.
      while (i < text.size() && !(text[i] == '\n' && text[i - 1] != '\\')) ++i;
      continue;
    }
    if (c == '/' && next(1) == '/') {
      while (i < text.size() && text[i] != '\n') ++i;
      continue;
    }
    if (c == '/' && next(1) == '*') {
      const auto end = text.find("*/", i + 2);
      i = end == std::string_view::npos ? text.size() : end + 2;
      out += ' ';
      continue;
    }
    if (c == 'R' && next(1) == '"') {
      const auto open = text.find('(', i + 2);
      const std::string close = ")" + std::string(text.substr(i + 2, open - i - 2)) + "\"";
      const auto end = text.find(close, open);
      i = end == std::string_view::npos ? text.size() : end + close.size();
      out += " @ ";
      continue;
    }
    if (c == '"' || (c == '\'' && !std::isalnum(static_cast<unsigned char>(i > 0 ? text[i - 1] : ' ')))) {
      for (++i; i < text.size() && text[i] != c; ++i)
        if (text[i] == '\\') ++i;
      ++i;
      out += " @ ";
      continue;
    }
    if (c == '\n') line_start = true;
    else if (c != ' ' && c != '\t') line_start = false;
    out += c;
    ++i;
  }
  return out;
}

// Words (with "::" kept inside them) and single punctuation marks.
std::vector<std::string> header_tokens(const std::string& code) {
  std::vector<std::string> tokens;
  for (std::size_t i = 0; i < code.size();) {
    const unsigned char c = code[i];
    if (std::isspace(c)) {
      ++i;
    } else if (std::isalnum(c) || c == '_' || (c == ':' && i + 1 < code.size() && code[i + 1] == ':')) {
      std::size_t j = i;
      while (j < code.size() && (std::isalnum(static_cast<unsigned char>(code[j])) || code[j] == '_' ||
                                 (code[j] == ':' && j + 1 < code.size() && code[j + 1] == ':'))) {
        j += code[j] == ':' ? 2 : 1;
      }
      tokens.push_back(code.substr(i, j - i));
      i = j;
    } else {
      tokens.push_back(std::string(1, static_cast<char>(c)));
      ++i;
    }
  }
  return tokens;
}

// A statement that declares nothing of the block's own namespace: a type
// declared ahead ("class X;", "enum class E : int;"), an explicit
// specialisation of a template ("template <> struct Codec<T> {...};") or a
// specialisation of another namespace's template, named with its namespace
// ("template <class T> struct tl::detail::is_expected_impl<R<T>> ...;").
bool is_guest(const std::vector<std::string>& statement) {
  if (statement.size() >= 3 && statement[0] == "template" && statement[1] == "<" && statement[2] == ">") return true;
  static const std::set<std::string> kKeys = {"class", "struct", "union", "enum"};
  std::size_t i = 0;
  if (!statement.empty() && statement[0] == "template") {
    int depth = 0;
    for (++i; i < statement.size(); ++i) {
      if (statement[i] == "<") ++depth;
      if (statement[i] == ">" && --depth == 0) break;
    }
    ++i;
    if (i + 1 < statement.size() && kKeys.contains(statement[i]) && statement[i + 1].find("::") != std::string::npos)
      return true;
    return false;
  }
  while (i < statement.size() && kKeys.contains(statement[i])) ++i;
  if (i == 0 || i >= statement.size()) return false;
  ++i;                                                      // the name
  if (i < statement.size() && statement[i] == ":") i += 2;  // an enumeration's type
  return i == statement.size();
}

struct Block {
  std::string name;       // in full: "quorvel::audio::detail"; "" for the global namespace
  bool declares = false;  // holds a statement that is not a guest
};

// Every namespace block of a header, named in full, and whether it declares
// names of its own.
std::vector<Block> namespace_blocks(const std::string& text) {
  const std::vector<std::string> tokens = header_tokens(header_code(text));
  struct Frame {
    bool is_namespace;
    std::size_t block;  // index into `blocks` when is_namespace
  };
  std::vector<Block> blocks = {{"", false}};
  std::vector<Frame> frames = {{true, 0}};
  std::vector<std::string> statement;
  const auto end_statement = [&] {
    if (!statement.empty() && frames.back().is_namespace && !is_guest(statement))
      blocks[frames.back().block].declares = true;
    statement.clear();
  };
  for (std::size_t i = 0; i < tokens.size(); ++i) {
    const std::string& t = tokens[i];
    const bool direct = frames.back().is_namespace;
    if (direct && (t == "namespace" || (t == "inline" && i + 1 < tokens.size() && tokens[i + 1] == "namespace"))) {
      std::size_t j = i + (t == "inline" ? 2 : 1);
      std::string name;
      if (j < tokens.size() && tokens[j] != "{") name = tokens[j++];
      if (j < tokens.size() && tokens[j] == "{") {
        const std::string& outer = blocks[frames.back().block].name;
        std::string full = outer;
        if (!name.empty()) full = outer.empty() ? name : outer + "::" + name;
        blocks.push_back({full, false});
        frames.push_back({true, blocks.size() - 1});
        statement.clear();
        i = j;
        continue;
      }
      // An alias ("namespace asio = boost::asio;") declares nothing.
      while (i < tokens.size() && tokens[i] != ";") ++i;
      statement.clear();
      continue;
    }
    if (direct && t == "extern" && i + 2 < tokens.size() && tokens[i + 1] == "@" && tokens[i + 2] == "{") {
      // A language linkage block belongs to the namespace around it.
      frames.push_back({true, frames.back().block});
      i += 2;
      continue;
    }
    if (t == "{") {
      if (direct) statement.push_back(t);
      frames.push_back({false, 0});
      continue;
    }
    if (t == "}") {
      if (frames.size() == 1) break;  // unbalanced: nothing more to learn
      if (frames.back().is_namespace) {
        end_statement();  // one without ";" (a macro's use) is the block's
        frames.pop_back();
        continue;
      }
      frames.pop_back();
      if (frames.back().is_namespace) {
        statement.push_back(t);
        // A function body ends its statement; a class body is ended by ";".
        if (i + 1 >= tokens.size() || tokens[i + 1] != ";") end_statement();
      }
      continue;
    }
    if (!direct) continue;
    if (t == ";") {
      end_statement();
      continue;
    }
    statement.push_back(t);
  }
  return blocks;
}

std::string joined(const std::set<std::string>& names) {
  std::string text;
  for (const auto& name : names) text += (text.empty() ? "" : ", ") + name;
  return text;
}

bool is_within(const std::string& name, const std::string& outer) {
  return name == outer || name.starts_with(outer + "::");
}

std::set<std::string> split(std::string_view list, char by) {
  std::set<std::string> parts;
  while (!list.empty()) {
    const auto at = list.find(by);
    if (at != 0) parts.insert(std::string(list.substr(0, at)));
    if (at == std::string_view::npos) break;
    list.remove_prefix(at + 1);
  }
  return parts;
}

// The subsystem folders, as the build lists them.
const std::set<std::string> kSubsystems = split(QUORVEL_SUBSYSTEMS, ' ');

// Whether a header of `folder` may declare names in `name`.
bool allowed(const std::string& folder, const std::string& name, const std::set<std::string>& folders) {
  if (folder == "base") {
    if (name == "quorvel") return true;
    if (!name.starts_with("quorvel::")) return false;
    const std::string first = name.substr(9, name.find("::", 9) - 9);
    return first == "base" || !folders.contains(first);
  }
  if (folder == "records") {
    return std::any_of(kSubsystems.begin(), kSubsystems.end(),
                       [&](const std::string& subsystem) { return is_within(name, "quorvel::" + subsystem); });
  }
  return is_within(name, "quorvel::" + folder);
}

// "llm/client.h declares in quorvel::summary" for each header that declares
// in a namespace its folder may not use.
std::vector<std::string> misplaced(const fs::path& root) {
  std::set<std::string> folders;
  for (const auto& entry : fs::directory_iterator(root))
    if (entry.is_directory()) folders.insert(entry.path().filename().string());
  std::vector<std::string> found;
  for (const auto& entry : fs::recursive_directory_iterator(root)) {
    const std::string extension = entry.path().extension().string();
    if (!entry.is_regular_file() || (extension != ".h" && extension != ".hpp")) continue;
    const std::string file = entry.path().lexically_relative(root).generic_string();
    const std::string folder = file.substr(0, file.find('/'));
    if (!folders.contains(folder)) continue;
    std::ifstream in(entry.path());
    std::stringstream text;
    text << in.rdbuf();
    std::set<std::string> wrong;
    for (const Block& block : namespace_blocks(text.str()))
      if (block.declares && !allowed(folder, block.name, folders))
        wrong.insert(block.name.empty() ? "the global namespace" : block.name);
    if (!wrong.empty()) found.push_back(file + " declares in " + joined(wrong));
  }
  std::sort(found.begin(), found.end());
  return found;
}

TEST(Namespaces, ReadTheBlocksOfAHeader) {
  const auto names = [](const std::string& text) {
    std::map<std::string, bool> declares;
    for (const Block& block : namespace_blocks(text)) declares[block.name] = declares[block.name] || block.declares;
    return declares;
  };
  using Declares = std::map<std::string, bool>;
  EXPECT_EQ(names("namespace quorvel::audio {\nstruct Chunk { int n; };\nnamespace detail {\nint f();\n}\n}"),
            (Declares{{"", false}, {"quorvel::audio", true}, {"quorvel::audio::detail", true}}));
  // Declared ahead, specialised, aliased: none of them the header's own.
  EXPECT_EQ(names("namespace boost::asio {\nclass io_context;\n}\n"
                  "namespace quorvel::json {\ntemplate <>\nstruct Codec<X> {\n  static void write(W& w);\n};\n"
                  "template <>\ninline std::string to_text<Y>(const Y& y) { return y.text; }\n}\n"
                  "namespace quorvel::shell {\nnamespace asio = boost::asio;\n"
                  "enum class Mode : int;\nstruct Slot;\n}"),
            (Declares{{"", false}, {"boost::asio", false}, {"quorvel::json", false}, {"quorvel::shell", false}}));
  // A partial specialisation of a template of another namespace, at the top;
  // a template of the block's own is the block's.
  EXPECT_EQ(names("template <class T, class E>\nstruct tl::detail::is_expected_impl<R<T, E>> : std::true_type {};\n"
                  "namespace quorvel {\ntemplate <class T>\nstruct Own<T*> {};\n}"),
            (Declares{{"", false}, {"quorvel", true}}));
  // Comments, texts and directives hold no code; a function body ends its
  // statement, so what follows it is read as a statement of its own.
  EXPECT_EQ(names("// namespace quorvel::x { int a; }\n#define NS namespace quorvel::y {\n"
                  "namespace quorvel::z {\nconst char* t = \"namespace q { int b; }\";\n}\n"
                  "namespace quorvel::json {\ntemplate <>\nvoid f<A>() {}\nint g();\n}\n"
                  "struct Global { int n; };"),
            (Declares{{"", true}, {"quorvel::z", true}, {"quorvel::json", true}}));
  // A macro's use without ";" at the end of a block is the block's, and an
  // extern "C" block the namespace's around it.
  EXPECT_EQ(names("extern \"C\" {\n}\nnamespace quorvel::m {\nDECLARE_ALL(extern, A)\n}"),
            (Declares{{"", false}, {"quorvel::m", true}}));
}

// A small tree with a header of each kind, right and wrong: the wrong ones,
// and only they, are named.
TEST(Namespaces, NameEachHeaderOutsideItsFoldersNamespace) {
  const fs::path root = fs::temp_directory_path() / ("namespace-fixture-" + std::to_string(::getpid()));
  fs::remove_all(root);
  const auto put = [&](const std::string& file, const std::string& text) {
    fs::create_directories((root / file).parent_path());
    std::ofstream(root / file) << text;
  };
  put("base/result.h",
      "namespace quorvel {\ntemplate <class T> struct Result;\n}\nnamespace quorvel::log {\nvoid f();\n}");
  put("base/leak.h", "namespace quorvel::llm {\nvoid f();\n}");
  put("llm/client.h", "#pragma once\nnamespace quorvel::llm {\nenum class P { A };\n}");
  put("llm/openai/openai.h", "namespace quorvel::llm::openai {\nint g();\n}");
  put("llm/cloud_model_list.h",
      "namespace quorvel::config {\nstruct Addresses;\n}\nnamespace quorvel::summary {\nstruct List { int n; };\n}");
  put("llm/openrouter/openrouter.hpp", "namespace quorvel::summary::openrouter {\nint h();\n}");
  put("llm/client.cpp", "namespace quorvel::summary {\nint not_a_header();\n}");
  put("config/recording_preferences.h", "namespace quorvel::audio {\nstruct RecordingPreferences {};\n}");
  put("records/meeting.h", "namespace quorvel::api {\nstruct Meeting {};\n}");
  put("records/own.h", "namespace quorvel::records {\nstruct Own {};\n}");
  put("shell/global.h", "struct Loose {};\nnamespace quorvel::shell {\nint run();\n}");
  EXPECT_EQ(misplaced(root), (std::vector<std::string>{
                                 "base/leak.h declares in quorvel::llm",
                                 "config/recording_preferences.h declares in quorvel::audio",
                                 "llm/cloud_model_list.h declares in quorvel::summary",
                                 "llm/openrouter/openrouter.hpp declares in quorvel::summary::openrouter",
                                 "records/own.h declares in quorvel::records",
                                 "shell/global.h declares in the global namespace",
                             }));
  fs::remove_all(root);
}

TEST(Namespaces, EachHeaderDeclaresInItsFoldersNamespace) {
  ASSERT_TRUE(kSubsystems.contains("audio")) << QUORVEL_SUBSYSTEMS;
  ASSERT_TRUE(fs::is_regular_file(kHeaderRoot / "base/result.h")) << kHeaderRoot;
  std::string lines;
  for (const std::string& line : misplaced(kHeaderRoot)) lines += "\n  " + line;
  EXPECT_TRUE(lines.empty())
      << "A header declares its names in quorvel::<its folder> or a namespace inside it (base/: quorvel; "
         "records/: the namespace of the subsystem that defines the record); move the names, or the header:"
      << lines;
}

}  // namespace
}  // namespace quorvel::house
