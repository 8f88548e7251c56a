#pragma once
// The real programs as a person's session has them, for the tests that drive them whole: a
// private X server (x_server.h), the desktop program under it (program.h), the makers' API
// stand-in (api_stand_in.h) and the service in a relocated root (service_run.h), each started
// from this process (session_processes.h) and ended with its object. Throw-away folders are the
// platform's (platform/testing/scratch_dir.h).

#include "harness/api_stand_in.h"
#include "harness/program.h"
#include "harness/service_run.h"
#include "harness/session_processes.h"
#include "harness/x_server.h"
#include "platform/testing/scratch_dir.h"
