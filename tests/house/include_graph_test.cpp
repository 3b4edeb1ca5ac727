// Dependencies between the folders of src/ point downward only. Read from the
// include lines of the source tree itself: a folder that includes another
// folder which includes it back, or a layer below the subsystems that
// includes one above it, fails with the lines that do it.
#include <algorithm>
#include <filesystem>
#include <fstream>
#include <map>
#include <set>
#include <string>
#include <string_view>
#include <vector>

#include <gtest/gtest.h>

namespace quorvel::house {
namespace {

namespace fs = std::filesystem;

// (from folder, to folder) -> the lines that make the edge, each as
// "audio/recover/recover.h:20 includes vorlis_sync/vorlis_tool_error.h".
using Edges = std::map<std::pair<std::string, std::string>, std::vector<std::string>>;

// The quoted path of an #include line, or "" for any other line.
std::string_view included_path(std::string_view line) {
  auto skip_blanks = [&] {
    while (!line.empty() && (line.front() == ' ' || line.front() == '\t')) line.remove_prefix(1);
  };
  skip_blanks();
  if (!line.starts_with('#')) return {};
  line.remove_prefix(1);
  skip_blanks();
  if (!line.starts_with("include")) return {};
  line.remove_prefix(7);
  skip_blanks();
  if (!line.starts_with('"')) return {};
  line.remove_prefix(1);
  const auto end = line.find('"');
  return end == std::string_view::npos ? std::string_view() : line.substr(0, end);
}

bool is_source(const fs::path& path) {
  static const std::set<std::string> kExtensions = {".h", ".hpp", ".cpp", ".cc", ".S"};
  return kExtensions.contains(path.extension().string());
}

// Every include from one top folder of `root` into another.
Edges folder_includes(const fs::path& root) {
  std::set<std::string> folders;
  for (const auto& entry : fs::directory_iterator(root))
    if (entry.is_directory()) folders.insert(entry.path().filename().string());
  Edges edges;
  for (const auto& entry : fs::recursive_directory_iterator(root)) {
    if (!entry.is_regular_file() || !is_source(entry.path())) continue;
    const std::string file = entry.path().lexically_relative(root).generic_string();
    const std::string from = file.substr(0, file.find('/'));
    if (!folders.contains(from)) continue;
    std::ifstream in(entry.path());
    if (!in) {
      ADD_FAILURE() << "cannot read " << entry.path();
      continue;
    }
    std::string text;
    for (int number = 1; std::getline(in, text); ++number) {
      const std::string_view path = included_path(text);
      const auto slash = path.find('/');
      if (slash == std::string_view::npos) continue;
      const std::string to(path.substr(0, slash));
      if (to == from || !folders.contains(to)) continue;
      edges[{from, to}].push_back(file + ":" + std::to_string(number) + " includes " + std::string(path));
    }
  }
  return edges;
}

const fs::path kSourceRoot = QUORVEL_SOURCE_DIR;

// One direction of an edge, its lines sorted.
std::string listed(const std::string& from, const std::string& to, std::vector<std::string> lines) {
  std::sort(lines.begin(), lines.end());
  std::string text = "\n  " + from + " -> " + to + ":";
  for (const auto& line : lines) text += "\n    " + line;
  return text;
}

TEST(IncludeGraph, NoTwoFoldersIncludeEachOther) {
  const Edges edges = folder_includes(kSourceRoot);
  ASSERT_TRUE(edges.contains({"json", "base"})) << "no include lines read under " << kSourceRoot;
  std::string loops;
  for (const auto& [pair, lines] : edges) {
    const auto& [from, to] = pair;
    const auto back = edges.find({to, from});
    if (from > to || back == edges.end()) continue;
    // The direction with fewer lines first: most likely the one just added.
    const bool fewer_back = back->second.size() < lines.size();
    loops += "\n" + from + " and " + to + " include each other:";
    loops += fewer_back ? listed(to, from, back->second) + listed(from, to, lines)
                        : listed(from, to, lines) + listed(to, from, back->second);
  }
  if (!loops.empty())
    ADD_FAILURE() << "A folder includes a folder above it; move what it needs down (to src/records/ when it is "
                     "a plain record) or the code up."
                  << loops;
}

// The layers below the subsystems, each with the layers it may include.
TEST(IncludeGraph, LowerLayersIncludeOnlyTheLayersBelowThem) {
  const std::map<std::string, std::set<std::string>> kBelow = {
      {"base", {}},
      {"json", {"base"}},
      {"records", {"base", "json"}},
      {"platform", {"base", "json"}},
      {"net", {"base", "json", "platform"}},
      {"framework", {"base", "json", "net", "platform"}},
  };
  const Edges edges = folder_includes(kSourceRoot);
  std::string upward;
  for (const auto& [pair, lines] : edges) {
    const auto& [from, to] = pair;
    const auto layer = kBelow.find(from);
    if (layer == kBelow.end() || layer->second.contains(to)) continue;
    upward += listed(from, to, lines);
  }
  if (!upward.empty()) ADD_FAILURE() << "A layer below the subsystems includes one above it:" << upward;
}

}  // namespace
}  // namespace quorvel::house
