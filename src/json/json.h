// The JSON engine's entry points for values: parse text into a Value, write
// a Value as compact or pretty text. Records are read and written through
// json/record.h.
#pragma once

#include <string_view>

#include "base/result.h"
#include "json/value.h"
#include "json/writer.h"

namespace quorvel::json {

// The whole text must be one JSON value with only spaces, tabs, line feeds
// and carriage returns around it; errors end with " at line L column C".
Result<Value> parse(std::string_view text);

}  // namespace quorvel::json
