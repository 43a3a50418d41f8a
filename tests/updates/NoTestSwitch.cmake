# RELEASE and TESTS name the object files of the same source built without
# and with the test switches: the test CA's variable must be in the second
# only.
file(STRINGS "${TESTS}" with REGEX "CORVELLE_TEST_CA")
file(STRINGS "${RELEASE}" without REGEX "CORVELLE_TEST_CA")
if(NOT with)
  message(FATAL_ERROR "the test build does not read CORVELLE_TEST_CA: the check proves nothing")
endif()
if(without)
  message(FATAL_ERROR "a release build reads CORVELLE_TEST_CA")
endif()
