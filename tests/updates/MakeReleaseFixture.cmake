# Builds the release fixture: a self-contained copy of the launcher bundle
# at another version, zipped as a release image is ("zip -r -y", links kept
# as links, relative links only).
#   cmake -DBUNDLE=<Corvelle.app> -DVERSION=<x.y.z> -DWORK=<folder> -DOUT=<zip> -P MakeReleaseFixture.cmake
# Besides the executable, the Info.plist and the resources it holds a
# framework-style link chain (Pennant -> Versions/Current/Pennant,
# Versions/Current -> A), which only an unpacking that keeps links through
# links reproduces.
foreach(var BUNDLE VERSION WORK OUT)
  if(NOT DEFINED ${var})
    message(FATAL_ERROR "MakeReleaseFixture: ${var} is not set")
  endif()
endforeach()

set(app ${WORK}/Corvelle.app)
file(REMOVE_RECURSE ${WORK})
file(MAKE_DIRECTORY ${app}/Contents/MacOS)
file(COPY ${BUNDLE}/Contents/MacOS/Corvelle DESTINATION ${app}/Contents/MacOS)
file(COPY ${BUNDLE}/Contents/Resources DESTINATION ${app}/Contents FOLLOW_SYMLINK_CHAIN)

file(READ ${BUNDLE}/Contents/Info.plist plist)
foreach(key CFBundleShortVersionString CFBundleVersion)
  string(REGEX REPLACE "(<key>${key}</key>[ \t\r\n]*<string>)[^<]*(</string>)" "\\1${VERSION}\\2" plist "${plist}")
endforeach()
file(WRITE ${app}/Contents/Info.plist "${plist}")

set(framework ${app}/Contents/Frameworks/Pennant.framework)
file(MAKE_DIRECTORY ${framework}/Versions/A)
file(WRITE ${framework}/Versions/A/Pennant "Pennant ${VERSION}\n")
file(CREATE_LINK A ${framework}/Versions/Current SYMBOLIC)
file(CREATE_LINK Versions/Current/Pennant ${framework}/Pennant SYMBOLIC)

file(REMOVE ${OUT})
execute_process(COMMAND zip -q -r -y ${OUT} Corvelle.app WORKING_DIRECTORY ${WORK} RESULT_VARIABLE zipped)
if(NOT zipped EQUAL 0)
  message(FATAL_ERROR "MakeReleaseFixture: zip failed (${zipped})")
endif()
file(REMOVE_RECURSE ${WORK})
