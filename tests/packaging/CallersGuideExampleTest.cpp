// The C++ example of docs/callers-guide.md, taken from the guide as it stands and run against the real
// Quiven.exe: a caller that copies it must get a working update. The test plays a launcher that updates
// another program (so it is not ended itself): the running old version is ended, the notice is answered, the
// new version takes its place and is started.

#include <windows.h>

#include <filesystem>
#include <fstream>
#include <string>

#include <gtest/gtest.h>

#include "CallersGuidePaths.h"
#include "QuivenDriver.h"

namespace {
#include "CallersGuideExample.inc"
}  // namespace

namespace quiven::e2e {
namespace {

// An image name of this test's own, so that no other test's processes are ended.
constexpr wchar_t kAppName[] = L"QvCallersGuideApp.exe";

// Presses OK on the notice that names our program; true once pressed.
bool AnswerNotice() {
  const std::wstring expected = std::wstring(L"Vamos fazer um update do ") + kAppName + L" ... ele ser\u00e1 reiniciado...";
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

class CallersGuideExample : public ::testing::Test {
 protected:
  void SetUp() override {
    // Backslashes throughout, as a Windows caller would have them.
    folder_ = (fs::path(QUIVEN_GUIDE_WORK_DIR) / ::testing::UnitTest::GetInstance()->current_test_info()->name())
                  .make_preferred();
    fs::remove_all(folder_);
    fs::create_directories(folder_ / L"update");
    fs::copy_file(QUIVEN_GUIDE_QUIVEN_EXE, folder_ / L"Quiven.exe");
    fs::copy_file(QUIVEN_GUIDE_STANDIN_V1_EXE, folder_ / kAppName);
    fs::copy_file(QUIVEN_GUIDE_STANDIN_V2_EXE, folder_ / L"update" / kAppName);
  }
  void TearDown() override { EndRecordedProcesses(folder_); }

  fs::path folder_;
};

TEST_F(CallersGuideExample, UpdatesTheRunningProgramAndStartsTheNewOne) {
  const fs::path target = folder_ / kAppName;
  const Process oldVersion = StartStandIn(target);

  ASSERT_TRUE(StartUpdate(folder_.wstring(), (folder_ / L"update" / kAppName).wstring(), target.wstring()));

  bool answered = false;
  const ULONGLONG deadline = GetTickCount64() + 60000;
  while (fs::exists(folder_ / L"Quiven.lst") && GetTickCount64() < deadline) {
    answered = AnswerNotice() || answered;
    Sleep(20);
  }
  EXPECT_TRUE(answered) << "the notice never appeared";
  ASSERT_FALSE(fs::exists(folder_ / L"Quiven.lst")) << "Quiven did not finish";

  EXPECT_TRUE(oldVersion.HasEnded(10000)) << "the old version still runs";
  // Compared as a whole, not printed: a difference would dump two executables.
  EXPECT_TRUE(ReadBytes(target) == ReadBytes(folder_ / L"update" / kAppName)) << "the target was not replaced";
  const std::vector<Start> starts = WaitForStarts(target, 2);
  ASSERT_EQ(starts.size(), 2u) << "the new version was not started";
  EXPECT_EQ(starts[1].Version, 2);
}

}  // namespace
}  // namespace quiven::e2e
