#include "net/tls_library.h"

#include <unistd.h>

#include <atomic>
#include <cstdlib>

#include "base/shared_library.h"

#ifdef QUORVEL_TLS_TRAMPOLINES
// The trampolines' slots (tls_trampolines.S), one per listed function in
// the list's order.
extern "C" __attribute__((visibility("hidden"))) void* quorvel_tls_slots[];
#endif

namespace quorvel::net {

Result<TlsFunctions> open_tls_library(const std::string& name) {
  auto lib = TRY(SharedLibrary::open(name, "The TLS library is not available: "));
  TlsFunctions table;
  QUORVEL_TLS_FUNCTIONS(QUORVEL_RESOLVE_FROM_LIB)
  return table;
}

#ifdef QUORVEL_TLS_TRAMPOLINES
namespace {

Result<TlsFunctions> load_into_slots() {
  // The soname of OpenSSL 3's interface.
  TlsFunctions table = TRY(open_tls_library("libssl.so.3"));
  // Only once every function resolved, so a failed load leaves every slot
  // at its stub. The stores are atomic because a trampoline reads its slot
  // without a lock; LoadOnce's release publishes them to every caller that
  // checked tls_library() first.
  std::size_t i = 0;
#define QUORVEL_TLS_FILL(name) std::atomic_ref<void*>(quorvel_tls_slots[i++]).store(table.name, std::memory_order_release);
  QUORVEL_TLS_FUNCTIONS(QUORVEL_TLS_FILL)
#undef QUORVEL_TLS_FILL
  return table;
}

}  // namespace
#endif

Result<void> tls_library() {
#ifdef QUORVEL_TLS_TRAMPOLINES
  static LoadOnce<TlsFunctions> once;
  auto loaded = once.get(load_into_slots);
  if (!loaded) return Err(loaded.error());
#endif
  return {};
}

}  // namespace quorvel::net

#ifdef QUORVEL_TLS_TRAMPOLINES
// Called by a slot's stub: an OpenSSL call came before tls_library() was
// checked. There is no error path to the caller inside Asio's code.
extern "C" __attribute__((visibility("hidden"))) void quorvel_tls_resolve() {
  auto loaded = quorvel::net::tls_library();
  if (loaded) return;
  std::string text = loaded.error() + "\n";
  [[maybe_unused]] auto written = ::write(STDERR_FILENO, text.data(), text.size());
  std::abort();
}
#endif
