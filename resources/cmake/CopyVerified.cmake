# Copies SOURCE to TARGET (as an executable) when its SHA-256 is DIGEST;
# otherwise the build stops and nothing is copied.
file(SHA256 "${SOURCE}" actual)
string(TOLOWER "${DIGEST}" expected)
if(NOT actual STREQUAL expected)
  message(FATAL_ERROR "${SOURCE}: SHA-256 ${actual}, pinned ${expected}")
endif()
get_filename_component(folder "${TARGET}" DIRECTORY)
file(MAKE_DIRECTORY "${folder}")
file(COPY_FILE "${SOURCE}" "${TARGET}.part")
file(CHMOD "${TARGET}.part" PERMISSIONS OWNER_READ OWNER_WRITE OWNER_EXECUTE GROUP_READ GROUP_EXECUTE WORLD_READ WORLD_EXECUTE)
file(RENAME "${TARGET}.part" "${TARGET}")
