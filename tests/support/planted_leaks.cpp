// A program for the leak suppressions' test (tests/house): it uses one of
// the libraries that tests/sanitizers/lsan.supp names as the product does,
// so that the library makes the allocations it keeps for the process, and
// with "plant" also leaks one thing of its own through that library. Under
// LeakSanitizer the report at exit must show the planted leak, with this
// program's main in its stack, and nothing of the library's own.
//
//   quorvel_planted_leaks glib|gobject|gio|onnxruntime plant|none
#include <dlfcn.h>
#include <stdlib.h>

#include <cstdio>
#include <cstring>
#include <string_view>

#include <gio/gio.h>
#include <onnxruntime_c_api.h>

#include "audio/vad.h"

namespace {

// Where a planted pointer goes, so the compiler keeps the call; cleared
// again, so nothing reaches the block.
void* volatile sink = nullptr;

// Overwrites the stack below the callers, where a planted pointer may have
// been left in a dead slot that the leak check would read as a reference.
[[gnu::noinline]] void scrub_stack() {
  volatile char room[64 * 1024];
  std::memset(const_cast<char*>(room), 0, sizeof room);
}

// --- what each library keeps by design ---

void use_glib() {
  g_quark_from_string("quorvel-probe");
  g_main_context_default();
  g_free(g_strdup(g_get_user_cache_dir()));
}

GType probe_type() {
  static GType type = g_type_register_static_simple(G_TYPE_OBJECT, "QuorvelProbe", sizeof(GObjectClass), nullptr,
                                                    sizeof(GObject), nullptr, GTypeFlags{});
  return type;
}

void use_gobject() { g_object_unref(g_object_new(probe_type(), nullptr)); }

void use_gio() {
  GFile* file = g_file_new_for_path("/tmp");
  g_free(g_file_get_uri(file));
  g_object_unref(file);
}

bool use_onnxruntime() {
  setenv(quorvel::audio::kOrtDylibPathVariable, QUORVEL_TEST_ORT_LIBRARY, 1);
  auto session = quorvel::audio::VadSession::create(quorvel::audio::vad_model_bytes(), {});
  if (!session) std::fprintf(stderr, "no voice-activity session: %s\n", session.error().c_str());
  return session.has_value();
}

// --- one leak of this program's own through each ---

[[gnu::noinline]] void planted_glib_leak() { sink = g_strdup_printf("planted %d", 1); }
[[gnu::noinline]] void planted_gobject_leak() { sink = g_object_new(probe_type(), nullptr); }
[[gnu::noinline]] void planted_gio_leak() { sink = g_file_new_for_path("/planted"); }
[[gnu::noinline]] void planted_onnxruntime_leak() {
  void* library = dlopen(QUORVEL_TEST_ORT_LIBRARY, RTLD_NOW | RTLD_NOLOAD);
  auto get_base = library ? reinterpret_cast<const OrtApiBase* (*)()>(dlsym(library, "OrtGetApiBase")) : nullptr;
  const OrtApi* api = get_base ? get_base()->GetApi(ORT_API_VERSION) : nullptr;
  OrtSessionOptions* options = nullptr;
  if (api && api->CreateSessionOptions(&options) == nullptr) sink = options;
}

}  // namespace

int main(int argc, char** argv) {
  if (argc != 3) {
    std::fprintf(stderr, "usage: %s glib|gobject|gio|onnxruntime plant|none\n", argv[0]);
    return 2;
  }
  const std::string_view library = argv[1];
  const bool plant = std::string_view(argv[2]) == "plant";
  if (library == "glib") {
    use_glib();
    if (plant) planted_glib_leak();
  } else if (library == "gobject") {
    use_gobject();
    if (plant) planted_gobject_leak();
  } else if (library == "gio") {
    use_gio();
    if (plant) planted_gio_leak();
  } else if (library == "onnxruntime") {
    if (!use_onnxruntime()) return 3;
    if (plant) planted_onnxruntime_leak();
  } else {
    std::fprintf(stderr, "unknown library %s\n", argv[1]);
    return 2;
  }
  if (plant && sink == nullptr) {
    std::fprintf(stderr, "nothing was planted\n");
    return 4;
  }
  sink = nullptr;
  scrub_stack();
  return 0;
}
