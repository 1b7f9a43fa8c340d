#pragma once
// The programs of the caller's guide's tests and their work folder, found at run time (tests/support/TestLayout.h):
// the work folder lies beside the test program, in the build tree as in the unpacked test kit.

#include "tests/support/TestLayout.h"

#define QUIVEN_GUIDE_QUIVEN_EXE (::quiven::testsupport::QuivenExe())
#define QUIVEN_GUIDE_STANDIN_V1_EXE (::quiven::testsupport::HelperFile(L"StandInV1.exe"))
#define QUIVEN_GUIDE_STANDIN_V2_EXE (::quiven::testsupport::HelperFile(L"StandInV2.exe"))
#define QUIVEN_GUIDE_APP_V1_EXE (::quiven::testsupport::HelperFile(L"GuideAppV1.exe"))
#define QUIVEN_GUIDE_APP_V2_EXE (::quiven::testsupport::HelperFile(L"GuideAppV2.exe"))
#define QUIVEN_GUIDE_WORK_DIR (::quiven::testsupport::ProgramFolder() + L"\\callers-guide")
