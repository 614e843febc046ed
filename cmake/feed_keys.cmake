# The publisher's minisign public keys built into the launcher. Each is the
# base64 line of a "minisign.pub": "Ed", an 8-byte key id and a 32-byte
# Ed25519 key, 42 bytes that base64 spells in exactly 56 characters starting
# "RW" and one of Q, R, S, T. That is checked here, so a mistyped key fails
# the configuration instead of every player's run.

# Sets `out` to the keys in `text` (";"-separated, blanks around each and
# empty items ignored) joined with blanks, or stops the configuration at the
# first one that is not a minisign public key, naming `what` in the message.
function(virelune_feed_keys out text what)
  set(keys "")
  foreach(key IN LISTS text)
    string(STRIP "${key}" key)
    if(key STREQUAL "")
      continue()
    endif()
    if(NOT key MATCHES "^RW[QRST][A-Za-z0-9+/]+$")
      message(FATAL_ERROR "${what}: \"${key}\" is not the base64 line of a minisign public key")
    endif()
    string(LENGTH "${key}" length)
    if(NOT length EQUAL 56)
      message(FATAL_ERROR "${what}: \"${key}\" is not the base64 line of a minisign public key "
                          "(${length} characters, not 56)")
    endif()
    list(APPEND keys "${key}")
  endforeach()
  list(JOIN keys " " joined)
  set(${out} "${joined}" PARENT_SCOPE)
endfunction()

# Run as a script (cmake -DPUBLIC_KEY_FILE=... -DHEADER=... -P this file):
# writes a header that defines VIRELUNE_FEED_PUBLIC_KEYS as the key of a
# "minisign.pub" made during the build, for a launcher built with it.
if(CMAKE_SCRIPT_MODE_FILE AND DEFINED PUBLIC_KEY_FILE)
  file(STRINGS "${PUBLIC_KEY_FILE}" lines)
  list(GET lines 1 key)
  virelune_feed_keys(keys "${key}" "${PUBLIC_KEY_FILE}")
  file(WRITE "${HEADER}"
       "// Written by the build from ${PUBLIC_KEY_FILE}.\n#define VIRELUNE_FEED_PUBLIC_KEYS \"${keys}\"\n")
endif()
