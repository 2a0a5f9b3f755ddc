# The libraries the updater links, as one target: update_libs.
#
# A package's updater runs on the board as it was before the update,
# whatever C library and TLS libraries that firmware carries, or none: the
# board build is therefore one static executable (UPDATE_STATIC, on for every
# cross build). Its libcurl is our own (cmake/static-curl, HTTP and HTTPS
# through mbed TLS, names through c-ares); the other libraries are Debian's
# static archives. Host builds stay dynamic (sanitizers need that) unless
# UPDATE_STATIC=ON asks for the same executable on the host.
#
# UPDATE_BOARD_LIBS (on in the ci preset) links a dynamic build with the
# board's libraries too, only the C and C++ runtimes staying shared: the
# tests download with the libcurl the board ships, and an updater process
# loads four shared libraries instead of thirty-eight. A program of
# the build machine (the package builder, UPDATE_MACHINE_LIBS on its target)
# keeps the machine's shared libraries, so that its Debian package carries
# no copy of another library.
if(CMAKE_CROSSCOMPILING)
  set(UPDATE_STATIC_DEFAULT ON)
else()
  set(UPDATE_STATIC_DEFAULT OFF)
endif()
option(UPDATE_STATIC "Link the updater (and a cross build's board programs) statically" ${UPDATE_STATIC_DEFAULT})
option(UPDATE_BOARD_LIBS "Link a dynamic build with the board's libraries (static archives, the board's libcurl)" OFF)

find_package(PkgConfig REQUIRED)
find_package(Threads REQUIRED)
find_path(MBEDTLS_INCLUDE mbedtls/sha256.h REQUIRED)
add_library(update_libs INTERFACE)
target_include_directories(update_libs INTERFACE ${MBEDTLS_INCLUDE})

# update_board_libs: the board's libcurl and Debian's static archives, in
# link order (a library before what it uses).
function(update_add_board_libs)
  execute_process(COMMAND ${CMAKE_CURRENT_FUNCTION_LIST_DIR}/static-curl ${CMAKE_LIBRARY_ARCHITECTURE}
                  OUTPUT_VARIABLE curl_out RESULT_VARIABLE curl_rc)
  string(STRIP "${curl_out}" curl_out)
  string(REGEX REPLACE ".*\n" "" prefix "${curl_out}")
  if(NOT curl_rc EQUAL 0 OR NOT EXISTS "${prefix}/lib/libcurl.a")
    message(FATAL_ERROR "cmake/static-curl ${CMAKE_LIBRARY_ARCHITECTURE} failed (./dev setup builds it)")
  endif()
  message(STATUS "The board's libcurl: ${prefix}")
  set(archives)
  foreach(lib mxml crypto mbedtls mbedx509 mbedcrypto cares)
    find_library(UPDATE_ARCHIVE_${lib} NAMES lib${lib}.a REQUIRED)
    list(APPEND archives ${UPDATE_ARCHIVE_${lib}})
  endforeach()
  list(INSERT archives 2 ${prefix}/lib/libcurl.a)
  add_library(update_board_libs INTERFACE)
  target_include_directories(update_board_libs BEFORE INTERFACE ${prefix}/include)
  target_compile_definitions(update_board_libs INTERFACE CURL_STATICLIB)
  target_link_libraries(update_board_libs INTERFACE ${archives} Threads::Threads)
endfunction()

if(NOT UPDATE_STATIC)
  pkg_check_modules(CURL REQUIRED IMPORTED_TARGET libcurl)
  pkg_check_modules(MXML REQUIRED IMPORTED_TARGET mxml)
  # SHA-256 of the package digest (the machine's fastest); RSA, DRBG and AES
  # stay on mbed TLS.
  pkg_check_modules(CRYPTO REQUIRED IMPORTED_TARGET libcrypto)
  find_library(MBEDCRYPTO_LIB mbedcrypto REQUIRED)
  add_library(update_machine_libs INTERFACE)
  target_link_libraries(update_machine_libs INTERFACE PkgConfig::CURL PkgConfig::MXML PkgConfig::CRYPTO
                        ${MBEDCRYPTO_LIB} Threads::Threads)
  if(UPDATE_BOARD_LIBS)
    update_add_board_libs()
    # Chosen for the program being linked, not for the library.
    target_link_libraries(update_libs INTERFACE
                          "$<IF:$<BOOL:$<TARGET_PROPERTY:UPDATE_MACHINE_LIBS>>,update_machine_libs,update_board_libs>")
  else()
    target_link_libraries(update_libs INTERFACE update_machine_libs)
  endif()
  add_library(update_static_link INTERFACE)
  add_library(update_board_program INTERFACE)
  return()
endif()

if(UPDATE_SANITIZE)
  message(FATAL_ERROR "UPDATE_STATIC: the sanitizers need a dynamic build")
endif()
update_add_board_libs()
target_link_libraries(update_libs INTERFACE update_board_libs)
# No loader, no NEEDED entry: what links this starts on any board of its kind.
add_library(update_static_link INTERFACE)
target_link_options(update_static_link INTERFACE -static -Wl,--wrap=getservbyname -Wl,--wrap=getservbyport_r)
target_sources(update_static_link INTERFACE ${PROJECT_SOURCE_DIR}/src/base/update_static_services.cpp)
# The board image's other programs (flash probe, writer driver, stand-in
# tool) too: the emulated board carries no shared library. On the host they
# stay dynamic, for the simulated device's preload reaches only those.
add_library(update_board_program INTERFACE)
if(CMAKE_CROSSCOMPILING)
  target_link_libraries(update_board_program INTERFACE update_static_link)
endif()
