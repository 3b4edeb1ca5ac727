// Parsed once per build and reused by every product library and benchmark
// (see quorvel_precompiled_headers in cmake/Layers.cmake): the standard
// headers and libraries nearly every file includes. Only headers that no
// file of ours changes belong here, so an edit recompiles no more than it
// did without them.
#pragma once

#include <algorithm>
#include <array>
#include <atomic>
#include <chrono>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <span>
#include <stop_token>
#include <string>
#include <string_view>
#include <system_error>
#include <thread>
#include <utility>
#include <variant>
#include <vector>

#include <fmt/format.h>
#include <tl/expected.hpp>
