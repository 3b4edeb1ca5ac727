// Parsed once per build and reused by every test executable (see
// quorvel_test_target in cmake/Layers.cmake): the standard headers, the test
// framework and the JSON engine, which nearly every test includes.
#pragma once

#include <algorithm>
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <filesystem>
#include <fstream>
#include <functional>
#include <future>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <set>
#include <sstream>
#include <string>
#include <string_view>
#include <thread>
#include <unordered_map>
#include <variant>
#include <vector>

// GCC 12 under the sanitizers at -O2 takes std::regex's own state moves for
// reads of uninitialised members.
#pragma GCC diagnostic push
#pragma GCC diagnostic ignored "-Wmaybe-uninitialized"
#include <regex>
#pragma GCC diagnostic pop

#include <fmt/format.h>
#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <tl/expected.hpp>

#include "base/log.h"
#include "base/result.h"
#include "json/json.h"
#include "json/record.h"
