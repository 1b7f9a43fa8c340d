// A failure inside the program (memory exhausted, an exception that nothing catches, even one thrown under the
// system's own code) ends it at once with its own exit code: never 3, which says the window could not be
// created and which the C runtime's abort gives too, and with nothing done after the failure.

#include <windows.h>

#include <gtest/gtest.h>

#include <string>

#include "FaultPaths.h"
#include "FaultSupport.h"
#include "app/ExitCodes.h"

namespace quiven::faults {
namespace {

class InternalFailureTest : public QuivenFolderTest, public ::testing::WithParamInterface<const wchar_t*> {};

TEST_P(InternalFailureTest, EndsAtOnceWithItsOwnCodeAndDoesNothingMore) {
  const std::wstring program = PathOf(L"FailingProgram.exe");
  ASSERT_TRUE(CopyFileW(WindowsPath(QUIVEN_FAULTS_FAILING_EXE).c_str(), program.c_str(), TRUE))
      << "error " << GetLastError();

  Started started = Start(program, Folder(), GetParam());
  const RunResult run = Finish(started, 30s);

  EXPECT_TRUE(run.EndedByItself) << Utf8(run.WindowsLeftOpen);
  EXPECT_EQ(run.ExitCode, static_cast<DWORD>(ExitCodes::InternalFailure));
  EXPECT_FALSE(Exists(program + L".after")) << "the program carried on after the failure";
  EXPECT_FALSE(Exists(program + L".unwound")) << "the stack was unwound, running what it held";
}

INSTANTIATE_TEST_SUITE_P(Ways, InternalFailureTest, ::testing::Values(L"exception", L"memory", L"window"),
                         [](const ::testing::TestParamInfo<const wchar_t*>& param) {
                           return Utf8(param.param);
                         });

}  // namespace
}  // namespace quiven::faults
