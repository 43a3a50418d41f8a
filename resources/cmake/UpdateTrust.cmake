# The update feed's trust chain. The feed key (CORVELLE_UPDATE_PUBLIC_KEY)
# and the download domain (CORVELLE_UPDATE_DOWNLOAD_DOMAIN) go into the
# bundle's Info.plist; the two message tags are compiled in through a
# generated header (Updates/FeedTags.h) that the test kit's feed signer
# shares. The feed's private key is never part of the build.
#
# Every build refuses tags that are not 16 (release) and 20 (minimum)
# printable ASCII characters (which also keeps the two different). A release build also
# refuses a key that is not 44 characters of canonical Base64 of a valid
# Ed25519 public key, an empty domain and a feed address that is not https.

set(CORVELLE_UPDATE_TRUST_DIR ${CMAKE_CURRENT_LIST_DIR})

function(corvelle_check_update_tag name length)
  set(value "${${name}}")
  string(LENGTH "${value}" actual)
  # Printable ASCII: blank to tilde.
  if(NOT actual EQUAL length OR NOT value MATCHES "^[ -~]+$")
    message(FATAL_ERROR "${name} must be ${length} printable ASCII characters: '${value}'")
  endif()
endfunction()

function(corvelle_check_update_trust release)
  corvelle_check_update_tag(CORVELLE_UPDATE_RELEASE_TAG 16)
  corvelle_check_update_tag(CORVELLE_UPDATE_MINIMUM_TAG 20)
  if(NOT release)
    return()
  endif()
  if("${CORVELLE_UPDATE_DOWNLOAD_DOMAIN}" STREQUAL "")
    message(FATAL_ERROR "release build: CORVELLE_UPDATE_DOWNLOAD_DOMAIN is empty")
  endif()
  if(NOT "${CORVELLE_UPDATE_FEED_URL}" MATCHES "^https://[^/?#]+")
    message(FATAL_ERROR "release build: CORVELLE_UPDATE_FEED_URL is not an https address: '${CORVELLE_UPDATE_FEED_URL}'")
  endif()
  set(key "${CORVELLE_UPDATE_PUBLIC_KEY}")
  string(LENGTH "${key}" key_length)
  if(NOT key_length EQUAL 44 OR NOT key MATCHES "^[A-Za-z0-9+/]+=$")
    message(FATAL_ERROR "release build: CORVELLE_UPDATE_PUBLIC_KEY is not 44 characters of Base64: '${key}'")
  endif()
  try_run(key_run key_compiled
    SOURCES ${CORVELLE_UPDATE_TRUST_DIR}/Ed25519KeyCheck.c
    LINK_LIBRARIES OpenSSL::Crypto
    COMPILE_OUTPUT_VARIABLE key_compile_output
    ARGS "${key}")
  if(NOT key_compiled)
    message(FATAL_ERROR "could not build the update key check:\n${key_compile_output}")
  endif()
  if(NOT key_run EQUAL 0)
    message(FATAL_ERROR "release build: CORVELLE_UPDATE_PUBLIC_KEY is not a valid Ed25519 public key: '${key}'")
  endif()
endfunction()

# Writes <output folder>/Updates/FeedTags.h.
function(corvelle_write_feed_tags output_dir)
  set(CORVELLE_FEED_RELEASE_TAG_C "${CORVELLE_UPDATE_RELEASE_TAG}")
  set(CORVELLE_FEED_MINIMUM_TAG_C "${CORVELLE_UPDATE_MINIMUM_TAG}")
  foreach(v CORVELLE_FEED_RELEASE_TAG_C CORVELLE_FEED_MINIMUM_TAG_C)
    string(REPLACE "\\" "\\\\" ${v} "${${v}}")
    string(REPLACE "\"" "\\\"" ${v} "${${v}}")
  endforeach()
  configure_file(${CORVELLE_UPDATE_TRUST_DIR}/FeedTags.h.in ${output_dir}/Updates/FeedTags.h @ONLY)
endfunction()
