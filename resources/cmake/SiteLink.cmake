# The launcher window's site link: CORVELLE_SITE_URL, the makers' site as an
# https root address ending in "/", and CORVELLE_SITE_LANGUAGES, the codes
# of the languages it has pages in besides English (separated by commas or
# blanks). A release build needs the address; a development build may leave
# it empty, and the window then shows no link.
function(corvelle_check_site_link release)
  if(NOT release)
    return()
  endif()
  if("${CORVELLE_SITE_URL}" STREQUAL "")
    message(FATAL_ERROR "release build: CORVELLE_SITE_URL is empty")
  endif()
  if(NOT CORVELLE_SITE_URL MATCHES "^https://[A-Za-z0-9.-]+(:[0-9]+)?/([^?#]*/)?$")
    message(FATAL_ERROR "release build: CORVELLE_SITE_URL is not an https root address ending in /: '${CORVELLE_SITE_URL}'")
  endif()
  if(NOT "${CORVELLE_SITE_LANGUAGES}" MATCHES "^[A-Za-z_, -]*$")
    message(FATAL_ERROR "release build: CORVELLE_SITE_LANGUAGES is not a list of language codes: '${CORVELLE_SITE_LANGUAGES}'")
  endif()
endfunction()
