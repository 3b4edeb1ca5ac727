// Result<T>: a value or an error text. TRY(expr) unwraps a Result or returns
// its error from the enclosing function, so error paths read like the happy
// path:
//
//   Result<Row> load(Pool& pool) {
//     auto conn = TRY(pool.acquire());
//     return TRY(conn.query_one<Row>("SELECT ..."));
//   }
#pragma once

#include <string>
#include <utility>

#include <tl/expected.hpp>

#include "base/format.h"

namespace quorvel {

// tl::expected, which the compiler does not let a caller drop: a call whose
// Result is ignored fails to build. Where dropping one is right, cast it to
// void and say why beside it.
template <class T, class E = std::string>
class [[nodiscard]] Result : public tl::expected<T, E> {
  using Expected = tl::expected<T, E>;

 public:
  using Expected::Expected;
  using Expected::operator=;
  Result() = default;
  // What tl::expected's own operations answer (map, map_error).
  Result(const Expected& other) : Expected(other) {}
  Result(Expected&& other) : Expected(std::move(other)) {}

  // tl::expected's own comparisons of two of them would each need a
  // conversion to the base, and none would be better than another.
  friend bool operator==(const Result& a, const Result& b) {
    return static_cast<const Expected&>(a) == static_cast<const Expected&>(b);
  }
};

using Status = Result<void>;

// An error value for any Result<T, std::string>.
inline tl::unexpected<std::string> Err(std::string message) {
  return tl::unexpected<std::string>(std::move(message));
}

template <class... Args>
tl::unexpected<std::string> Errf(fmt::format_string<Args...> f, Args&&... args) {
  return tl::unexpected<std::string>(quorvel::format(f, std::forward<Args>(args)...));
}

inline Status Ok() { return {}; }

}  // namespace quorvel

// and_then and or_else accept only a function that answers a tl::expected,
// which they check by its exact type; a Result is one.
template <class T, class E>
struct tl::detail::is_expected_impl<quorvel::Result<T, E>> : std::true_type {};

namespace quorvel {

namespace detail {
template <class T, class E>
T try_take(tl::expected<T, E>&& r) {
  return std::move(r).value();
}
template <class E>
void try_take(tl::expected<void, E>&&) {}
}  // namespace detail

}  // namespace quorvel

// Unwraps a Result, or returns its error from the enclosing function (which
// must return a Result whose error type the error converts to).
#define TRY(expr)                                                          \
  __extension__({                                                          \
    auto quorvel_try_result_ = (expr);                                     \
    if (!quorvel_try_result_)                                              \
      return ::tl::make_unexpected(std::move(quorvel_try_result_).error()); \
    ::quorvel::detail::try_take(std::move(quorvel_try_result_));           \
  })
