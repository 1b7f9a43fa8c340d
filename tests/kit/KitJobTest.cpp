// What the kit's runner promises each program it runs (KitRunner.cpp): a job of its own, so that a program which
// hangs is ended with every process it started. The job lets out only what asks to leave it
// (CREATE_BREAKAWAY_FROM_JOB, as the caller's guide's start of Quiven does): a job that let every child out
// unasked (JOB_OBJECT_LIMIT_SILENT_BREAKAWAY_OK) would leave a hung program's helpers running past its bound.
// Only the runner's run can show it: under ctest this case skips.

#include <windows.h>

#include <algorithm>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "platform/win32/ScopedHandle.h"
#include "tests/support/WhereItRuns.h"

namespace quiven::kit {
namespace {

// Set by the runner in the environment of every program it starts.
bool StartedByTheKitRunner() { return GetEnvironmentVariableW(L"QUIVEN_KIT_RUNNER", nullptr, 0) != 0; }

// The processes of the job this process runs in (QueryInformationJobObject without a handle asks of the
// caller's own job); nothing, and the error, where it runs in none.
std::vector<DWORD> ProcessesOfOurJob(DWORD& error) {
  struct {
    JOBOBJECT_BASIC_PROCESS_ID_LIST List;
    ULONG_PTR More[63];
  } ids{};
  ids.List.NumberOfAssignedProcesses = 64;
  std::vector<DWORD> listed;
  if (!QueryInformationJobObject(nullptr, JobObjectBasicProcessIdList, &ids, sizeof ids, nullptr)) {
    error = GetLastError();
    return listed;
  }
  error = 0;
  for (DWORD i = 0; i < ids.List.NumberOfProcessIdsInList && i < 64; ++i) {
    listed.push_back(static_cast<DWORD>(ids.List.ProcessIdList[i]));
  }
  return listed;
}

TEST(KitRunnerJob, AChildStartedWithoutAskingToLeaveStaysInTheRunnersJob) {
  if (!StartedByTheKitRunner()) GTEST_SKIP() << "not started by the kit's runner (run-tests.cmd): no job of its";
  BOOL inJob = FALSE;
  ASSERT_TRUE(IsProcessInJob(GetCurrentProcess(), nullptr, &inJob));
  if (!inJob && testsupport::RunningWindows().Major == 6 && testsupport::RunningWindows().Minor < 2) {
    GTEST_SKIP() << "the runner could not give this program a job: before Windows 8 a process that is in a job "
                    "(a CI agent's) joins no other";
  }
  ASSERT_TRUE(inJob) << "the runner started this program in no job";

  wchar_t system[MAX_PATH] = {};
  ASSERT_GT(GetSystemDirectoryW(system, MAX_PATH), 0u);
  const std::wstring cmd = std::wstring(system) + L"\\cmd.exe";
  std::wstring commandLine = L"\"" + cmd + L"\" /c exit 0";
  STARTUPINFOW startup{};
  startup.cb = sizeof startup;
  PROCESS_INFORMATION started{};
  ASSERT_TRUE(CreateProcessW(cmd.c_str(), commandLine.data(), nullptr, nullptr, FALSE,
                             CREATE_SUSPENDED | CREATE_NO_WINDOW, nullptr, nullptr, &startup, &started))
      << "error " << GetLastError();
  const ScopedHandle thread(started.hThread);
  const ScopedHandle child(started.hProcess);

  BOOL childInJob = FALSE;
  const bool asked = IsProcessInJob(child.Get(), nullptr, &childInJob) != FALSE;
  DWORD error = 0;
  const std::vector<DWORD> ours = ProcessesOfOurJob(error);
  TerminateProcess(child.Get(), 0);
  WaitForSingleObject(child.Get(), 10000);

  ASSERT_TRUE(asked) << "error " << GetLastError();
  EXPECT_TRUE(childInJob) << "a child that did not ask to leave is in no job: the runner's job lets every child out";
  // Wine 8 takes no job without a handle (error 6): there a child in no job at all is what shows the fault.
  if (error == ERROR_INVALID_HANDLE && testsupport::UnderWine()) return;
  ASSERT_EQ(error, 0u) << "this program's job cannot be asked for its processes";
  EXPECT_NE(std::find(ours.begin(), ours.end(), GetCurrentProcessId()), ours.end());
  EXPECT_NE(std::find(ours.begin(), ours.end(), started.dwProcessId), ours.end())
      << "a child that did not ask to leave is not in this program's job";
}

// A program that hangs, for the runner's own test (tests/kit/runner-test.sh, which asks for it with
// GTEST_ALSO_RUN_DISABLED_TESTS=1): the runner ends it at its bound and says which program hung.
TEST(KitRunnerHang, DISABLED_HangsUntilTheRunnerEndsIt) { Sleep(INFINITE); }

}  // namespace
}  // namespace quiven::kit
