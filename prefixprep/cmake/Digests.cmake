# The SHA-256 build settings a release must fill in. Included by the build and
# run on its own (cmake -P) by a test: every digest must be 64 lower-case hex
# digits; a release build refuses an empty one too.
set(PREFIXPREP_DIGEST_SETTINGS
    PREFIXPREP_ARM64_MSCOREE_SHA256
    PREFIXPREP_ARM64_DFSHIM_SHA256
    PREFIXPREP_X64_MSCOREE_SHA256
    PREFIXPREP_X64_DFSHIM_SHA256)

function(prefixprep_check_digests release)
  foreach(name ${PREFIXPREP_DIGEST_SETTINGS})
    set(value "${${name}}")
    if(value STREQUAL "")
      if(release)
        message(FATAL_ERROR "${name} is empty: a release build needs the SHA-256 of the file it names.")
      endif()
    elseif(NOT value MATCHES "^[0-9a-f]+$" OR NOT value MATCHES "^................................................................$")
      message(FATAL_ERROR "${name} is not a SHA-256 digest (64 lower-case hex digits): '${value}'")
    endif()
  endforeach()
endfunction()

if(CMAKE_SCRIPT_MODE_FILE)
  prefixprep_check_digests("${CORVELLE_RELEASE}")
endif()
