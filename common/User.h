#pragma once
// Who runs the program: the home folder and the login name.
//
// Every place follows HOME, as the shell and every other program do, so a
// test or a user can point it elsewhere; the account's own folder from the
// user database stands in when HOME is unset. Scrubbing a home folder out of
// a message covers both, since a message may name either.

#include <QString>

namespace common::user {

// HOME when it is set and not empty, else the account's home folder.
QString homeFolder();
// The account's home folder from the user database, else HOME.
QString accountHomeFolder();
// The account's login name from the user database, else USER.
QString loginName();

} // namespace common::user
