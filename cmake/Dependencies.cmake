# Every third-party library is found here once, as an imported target, so the
# layers only name what they link.
find_package(PkgConfig REQUIRED)
find_package(Threads REQUIRED)
find_package(fmt REQUIRED)
find_package(spdlog REQUIRED)
find_package(tl-expected REQUIRED)
find_package(GTest REQUIRED)
find_package(benchmark REQUIRED)
find_package(CURL REQUIRED)
find_package(OpenSSL REQUIRED)
find_package(Boost 1.74 REQUIRED)
find_package(ICU REQUIRED COMPONENTS uc i18n data)

pkg_check_modules(SQLITE3 REQUIRED sqlite3)
pkg_check_modules(RE2 REQUIRED re2)
pkg_check_modules(EBUR128 REQUIRED IMPORTED_TARGET libebur128)
pkg_check_modules(LIBSECRET REQUIRED IMPORTED_TARGET libsecret-1)
pkg_check_modules(SODIUM REQUIRED libsodium)
pkg_check_modules(LIBAV REQUIRED IMPORTED_TARGET libavformat libavcodec libavutil libswresample)
pkg_check_modules(HTTPLIB REQUIRED IMPORTED_TARGET cpp-httplib)
pkg_check_modules(SAMPLERATE REQUIRED IMPORTED_TARGET samplerate)
pkg_check_modules(SOXR REQUIRED IMPORTED_TARGET soxr)
pkg_check_modules(PULSE REQUIRED IMPORTED_TARGET libpulse)

# fmt is used from its headers alone (FMT_HEADER_ONLY), and spdlog's headers
# use it so: the shared library cost a mapping and its symbol look-ups at
# every start, before main() ran.
set_property(TARGET spdlog::spdlog_header_only PROPERTY INTERFACE_LINK_LIBRARIES Threads::Threads fmt::fmt-header-only)

# The media libraries are loaded when first used (src/audio/decoder/
# media_library.cpp), so the build takes only their headers.
add_library(quorvel_libav_headers INTERFACE)
target_include_directories(quorvel_libav_headers SYSTEM INTERFACE ${LIBAV_INCLUDE_DIRS})
target_compile_options(quorvel_libav_headers INTERFACE ${LIBAV_CFLAGS_OTHER})

# So are libcurl (src/net/curl_library.cpp), OpenSSL on x86-64
# (src/net/tls_library.h), the sound server's client
# library (src/platform/pulse_library.cpp), and GLib, GIO and libsecret
# (src/platform/glib_library.cpp).
add_library(quorvel_curl_headers INTERFACE)
target_include_directories(quorvel_curl_headers SYSTEM INTERFACE
  $<TARGET_PROPERTY:CURL::libcurl,INTERFACE_INCLUDE_DIRECTORIES>)
add_library(quorvel_openssl_headers INTERFACE)
target_include_directories(quorvel_openssl_headers SYSTEM INTERFACE ${OPENSSL_INCLUDE_DIR})
add_library(quorvel_pulse_headers INTERFACE)
target_include_directories(quorvel_pulse_headers SYSTEM INTERFACE ${PULSE_INCLUDE_DIRS})
target_compile_options(quorvel_pulse_headers INTERFACE ${PULSE_CFLAGS_OTHER})
# ICU's common library too (src/base/icu_library.cpp).
add_library(quorvel_icu_headers INTERFACE)
target_include_directories(quorvel_icu_headers SYSTEM INTERFACE ${ICU_INCLUDE_DIRS})
add_library(quorvel_glib_headers INTERFACE)
target_include_directories(quorvel_glib_headers SYSTEM INTERFACE ${LIBSECRET_INCLUDE_DIRS})
target_compile_options(quorvel_glib_headers INTERFACE ${LIBSECRET_CFLAGS_OTHER})

# SQLite, RE2 and libsodium are linked from their static archives: as
# shared libraries the loader resolved over two thousand of their symbols
# at every start before main() ran (SQLite's and libsodium's bound at
# once), and mapped each; inside the program their calls are direct.
foreach(lib SQLITE3 RE2 SODIUM)
  string(TOLOWER ${lib} name)
  find_library(${lib}_ARCHIVE NAMES lib${${lib}_LIBRARIES}.a HINTS ${${lib}_LIBRARY_DIRS} REQUIRED NO_CACHE)
  add_library(quorvel_${name} INTERFACE)
  target_link_libraries(quorvel_${name} INTERFACE ${${lib}_ARCHIVE} Threads::Threads)
  target_include_directories(quorvel_${name} SYSTEM INTERFACE ${${lib}_INCLUDE_DIRS})
  target_compile_options(quorvel_${name} INTERFACE ${${lib}_CFLAGS_OTHER})
endforeach()
# SQLite's own needs: the maths library and the loader (extensions).
target_link_libraries(quorvel_sqlite3 INTERFACE m ${CMAKE_DL_LIBS})

# CLD2 ships no pkg-config file. It is loaded when first used as well
# (src/summary/cld2_library.cpp), so the build takes only its header.
find_path(CLD2_INCLUDE_DIR NAMES cld2/public/compact_lang_det.h REQUIRED)
find_library(CLD2_LIBRARY NAMES cld2 REQUIRED)  # linked only by a benchmark's bare CLD2
add_library(quorvel_cld2_headers INTERFACE)
target_include_directories(quorvel_cld2_headers SYSTEM INTERFACE ${CLD2_INCLUDE_DIR})

find_package(nlohmann_json 3 REQUIRED)
