#pragma once
// The programs and the work folder of the fault tests, found at run time (tests/support/TestLayout.h): the work
// folder lies beside the test program, in the build tree as in the unpacked test kit.

#include "tests/support/TestLayout.h"

#define QUIVEN_FAULTS_QUIVEN_EXE (::quiven::testsupport::QuivenExe())
#define QUIVEN_FAULTS_STANDIN_EXE (::quiven::testsupport::HelperFile(L"StandInV1.exe"))
#define QUIVEN_FAULTS_FAILING_EXE (::quiven::testsupport::HelperFile(L"FailingProgram.exe"))
#define QUIVEN_FAULTS_WORK_ROOT (::quiven::testsupport::ProgramFolder() + L"\\work")
