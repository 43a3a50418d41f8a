#pragma once
// Who runs the program: the home folder and the login name.
//
// Two home folders, on purpose: most places follow HOME, as the shell and
// every other program do, so a test or a user can point it elsewhere; a
// sandboxed run's environment is built from scratch and takes the account's
// own folder from the user database, whatever HOME the launcher inherited.
// Scrubbing a home folder out of a message covers both.

#include <QString>

namespace common::user {

// HOME when it is set and not empty, else the account's home folder.
QString homeFolder();
// The account's home folder from the user database, else HOME.
QString accountHomeFolder();
// The account's login name from the user database, else USER.
QString loginName();

} // namespace common::user
