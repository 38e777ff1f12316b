# The third-party libraries of the Windows build, under the names the Linux build's packages
# give them, so that target definitions stay one text. scripts/bootstrap-windows fills
# DV_WINDOWS_DEPS.
if(NOT EXISTS ${DV_WINDOWS_DEPS}/lib/libcurl.a OR NOT EXISTS ${DV_WINDOWS_DEPS}/include/httplib.h
   OR NOT EXISTS ${DV_WINDOWS_DEPS}/lib/libzstd.a)
  message(FATAL_ERROR "The Windows libraries are missing from ${DV_WINDOWS_DEPS}: run scripts/bootstrap-windows")
endif()

find_package(Threads REQUIRED)

add_library(dv_windows_headers INTERFACE)
target_include_directories(dv_windows_headers SYSTEM INTERFACE ${DV_WINDOWS_DEPS}/include)

add_library(fmt::fmt INTERFACE IMPORTED)
target_link_libraries(fmt::fmt INTERFACE dv_windows_headers)
target_compile_definitions(fmt::fmt INTERFACE FMT_HEADER_ONLY)

add_library(nlohmann_json::nlohmann_json INTERFACE IMPORTED)
target_link_libraries(nlohmann_json::nlohmann_json INTERFACE dv_windows_headers)

add_library(CURL::libcurl STATIC IMPORTED)
set_target_properties(CURL::libcurl PROPERTIES IMPORTED_LOCATION ${DV_WINDOWS_DEPS}/lib/libcurl.a)
target_compile_definitions(CURL::libcurl INTERFACE CURL_STATICLIB)
target_link_libraries(CURL::libcurl INTERFACE dv_windows_headers ws2_32 crypt32 secur32 bcrypt advapi32)

add_library(sodium::ed25519 STATIC IMPORTED)
set_target_properties(sodium::ed25519 PROPERTIES IMPORTED_LOCATION ${DV_WINDOWS_DEPS}/lib/libsodium-ed25519.a)
target_compile_definitions(sodium::ed25519 INTERFACE SODIUM_STATIC)
target_link_libraries(sodium::ed25519 INTERFACE dv_windows_headers bcrypt)

add_library(PkgConfig::ZSTD STATIC IMPORTED)
set_target_properties(PkgConfig::ZSTD PROPERTIES IMPORTED_LOCATION ${DV_WINDOWS_DEPS}/lib/libzstd.a)
target_link_libraries(PkgConfig::ZSTD INTERFACE dv_windows_headers)

add_library(PkgConfig::HTTPLIB INTERFACE IMPORTED)
target_link_libraries(PkgConfig::HTTPLIB INTERFACE dv_windows_headers ws2_32 crypt32)
# The header's listen queue holds five; Winsock keeps the first listen()'s length, so the
# system's maximum is set here.
target_compile_definitions(PkgConfig::HTTPLIB INTERFACE CPPHTTPLIB_LISTEN_BACKLOG=SOMAXCONN)

# GoogleTest from Debian's source copy, built with this toolchain.
if(DV_BUILD_TESTS)
  set(INSTALL_GTEST OFF CACHE BOOL "" FORCE)
  set(gtest_disable_pthreads ON CACHE BOOL "" FORCE)
  add_subdirectory(/usr/src/googletest ${CMAKE_BINARY_DIR}/googletest EXCLUDE_FROM_ALL SYSTEM)
endif()
