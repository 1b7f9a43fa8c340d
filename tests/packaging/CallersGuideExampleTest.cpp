// The C++ code of docs/callers-guide.md, taken from the guide as it stands and run against the real Quiven.exe:
// a caller that copies it must get a working update, and an application that follows the guide must learn, once
// restarted, whether its update worked.
//   - A launcher updates another program (so it is not ended itself): the running old version is ended, the
//     notice is answered, the new version takes its place and is started.
//   - An application updates itself with the guide's version record (GuideApp.cpp, built from the same code):
//     the restarted program concludes "updated" after a good run and "not-updated" when the target could not
//     be replaced, and in both cases removes the record and the download, so that it concludes it only once.

#include <windows.h>

#include <filesystem>
#include <fstream>
#include <sstream>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "CallersGuidePaths.h"
#include "tests/support/WhereItRuns.h"
#include "QuivenDriver.h"

// A namespace with a name: the test calls only StartUpdate, and the rest must not count as unused.
namespace guide {
#include "CallersGuideExample.inc"
}  // namespace guide

namespace quiven::e2e {
namespace {

// Quiven under Wine, with the notice to answer, under load: generous, never a measure of speed.
constexpr ULONGLONG kDeadlineMs = 60000;

// Presses OK on the notice that names `program`; true once pressed.
bool AnswerNotice(const std::wstring& program) {
  const std::wstring expected = L"Vamos fazer um update do " + program + L" ... ele ser\u00e1 reiniciado...";
  bool pressed = false;
  for (HWND box = FindWindowExW(nullptr, nullptr, L"#32770", nullptr); box != nullptr && !pressed;
       box = FindWindowExW(nullptr, box, L"#32770", nullptr)) {
    wchar_t text[512] = {};
    GetDlgItemTextW(box, 0xFFFF, text, static_cast<int>(std::size(text)));
    if (expected == text) {
      SendMessageW(GetDlgItem(box, IDOK), BM_CLICK, 0, 0);
      pressed = true;
    }
  }
  return pressed;
}

// Answers the notice until Quiven has consumed the instruction file in `folder`; true if it did in time.
bool AnswerUntilQuivenIsDone(const fs::path& folder, const std::wstring& program, bool& answered) {
  const ULONGLONG deadline = GetTickCount64() + kDeadlineMs;
  while (fs::exists(folder / L"Quiven.lst") && GetTickCount64() < deadline) {
    answered = AnswerNotice(program) || answered;
    Sleep(20);
  }
  return !fs::exists(folder / L"Quiven.lst");
}

class CallersGuideFolder : public ::testing::Test {
 protected:
  void SetUp() override {
    if (!testsupport::WindowStationIsVisible()) GTEST_SKIP() << testsupport::kNoOneSeesBoxes;
  }
  // A fresh folder per test, backslashes throughout as a Windows caller would have them, with Quiven.exe in it.
  void MakeFolder() {
    folder_ = (fs::path(QUIVEN_GUIDE_WORK_DIR) / ::testing::UnitTest::GetInstance()->current_test_info()->name())
                  .make_preferred();
    if (fs::exists(folder_)) {
      for (const auto& entry : fs::recursive_directory_iterator(folder_)) {
        SetFileAttributesW(entry.path().c_str(), FILE_ATTRIBUTE_NORMAL);
      }
    }
    fs::remove_all(folder_);
    fs::create_directories(folder_ / L"update");
    fs::copy_file(QUIVEN_GUIDE_QUIVEN_EXE, folder_ / L"Quiven.exe");
  }
  void TearDown() override { EndRecordedProcesses(folder_); }

  fs::path folder_;
};

using CallersGuideExample = CallersGuideFolder;

TEST_F(CallersGuideExample, UpdatesTheRunningProgramAndStartsTheNewOne) {
  // An image name of this test's own, so that no other test's processes are ended.
  const std::wstring program = L"QvCallersGuideApp.exe";
  MakeFolder();
  fs::copy_file(QUIVEN_GUIDE_STANDIN_V1_EXE, folder_ / program);
  fs::copy_file(QUIVEN_GUIDE_STANDIN_V2_EXE, folder_ / L"update" / program);
  const fs::path target = folder_ / program;
  const Process oldVersion = StartStandIn(target);

  ASSERT_TRUE(guide::StartUpdate(folder_.wstring(), (folder_ / L"update" / program).wstring(), target.wstring()));

  bool answered = false;
  ASSERT_TRUE(AnswerUntilQuivenIsDone(folder_, program, answered)) << "Quiven did not finish";
  EXPECT_TRUE(answered) << "the notice never appeared";
  EXPECT_TRUE(oldVersion.HasEnded(10000)) << "the old version still runs";
  // Compared as a whole, not printed: a difference would dump two executables.
  EXPECT_TRUE(ReadBytes(target) == ReadBytes(folder_ / L"update" / program)) << "the target was not replaced";
  const std::vector<Start> starts = WaitForStarts(target, 2);
  ASSERT_EQ(starts.size(), 2u) << "the new version was not started";
  EXPECT_EQ(starts[1].Version, 2);
}

// Runs `exe` with `arguments` and waits for its exit code (or -1 when it did not end in time).
long RunAndWait(const fs::path& exe, const std::wstring& arguments) {
  std::wstring commandLine = L"\"" + exe.wstring() + L"\" " + arguments;
  STARTUPINFOW startup{};
  startup.cb = sizeof startup;
  PROCESS_INFORMATION started{};
  if (!CreateProcessW(exe.c_str(), commandLine.data(), nullptr, nullptr, FALSE, 0, nullptr,
                      exe.parent_path().c_str(), &startup, &started)) {
    return -1;
  }
  ScopedHandle thread(started.hThread);
  ScopedHandle process(started.hProcess);
  DWORD code = 0;
  if (WaitForSingleObject(process.Get(), static_cast<DWORD>(kDeadlineMs)) != WAIT_OBJECT_0 ||
      !GetExitCodeProcess(process.Get(), &code)) {
    return -1;
  }
  return static_cast<long>(code);
}

// What the application concluded at each of its starts, one line each: "<its version> <conclusion>".
std::vector<std::string> Conclusions(const fs::path& exe) {
  std::istringstream text(ReadBytes(fs::path(exe.native() + L".outcomes")));
  std::vector<std::string> lines;
  for (std::string line; std::getline(text, line);) {
    lines.push_back(line);
  }
  return lines;
}

std::vector<std::string> WaitForConclusions(const fs::path& exe, std::size_t count) {
  const ULONGLONG deadline = GetTickCount64() + kDeadlineMs;
  std::vector<std::string> lines = Conclusions(exe);
  while (lines.size() < count && GetTickCount64() < deadline) {
    Sleep(20);
    lines = Conclusions(exe);
  }
  return lines;
}

struct VersionRecordCase {
  const char* Name;
  // The image name of the case's application: its own, so that a case run in parallel never ends another's.
  const wchar_t* Program;
  bool ReadOnlyTarget;
  // What the program that Quiven restarts concludes, and which version it is.
  const char* Restarted;
  int TargetVersion;
};

void PrintTo(const VersionRecordCase& test, std::ostream* out) { *out << test.Name; }

// The update that works, and one that cannot replace the target: Quiven then restarts the old version.
const VersionRecordCase kVersionRecordCases[] = {
    {"Updated", L"QvGuideUpdated.exe", false, "2.0.0.0 updated", 2},
    {"ReadOnlyTarget", L"QvGuideReadOnly.exe", true, "1.0.0.0 not-updated", 1},
};

class CallersGuideVersionRecord : public CallersGuideFolder,
                                  public ::testing::WithParamInterface<VersionRecordCase> {
 protected:
  void TearDown() override {
    SetFileAttributesW((folder_ / GetParam().Program).c_str(), FILE_ATTRIBUTE_NORMAL);
    CallersGuideFolder::TearDown();
  }
};

TEST_P(CallersGuideVersionRecord, TheRestartedApplicationConcludesOnceWhatTheUpdateDid) {
  const VersionRecordCase& test = GetParam();
  MakeFolder();
  const fs::path target = folder_ / test.Program;
  const fs::path download = folder_ / L"update" / test.Program;
  fs::copy_file(QUIVEN_GUIDE_APP_V1_EXE, target);
  fs::copy_file(QUIVEN_GUIDE_APP_V2_EXE, download);
  const std::string versions[] = {ReadBytes(QUIVEN_GUIDE_APP_V1_EXE), ReadBytes(QUIVEN_GUIDE_APP_V2_EXE)};
  if (test.ReadOnlyTarget) {
    ASSERT_TRUE(SetFileAttributesW(target.c_str(), FILE_ATTRIBUTE_READONLY));
  }

  // Version 1 finds no record, records version 2, starts Quiven and exits at once.
  ASSERT_EQ(RunAndWait(target, L"--update"), 0) << "the application could not start Quiven";
  ASSERT_TRUE(fs::exists(folder_ / L"update" / L"expected-version.txt")) << "no record before the update";
  bool answered = false;
  ASSERT_TRUE(AnswerUntilQuivenIsDone(folder_, test.Program, answered)) << "Quiven did not finish";
  // A read-only target is known not to be replaceable before anything is done: no notice announces an update
  // that would not come, and the application is started again as it was.
  EXPECT_EQ(answered, !test.ReadOnlyTarget)
      << (test.ReadOnlyTarget ? "a notice announced an update that could not come" : "the notice never appeared");

  // Quiven restarts the target, whichever version it now is; that start concludes from the record.
  const std::vector<std::string> expected = {"1.0.0.0 no-update", test.Restarted};
  EXPECT_EQ(WaitForConclusions(target, 2), expected);
  EXPECT_TRUE(ReadBytes(target) == versions[test.TargetVersion - 1])
      << "the target is not version " << test.TargetVersion;
  EXPECT_FALSE(fs::exists(folder_ / L"update")) << "the record or the download was left behind";

  // The answer comes once: the next start knows of no update.
  ASSERT_EQ(RunAndWait(target, L""), 0);
  const std::string next = std::to_string(test.TargetVersion) + ".0.0.0 no-update";
  EXPECT_EQ(Conclusions(target), (std::vector<std::string>{expected[0], expected[1], next}));
}

INSTANTIATE_TEST_SUITE_P(Cases, CallersGuideVersionRecord, ::testing::ValuesIn(kVersionRecordCases),
                         [](const ::testing::TestParamInfo<VersionRecordCase>& param) { return param.param.Name; });

}  // namespace
}  // namespace quiven::e2e
