# The libraries of a macOS build, chosen so that a player's Mac needs nothing
# installed: libcurl and zlib from the macOS SDK (every Mac has them in
# /usr/lib), libsodium and libzstd linked statically.

# The SDK's copies, never Homebrew's: they are looked for in the SDK first,
# and FindCURL must not take pkg-config's or a CURLConfig.cmake's word for
# where libcurl lives.
set(VIRELUNE_MACOS_SDK "${CMAKE_OSX_SYSROOT}")
if(NOT VIRELUNE_MACOS_SDK)
  execute_process(COMMAND xcrun --show-sdk-path OUTPUT_VARIABLE VIRELUNE_MACOS_SDK
                  OUTPUT_STRIP_TRAILING_WHITESPACE COMMAND_ERROR_IS_FATAL ANY)
endif()
set(CURL_ROOT "${VIRELUNE_MACOS_SDK}/usr")
set(ZLIB_ROOT "${VIRELUNE_MACOS_SDK}/usr")
set(CMAKE_DISABLE_FIND_PACKAGE_PkgConfig TRUE)
set(CURL_NO_CURL_CMAKE TRUE)
find_package(CURL REQUIRED)
find_package(ZLIB REQUIRED)
foreach(library IN LISTS CURL_LIBRARIES ZLIB_LIBRARIES)
  if(NOT library MATCHES "^${VIRELUNE_MACOS_SDK}/")
    message(FATAL_ERROR "${library} is not the macOS SDK's (${VIRELUNE_MACOS_SDK}): "
                        "a launcher linked against it would need that copy on every player's Mac")
  endif()
endforeach()
add_library(virelune::curl ALIAS CURL::libcurl)

# libsodium, for the manifest's signature: linked statically, as no Mac has
# it. Built once as README.md describes, found below VIRELUNE_LIBSODIUM_PREFIX.
# SHA-256 comes from CommonCrypto, part of the system library.
set(VIRELUNE_LIBSODIUM_PREFIX "" CACHE PATH "install prefix of the static libsodium")
if(NOT VIRELUNE_LIBSODIUM_PREFIX)
  message(FATAL_ERROR "VIRELUNE_LIBSODIUM_PREFIX is required: the install prefix of the static libsodium "
                      "(README.md, \"Building and shipping on macOS\")")
endif()
find_path(VIRELUNE_LIBSODIUM_INCLUDE_DIR sodium.h PATHS ${VIRELUNE_LIBSODIUM_PREFIX}/include
          NO_DEFAULT_PATH NO_CACHE REQUIRED)
find_library(VIRELUNE_LIBSODIUM_ARCHIVE libsodium.a PATHS ${VIRELUNE_LIBSODIUM_PREFIX}/lib
             NO_DEFAULT_PATH NO_CACHE REQUIRED)
add_library(virelune_libsodium STATIC IMPORTED)
set_target_properties(virelune_libsodium PROPERTIES
  IMPORTED_LOCATION ${VIRELUNE_LIBSODIUM_ARCHIVE}
  INTERFACE_INCLUDE_DIRECTORIES ${VIRELUNE_LIBSODIUM_INCLUDE_DIR})
add_library(virelune::sodium ALIAS virelune_libsodium)

# libzstd, which decodes a patch of the data archive against the installed
# one: linked statically, as no Mac has it. Built once as README.md describes
# (its decoder is all the launcher needs), found below VIRELUNE_LIBZSTD_PREFIX.
set(VIRELUNE_LIBZSTD_PREFIX "" CACHE PATH "install prefix of the static libzstd")
if(NOT VIRELUNE_LIBZSTD_PREFIX)
  message(FATAL_ERROR "VIRELUNE_LIBZSTD_PREFIX is required: the install prefix of the static libzstd "
                      "(README.md, \"Building and shipping on macOS\")")
endif()
find_path(VIRELUNE_LIBZSTD_INCLUDE_DIR zstd.h PATHS ${VIRELUNE_LIBZSTD_PREFIX}/include
          NO_DEFAULT_PATH NO_CACHE REQUIRED)
find_library(VIRELUNE_LIBZSTD_ARCHIVE libzstd.a PATHS ${VIRELUNE_LIBZSTD_PREFIX}/lib
             NO_DEFAULT_PATH NO_CACHE REQUIRED)
add_library(virelune_libzstd STATIC IMPORTED)
set_target_properties(virelune_libzstd PROPERTIES
  IMPORTED_LOCATION ${VIRELUNE_LIBZSTD_ARCHIVE}
  INTERFACE_INCLUDE_DIRECTORIES ${VIRELUNE_LIBZSTD_INCLUDE_DIR})
add_library(virelune::zstd ALIAS virelune_libzstd)
