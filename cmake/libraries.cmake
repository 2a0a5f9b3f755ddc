# The libraries the updater links, as one target: update_libs.
#
# A package's updater runs on the board as it was before the update,
# whatever C library and TLS libraries that firmware carries, or none: the
# board build is therefore one static executable (UPDATE_STATIC, on for every
# cross build). Its libcurl is our own (cmake/static-curl, HTTP and HTTPS
# through mbed TLS, names through c-ares); the other libraries are Debian's
# static archives. Host builds stay dynamic (sanitizers need that) unless
# UPDATE_STATIC=ON asks for the same executable on the host.
if(CMAKE_CROSSCOMPILING)
  set(UPDATE_STATIC_DEFAULT ON)
else()
  set(UPDATE_STATIC_DEFAULT OFF)
endif()
option(UPDATE_STATIC "Link the updater (and a cross build's board programs) statically" ${UPDATE_STATIC_DEFAULT})

find_package(PkgConfig REQUIRED)
find_package(Threads REQUIRED)
find_path(MBEDTLS_INCLUDE mbedtls/sha256.h REQUIRED)
add_library(update_libs INTERFACE)
target_include_directories(update_libs INTERFACE ${MBEDTLS_INCLUDE})

if(NOT UPDATE_STATIC)
  pkg_check_modules(CURL REQUIRED IMPORTED_TARGET libcurl)
  pkg_check_modules(MXML REQUIRED IMPORTED_TARGET mxml)
  # SHA-256 of the package digest (the machine's fastest); RSA, DRBG and AES
  # stay on mbed TLS.
  pkg_check_modules(CRYPTO REQUIRED IMPORTED_TARGET libcrypto)
  find_library(MBEDCRYPTO_LIB mbedcrypto REQUIRED)
  target_link_libraries(update_libs INTERFACE PkgConfig::CURL PkgConfig::MXML PkgConfig::CRYPTO ${MBEDCRYPTO_LIB}
                        Threads::Threads)
  add_library(update_static_link INTERFACE)
  add_library(update_board_program INTERFACE)
  return()
endif()

if(UPDATE_SANITIZE)
  message(FATAL_ERROR "UPDATE_STATIC: the sanitizers need a dynamic build")
endif()
execute_process(COMMAND ${CMAKE_CURRENT_LIST_DIR}/static-curl ${CMAKE_LIBRARY_ARCHITECTURE}
                OUTPUT_VARIABLE UPDATE_CURL_OUT RESULT_VARIABLE UPDATE_CURL_RC)
string(STRIP "${UPDATE_CURL_OUT}" UPDATE_CURL_OUT)
string(REGEX REPLACE ".*\n" "" UPDATE_CURL_PREFIX "${UPDATE_CURL_OUT}")
if(NOT UPDATE_CURL_RC EQUAL 0 OR NOT EXISTS "${UPDATE_CURL_PREFIX}/lib/libcurl.a")
  message(FATAL_ERROR "UPDATE_STATIC: cmake/static-curl ${CMAKE_LIBRARY_ARCHITECTURE} failed (./dev setup builds it)")
endif()
message(STATUS "Static libcurl: ${UPDATE_CURL_PREFIX}")

# Debian's static archives, in link order: a library before what it uses.
set(UPDATE_STATIC_LIBS)
foreach(lib mxml crypto mbedtls mbedx509 mbedcrypto cares)
  find_library(UPDATE_LIB_${lib} NAMES lib${lib}.a REQUIRED)
  list(APPEND UPDATE_STATIC_LIBS ${UPDATE_LIB_${lib}})
endforeach()
list(INSERT UPDATE_STATIC_LIBS 2 ${UPDATE_CURL_PREFIX}/lib/libcurl.a)
target_include_directories(update_libs BEFORE INTERFACE ${UPDATE_CURL_PREFIX}/include)
target_compile_definitions(update_libs INTERFACE CURL_STATICLIB)
target_link_libraries(update_libs INTERFACE ${UPDATE_STATIC_LIBS} Threads::Threads)
# No loader, no NEEDED entry: what links this starts on any board of its kind.
add_library(update_static_link INTERFACE)
target_link_options(update_static_link INTERFACE -static)
# The board image's other programs (flash probe, writer driver, stand-in
# tool) too: the emulated board carries no shared library. On the host they
# stay dynamic, for the simulated device's preload reaches only those.
add_library(update_board_program INTERFACE)
if(CMAKE_CROSSCOMPILING)
  target_link_libraries(update_board_program INTERFACE update_static_link)
endif()
