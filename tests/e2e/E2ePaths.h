#pragma once
// The programs that the end-to-end tests run, found at run time beside the test program's own root (the build
// tree or the unpacked test kit: tests/support/TestLayout.h).

#include "tests/support/TestLayout.h"

#define QUIVEN_E2E_QUIVEN_EXE (::quiven::testsupport::QuivenExe())
#define QUIVEN_E2E_STANDIN_V1_EXE (::quiven::testsupport::HelperFile(L"StandInV1.exe"))
#define QUIVEN_E2E_STANDIN_V2_EXE (::quiven::testsupport::HelperFile(L"StandInV2.exe"))
#define QUIVEN_E2E_PLANTED_DLL (::quiven::testsupport::HelperFile(L"PlantedDll.dll"))
