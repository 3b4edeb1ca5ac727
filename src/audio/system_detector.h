// A detector of applications that start or stop playing sound. This
// platform has no such source: the detector switches on and off and never
// reports.
#pragma once

#include <functional>
#include <string>
#include <variant>
#include <vector>

namespace quorvel::audio {

struct SystemAudioStarted {
  std::vector<std::string> apps;
};
struct SystemAudioStopped {};
using SystemAudioEvent = std::variant<SystemAudioStarted, SystemAudioStopped>;

using SystemAudioCallback = std::function<void(const SystemAudioEvent& event)>;

class SystemAudioDetector {
 public:
  // Warns that detection is unsupported here and lets go of the callback.
  void start(SystemAudioCallback callback);
  void stop();
};

}  // namespace quorvel::audio
