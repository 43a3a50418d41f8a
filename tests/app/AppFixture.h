#pragma once
// The environment of the launcher's component tests: a temporary support
// folder, home, settings store and tools folder for the whole test program
// (the launcher works out its support folder once per process), and a
// process table the test fills in.

#include "tests/kit/FakeProcessTable.h"
#include "tests/kit/ToolStandIns.h"

#include <gtest/gtest.h>

#include <QString>
#include <QStringList>
#include <QTemporaryDir>

namespace apptest {

// The temporary root; support() is <root>/support.
QString root();
QString support();
// The private system bus every test of the program reaches (logind is not
// on it unless a test puts kit::LogindStandIn there).
QString systemBusAddress();
QString logFile();
// The messages of the launcher log, without their dates.
QStringList logMessages();
QString readText(const QString& path);
kit::ToolStandIns& tools();

// Empties the support folder (the logs folder is made again) and forgets
// the shared models, so each test starts fresh. An empty process table is
// put in force, so no test sees the machine's processes, among them the
// fake games of end-to-end tests running alongside; a test installs a
// kit::FakeProcessTable of its own, in force while it exists.
void freshStart();

} // namespace apptest
