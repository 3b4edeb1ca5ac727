// Files are opened, read, written and flushed to disk by platform/ (its
// regular-file reader, file writer and atomic writer), so that every file
// is read bounded and only when it is a file, and no write blocks on a
// named pipe. Read from the source tree: a system file call (or an
// interrupted-call retry) outside the layers that own the operating system
// fails with the lines that make it.
#include <algorithm>
#include <cctype>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <string>
#include <string_view>
#include <vector>

#include <gtest/gtest.h>

namespace quorvel::house {
namespace {

namespace fs = std::filesystem;

// The layers that own the operating system (docs/architecture.md, Layers).
constexpr std::string_view kOwners[] = {
    "platform/",       // operating-system services, files among them
    "framework/",      // the event loop's wake descriptors, the single-instance socket, the signal pipe
    "model_program/",  // a program of its own over its standard input and output
};
// Single files below platform/ that need the system before any layer above
// them exists.
constexpr std::string_view kExceptions[] = {
    "base/shared_library.cpp",  // the stop for a missing library writes its line to standard error and ends
    "base/uuid.cpp",            // getrandom(2), retried when a signal interrupts it before any byte
};

// The calls: a file opened, read, written or flushed by hand, the flags
// that open one, the C and C++ file streams, and the retry of an
// interrupted call that such loops carry. A call is the global one
// ("::read("), never a member or a namespace's ("Codec<T>::write(",
// "json::write(").
constexpr std::string_view kSystemCalls[] = {"open",   "openat", "creat",  "read",  "write",    "pread",
                                             "pwrite", "readv",  "writev", "fsync", "fdatasync"};
constexpr std::string_view kNames[] = {"std::ifstream", "std::ofstream", "std::fstream", "fopen",
                                       "O_RDONLY",      "O_WRONLY",      "O_RDWR",       "EINTR"};

bool is_word_char(char c) { return std::isalnum(static_cast<unsigned char>(c)) || c == '_'; }

// Whether the line of code calls one of kSystemCalls or names one of kNames.
bool makes_file_call(std::string_view line) {
  for (std::size_t at = line.find("::"); at != std::string_view::npos; at = line.find("::", at + 2)) {
    if (at > 0 && (is_word_char(line[at - 1]) || line[at - 1] == ':' || line[at - 1] == '>')) continue;
    for (std::string_view call : kSystemCalls) {
      if (line.compare(at + 2, call.size(), call) != 0) continue;
      std::size_t next = at + 2 + call.size();
      while (next < line.size() && line[next] == ' ') ++next;
      if (next < line.size() && line[next] == '(') return true;
    }
  }
  for (std::string_view name : kNames) {
    for (std::size_t at = line.find(name); at != std::string_view::npos; at = line.find(name, at + 1)) {
      const std::size_t end = at + name.size();
      if ((at == 0 || !is_word_char(line[at - 1])) && (end == line.size() || !is_word_char(line[end]))) return true;
    }
  }
  return false;
}

// The text with comments and the insides of string and character literals
// blanked, lines kept: what is named there is not called.
std::string code_of(std::string_view text) {
  std::string code(text);
  auto blank = [&](std::size_t from, std::size_t to) {
    for (std::size_t i = from; i < to && i < code.size(); ++i)
      if (code[i] != '\n') code[i] = ' ';
  };
  for (std::size_t i = 0; i < text.size();) {
    if (text.compare(i, 2, "//") == 0) {
      const std::size_t end = std::min(text.find('\n', i), text.size());
      blank(i, end);
      i = end;
    } else if (text.compare(i, 2, "/*") == 0) {
      const std::size_t end = std::min(text.find("*/", i + 2), text.size() - 2) + 2;
      blank(i, end);
      i = end;
    } else if (text[i] == 'R' && i + 1 < text.size() && text[i + 1] == '"' &&
               (i == 0 || !(std::isalnum(static_cast<unsigned char>(text[i - 1])) || text[i - 1] == '_'))) {
      const std::size_t open = text.find('(', i + 2);
      const std::string close = ")" + std::string(text.substr(i + 2, open - (i + 2))) + "\"";
      const std::size_t end = std::min(text.find(close, open), text.size() - close.size()) + close.size();
      blank(i + 2, end - 1);
      i = end;
    } else if (text[i] == '"' || text[i] == '\'') {
      std::size_t end = i + 1;
      while (end < text.size() && text[end] != text[i] && text[end] != '\n') end += text[end] == '\\' ? 2 : 1;
      blank(i + 1, end);
      i = end + 1;
    } else {
      ++i;
    }
  }
  return code;
}

// "file:line: <line>" for each line of the text that makes a file call.
std::vector<std::string> file_calls(std::string_view file, std::string_view text) {
  std::vector<std::string> found;
  const std::string code = code_of(text);
  std::size_t start = 0;
  for (int number = 1; start <= code.size(); ++number) {
    std::size_t end = code.find('\n', start);
    if (end == std::string::npos) end = code.size();
    if (makes_file_call(std::string_view(code).substr(start, end - start))) {
      found.push_back(std::string(file) + ":" + std::to_string(number) + ": " +
                      std::string(text.substr(start, end - start)));
    }
    start = end + 1;
  }
  return found;
}

bool owns_the_system(const std::string& file) {
  for (std::string_view owner : kOwners)
    if (file.starts_with(owner)) return true;
  for (std::string_view exception : kExceptions)
    if (file == exception) return true;
  return false;
}

TEST(FileIo, TheScannerFindsCallsNotTheirNames) {
  struct Case {
    const char* line;
    bool call;
  };
  const Case cases[] = {
      {"  int fd = ::open(path.c_str(), flags);", true},
      {"    ssize_t n = ::read(fd, buf, sizeof buf);", true},
      {"  (void)!::write(pipe[1], &byte, 1);", true},
      {"  if (::fsync(fd) != 0) return fail();", true},
      {"  while (::pread (fd, p, n, at) < 0 && errno == EINTR) {}", true},
      {"  std::ifstream in(path, std::ios::binary);", true},
      {"  FILE* f = std::fopen(name, \"r\");", true},
      {"  int fd = open(name, O_RDONLY | O_CLOEXEC);", true},
      {"  void Codec<T>::write(Writer& w, const T& v) {}", false},
      {"  json::write(w, value);", false},
      {"  auto conn = TRY(Connection::open(path.native(), options));", false},
      {"  // a blocking ::open( of a named pipe would wait", false},
      {"  /* ::read( */ int x = 0;", false},
      {"  log::info(target, \"::write( failed: {}\", error);", false},
      {"  const char* json = R\"({\"k\": \"::open(\"})\";", false},
      {"  const char c = '\"'; int fd = ::open(p, f);", true},
  };
  for (const Case& c : cases) EXPECT_EQ(file_calls("x.cpp", c.line).size(), c.call ? 1u : 0u) << c.line;
  EXPECT_EQ(file_calls("x.cpp", "/* one\n::read(\n*/\n::write(fd, p, n);"),
            std::vector<std::string>{"x.cpp:4: ::write(fd, p, n);"});
}

TEST(FileIo, OnlyTheLayersThatOwnTheSystemCallItForFiles) {
  const fs::path src = QUORVEL_SOURCE_DIR;
  std::string lines;
  bool platform_seen = false;
  for (const auto& entry : fs::recursive_directory_iterator(src)) {
    const std::string extension = entry.path().extension().string();
    if (!entry.is_regular_file() || (extension != ".h" && extension != ".cpp")) continue;
    const std::string file = entry.path().lexically_relative(src).generic_string();
    std::ifstream in(entry.path(), std::ios::binary);
    ASSERT_TRUE(in) << "cannot read " << entry.path();
    const std::string text{std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>()};
    const auto found = file_calls(file, text);
    if (file == "platform/regular_file.cpp") platform_seen = !found.empty();
    if (owns_the_system(file)) continue;
    for (const std::string& line : found) lines += "  " + line + "\n";
  }
  ASSERT_TRUE(platform_seen) << "no file call found in platform/regular_file.cpp under " << src;
  EXPECT_TRUE(lines.empty())
      << "Files are read and written through platform/: read_regular_file, read_whole_regular_file or "
         "RegularFile (platform/regular_file.h), write_file_synced, FileWriter or flush_folder "
         "(platform/file_writer.h), write_file_atomically (platform/atomic_file.h). Outside the layers that "
         "own the operating system (platform/, framework/, model_program/) these lines call it for files:\n"
      << lines;
}

}  // namespace
}  // namespace quorvel::house
