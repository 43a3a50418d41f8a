#pragma once
// The launcher's only way of running other programs, and its only writer of
// the launcher log: the Shell namespace, one header per job.
//   Shell/Run.h        starting programs, running them to their end
//   Shell/Wine.h       the Wine environment and command, the Wine session
//   Shell/Processes.h  process and machine questions
//   Shell/Admin.h      runs with administrator rights
//   Shell/Log.h        the launcher log (at the bottom: it uses no other part)

#include "Shell/Admin.h"
#include "Shell/Log.h"
#include "Shell/Processes.h"
#include "Shell/Run.h"
#include "Shell/Wine.h"
