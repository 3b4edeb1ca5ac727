#include "net/tls_library.h"

#include <atomic>
#include <type_traits>

namespace quorvel::net {

namespace {

// What a trampoline's stub keeps while it loads the library: the six
// integer argument registers and %al. Arguments of any other class
// (floating-point, vector, an aggregate by value, a variadic list's) would
// be lost.
template <class T>
inline constexpr bool kInIntegerRegister = std::is_integral_v<T> || std::is_enum_v<T> || std::is_pointer_v<T>;
template <class F>
inline constexpr bool kStubKeepsArguments = false;
template <class R, class... Args>
inline constexpr bool kStubKeepsArguments<R (*)(Args...)> = (kInIntegerRegister<Args> && ...);

#pragma GCC diagnostic push
#pragma GCC diagnostic ignored "-Wdeprecated-declarations"
#define QUORVEL_TLS_STUB_KEEPS(name)                     \
  static_assert(kStubKeepsArguments<decltype(&::name)>, \
                #name " takes an argument outside the integer registers, which the stub does not keep");
QUORVEL_TLS_FUNCTIONS(QUORVEL_TLS_STUB_KEEPS)
#undef QUORVEL_TLS_STUB_KEEPS
#pragma GCC diagnostic pop

}  // namespace

}  // namespace quorvel::net

#ifdef QUORVEL_TLS_TRAMPOLINES

// The trampolines' slots (tls_trampolines.S), one per listed function in
// the list's order.
extern "C" __attribute__((visibility("hidden"))) void* quorvel_tls_slots[];

namespace quorvel::net {

namespace {

// Only once every function resolved, so a failed load leaves every slot at
// its stub. The stores are atomic because a trampoline reads its slot
// without a lock; the load's release publishes them to every caller that
// checked tls_library() first.
Status fill_slots(const TlsFunctions& table) {
  std::size_t i = 0;
#define QUORVEL_TLS_FILL(name) \
  std::atomic_ref<void*>(quorvel_tls_slots[i++]).store(reinterpret_cast<void*>(table.name), std::memory_order_release);
  QUORVEL_TLS_FUNCTIONS(QUORVEL_TLS_FILL)
#undef QUORVEL_TLS_FILL
  return Ok();
}

constinit LazyLibrary<TlsFunctions> tls_functions{kTlsLibrary, fill_slots};

}  // namespace

Result<void> tls_library() {
  TRY(tls_functions());
  return Ok();
}

}  // namespace quorvel::net

// Called by a slot's stub: an OpenSSL call came before tls_library() was
// checked. There is no error path to the caller inside Asio's code.
extern "C" __attribute__((visibility("hidden"))) void quorvel_tls_resolve() {
  quorvel::net::tls_functions.loaded();
}

#else

namespace quorvel::net {

Result<void> tls_library() { return Ok(); }

}  // namespace quorvel::net

#endif
