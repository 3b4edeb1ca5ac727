// A stand-in for the local model program, steered by its environment:
//   FAKE_SIDECAR_MODE   echo (default: the prompt comes back as the text),
//                       silent (never answers a request), close (closes
//                       stdout at the first request), exit_after_read,
//                       ignore_shutdown (ignores "shutdown" and the end of input)
//   FAKE_SIDECAR_REPLY  the raw line (\n appended) answered to every request
//   FAKE_SIDECAR_PONG   the raw line answered to a ping
//   FAKE_SIDECAR_STRAY  a raw line written before each reply (a progress
//                       note, say), FAKE_SIDECAR_STRAY_REPEAT times over;
//                       "%XX" stands for the byte XX (the environment of a
//                       child holds only UTF-8)
//   FAKE_SIDECAR_DELAY_MS  pause before each reply
//   FAKE_SIDECAR_START_MS  pause before reading anything
//   FAKE_SIDECAR_RECORD a file that gets "start args=N idle=V nice=N" and
//                       every line received
#include <sys/resource.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <iostream>
#include <string>
#include <thread>

#include "json/json.h"

namespace {

std::string env(const char* name, const char* fallback = "") {
  const char* v = std::getenv(name);
  return v ? v : fallback;
}

void record(const std::string& line) {
  std::string path = env("FAKE_SIDECAR_RECORD");
  if (path.empty()) return;
  std::ofstream(path, std::ios::app) << line << "\n";
}

void pause_ms(const std::string& text) {
  if (!text.empty()) std::this_thread::sleep_for(std::chrono::milliseconds(std::stol(text)));
}

void say(const std::string& line) {
  std::cout << line << "\n" << std::flush;
}

}  // namespace

int main(int argc, char**) {
  const std::string mode = env("FAKE_SIDECAR_MODE", "echo");
  record("start args=" + std::to_string(argc - 1) + " idle=" + env("LLAMA_IDLE_TIMEOUT", "unset") +
         " nice=" + std::to_string(getpriority(PRIO_PROCESS, 0)));
  pause_ms(env("FAKE_SIDECAR_START_MS"));
  std::string line;
  while (std::getline(std::cin, line)) {
    record(line);
    if (mode == "exit_after_read") return 3;
    auto message = quorvel::json::parse(line);
    std::string type;
    if (message && message->is_object())
      if (auto* t = message->find("type"); t && t->is_string()) type = t->as_string();
    if (type == "shutdown") {
      if (mode == "ignore_shutdown") continue;
      return 0;
    }
    if (type == "ping") {
      say(env("FAKE_SIDECAR_PONG", R"({"type":"pong"})"));
      continue;
    }
    if (mode == "silent") continue;
    if (mode == "close") {
      ::close(STDOUT_FILENO);
      continue;
    }
    pause_ms(env("FAKE_SIDECAR_DELAY_MS"));
    if (const char* stray = std::getenv("FAKE_SIDECAR_STRAY")) {
      const long repeat = std::stol(env("FAKE_SIDECAR_STRAY_REPEAT", "1"));
      std::string text;
      for (const char* c = stray; *c; ++c) {
        if (c[0] == '%' && c[1] && c[2]) {
          text += static_cast<char>(std::stoi(std::string(c + 1, 2), nullptr, 16));
          c += 2;
        } else {
          text += *c;
        }
      }
      std::string note;
      for (long i = 0; i < repeat; ++i) note += text;
      say(note);
    }
    if (const char* reply = std::getenv("FAKE_SIDECAR_REPLY")) {
      say(reply);
      continue;
    }
    std::string prompt;
    if (auto* p = message ? message->find("prompt") : nullptr; p && p->is_string()) prompt = p->as_string();
    say(R"({"type":"response","text":)" + quorvel::json::to_text(quorvel::json::Value(prompt)) + R"(,"error":null})");
  }
  if (mode == "ignore_shutdown")
    while (true) std::this_thread::sleep_for(std::chrono::seconds(1));
  return 0;
}
