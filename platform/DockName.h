#pragma once
// How the dock-name library (libpennant) gets into the game's Wine
// processes: the dynamic loader's insertion variable and the library's file
// name in the bundle's resources.

#include <QString>

namespace platform {

// The loader variable that makes every started program load a library
// ("DYLD_INSERT_LIBRARIES" on a Mac).
QString loaderInsertVariable();
// The library's file name in the bundle's Resources ("libpennant.dylib" on
// a Mac).
QString dockNameLibraryFile();

} // namespace platform
