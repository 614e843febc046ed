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

# virelune_static_library(name header [ARCHIVE file]): the static library
# `lib<name>.a` (or `file`) and its header below the install prefix
# VIRELUNE_LIB<NAME>_PREFIX (a cache path that must be set), as the imported
# target virelune::<name>. Each is built once as docs/macos.md describes.
function(virelune_static_library name header)
  cmake_parse_arguments(PARSE_ARGV 2 arg "" "ARCHIVE" "")
  if(NOT arg_ARCHIVE)
    set(arg_ARCHIVE lib${name}.a)
  endif()
  string(TOUPPER "${name}" upper)
  set(prefix VIRELUNE_LIB${upper}_PREFIX)
  set(${prefix} "" CACHE PATH "install prefix of the static lib${name}")
  if(NOT ${prefix})
    message(FATAL_ERROR "${prefix} is required: the install prefix of the static lib${name} "
                        "(docs/macos.md, \"Building on a Mac\")")
  endif()
  find_path(include_dir ${header} PATHS ${${prefix}}/include NO_DEFAULT_PATH NO_CACHE REQUIRED)
  find_library(archive ${arg_ARCHIVE} PATHS ${${prefix}}/lib NO_DEFAULT_PATH NO_CACHE REQUIRED)
  add_library(virelune_lib${name} STATIC IMPORTED GLOBAL)
  set_target_properties(virelune_lib${name} PROPERTIES IMPORTED_LOCATION ${archive}
                        INTERFACE_INCLUDE_DIRECTORIES ${include_dir})
  add_library(virelune::${name} ALIAS virelune_lib${name})
endfunction()

# libsodium, for the manifest's signature, and libzstd, which decodes a patch
# of the data archive against the installed one (its decoder is all the
# launcher needs; the release tool makes patches with its compressor):
# linked statically, as no Mac has them. SHA-256 comes from
# CommonCrypto, part of the system library.
virelune_static_library(sodium sodium.h)
virelune_static_library(zstd zstd.h)
