/*
 * Runs whole applications inside the test process and talks to them as outside callers do: over
 * HTTP, through the shell tool and through the instance socket. The fixture builds an application
 * around a small command table, reads the address and token from ipc.json, and sends requests that
 * arrive in dispatch(), which answers at once or from a runtime task. Tests that stop the
 * application check what its exit work removes and what it still sends. The single-instance tests
 * work without the fixture and check how a second launch hands its arguments over and when a
 * socket path may be taken.
 */
#include <sys/stat.h>

#include <atomic>
#include <csignal>
#include <cstdio>
#include <fstream>
#include <mutex>
#include <stdexcept>
#include <thread>

#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <httplib.h>

#include "base/format.h"
#include "base/runtime.h"
#include "base/runtime_channel.h"
#include "framework/app.h"
#include "framework/app_harness.h"
#include "framework/ipc_server.h"
#include "framework/single_instance.h"
#include "json/json.h"
#include "support/file_bytes.h"
#include "support/ipc_tool.h"

// Set in the fork-style death test's child. That child has only the forking
// thread, so what the parent's other threads hold on their stacks (the
// instance listener's poll set, say) looks leaked to LeakSanitizer at its exit.
static std::atomic<bool> in_forked_child{false};
#if defined(__SANITIZE_ADDRESS__)
// LeakSanitizer calls this hook at exit and skips its check when the result is not zero. It
// answers 1 only in the forked child, so leaks in the test process itself are still reported.
extern "C" int __lsan_is_turned_off() { return in_forked_child.load() ? 1 : 0; }
#endif

namespace quorvel::framework {
namespace {

using namespace std::chrono_literals;
using quorvel::framework::testing::RunningApp;
using ::testing::ElementsAre;
using ::testing::HasSubstr;

// Plain text search, not a JSON parser: it looks for "key":" and returns the text up to the next
// quote, or "" when the key is absent. The 4 counts the two quotes around the key, the colon and
// the opening quote, so for url the value starts 7 characters after the match. Escapes are not
// decoded, and a space after the colon would hide the field.
std::string field(const std::string& json, const std::string& key) {
  auto start = json.find("\"" + key + "\":\"");
  if (start == std::string::npos) return "";
  start += key.size() + 4;
  return json.substr(start, json.find('"', start) - start);
}

// A test-only command table: sync commands answer on the main thread, task
// commands from the runtime.
class IpcFixture : public ::testing::Test {
 protected:
  void SetUp() override { start(); }

  // SetUp() calls this without a hook; a test that needs one stops and destroys the running
  // application first, then calls it again. A failed ASSERT here leaves only this function, not
  // the test that called it.
  void start(RunEventHook hook = {}) {
    dir_ = testing::fresh_dir("ipc") / "ai.vindrel.quorvel";
    Plugin store;
    store.name = "store";
    store.on_invoke = [](AppHandle, Invoke inv) {
      // False means the plugin does not know the command. The caller then gets the "not found"
      // error that the table below expects for store|set.
      if (inv.command != "get") return false;
      inv.reply.resolve(R"("from the plugin")");
      return true;
    };
    auto app = Builder()
                   .plugin(std::move(store))
                   .invoke_handler([this](Invoke inv) { return dispatch(std::move(inv)); })
                   .build(testing::test_config(dir_));
    ASSERT_TRUE(app) << app.error();
    app_.emplace(app->handle());  // before the loop thread starts, which reads it
    running_ = std::make_unique<RunningApp>(std::move(*app), std::move(hook));
    // Address and token are taken from the info file, as an outside client would get them, so the
    // file has to be complete once the application is running.
    std::string info = quorvel::testing::read_bytes(dir_ / "ipc.json");
    url_ = field(info, "url");
    token_ = field(info, "token");
    ASSERT_THAT(url_, HasSubstr("http://127.0.0.1:"));
    ASSERT_EQ(token_.size(), 64u);
  }

  // Returns whether the command is known; false leads to the "Command ... not found" reply. True
  // does not mean that it has been answered, since the task commands resolve their reply later
  // from another thread.
  bool dispatch(Invoke inv) {
    const AppHandle& app = *app_;
    const std::string& c = inv.command;
    if (c == "echo") return inv.reply.resolve_value(inv.payload.json), true;
    if (c == "on_main") return inv.reply.resolve(app.on_main_thread() ? "true" : "false"), true;
    // Counts actual runs, so a test can tell a request that was refused before its command ran
    // from one that ran and then failed.
    if (c == "count") return ++count_, inv.reply.resolve("null"), true;
    if (c == "bytes") {
      const std::string& d = inv.payload.bytes;
      json::Object reply{{"bytes", inv.payload.is_bytes()}, {"size", d.size()}};
      if (!d.empty()) {
        // Without the cast a byte of 0xff would become -1 where char is signed, and the table
        // expects 255.
        reply.insert_or_assign("first", static_cast<unsigned char>(d.front()));
        reply.insert_or_assign("last", static_cast<unsigned char>(d.back()));
      }
      inv.reply.resolve_value(reply);
      return true;
    }
    if (c == "wait") {  // payload: milliseconds
      // The task must own the invocation, because dispatch() returns long before the reply is
      // given. The name c refers into inv, so it must not be read after this move.
      runtime::spawn([inv = std::move(inv)] {
        runtime::sleep_for(std::chrono::milliseconds(inv.payload.json.as_u64()));
        inv.reply.resolve_value(inv.payload.json);
      });
      return true;
    }
    if (c == "fail_task") {
      // The task throws with its reply unused. The caller must still get exactly one answer, the
      // 400 saying that the command ended without a reply.
      runtime::spawn([reply = inv.reply] { throw std::runtime_error("boom"); });
      return true;
    }
    if (c == "emit") {
      auto status = app.emit_value("test-event", inv.payload.json);
      status ? inv.reply.resolve("null") : inv.reply.reject(status.error());
      return true;
    }
    return false;
  }

  // Opens a new client for each call, so several threads may call it at once. The command goes
  // into the path as given, so the caller encodes it: "plugin:store%7Cget" stands for
  // plugin:store|get. The result is empty when no HTTP reply came at all.
  httplib::Result post(const std::string& command, const std::string& body,
                       httplib::Headers headers = {}, const std::string& type = "application/json") {
    httplib::Client client(url_);
    client.set_read_timeout(30, 0);
    return client.Post(("/ipc/" + command).c_str(), headers, body, type.c_str());
  }
  httplib::Headers auth() const { return {{"Authorization", "Bearer " + token_}}; }

  std::filesystem::path dir_;
  // Optional because a handle exists only once build() has succeeded; dispatch() dereferences it
  // without a check.
  std::optional<AppHandle> app_;
  // Declared after app_ and so destroyed before it, as dispatch() reads app_ for as long as the
  // loop runs.
  std::unique_ptr<RunningApp> running_;
  std::string url_, token_;
  std::atomic<int> count_{0};
};

TEST_F(IpcFixture, RequestsAreAuthorisedCheckedAndAnswered) {
  // As long as the real token, so it has to be refused for its content and not for its length.
  std::string wrong_token(64, 'a');
  std::string own_origin = url_;
  struct Case {
    std::string name, command, body;
    httplib::Headers headers;
    std::string type;
    int status;
    std::string reply;
  } cases[] = {
      {"answer", "echo", R"({"a":1})", auth(), "application/json", 200, R"({"a":1})"},
      {"empty body is {}", "echo", "", auth(), "application/json", 200, "{}"},
      {"sync runs on main", "on_main", "", auth(), "application/json", 200, "true"},
      {"own origin", "echo", "[]", {{"Authorization", "Bearer " + token_}, {"Origin", own_origin}},
       "application/json", 200, "[]"},
      {"no token", "count", "", {}, "application/json", 401, ""},
      {"wrong token", "count", "", {{"Authorization", "Bearer " + wrong_token}}, "application/json", 401, ""},
      {"token without scheme", "count", "", {{"Authorization", token_}}, "application/json", 401, ""},
      {"foreign origin", "count", "", {{"Authorization", "Bearer " + token_}, {"Origin", "http://evil.example"}},
       "application/json", 400, R"("Command count not allowed by ACL")"},
      {"unknown", "nope", "{}", auth(), "application/json", 400, R"("Command nope not found")"},
      {"case differs", "Echo", "{}", auth(), "application/json", 400, R"("Command Echo not found")"},
      {"raw bytes", "bytes", std::string("\x00\x01\xff", 3), auth(), "application/octet-stream", 200,
       R"({"bytes":true,"first":0,"last":255,"size":3})"},
      {"json is not bytes", "bytes", "[1]", auth(), "application/json", 200, R"({"bytes":false,"size":0})"},
      {"repeated key: last wins", "echo", R"({"a":1,"a":2})", auth(), "application/json", 200, R"({"a":2})"},
      {"bad json", "count", "{", auth(), "application/json", 400,
       json::to_text(json::Value("invalid JSON payload for command count: " + json::parse("{").error()))},
      {"plugin command", "plugin:store%7Cget", "{}", auth(), "application/json", 200, R"("from the plugin")"},
      {"unknown plugin command", "plugin:store%7Cset", "{}", auth(), "application/json", 400,
       R"("Command plugin:store|set not found")"},
      {"unknown plugin", "plugin:nope%7Cget", "{}", auth(), "application/json", 400,
       R"("plugin nope not found")"},
      {"built-in plugin without the command", "plugin:window%7Cclose", "{}", auth(), "application/json", 400,
       R"("Command plugin:window|close not found")"},
      {"plugin name without a command", "plugin:store", "{}", auth(), "application/json", 400,
       R"("Command plugin:store not found")"},
      {"name not utf-8", "\xff", "{}", auth(), "application/json", 400, R"("Command name is not valid UTF-8")"},
      {"failed task still replies once", "fail_task", "", auth(), "application/json", 400,
       R"("Command fail_task ended without a reply")"},
  };
  for (auto& c : cases) {
    auto res = post(c.command, c.body, c.headers, c.type);
    ASSERT_TRUE(res) << c.name;
    EXPECT_EQ(res->status, c.status) << c.name;
    // An empty expected reply means that only the status is compared, as in the 401 rows.
    if (!c.reply.empty()) {
      EXPECT_EQ(res->body, c.reply) << c.name;
    }
  }
  EXPECT_EQ(count_, 0);  // nothing ran without the token or from a foreign page
  // Shows that the counter does move for an accepted request; without this the zero above would
  // prove nothing.
  ASSERT_EQ(post("count", "", auth())->status, 200);
  EXPECT_EQ(count_, 1);
}

// The calls start about 100 ms apart, so the waits of 2400, 1200 and 40 ms end near 2400, 1300 and
// 240 ms. The replies must therefore come in the reverse of the order of sending, with about a
// second between them.
TEST_F(IpcFixture, TaskCommandsReplyInCompletionOrder) {
  std::mutex m;
  std::vector<std::string> order;
  std::vector<std::thread> callers;
  // Wide gaps between the waits, so a slow start of one call on a loaded
  // machine cannot reorder the replies.
  for (std::string ms : {"2400", "1200", "40"}) {
    callers.emplace_back([&, ms] {
      auto res = post("wait", ms, auth());
      std::lock_guard lock(m);
      order.push_back(res ? res->body : "failed");
    });
    std::this_thread::sleep_for(100ms);  // calls go out in this order
  }
  for (auto& t : callers) t.join();
  EXPECT_THAT(order, ElementsAre("40", "1200", "2400"));
}

TEST_F(IpcFixture, EmittedEventsArriveOnTheEventStream) {
  httplib::Client plain(url_);
  auto refused = plain.Get("/events");
  ASSERT_TRUE(refused);
  EXPECT_EQ(refused->status, 401);

  std::atomic<bool> done{false};
  std::string stream;
  std::mutex m;
  std::thread reader([&] {
    httplib::Client client(url_);
    // Bounds each wait for data, so the join below does not hang on a stream that stays silent.
    client.set_read_timeout(20, 0);
    client.Get("/events", auth(), [&](const char* data, size_t len) {
      std::lock_guard lock(m);
      stream.append(data, len);
      // Searches all the text received so far, because one event may arrive split over several
      // calls. Returning false ends the request once the event is complete.
      done = stream.find("event: test-event\ndata: {\"n\":1}\n\n") != std::string::npos;
      return !done;
    });
  });
  auto deadline = runtime::Clock::now() + 15s;
  // The event is sent again and again because the stream may not be open yet, and an event emitted
  // before that would not reach this reader.
  while (!done && runtime::Clock::now() < deadline) {
    ASSERT_EQ(post("emit", R"({"n":1})", auth())->status, 200);
    std::this_thread::sleep_for(50ms);
  }
  reader.join();
  EXPECT_TRUE(done) << stream;
}

TEST_F(IpcFixture, InfoFileIsPrivateAndGoesAwayAtExit) {
  struct stat st {};
  ASSERT_EQ(::stat((dir_ / "ipc.json").c_str(), &st), 0);
  // The mask drops the file type bits. What is left must be read and write for the owner and
  // nothing for anyone else.
  EXPECT_EQ(st.st_mode & 0777, 0600u);
  EXPECT_EQ(quorvel::testing::read_bytes(dir_ / "ipc.json"), R"({"url":")" + url_ + R"(","token":")" + token_ + R"("})");
  running_->stop(0);
  EXPECT_FALSE(std::filesystem::exists(dir_ / "ipc.json"));
}

TEST_F(IpcFixture, TerminationSignalRunsTheExitWork) {
  // An empty job goes through the main thread first, so that the signal meets a loop that is
  // already running.
  running_->on_main([] { return 0; });
  std::raise(SIGTERM);
  auto deadline = runtime::Clock::now() + 10s;
  while (std::filesystem::exists(dir_ / "ipc.json") && runtime::Clock::now() < deadline)
    std::this_thread::sleep_for(5ms);
  EXPECT_FALSE(std::filesystem::exists(dir_ / "ipc.json"));
  // The signal has already ended the loop with 0, so the 5 passed here must not replace that exit
  // code.
  EXPECT_EQ(running_->stop(5), 0);
}

// The loop thread serves the transport while the loop runs; after it, the
// exit work may still give replies and emit events, which must go out.
TEST_F(IpcFixture, RepliesAndEventsOfTheExitWorkStillGoOut) {
  // The application from SetUp() has no hook, so it is stopped and destroyed before start() builds
  // another in its place.
  running_->stop(0);
  running_.reset();
  std::atomic<bool> replied{false}, replied_during_exit_work{false};
  // Acts only on the Exit event: it emits one event, then holds up the exit work until the caller
  // has its reply or 10 seconds have passed. It refers to locals of this test, so stop() has to
  // finish before they go out of scope.
  start([&](AppHandle app, RunEvent& event) {
    if (event.kind() != RunEvent::Kind::Exit) return;
    (void)app.emit_value("exit-work", json::Value(1));
    auto until = runtime::Clock::now() + 10s;
    while (!replied && runtime::Clock::now() < until) std::this_thread::sleep_for(5ms);
    // Noted before the hook returns, which tells a reply that went out during the exit work from
    // one sent only when the transport shut down after it.
    replied_during_exit_work = replied.load();
  });
  std::atomic<bool> seen{false};
  std::thread reader([&] {
    httplib::Client client(url_);
    client.set_read_timeout(20, 0);
    std::string stream;
    client.Get("/events", auth(), [&](const char* data, size_t len) {
      stream.append(data, len);
      seen = stream.find("event: exit-work\ndata: 1\n\n") != std::string::npos;
      return !seen;
    });
  });
  std::this_thread::sleep_for(200ms);  // the stream is open
  int status = 0;
  std::string body;
  std::thread caller([&] {
    // The call starts about 200 ms before stop(), so its 700 ms wait ends roughly 500 ms into the
    // exit work.
    if (auto reply = post("wait", "700", auth())) {
      status = reply->status;
      body = reply->body;
    }
    // Set even when the call failed, or the hook would wait out its full 10 seconds.
    replied = true;
  });
  std::this_thread::sleep_for(200ms);  // the call runs, its reply due during the exit work
  EXPECT_EQ(running_->stop(0), 0);
  caller.join();
  reader.join();
  EXPECT_EQ(status, 200);
  EXPECT_EQ(body, "700");
  EXPECT_TRUE(replied_during_exit_work) << "the reply waited for the transport to stop";
  EXPECT_TRUE(seen);
}

TEST_F(IpcFixture, PagesAreServedWithTheContentSecurityPolicy) {
  httplib::Client client(url_);
  // A path without a file extension, such as /settings, gets the page, while a missing script is a
  // plain 404. The policy header must be present on that 404 as well.
  struct Case {
    std::string path;
    int status;
  } cases[] = {{"/", 200}, {"/index.html", 200}, {"/settings", 200}, {"/missing.js", 404}};
  for (auto& c : cases) {
    auto res = client.Get(c.path.c_str());
    ASSERT_TRUE(res) << c.path;
    EXPECT_EQ(res->status, c.status) << c.path;
    EXPECT_EQ(res->get_header_value("Content-Security-Policy"), "default-src 'self'") << c.path;
    if (c.status == 200) {
      EXPECT_THAT(res->body, HasSubstr("Quorvel")) << c.path;
      EXPECT_THAT(res->body, HasSubstr("back end is running")) << c.path;
    }
  }
}

// Files are served only with the token and only from inside the asset roots,
// whatever links or ".." the path holds.
TEST_F(IpcFixture, AssetsComeOnlyFromInsideTheDataFolder) {
  std::filesystem::create_directories(dir_ / "meeting");
  { std::ofstream(dir_ / "meeting" / "audio.mp4", std::ios::binary) << "0123456789"; }
  auto outside = dir_.parent_path() / "outside.txt";
  { std::ofstream(outside) << "secret"; }
  std::filesystem::create_symlink(outside, dir_ / "link.txt");

  httplib::Client client(url_);
  // Every byte but letters and digits percent-encoded, slashes included.
  auto encode = [](const std::string& s) {
    std::string out;
    // The loop variable is unsigned because std::isalnum takes only values in that range, and so
    // that each byte gives two digits: "/" becomes %2F.
    for (unsigned char ch : s) out += std::isalnum(ch) ? std::string(1, static_cast<char>(ch)) : quorvel::format("%{:02X}", ch);
    return out;
  };
  auto inside = "/asset/" + encode((dir_ / "meeting" / "audio.mp4").string());
  // A ".." that stays within the data folder is resolved and served. A ".." that climbs out and a
  // link that points out both get 403, although the file they lead to exists. A missing file
  // inside and a relative path get 404.
  struct Case {
    std::string path;
    int status;
  } cases[] = {
      {inside, 200},
      {"/asset/" + (dir_ / "meeting" / ".." / "meeting" / "audio.mp4").string(), 200},
      {"/asset/" + (dir_ / "meeting" / ".." / ".." / "outside.txt").string(), 403},
      {"/asset/" + (dir_ / "link.txt").string(), 403},
      {"/asset/" + (dir_ / "missing.mp4").string(), 404},
      {"/asset/relative/audio.mp4", 404},
  };
  for (auto& c : cases) {
    auto res = client.Get(c.path.c_str(), auth());
    ASSERT_TRUE(res) << c.path;
    EXPECT_EQ(res->status, c.status) << c.path;
    if (c.status != 200) {
      EXPECT_THAT(res->body, ::testing::Not(HasSubstr("secret"))) << c.path;
    }
  }
  auto whole = client.Get(inside.c_str(), auth());
  ASSERT_TRUE(whole);
  EXPECT_EQ(whole->body, "0123456789");
  EXPECT_EQ(whole->get_header_value("Content-Type"), "audio/mp4");
  auto headers = auth();
  // Both ends are included, so 2-4 asks for three bytes, "234".
  headers.emplace("Range", "bytes=2-4");
  auto part = client.Get(inside.c_str(), headers);
  ASSERT_TRUE(part);
  EXPECT_EQ(part->status, 206);
  EXPECT_EQ(part->body, "234");
  auto anonymous = client.Get(inside.c_str());
  ASSERT_TRUE(anonymous);
  EXPECT_EQ(anonymous->status, 401);
}

// tools/ipc, as people and tests use it from a shell.
TEST_F(IpcFixture, ShellToolCallsCommands) {
  ASSERT_TRUE(std::filesystem::exists(quorvel::testing::ipc_tool_path())) << quorvel::testing::ipc_tool_path();
  using quorvel::testing::run_ipc_tool;
  using quorvel::testing::ToolReply;
  // The folder passed is the parent of dir_, not dir_ itself. The tool prints the reply with a
  // line feed and exits with 0 for a result and 1 for an error reply.
  EXPECT_EQ(run_ipc_tool(dir_.parent_path(), {"echo", "{\"a\":[1,2]}"}), (ToolReply{0, "{\"a\":[1,2]}\n"}));
  EXPECT_EQ(run_ipc_tool(dir_.parent_path(), {"nope"}), (ToolReply{1, "\"Command nope not found\"\n"}));
}

TEST(SingleInstanceTest, SecondLaunchReachesTheFirstInstanceAndExits) {
  auto dir = testing::fresh_dir("single");
  auto socket = dir / "instance.sock";
  // Carries each forwarded launch from the plugin's callback to the test, with a flag that tells
  // whether the callback ran on the main thread.
  auto [tx, rx] = runtime::channel<std::pair<LaunchRequest, bool>>();
  auto app = Builder()
                 .plugin(single_instance_plugin(
                     [tx = tx](AppHandle a, std::vector<std::string> args, std::string cwd) {
                       tx.send({LaunchRequest{std::move(args), std::move(cwd)}, a.on_main_thread()});
                     },
                     socket))
                 .build(testing::test_config(dir / "first"));
  ASSERT_TRUE(app) << app.error();
  RunningApp running(std::move(*app));

  auto forwarded = forward_to_running_instance(socket, {{"quorvel", "--flag", "a b"}, "/some/dir"});
  ASSERT_TRUE(forwarded) << forwarded.error();
  // The result has three outcomes: an error, true when a running instance took the request, and
  // false when no instance is there, as checked at the end of the test.
  EXPECT_TRUE(*forwarded);
  auto got = rx.recv_for(10s);
  ASSERT_TRUE(got);
  EXPECT_THAT(got->first.args, ElementsAre("quorvel", "--flag", "a b"));
  EXPECT_EQ(got->first.cwd, "/some/dir");
  EXPECT_TRUE(got->second);

  // A whole second launch: its build hands over and ends the process with 0.
  GTEST_FLAG_SET(death_test_style, "fast");
  auto second_launch = [&] {
    in_forked_child = true;
    auto config = testing::test_config(dir / "second");
    config.args = {"quorvel", "again"};
    auto second = Builder().plugin(single_instance_plugin({}, socket)).build(config);
    // Reached only if build() returns, and then the code is 10 or 11. An exit with 0 therefore
    // proves that build() ended the process itself.
    std::exit(second ? 10 : 11);
  };
  // In the fast style the child is a plain fork that goes straight on with this statement, while
  // the first instance keeps listening in the parent and receives the request there.
  EXPECT_EXIT(second_launch(), ::testing::ExitedWithCode(0), "");
  got = rx.recv_for(10s);
  ASSERT_TRUE(got);
  EXPECT_THAT(got->first.args, ElementsAre("quorvel", "again"));
  EXPECT_EQ(got->first.cwd, std::filesystem::current_path().string());

  running.stop(0);
  EXPECT_FALSE(std::filesystem::exists(socket));
  EXPECT_EQ(forward_to_running_instance(socket, {}).value(), false);
}

TEST(SingleInstanceTest, StaleSocketIsReplaced) {
  auto dir = testing::fresh_dir("stale");
  auto socket = dir / "instance.sock";
  {
    auto first = InstanceListener::bind(socket, [](LaunchRequest) {});
    ASSERT_TRUE(first) << first.error();
    auto busy = InstanceListener::bind(socket, [](LaunchRequest) {});
    EXPECT_FALSE(busy);  // a live instance is not replaced
  }
  // The block has ended, so no listener is alive behind the path. Whatever lies there now, here an
  // ordinary file, must not keep a new instance from binding.
  std::ofstream(socket) << "left over";
  auto again = InstanceListener::bind(socket, [](LaunchRequest) {});
  ASSERT_TRUE(again) << again.error();
}

}  // namespace
}  // namespace quorvel::framework
