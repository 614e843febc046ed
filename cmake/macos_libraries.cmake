# The libraries of a macOS build, chosen so that a player's Mac needs nothing
# installed: libcurl and zlib from the macOS SDK (every Mac has them in
# /usr/lib), libzip linked in statically.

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

# libzip: the static library built as README.md describes (universal, with
# nothing but zlib behind it), found below VIRELUNE_LIBZIP_PREFIX. Turned
# off, a shared libzip found through its CMake package is used instead, which
# suits a developer's test build but not a build that ships.
option(VIRELUNE_STATIC_LIBZIP "Link libzip statically (for a launcher that ships)" ON)
set(VIRELUNE_LIBZIP_PREFIX "" CACHE PATH "install prefix of the static libzip")
if(VIRELUNE_STATIC_LIBZIP)
  # Only there: a libzip.a found elsewhere (Homebrew's) may want bzip2, lzma,
  # zstd or a crypto library that no player's Mac has.
  if(NOT VIRELUNE_LIBZIP_PREFIX)
    message(FATAL_ERROR "VIRELUNE_STATIC_LIBZIP needs VIRELUNE_LIBZIP_PREFIX, the install prefix of "
                        "the static libzip (README.md, \"Building and shipping on macOS\")")
  endif()
  find_path(VIRELUNE_LIBZIP_INCLUDE_DIR zip.h PATHS ${VIRELUNE_LIBZIP_PREFIX}/include
            NO_DEFAULT_PATH NO_CACHE REQUIRED)
  find_library(VIRELUNE_LIBZIP_ARCHIVE libzip.a PATHS ${VIRELUNE_LIBZIP_PREFIX}/lib
               NO_DEFAULT_PATH NO_CACHE REQUIRED)
  add_library(virelune_libzip STATIC IMPORTED)
  set_target_properties(virelune_libzip PROPERTIES
    IMPORTED_LOCATION ${VIRELUNE_LIBZIP_ARCHIVE}
    INTERFACE_INCLUDE_DIRECTORIES ${VIRELUNE_LIBZIP_INCLUDE_DIR})
  # libzip's own deflate support calls zlib, the SDK's.
  target_link_libraries(virelune_libzip INTERFACE ZLIB::ZLIB)
  add_library(virelune::zip ALIAS virelune_libzip)
else()
  find_package(libzip CONFIG REQUIRED)
  add_library(virelune::zip ALIAS libzip::zip)
endif()
