// The real Quiven.exe under Wine: each test copies it into a fresh folder, writes Quiven.lst beside it, starts it
// from another current folder and looks at what it did to real files and processes. Image names are unique per
// test, because tests run two at a time and Quiven ends processes by name.

#include <gtest/gtest.h>
#include <windows.h>

#include <tlhelp32.h>

#include <algorithm>
#include <atomic>
#include <optional>
#include <ostream>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include "E2ePaths.h"
#include "QuivenDriver.h"
#include "tests/support/WhereItRuns.h"

namespace quiven::e2e {
namespace {

constexpr const wchar_t* MainCaption = L"Tarvix - Atualizador de Arquivos";

enum class Encoding { Utf8Bom, Utf16LeBom, Utf16BeBom, Ansi };

std::string Narrow(const std::wstring& text, UINT codePage, bool* lossy = nullptr) {
  if (text.empty()) {
    return {};
  }
  const int length = static_cast<int>(text.size());
  BOOL usedDefault = FALSE;
  BOOL* usedDefaultOut = codePage == CP_UTF8 ? nullptr : &usedDefault;
  const int size = WideCharToMultiByte(codePage, 0, text.data(), length, nullptr, 0, nullptr, usedDefaultOut);
  std::string bytes(static_cast<std::size_t>(size), '\0');
  WideCharToMultiByte(codePage, 0, text.data(), length, bytes.data(), size, nullptr, usedDefaultOut);
  if (lossy != nullptr) {
    *lossy = usedDefault != FALSE;
  }
  return bytes;
}

std::string Utf16Bytes(const std::wstring& text, bool bigEndian) {
  std::string bytes;
  for (const wchar_t unit : text) {
    const char low = static_cast<char>(unit & 0xFF);
    const char high = static_cast<char>((unit >> 8) & 0xFF);
    bytes += bigEndian ? high : low;
    bytes += bigEndian ? low : high;
  }
  return bytes;
}

// The instruction file as a caller writes it: lines ended by CR LF, in the given encoding with its mark.
std::string InstructionBytes(const std::vector<std::wstring>& lines, Encoding encoding) {
  std::wstring text;
  for (const std::wstring& line : lines) {
    text += line + L"\r\n";
  }
  switch (encoding) {
    case Encoding::Utf8Bom:
      return "\xEF\xBB\xBF" + Narrow(text, CP_UTF8);
    case Encoding::Utf16LeBom:
      return "\xFF\xFE" + Utf16Bytes(text, false);
    case Encoding::Utf16BeBom:
      return "\xFE\xFF" + Utf16Bytes(text, true);
    case Encoding::Ansi:
      return Narrow(text, CP_ACP);
  }
  return {};
}

std::set<std::wstring> NamesIn(const fs::path& folder) {
  std::set<std::wstring> names;
  for (const auto& entry : fs::directory_iterator(folder)) {
    names.insert(entry.path().filename().wstring());
  }
  return names;
}

std::optional<BY_HANDLE_FILE_INFORMATION> InformationOf(const fs::path& path) {
  const ScopedHandle file(CreateFileW(path.c_str(), 0, FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE, nullptr,
                                      OPEN_EXISTING, FILE_FLAG_OPEN_REPARSE_POINT, nullptr));
  BY_HANDLE_FILE_INFORMATION info{};
  if (!file.IsValid() || !GetFileInformationByHandle(file.Get(), &info)) return std::nullopt;
  return info;
}

// The names beside the target that are Quiven's second names of it: "<target's name>.<...>.quiven-tmp" and hard
// links of the very file the target is.
std::set<std::wstring> SecondNamesOf(const fs::path& target) {
  std::set<std::wstring> second;
  const auto file = InformationOf(target);
  if (!file) return second;
  for (const std::wstring& name : NamesIn(target.parent_path())) {
    if (!name.starts_with(target.filename().wstring() + L".") || !name.ends_with(L".quiven-tmp")) continue;
    const auto info = InformationOf(target.parent_path() / name);
    if (info && info->nNumberOfLinks >= 2 && info->dwVolumeSerialNumber == file->dwVolumeSerialNumber &&
        info->nFileIndexHigh == file->nFileIndexHigh && info->nFileIndexLow == file->nFileIndexLow) {
      second.insert(name);
    }
  }
  return second;
}

// A fresh folder per test, under the temporary folder: "app" holds the copy of Quiven.exe and its instruction
// file; Quiven is started from "elsewhere", so that a current folder never stands in for the executable's.
class EndToEnd : public ::testing::Test {
 protected:
  void SetUp() override {
    if (!testsupport::WindowStationIsVisible()) GTEST_SKIP() << testsupport::kNoOneSeesBoxes;
    const auto* test = ::testing::UnitTest::GetInstance()->current_test_info();
    std::string name = std::string(test->test_suite_name()) + "." + test->name();
    for (char& c : name) {
      if (c == '/') {
        c = '-';
      }
    }
    root_ = fs::path(testsupport::TemporaryFolder()) /
            (L"quiven-e2e-" + std::wstring(name.begin(), name.end()) + L"-" + std::to_wstring(GetCurrentProcessId()));
    fs::remove_all(root_);
    app_ = root_ / L"app";
    elsewhere_ = root_ / L"elsewhere";
    fs::create_directories(app_);
    fs::create_directories(elsewhere_);
    standInV1_ = ReadBytes(QUIVEN_E2E_STANDIN_V1_EXE);
    standInV2_ = ReadBytes(QUIVEN_E2E_STANDIN_V2_EXE);
    ASSERT_FALSE(standInV1_.empty());
    ASSERT_NE(standInV1_, standInV2_);
  }

  void TearDown() override {
    EndRecordedProcesses(root_);
    // Processes just ended may still hold their image for a moment.
    std::error_code error;
    for (int attempt = 0; attempt < 50 && (fs::remove_all(root_, error), fs::exists(root_)); ++attempt) {
      Sleep(100);
    }
  }

  fs::path InstallQuiven(const wchar_t* name = L"Quiven.exe") {
    const fs::path exe = app_ / name;
    fs::copy_file(QUIVEN_E2E_QUIVEN_EXE, exe);
    return exe;
  }

  void PlaceStandIn(int version, const fs::path& path) {
    fs::create_directories(path.parent_path());
    WriteBytes(path, version == 1 ? standInV1_ : standInV2_);
  }

  fs::path InstructionFile() const { return app_ / L"Quiven.lst"; }

  void WriteInstructions(const std::vector<std::wstring>& lines, Encoding encoding = Encoding::Utf8Bom) {
    WriteBytes(InstructionFile(), InstructionBytes(lines, encoding));
  }

  QuivenRun Run(const fs::path& quiven, const QuivenRunOptions& options = {}) {
    return RunQuiven(quiven, elsewhere_, options);
  }

  // The run that could not read its instruction file: one error box under the title `caption` naming the file
  // and the system's reason, then the empty main window until it was closed, and exit code 2.
  void ExpectCannotOpenReport(const QuivenRun& run, const std::wstring& caption, DWORD error) const {
    ASSERT_TRUE(run.Exited);
    EXPECT_EQ(run.ExitCode, 2u);
    ASSERT_EQ(run.Boxes.size(), 1u);
    EXPECT_EQ(run.Boxes[0].Caption, caption);
    EXPECT_EQ(run.Boxes[0].Text,
              L"Cannot open file \"" + InstructionFile().wstring() + L"\". " + SystemErrorText(error));
    ASSERT_TRUE(run.MainWindow);
    EXPECT_EQ(run.MainWindow->Caption, MainCaption);
  }

  fs::path root_;
  fs::path app_;
  fs::path elsewhere_;
  std::string standInV1_;
  std::string standInV2_;
};

// The road of one update: the running old copy is ended, the user is told, the target becomes the new program,
// the new program is started, and the instruction file is consumed.
TEST_F(EndToEnd, RoadOfOneUpdate) {
  const fs::path quiven = InstallQuiven();
  const fs::path target = app_ / L"E2eRoad.exe";
  const fs::path source = root_ / L"new" / L"E2eRoad.exe";
  PlaceStandIn(1, target);
  PlaceStandIn(2, source);
  const Process old = StartStandIn(target);
  WriteInstructions({L"[OR]" + source.wstring(), L"[DE]" + target.wstring(), L"[K]", L"[R]", L"[V]"});

  bool oldGoneAtNotice = false;
  std::string targetAtNotice;
  QuivenRunOptions options;
  options.OnBox = [&](const BoxSeen&) {
    oldGoneAtNotice = old.HasEnded();
    targetAtNotice = ReadBytes(target);
  };
  const QuivenRun run = Run(quiven, options);

  ASSERT_TRUE(run.Exited);
  EXPECT_EQ(run.ExitCode, 0u);
  ASSERT_EQ(run.Boxes.size(), 1u);
  EXPECT_EQ(run.Boxes[0].Caption, L"Quiven");
  EXPECT_EQ(run.Boxes[0].Text, L"Vamos fazer um update do E2eRoad.exe ... ele será reiniciado...");
  EXPECT_TRUE(oldGoneAtNotice) << "the old copy must have gone before the user is told";
  EXPECT_EQ(targetAtNotice, standInV1_) << "nothing may be replaced before the user has answered";
  EXPECT_FALSE(run.MainWindow) << "a normal run shows no window";

  EXPECT_TRUE(old.HasEnded());
  EXPECT_EQ(ReadBytes(target), standInV2_);
  EXPECT_EQ(ReadBytes(source), standInV2_) << "the source stays where it is";
  const std::vector<Start> starts = WaitForStarts(target, 2);
  ASSERT_EQ(starts.size(), 2u);
  EXPECT_EQ(starts[0], (Start{1, old.Id()}));
  EXPECT_EQ(starts[1].Version, 2) << "the target was started again as the new version";
  // As the user starts a program: shown, in its normal size and place, not hidden or minimised.
  EXPECT_EQ(starts[1].ShowCommand, SW_SHOWNORMAL) << "how the new version was asked to show itself";
  // No temporary copy left beside the target, and the instruction file consumed.
  EXPECT_EQ(NamesIn(app_), (std::set<std::wstring>{L"Quiven.exe", L"E2eRoad.exe", L"E2eRoad.exe.starts"}));
}

// While the notice waits, the user (or a watchdog) starts the program again. Quiven ends it once more after
// the OK, so the swap succeeds and the launch leaves exactly one copy running: the new one. The copy is ready
// beside the target before the notice, so after the OK only the swap remains.
TEST_F(EndToEnd, ProgramStartedAgainDuringTheNoticeIsEndedBeforeTheSwap) {
  const fs::path quiven = InstallQuiven();
  const fs::path target = app_ / L"E2eAgain.exe";
  const fs::path source = root_ / L"new" / L"E2eAgain.exe";
  PlaceStandIn(1, target);
  PlaceStandIn(2, source);
  const Process old = StartStandIn(target);
  WriteInstructions({L"[OR]" + source.wstring(), L"[DE]" + target.wstring(), L"[K]", L"[R]", L"[V]"});

  std::optional<Process> again;
  bool copyReadyAtNotice = false;
  QuivenRunOptions options;
  options.OnBox = [&](const BoxSeen&) {
    for (const std::wstring& name : NamesIn(app_)) copyReadyAtNotice |= name.ends_with(L".quiven-tmp");
    again.emplace(StartStandIn(target));
  };
  const QuivenRun run = Run(quiven, options);

  ASSERT_TRUE(run.Exited);
  EXPECT_EQ(run.ExitCode, 0u);
  ASSERT_EQ(run.Boxes.size(), 1u);
  EXPECT_TRUE(copyReadyAtNotice) << "the new file was not copied beside the target before the notice";
  ASSERT_TRUE(again.has_value());
  EXPECT_TRUE(again->HasEnded(10000)) << "the copy started during the notice still runs";
  EXPECT_EQ(ReadBytes(target), standInV2_);
  const std::vector<Start> starts = WaitForStarts(target, 3);
  ASSERT_EQ(starts.size(), 3u);
  EXPECT_EQ(starts[0], (Start{1, old.Id()}));
  EXPECT_EQ(starts[1], (Start{1, again->Id()}));
  EXPECT_EQ(starts[2].Version, 2);
  EXPECT_EQ(NamesIn(app_), (std::set<std::wstring>{L"Quiven.exe", L"E2eAgain.exe", L"E2eAgain.exe.starts"}));
}

// While the notice waits, a later update has already put a newer file in place, and the application it restarted
// has removed its download folder, the source with it. What goes in place is the source as it is at the OK, and
// there is none: nothing is replaced, the staged copy goes, and the exit code says the update did not happen.
TEST_F(EndToEnd, SourceGoneDuringTheNoticeReplacesNothing) {
  const fs::path quiven = InstallQuiven();
  const fs::path target = app_ / L"t.txt";
  const fs::path source = root_ / L"download" / L"new.txt";
  fs::create_directories(source.parent_path());
  WriteBytes(target, "v1");
  WriteBytes(source, "v2");
  WriteInstructions({L"[OR]" + source.wstring(), L"[DE]" + target.wstring(), L"[V]"});

  QuivenRunOptions options;
  options.OnBox = [&](const BoxSeen&) {
    WriteBytes(target, "v3");
    fs::remove_all(source.parent_path());
  };
  const QuivenRun run = Run(quiven, options);

  ASSERT_TRUE(run.Exited);
  EXPECT_EQ(run.ExitCode, 1u);
  ASSERT_EQ(run.Boxes.size(), 1u);
  EXPECT_EQ(ReadBytes(target), "v3");
  EXPECT_EQ(NamesIn(app_), (std::set<std::wstring>{L"Quiven.exe", L"t.txt"}));
}

// While the notice waits, someone makes the target read-only. Windows refuses to replace such a file, Wine's rename
// does not: the target is judged again right before the swap, so that under both it stays as it is, the staged
// copy goes, and the exit code says that nothing was replaced.
TEST_F(EndToEnd, TargetMadeReadOnlyDuringTheNoticeIsLeftAlone) {
  const fs::path quiven = InstallQuiven();
  const fs::path target = app_ / L"t.txt";
  const fs::path source = root_ / L"download" / L"new.txt";
  fs::create_directories(source.parent_path());
  WriteBytes(target, "v1");
  WriteBytes(source, "v2");
  WriteInstructions({L"[OR]" + source.wstring(), L"[DE]" + target.wstring(), L"[V]"});

  QuivenRunOptions options;
  options.OnBox = [&](const BoxSeen&) { SetFileAttributesW(target.c_str(), FILE_ATTRIBUTE_READONLY); };
  const QuivenRun run = Run(quiven, options);
  const DWORD attributes = GetFileAttributesW(target.c_str());
  SetFileAttributesW(target.c_str(), FILE_ATTRIBUTE_NORMAL);

  ASSERT_TRUE(run.Exited);
  EXPECT_EQ(run.ExitCode, 1u);
  ASSERT_EQ(run.Boxes.size(), 1u);
  EXPECT_EQ(ReadBytes(target), "v1");
  EXPECT_NE(attributes & FILE_ATTRIBUTE_READONLY, 0u) << "the target's read-only attribute was taken";
  // No second name either: none is made for a target that may no longer be replaced.
  EXPECT_TRUE(SecondNamesOf(target).empty()) << "the old target was left with a second name";
  EXPECT_EQ(NamesIn(app_), (std::set<std::wstring>{L"Quiven.exe", L"t.txt"}));
}

// A target that is the instruction file itself (here written in other letters) would be swapped in and then
// removed as the instruction file. It is refused before anything is done: the program named by the source keeps
// running, no notice, nothing started, and the request is consumed.
TEST_F(EndToEnd, TargetThatIsTheInstructionFileIsRefused) {
  const fs::path quiven = InstallQuiven();
  const fs::path running = app_ / L"E2eList.exe";
  const fs::path source = root_ / L"new" / L"E2eList.exe";
  PlaceStandIn(1, running);
  PlaceStandIn(2, source);
  const Process old = StartStandIn(running);
  WriteInstructions({L"[OR]" + source.wstring(), L"[DE]" + (app_ / L"quiven.LST").wstring(), L"[K]", L"[R]", L"[V]"});

  const QuivenRun run = Run(quiven);

  ASSERT_TRUE(run.Exited);
  EXPECT_EQ(run.ExitCode, 1u);
  EXPECT_TRUE(run.Boxes.empty()) << "first box: " << (run.Boxes.empty() ? L"" : run.Boxes[0].Text);
  EXPECT_FALSE(old.HasEnded()) << "the program was ended for an update that could not happen";
  EXPECT_EQ(ReadBytes(source), standInV2_);
  EXPECT_EQ(NamesIn(app_), (std::set<std::wstring>{L"Quiven.exe", L"E2eList.exe", L"E2eList.exe.starts"}));
  EXPECT_EQ(ReadStarts(running).size(), 1u);
}

// The copy cannot be staged for a reason that no wait clears (here the target's folder is missing; on Windows as
// often no right to write there): the update cannot happen, so the running program is not ended and nobody is
// told of an update. Quiven exits with 1 and consumes the request.
TEST_F(EndToEnd, UpdateKnownToFailEndsNothingAndAnnouncesNothing) {
  const fs::path quiven = InstallQuiven();
  const fs::path running = app_ / L"E2eFinal.exe";
  const fs::path source = root_ / L"new" / L"E2eFinal.exe";
  PlaceStandIn(1, running);
  PlaceStandIn(2, source);
  const Process old = StartStandIn(running);
  WriteInstructions({L"[OR]" + source.wstring(), L"[DE]" + (app_ / L"missing" / L"E2eFinal.exe").wstring(), L"[K]",
                     L"[R]", L"[V]"});

  const QuivenRun run = Run(quiven);

  ASSERT_TRUE(run.Exited);
  EXPECT_EQ(run.ExitCode, 1u);
  EXPECT_TRUE(run.Boxes.empty()) << "first box: " << (run.Boxes.empty() ? L"" : run.Boxes[0].Text);
  EXPECT_FALSE(old.HasEnded()) << "the program was ended for an update that could not happen";
  EXPECT_EQ(ReadStarts(running).size(), 1u);
  EXPECT_EQ(NamesIn(app_), (std::set<std::wstring>{L"Quiven.exe", L"E2eFinal.exe", L"E2eFinal.exe.starts"}));
}

// The seams between the run's decisions, each met by a new user on both builds: what the run knows at each point
// decides what comes next.

// A read-only target (a folder the user may not write to is the commonest case) with K and R while the program
// runs: the update is known to fail, so the program is not ended, nobody is told, and R does not start a second
// copy beside the one that runs.
TEST_F(EndToEnd, ReadOnlyTargetWithKAndRStartsNoSecondCopy) {
  const fs::path quiven = InstallQuiven();
  const fs::path target = app_ / L"E2eSecond.exe";
  const fs::path source = root_ / L"new" / L"E2eSecond.exe";
  PlaceStandIn(1, target);
  PlaceStandIn(2, source);
  SetFileAttributesW(target.c_str(), FILE_ATTRIBUTE_READONLY);
  const Process old = StartStandIn(target);
  WriteInstructions({L"[OR]" + source.wstring(), L"[DE]" + target.wstring(), L"[K]", L"[R]", L"[V]"});

  const QuivenRun run = Run(quiven);
  SetFileAttributesW(target.c_str(), FILE_ATTRIBUTE_NORMAL);

  ASSERT_TRUE(run.Exited);
  EXPECT_EQ(run.ExitCode, 1u);
  EXPECT_TRUE(run.Boxes.empty()) << "first box: " << (run.Boxes.empty() ? L"" : run.Boxes[0].Text);
  EXPECT_FALSE(old.HasEnded()) << "the program was ended for an update that could not happen";
  EXPECT_EQ(ReadBytes(target), standInV1_);
  // Given the time a start would take, only the first copy ever started.
  Sleep(2000);
  EXPECT_EQ(ReadStarts(target).size(), 1u) << "a second copy was started beside the first";
  EXPECT_FALSE(fs::exists(InstructionFile()));
}

// The source stays locked past every wait (here by someone who never lets go): with K the program is ended, since
// it may itself hold its download, and the copy after the end fails for good. The update is known to fail by
// then: nobody is told of it, and R starts the old program again. Without K the same lock is waited for before
// anything is done, and past its bound nothing is announced either.
TEST_F(EndToEnd, ASourceLockedPastEveryWaitIsAnnouncedToNoOne) {
  for (const bool kill : {true, false}) {
    SCOPED_TRACE(kill ? "with K" : "without K");
    const fs::path quiven = InstallQuiven(kill ? L"QuivenK.exe" : L"QuivenNoK.exe");
    const std::wstring name = kill ? L"E2eLockK.exe" : L"E2eLockNoK.exe";
    const fs::path target = app_ / name;
    const fs::path source = root_ / L"new" / name;
    PlaceStandIn(1, target);
    PlaceStandIn(2, source);
    const Process old = StartStandIn(target);
    std::vector<std::wstring> lines = {L"[OR]" + source.wstring(), L"[DE]" + target.wstring(), L"[R]", L"[V]"};
    if (kill) lines.push_back(L"[K]");
    WriteInstructions(lines);
    ScopedHandle held(CreateFileW(source.c_str(), GENERIC_READ, 0, nullptr, OPEN_EXISTING, 0, nullptr));
    ASSERT_TRUE(held.IsValid());

    const QuivenRun run = Run(quiven);
    held.Close();

    ASSERT_TRUE(run.Exited);
    EXPECT_EQ(run.ExitCode, 1u);
    EXPECT_TRUE(run.Boxes.empty()) << "a notice for an update known to fail: "
                                   << (run.Boxes.empty() ? L"" : run.Boxes[0].Text);
    EXPECT_EQ(ReadBytes(target), standInV1_);
    EXPECT_EQ(old.HasEnded(), kill);
    // Ended with K, and so started again by R: the old version. Without K it runs on, and R, which was not asked
    // to end it, starts the old version beside it. Both starts are waited for, so that the clean-up below ends
    // every copy: one left running would hold the test's output open.
    const std::vector<Start> starts = WaitForStarts(target, 2);
    ASSERT_EQ(starts.size(), 2u);
    EXPECT_EQ(starts[1].Version, 1);
    EXPECT_FALSE(fs::exists(InstructionFile()));
    EndRecordedProcesses(root_);
    fs::remove(quiven);
  }
}

// A target that no file can replace, here a folder: known before anything is done. The program named by the
// source runs on, nobody is told, no swap is tried, and R opens nothing (a folder is no program).
TEST_F(EndToEnd, TargetThatIsAFolderIsKnownToFail) {
  const fs::path quiven = InstallQuiven();
  const fs::path running = app_ / L"E2eFolder.exe";
  const fs::path source = root_ / L"new" / L"E2eFolder.exe";
  const fs::path folder = app_ / L"E2eFolder";
  PlaceStandIn(1, running);
  PlaceStandIn(2, source);
  fs::create_directories(folder);
  const Process old = StartStandIn(running);
  WriteInstructions({L"[OR]" + source.wstring(), L"[DE]" + folder.wstring(), L"[K]", L"[R]", L"[V]"});

  const QuivenRun run = Run(quiven);

  ASSERT_TRUE(run.Exited);
  EXPECT_EQ(run.ExitCode, 1u);
  EXPECT_TRUE(run.Boxes.empty()) << "first box: " << (run.Boxes.empty() ? L"" : run.Boxes[0].Text);
  EXPECT_FALSE(old.HasEnded()) << "the program was ended for an update that could not happen";
  EXPECT_TRUE(fs::is_directory(folder));
  EXPECT_TRUE(fs::is_empty(folder));
  EXPECT_EQ(NamesIn(app_),
            (std::set<std::wstring>{L"Quiven.exe", L"E2eFolder.exe", L"E2eFolder.exe.starts", L"E2eFolder"}));
}

// The instruction file outlives the run that carried it out (held past the bound by a scanner, or the updater
// killed between the swap and the removal), and the next start reads it again. The target holds the source by
// then: the freshly started new version is not ended, nobody is told, no second copy starts, and the exit code is
// 0.
TEST_F(EndToEnd, ARequestCarriedOutTwiceChangesNothingTheSecondTime) {
  const fs::path quiven = InstallQuiven();
  const fs::path target = app_ / L"E2eTwiceDone.exe";
  const fs::path source = root_ / L"new" / L"E2eTwiceDone.exe";
  PlaceStandIn(1, target);
  PlaceStandIn(2, source);
  StartStandIn(target);
  WriteInstructions({L"[OR]" + source.wstring(), L"[DE]" + target.wstring(), L"[K]", L"[R]", L"[V]"});
  const std::string request = ReadBytes(InstructionFile());

  const QuivenRun first = Run(quiven);
  ASSERT_TRUE(first.Exited);
  ASSERT_EQ(first.ExitCode, 0u);
  const std::vector<Start> afterFirst = WaitForStarts(target, 2);
  ASSERT_EQ(afterFirst.size(), 2u);
  ASSERT_EQ(afterFirst[1].Version, 2);
  WriteBytes(InstructionFile(), request);  // as if it had outlived the first run

  const QuivenRun second = Run(quiven);

  ASSERT_TRUE(second.Exited);
  EXPECT_EQ(second.ExitCode, 0u);
  EXPECT_TRUE(second.Boxes.empty()) << "a notice for an update carried out already";
  EXPECT_EQ(ReadBytes(target), standInV2_);
  Sleep(2000);
  const std::vector<Start> starts = ReadStarts(target);
  EXPECT_EQ(starts.size(), 2u) << "a second copy was started";
  const Process running = [&] {
    ScopedHandle handle(OpenProcess(SYNCHRONIZE, FALSE, afterFirst[1].ProcessId));
    return Process(std::move(handle), afterFirst[1].ProcessId);
  }();
  EXPECT_FALSE(running.HasEnded()) << "the new version, started by the first run, was ended by the second";
  EXPECT_FALSE(fs::exists(InstructionFile()));
}

// The same without K: the caller ended its program itself, and the request outlived the run. The target holds the
// source, and the program that the first run started runs: R starts no second copy beside it.
TEST_F(EndToEnd, ARequestCarriedOutAlreadyWithoutKStartsNoSecondCopy) {
  const fs::path quiven = InstallQuiven();
  const fs::path target = app_ / L"E2eDoneNoK.exe";
  const fs::path source = root_ / L"new" / L"E2eDoneNoK.exe";
  PlaceStandIn(2, target);
  PlaceStandIn(2, source);
  const Process running = StartStandIn(target);
  WriteInstructions({L"[OR]" + source.wstring(), L"[DE]" + target.wstring(), L"[R]", L"[V]"});

  const QuivenRun run = Run(quiven);

  ASSERT_TRUE(run.Exited);
  EXPECT_EQ(run.ExitCode, 0u);
  EXPECT_TRUE(run.Boxes.empty()) << "a notice for an update carried out already";
  EXPECT_FALSE(running.HasEnded());
  Sleep(2000);
  EXPECT_EQ(ReadStarts(target).size(), 1u) << "a second copy was started";
  EXPECT_FALSE(fs::exists(InstructionFile()));
}

// The instruction file is a second name (a hard link) of someone else's read-only file. Its read-only attribute
// belongs to that file too: it is not taken off, so that file stays as it was, and the instruction file stays
// (the next start finds the request carried out). The update itself happens.
TEST_F(EndToEnd, AnInstructionFileThatIsAnotherFilesNameLeavesThatFileAlone) {
  const fs::path quiven = InstallQuiven();
  const fs::path target = app_ / L"t.txt";
  const fs::path source = root_ / L"new" / L"v2.txt";
  const fs::path theirs = root_ / L"theirs" / L"notes.txt";
  fs::create_directories(source.parent_path());
  fs::create_directories(theirs.parent_path());
  WriteBytes(target, "v1");
  WriteBytes(source, "v2");
  WriteBytes(theirs, InstructionBytes({L"[OR]" + source.wstring(), L"[DE]" + target.wstring()}, Encoding::Utf8Bom));
  ASSERT_TRUE(CreateHardLinkW(InstructionFile().c_str(), theirs.c_str(), nullptr));
  SetFileAttributesW(theirs.c_str(), FILE_ATTRIBUTE_READONLY);
  const std::string bytes = ReadBytes(theirs);

  const QuivenRun run = Run(quiven);
  const DWORD attributes = GetFileAttributesW(theirs.c_str());
  SetFileAttributesW(theirs.c_str(), FILE_ATTRIBUTE_NORMAL);

  ASSERT_TRUE(run.Exited);
  EXPECT_EQ(run.ExitCode, 0u);
  EXPECT_EQ(ReadBytes(target), "v2");
  ASSERT_NE(attributes, INVALID_FILE_ATTRIBUTES);
  EXPECT_NE(attributes & FILE_ATTRIBUTE_READONLY, 0u) << "someone else's file lost its read-only attribute";
  EXPECT_EQ(ReadBytes(theirs), bytes);
}

// [DE] names the instruction file and no [OR] names a source: no replacement is asked for, so the exit code is 0
// (as for any request without a source), and R opens nothing (what it names is our own request, gone by then).
TEST_F(EndToEnd, TheInstructionFileAsTargetWithoutASourceAsksForNothing) {
  const fs::path quiven = InstallQuiven();
  WriteInstructions({L"[DE]" + InstructionFile().wstring(), L"[R]", L"[V]"});

  const QuivenRun run = Run(quiven);

  ASSERT_TRUE(run.Exited);
  EXPECT_EQ(run.ExitCode, 0u);
  EXPECT_TRUE(run.Boxes.empty());
  EXPECT_EQ(NamesIn(app_), (std::set<std::wstring>{L"Quiven.exe"}));
}

// No instruction file: the error box names it with the system's reason, then the empty window stays until the
// user closes it. An instruction file in the current folder is not the executable's and must not be read.
TEST_F(EndToEnd, MissingInstructionFileIsReportedAndTheEmptyWindowStays) {
  const fs::path quiven = InstallQuiven();
  WriteBytes(app_ / L"keep.txt", "canary");
  const fs::path decoyTarget = elsewhere_ / L"decoy.txt";
  WriteBytes(elsewhere_ / L"decoy-new.txt", "new");
  WriteBytes(elsewhere_ / L"Quiven.lst",
             InstructionBytes({L"[OR]" + (elsewhere_ / L"decoy-new.txt").wstring(), L"[DE]" + decoyTarget.wstring()},
                              Encoding::Utf8Bom));
  const std::set<std::wstring> before = NamesIn(app_);

  const QuivenRun run = Run(quiven);

  ASSERT_NO_FATAL_FAILURE(ExpectCannotOpenReport(run, L"Quiven", ERROR_FILE_NOT_FOUND));
  EXPECT_EQ(run.MainWindow->ClassName, L"TfoQuiven");
  const int dpi = ScreenDpi();
  EXPECT_EQ(run.MainWindow->Client.right - run.MainWindow->Client.left, MulDiv(447, dpi, 96));
  EXPECT_EQ(run.MainWindow->Client.bottom - run.MainWindow->Client.top, MulDiv(125, dpi, 96));
  EXPECT_EQ(run.MainWindow->Frame.left, 0);
  EXPECT_EQ(run.MainWindow->Frame.top, 0);
  EXPECT_NE(run.MainWindow->ExStyle & WS_EX_APPWINDOW, 0) << "the window has its own taskbar button";

  EXPECT_EQ(NamesIn(app_), before);
  EXPECT_EQ(ReadBytes(app_ / L"keep.txt"), "canary");
  EXPECT_FALSE(fs::exists(decoyTarget));
  EXPECT_TRUE(fs::exists(elsewhere_ / L"Quiven.lst"));
}

// An instruction file that exists but cannot be opened (its writer still holds it without sharing): reported with
// the system's reason like a missing one, and left in place, since nothing of it was read.
TEST_F(EndToEnd, LockedInstructionFileIsReportedAndLeftInPlace) {
  const fs::path quiven = InstallQuiven();
  const fs::path target = app_ / L"E2eLocked.exe";
  const fs::path source = root_ / L"new" / L"E2eLocked.exe";
  PlaceStandIn(1, target);
  PlaceStandIn(2, source);
  WriteInstructions({L"[OR]" + source.wstring(), L"[DE]" + target.wstring()});
  const std::string instructions = ReadBytes(InstructionFile());
  ScopedHandle held(CreateFileW(InstructionFile().c_str(), GENERIC_READ, 0, nullptr, OPEN_EXISTING,
                                FILE_ATTRIBUTE_NORMAL, nullptr));
  ASSERT_TRUE(held.IsValid());

  const QuivenRun run = Run(quiven);
  held.Close();

  ExpectCannotOpenReport(run, L"Quiven", ERROR_SHARING_VIOLATION);
  EXPECT_EQ(ReadBytes(target), standInV1_);
  EXPECT_EQ(ReadBytes(InstructionFile()), instructions);
}

// The new file is missing: the old copy is still ended (K), no notice is shown although V asks for one (there
// is no update to announce), the old target is started again (R), and the exit code says nothing was replaced.
TEST_F(EndToEnd, MissingSourceEndsTheOldCopyAndStartsItAgainWithoutNotice) {
  const fs::path quiven = InstallQuiven();
  const fs::path target = app_ / L"E2eNoSource.exe";
  PlaceStandIn(1, target);
  const Process old = StartStandIn(target);
  WriteInstructions({L"[K]", L"[R]", L"[V]", L"[OR]" + (root_ / L"new" / L"E2eNoSource.exe").wstring(),
                     L"[DE]" + target.wstring()});

  const QuivenRun run = Run(quiven);

  ASSERT_TRUE(run.Exited);
  EXPECT_EQ(run.ExitCode, 1u);
  EXPECT_TRUE(run.Boxes.empty()) << "first box: " << (run.Boxes.empty() ? L"" : run.Boxes[0].Text);
  EXPECT_FALSE(run.MainWindow);
  EXPECT_TRUE(old.HasEnded());
  EXPECT_EQ(ReadBytes(target), standInV1_);
  const std::vector<Start> starts = WaitForStarts(target, 2);
  ASSERT_EQ(starts.size(), 2u);
  EXPECT_EQ(starts[1].Version, 1) << "the old target is started again";
  EXPECT_NE(starts[1].ProcessId, old.Id());
  EXPECT_FALSE(fs::exists(InstructionFile()));
}

// K and R with a target that is not there (its folder is): R could start the program only once a swap had put it
// there. So a copy of the program running from another folder is not ended for an update whose source is missing,
// which no swap follows: nothing would start again in its place.
TEST_F(EndToEnd, NoProgramIsEndedThatOnlyASwapCouldStartAgain) {
  const fs::path quiven = InstallQuiven();
  const fs::path target = app_ / L"E2eNoTarget.exe";
  const fs::path other = root_ / L"other" / L"E2eNoTarget.exe";
  PlaceStandIn(1, other);
  const Process running = StartStandIn(other);
  WriteInstructions({L"[K]", L"[R]", L"[V]", L"[OR]" + (root_ / L"new" / L"E2eNoTarget.exe").wstring(),
                     L"[DE]" + target.wstring()});

  const QuivenRun run = Run(quiven);

  ASSERT_TRUE(run.Exited);
  EXPECT_EQ(run.ExitCode, 1u);
  EXPECT_TRUE(run.Boxes.empty()) << "first box: " << (run.Boxes.empty() ? L"" : run.Boxes[0].Text);
  EXPECT_FALSE(running.HasEnded()) << "a copy was ended that nothing would start again";
  EXPECT_FALSE(fs::exists(target));
  EXPECT_EQ(ReadStarts(other).size(), 1u);
  EXPECT_FALSE(fs::exists(InstructionFile()));
}

// The first start consumes the instruction file; the second finds none and says so. The box's caption is the
// title of the executable as it was named, here a renamed copy.
TEST_F(EndToEnd, SecondStartFindsTheInstructionFileConsumed) {
  const fs::path quiven = InstallQuiven(L"Atualizador.exe");
  const fs::path target = app_ / L"E2eTwice.exe";  // missing: the first run creates it
  const fs::path source = root_ / L"new" / L"E2eTwice.exe";
  PlaceStandIn(2, source);
  WriteInstructions({L"[OR]" + source.wstring(), L"[DE]" + target.wstring()});

  const QuivenRun first = Run(quiven);
  ASSERT_TRUE(first.Exited);
  EXPECT_EQ(first.ExitCode, 0u);
  EXPECT_TRUE(first.Boxes.empty());
  EXPECT_FALSE(first.MainWindow);
  EXPECT_EQ(ReadBytes(target), standInV2_);
  EXPECT_FALSE(fs::exists(InstructionFile()));

  const QuivenRun second = Run(quiven);
  ExpectCannotOpenReport(second, L"Atualizador", ERROR_FILE_NOT_FOUND);
  EXPECT_EQ(ReadBytes(target), standInV2_);
}

// The last-write time of a file, and setting it, as a caller that rewrites a file in place may do (and as FAT's
// two-second times and a rewrite within them make it on Windows).
std::optional<FILETIME> LastWriteOf(const fs::path& file) {
  WIN32_FILE_ATTRIBUTE_DATA data{};
  if (!GetFileAttributesExW(file.c_str(), GetFileExInfoStandard, &data)) return std::nullopt;
  return data.ftLastWriteTime;
}

bool SetLastWrite(const fs::path& file, const FILETIME& time) {
  const ScopedHandle handle(CreateFileW(file.c_str(), FILE_WRITE_ATTRIBUTES,
                                        FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE, nullptr, OPEN_EXISTING,
                                        0, nullptr));
  return handle.IsValid() && SetFileTime(handle.Get(), nullptr, nullptr, &time);
}

std::uint64_t Ticks(const FILETIME& time) {
  return (static_cast<std::uint64_t>(time.dwHighDateTime) << 32) | time.dwLowDateTime;
}

// While the notice waits, the application rewrites Quiven.lst in place with a new request of the same size. It is
// not the request this run read, so it is left as it is, byte for byte, and the next start carries it out. Also
// where the application puts the file's old last-write time back (as a rewrite within FAT's two seconds leaves it
// on Windows): neither its size, its time nor who it is then tells it from the request that was read; only its
// bytes do.
TEST_F(EndToEnd, ARequestWrittenDuringTheNoticeIsLeftForTheNextStart) {
  const fs::path quiven = InstallQuiven();
  const fs::path target = app_ / L"t.txt";
  const fs::path source = root_ / L"new" / L"v2.txt";
  const fs::path later = root_ / L"new" / L"v3.txt";
  fs::create_directories(source.parent_path());
  WriteBytes(source, "v2");
  WriteBytes(later, "v3");
  const std::string request = InstructionBytes({L"[OR]" + later.wstring(), L"[DE]" + target.wstring(), L"[V]"},
                                               Encoding::Utf8Bom);
  for (const bool oldTime : {false, true}) {
    SCOPED_TRACE(oldTime ? "its old time put back" : "a new time");
    WriteBytes(target, "v1");
    WriteInstructions({L"[OR]" + source.wstring(), L"[DE]" + target.wstring(), L"[V]"});
    ASSERT_EQ(request.size(), ReadBytes(InstructionFile()).size());
    const std::optional<FILETIME> written = LastWriteOf(InstructionFile());
    ASSERT_TRUE(written.has_value());

    bool rewritten = false;
    QuivenRunOptions options;
    options.OnBox = [&](const BoxSeen&) {
      WriteBytes(InstructionFile(), request);
      rewritten = !oldTime || SetLastWrite(InstructionFile(), *written);
    };
    const QuivenRun run = Run(quiven, options);

    ASSERT_TRUE(rewritten);
    ASSERT_TRUE(run.Exited);
    EXPECT_EQ(run.ExitCode, 0u);
    EXPECT_EQ(run.Boxes.size(), 1u);
    EXPECT_EQ(ReadBytes(target), "v2");
    ASSERT_TRUE(fs::exists(InstructionFile())) << "the request written during the notice was deleted unread";
    EXPECT_EQ(ReadBytes(InstructionFile()), request);
    if (oldTime) {
      const std::optional<FILETIME> now = LastWriteOf(InstructionFile());
      ASSERT_TRUE(now.has_value());
      EXPECT_EQ(Ticks(*now), Ticks(*written)) << "the file's time tells the two requests apart after all";
    }

    const QuivenRun next = Run(quiven);
    ASSERT_TRUE(next.Exited);
    EXPECT_EQ(next.ExitCode, 0u);
    EXPECT_EQ(next.Boxes.size(), 1u);
    EXPECT_EQ(ReadBytes(target), "v3");
    EXPECT_FALSE(fs::exists(InstructionFile()));
  }
}

// While the notice waits, only the last-write time of Quiven.lst changes, its bytes stay (on Windows a writer's
// time is set for certain only when it closes the file: a caller that K ends closes it late). It is the request
// that was read and carried out, and it is removed at the end.
TEST_F(EndToEnd, AnInstructionFileWhoseTimeAloneChangedIsRemoved) {
  const fs::path quiven = InstallQuiven();
  const fs::path target = app_ / L"t.txt";
  const fs::path source = root_ / L"new" / L"v2.txt";
  fs::create_directories(source.parent_path());
  WriteBytes(target, "v1");
  WriteBytes(source, "v2");
  WriteInstructions({L"[OR]" + source.wstring(), L"[DE]" + target.wstring(), L"[V]"});
  const std::optional<FILETIME> written = LastWriteOf(InstructionFile());
  ASSERT_TRUE(written.has_value());

  bool touched = false;
  QuivenRunOptions options;
  options.OnBox = [&](const BoxSeen&) {
    constexpr std::uint64_t kAnHour = 36'000'000'000;
    const std::uint64_t later = Ticks(*written) + kAnHour;
    touched = SetLastWrite(InstructionFile(), FILETIME{static_cast<DWORD>(later), static_cast<DWORD>(later >> 32)});
  };
  const QuivenRun run = Run(quiven, options);

  ASSERT_TRUE(touched);
  ASSERT_TRUE(run.Exited);
  EXPECT_EQ(run.ExitCode, 0u);
  EXPECT_EQ(run.Boxes.size(), 1u);
  EXPECT_EQ(ReadBytes(target), "v2");
  EXPECT_FALSE(fs::exists(InstructionFile())) << "the request that was carried out stays for the next start";
}

// An instruction file that may not be deleted answers access denied, which no wait clears: the run does not wait
// its bound for it, and ends at once. Here, during the notice, it becomes a read-only file with a second name (a
// hard link: clearing its attribute would clear it for that other name too, so it is not removed); 4 s later that
// other name goes, and from then on the file could be removed. The run ends before that, and leaves the file.
// (A deletion already pending, Windows' other access denied here, cannot be made under Wine: it opens such a file
// like any other. The platform tests give it through the call log.)
TEST_F(EndToEnd, AnInstructionFileThatMayNotBeDeletedIsNotWaitedFor) {
  const fs::path quiven = InstallQuiven();
  const fs::path target = app_ / L"t.txt";
  const fs::path source = root_ / L"new" / L"v2.txt";
  const fs::path theirs = root_ / L"theirs.txt";
  fs::create_directories(source.parent_path());
  WriteBytes(target, "v1");
  WriteBytes(source, "v2");
  WriteInstructions({L"[OR]" + source.wstring(), L"[DE]" + target.wstring(), L"[V]"});
  const std::string request = ReadBytes(InstructionFile());

  std::atomic<bool> undeletable{false};
  std::atomic<bool> letGo{false};
  std::thread holder;
  QuivenRunOptions options;
  options.OnBox = [&](const BoxSeen&) {
    if (!CreateHardLinkW(theirs.c_str(), InstructionFile().c_str(), nullptr) ||
        !SetFileAttributesW(InstructionFile().c_str(), FILE_ATTRIBUTE_READONLY)) {
      return;
    }
    undeletable = true;
    holder = std::thread([&] {
      Sleep(4000);
      SetFileAttributesW(theirs.c_str(), FILE_ATTRIBUTE_NORMAL);
      DeleteFileW(theirs.c_str());
      letGo = true;
    });
  };
  const QuivenRun run = Run(quiven, options);
  const bool endedWhileHeld = !letGo;
  if (holder.joinable()) holder.join();

  ASSERT_TRUE(undeletable) << "the instruction file could not be given a second name, error " << GetLastError();
  ASSERT_TRUE(run.Exited);
  EXPECT_EQ(run.ExitCode, 0u);
  EXPECT_EQ(ReadBytes(target), "v2");
  EXPECT_TRUE(endedWhileHeld) << "the run waited for an instruction file that could not be deleted";
  ASSERT_TRUE(fs::exists(InstructionFile())) << "removed once it could be: the run was still trying";
  EXPECT_EQ(ReadBytes(InstructionFile()), request);
  EXPECT_FALSE(fs::exists(theirs));
}

// A window station of its own that no one sees, as a service, a scheduled task that runs whether the user is
// logged on or not, or a remote shell has; with one desktop in it.
class HiddenWindowStation {
 public:
  HiddenWindowStation() : name_(L"QuivenHidden" + std::to_wstring(GetCurrentProcessId())) {
    station_ = CreateWindowStationW(name_.c_str(), 0, WINSTA_ALL_ACCESS, nullptr);
    if (station_ == nullptr) return;
    // A desktop is made in the caller's own window station.
    const HWINSTA own = GetProcessWindowStation();
    if (SetProcessWindowStation(station_)) {
      desktop_ = CreateDesktopW(L"Default", nullptr, nullptr, 0, GENERIC_ALL, nullptr);
      SetProcessWindowStation(own);
    }
  }
  ~HiddenWindowStation() {
    if (desktop_ != nullptr) CloseDesktop(desktop_);
    if (station_ != nullptr) CloseWindowStation(station_);
  }
  HiddenWindowStation(const HiddenWindowStation&) = delete;
  HiddenWindowStation& operator=(const HiddenWindowStation&) = delete;

  bool Made() const { return station_ != nullptr && desktop_ != nullptr; }
  bool Visible() const {
    USEROBJECTFLAGS flags{};
    DWORD needed = 0;
    return GetUserObjectInformationW(station_, UOI_FLAGS, &flags, sizeof flags, &needed) &&
           (flags.dwFlags & WSF_VISIBLE) != 0;
  }
  // What STARTUPINFO.lpDesktop takes: "station\\desktop".
  std::wstring Desktop() const { return name_ + L"\\Default"; }

 private:
  std::wstring name_;
  HWINSTA station_ = nullptr;
  HDESK desktop_ = nullptr;
};

// Starts `exe` from `folder` on `desktop` and waits for it, at most `bound`; a program still running then (it
// waits for a box that no one can see) is ended, and Exited is false.
QuivenRun RunOnDesktop(const fs::path& exe, const fs::path& folder, std::wstring desktop, DWORD bound) {
  std::wstring commandLine = L"\"" + exe.wstring() + L"\"";
  STARTUPINFOW startup{};
  startup.cb = sizeof startup;
  startup.lpDesktop = desktop.data();
  PROCESS_INFORMATION info{};
  QuivenRun run;
  if (!CreateProcessW(exe.c_str(), commandLine.data(), nullptr, nullptr, FALSE, 0, nullptr, folder.c_str(), &startup,
                      &info)) {
    ADD_FAILURE() << "CreateProcessW failed, error " << GetLastError();
    return run;
  }
  const ScopedHandle thread(info.hThread);
  const ScopedHandle process(info.hProcess);
  if (WaitForSingleObject(process.Get(), bound) != WAIT_OBJECT_0) {
    TerminateProcess(process.Get(), 99);
    WaitForSingleObject(process.Get(), INFINITE);
    return run;
  }
  run.Exited = true;
  GetExitCodeProcess(process.Get(), &run.ExitCode);
  return run;
}

// Started where no one sees a box (a service, a task that runs whether the user is logged on or not). Without R
// the program is ended, the notice is taken as answered and the update completes. With R the program could not
// be started again where its user sees it, so it is not ended: it runs on, its file in use, and the update does
// not happen (exit 1). Then, with the instruction file consumed, the error box and the empty window are left out
// and the exit code alone tells. Before, each waited for ever; and the program ended for R never came back.
TEST_F(EndToEnd, NobodyCanSeeABoxInAWindowStationOfItsOwn) {
  const HiddenWindowStation station;
  ASSERT_TRUE(station.Made()) << "error " << GetLastError();
  ASSERT_FALSE(station.Visible()) << "a window station made by a program is one that no one sees";
  // Far beyond a run, even under emulation on a busy machine; only a run that waits for a box reaches it.
  constexpr DWORD Bound = 120000;
  for (const bool restart : {false, true}) {
    SCOPED_TRACE(restart ? "with R" : "without R");
    const fs::path quiven = InstallQuiven(restart ? L"QuivenR.exe" : L"QuivenNoR.exe");
    const std::wstring name = restart ? L"E2eHiddenR.exe" : L"E2eHidden.exe";
    const fs::path target = app_ / name;
    const fs::path source = root_ / L"new" / name;
    PlaceStandIn(1, target);
    PlaceStandIn(2, source);
    const Process old = StartStandIn(target);
    std::vector<std::wstring> lines = {L"[OR]" + source.wstring(), L"[DE]" + target.wstring(), L"[K]", L"[V]"};
    if (restart) lines.push_back(L"[R]");
    WriteInstructions(lines);

    const QuivenRun run = RunOnDesktop(quiven, elsewhere_, station.Desktop(), Bound);

    ASSERT_TRUE(run.Exited) << "Quiven waited for a box that no one can see";
    EXPECT_EQ(run.ExitCode, restart ? 1u : 0u);
    EXPECT_EQ(old.HasEnded(), !restart);
    EXPECT_EQ(ReadBytes(target), restart ? standInV1_ : standInV2_);
    EXPECT_FALSE(fs::exists(InstructionFile()));
    // Nothing started where no one sees it: the one start recorded is the old copy's, made by the test.
    const std::vector<Start> starts = WaitForStarts(target, 1);
    ASSERT_EQ(starts.size(), 1u);
    EXPECT_EQ(starts[0], (Start{1, old.Id()}));
    // With R the old program runs on: no second name was made for a file that its image holds.
    EXPECT_TRUE(SecondNamesOf(target).empty()) << "the old target was left with a second name";
    EndRecordedProcesses(root_);
    fs::remove(quiven);
  }
  EXPECT_EQ(NamesIn(app_), (std::set<std::wstring>{L"E2eHidden.exe", L"E2eHidden.exe.starts", L"E2eHiddenR.exe",
                                                    L"E2eHiddenR.exe.starts"}));

  const fs::path quiven = InstallQuiven();
  const QuivenRun missing = RunOnDesktop(quiven, elsewhere_, station.Desktop(), Bound);

  ASSERT_TRUE(missing.Exited) << "Quiven waited for its error box, or its window, that no one can see";
  EXPECT_EQ(missing.ExitCode, 2u);
}

// Source and target are one file, named two ways: deleting the target first would destroy the only copy.
TEST_F(EndToEnd, SourceAndTargetOneFileByAnotherSpellingLeaveItIntact) {
  const fs::path quiven = InstallQuiven();
  const fs::path target = app_ / L"E2eSame.exe";
  PlaceStandIn(1, target);
  fs::create_directories(app_ / L"sub");
  WriteInstructions({L"[OR]" + app_.wstring() + L"\\sub\\..\\E2ESAME.EXE", L"[DE]" + target.wstring()});

  const QuivenRun run = Run(quiven);

  ASSERT_TRUE(run.Exited);
  EXPECT_EQ(run.ExitCode, 0u);
  EXPECT_EQ(ReadBytes(target), standInV1_);
  EXPECT_EQ(NamesIn(app_), (std::set<std::wstring>{L"Quiven.exe", L"E2eSame.exe", L"sub"}));
}

// The source's name is the updater's own image name: every other process of that name is ended, but Quiven
// never ends itself (it would leave with exit code 0 and the instruction file in place).
TEST_F(EndToEnd, OwnImageNameIsNeverEndedButOthersOfThatNameAre) {
  const fs::path quiven = InstallQuiven(L"E2eSelf.exe");
  const fs::path other = root_ / L"other" / L"E2eSelf.exe";
  PlaceStandIn(1, other);
  const Process namesake = StartStandIn(other);
  WriteInstructions({L"[K]", L"[OR]" + (root_ / L"new" / L"E2eSelf.exe").wstring(),
                     L"[DE]" + (app_ / L"E2eSelfTarget.exe").wstring()});

  const QuivenRun run = Run(quiven);

  ASSERT_TRUE(run.Exited);
  EXPECT_EQ(run.ExitCode, 1u) << "the source is missing, so nothing was replaced";
  EXPECT_TRUE(namesake.HasEnded(10000));
  EXPECT_FALSE(fs::exists(InstructionFile()));
}

// How many processes run under `imageName` now; each is ended once counted (a Quiven started by R would wait on its
// error box for ever).
std::size_t EndProcessesNamed(const std::wstring& imageName) {
  std::size_t found = 0;
  const ScopedHandle snapshot(CreateToolhelp32Snapshot(TH32CS_SNAPPROCESS, 0));
  PROCESSENTRY32W entry{};
  entry.dwSize = sizeof(entry);
  for (BOOL more = Process32FirstW(snapshot.Get(), &entry); more; more = Process32NextW(snapshot.Get(), &entry)) {
    if (lstrcmpiW(entry.szExeFile, imageName.c_str()) != 0) continue;
    ++found;
    const ScopedHandle process(OpenProcess(PROCESS_TERMINATE | SYNCHRONIZE, FALSE, entry.th32ProcessID));
    TerminateProcess(process.Get(), 0);
    WaitForSingleObject(process.Get(), 10000);
  }
  return found;
}

// Quiven's own executable as the target, however written: in other letters, by its short name, through a hard link
// in another folder. Quiven never replaces itself: the update is known to fail before anything is done. The running
// program is not ended, no notice, exit 1, Quiven stays as it was, and R starts nothing: no second Quiven (which
// would find no request and show its error box), nor the program, which still runs.
TEST_F(EndToEnd, QuivensOwnExecutableAsTheTargetIsRefusedBeforeAnythingIsDone) {
  const fs::path quiven = InstallQuiven(L"E2eQuivenSelf.exe");
  const std::string quivenBytes = ReadBytes(quiven);
  const fs::path running = app_ / L"E2eOwnApp.exe";
  const fs::path source = root_ / L"update" / L"E2eOwnApp.exe";
  PlaceStandIn(1, running);
  PlaceStandIn(2, source);
  const Process program = StartStandIn(running);
  const fs::path link = root_ / L"link" / L"QuivenLink.exe";
  fs::create_directories(link.parent_path());
  ASSERT_TRUE(CreateHardLinkW(link.c_str(), quiven.c_str(), nullptr));
  std::wstring shortName(MAX_PATH, L'\0');
  shortName.resize(GetShortPathNameW(quiven.c_str(), shortName.data(), MAX_PATH));
  std::vector<std::wstring> spellings = {(app_ / L"e2eQUIVENself.EXE").wstring(), link.wstring()};
  if (shortName.find(L"~") != std::wstring::npos) spellings.push_back(shortName);

  for (const std::wstring& target : spellings) {
    SCOPED_TRACE(std::string(target.begin(), target.end()));
    WriteInstructions({L"[OR]" + source.wstring(), L"[DE]" + target, L"[K]", L"[V]", L"[R]"});

    const QuivenRun run = Run(quiven);

    ASSERT_TRUE(run.Exited);
    EXPECT_EQ(run.ExitCode, 1u);
    EXPECT_TRUE(run.Boxes.empty()) << "first box: " << (run.Boxes.empty() ? L"" : run.Boxes[0].Text);
    EXPECT_FALSE(program.HasEnded()) << "the program was ended for an update that could not happen";
    EXPECT_TRUE(ReadBytes(quiven) == quivenBytes) << "Quiven was changed";
    EXPECT_FALSE(fs::exists(InstructionFile()));
    Sleep(1000);
    EXPECT_EQ(EndProcessesNamed(L"E2eQuivenSelf.exe") + EndProcessesNamed(L"QuivenLink.exe"), 0u)
        << "R started Quiven";
  }
  EXPECT_EQ(ReadStarts(running).size(), 1u);
  EXPECT_EQ(NamesIn(app_), (std::set<std::wstring>{L"E2eQuivenSelf.exe", L"E2eOwnApp.exe", L"E2eOwnApp.exe.starts"}));
}

// Two Quivens started on one request, K, V and R, the program running: the first ends it and shows its notice; the
// second, started while that notice waits, finds nothing to end and shows its own. Both notices wait; the second is
// answered first, replaces the program and starts the new version. When the first is answered, the target holds
// the source already: it ends nothing (the new version, the user's work with it, runs on), starts no second copy,
// and exits 0 as the second did. The program was started once, and never ended after its start.
TEST_F(EndToEnd, TwoRunsOnOneRequestEndNothingOnceTheRequestIsCarriedOut) {
  const fs::path quiven = InstallQuiven();
  const fs::path target = app_ / L"E2eTwoRuns.exe";
  const fs::path source = root_ / L"new" / L"E2eTwoRuns.exe";
  PlaceStandIn(1, target);
  PlaceStandIn(2, source);
  const Process old = StartStandIn(target);
  WriteInstructions({L"[OR]" + source.wstring(), L"[DE]" + target.wstring(), L"[K]", L"[R]", L"[V]"});

  QuivenRun second;
  bool secondNoticeWhileFirstWaits = false;
  QuivenRunOptions firstOptions;
  firstOptions.OnBox = [&](const BoxSeen&) {
    QuivenRunOptions secondOptions;
    // The first notice is still open: its OK is pressed only once this run has ended.
    secondOptions.OnBox = [&](const BoxSeen&) { secondNoticeWhileFirstWaits = old.HasEnded(); };
    second = Run(quiven, secondOptions);
  };
  const QuivenRun first = Run(quiven, firstOptions);

  ASSERT_TRUE(second.Exited);
  EXPECT_EQ(second.ExitCode, 0u);
  ASSERT_EQ(second.Boxes.size(), 1u);
  EXPECT_TRUE(secondNoticeWhileFirstWaits);
  ASSERT_TRUE(first.Exited);
  EXPECT_EQ(first.ExitCode, 0u);
  ASSERT_EQ(first.Boxes.size(), 1u);
  EXPECT_EQ(ReadBytes(target), standInV2_);
  Sleep(2000);
  const std::vector<Start> starts = ReadStarts(target);
  ASSERT_EQ(starts.size(), 2u) << "the new version was started more than once";
  EXPECT_EQ(starts[0], (Start{1, old.Id()}));
  EXPECT_EQ(starts[1].Version, 2);
  const Process started = [&] {
    ScopedHandle handle(OpenProcess(SYNCHRONIZE, FALSE, starts[1].ProcessId));
    return Process(std::move(handle), starts[1].ProcessId);
  }();
  EXPECT_FALSE(started.HasEnded()) << "the new version, started by the second run, was ended by the first";
  EXPECT_EQ(NamesIn(app_), (std::set<std::wstring>{L"Quiven.exe", L"E2eTwoRuns.exe", L"E2eTwoRuns.exe.starts"}));
}

// A target whose name, 255 units long, ends in the suffix of a temporary copy (of a process id that no process has,
// as an earlier run's leftover would): the cut of a long name gives back the target's own name. The target is
// never taken for a leftover. With the source held for good, the copy fails at its bound and the target stays as
// it was (exit 1); with the source free, it is replaced (exit 0). No temporary copy stays either way.
TEST_F(EndToEnd, ATargetNamedLikeALeftoverOfItsOwnIsNeverRemoved) {
  const fs::path quiven = InstallQuiven();
  const std::wstring suffix = L".4294967291-0.quiven-tmp";
  const std::wstring name = std::wstring(255 - suffix.size(), L'z') + suffix;
  const fs::path target = app_ / name;
  const fs::path source = root_ / L"new" / L"v2.txt";
  fs::create_directories(source.parent_path());
  WriteBytes(source, "v2");

  for (const bool held : {true, false}) {
    SCOPED_TRACE(held ? "the source held for good" : "the source free");
    WriteBytes(target, "v1");
    WriteInstructions({L"[OR]" + source.wstring(), L"[DE]" + target.wstring()});
    std::optional<ScopedHandle> holder;
    if (held) {
      holder.emplace(CreateFileW(source.c_str(), GENERIC_READ, 0, nullptr, OPEN_EXISTING, FILE_ATTRIBUTE_NORMAL,
                                 nullptr));
      ASSERT_TRUE(holder->IsValid());
    }

    const QuivenRun run = Run(quiven);
    holder.reset();

    ASSERT_TRUE(run.Exited);
    EXPECT_EQ(run.ExitCode, held ? 1u : 0u);
    EXPECT_EQ(ReadBytes(target), held ? "v1" : "v2") << "the target was taken for a leftover";
    EXPECT_EQ(NamesIn(app_), (std::set<std::wstring>{L"Quiven.exe", name}));
  }
}

// The new file named as Windows also reads it, with '/' for separators and a trailing dot and blank: its name
// is the one Windows opens, so the running old copy is ended, the notice names the program, and the target is
// replaced and started once.
TEST_F(EndToEnd, SourceWrittenWithSlashesAndTrailingDotsIsNamedAsWindowsOpensIt) {
  const fs::path quiven = InstallQuiven();
  const fs::path target = app_ / L"E2eSlash.exe";
  const fs::path source = root_ / L"new" / L"E2eSlash.exe";
  PlaceStandIn(1, target);
  PlaceStandIn(2, source);
  const Process old = StartStandIn(target);
  std::wstring written = source.wstring() + L". ";
  std::replace(written.begin(), written.end(), L'\\', L'/');
  WriteInstructions({L"[OR]" + written, L"[DE]" + target.wstring(), L"[K]", L"[R]", L"[V]"});

  const QuivenRun run = Run(quiven);

  ASSERT_TRUE(run.Exited);
  EXPECT_EQ(run.ExitCode, 0u);
  ASSERT_EQ(run.Boxes.size(), 1u);
  EXPECT_EQ(run.Boxes[0].Text, L"Vamos fazer um update do E2eSlash.exe ... ele será reiniciado...");
  EXPECT_TRUE(old.HasEnded());
  EXPECT_TRUE(ReadBytes(target) == standInV2_) << "the target must be the new version";
  const std::vector<Start> starts = WaitForStarts(target, 2);
  ASSERT_EQ(starts.size(), 2u);
  EXPECT_EQ(starts[1].Version, 2);
  Sleep(500);
  EXPECT_EQ(ReadStarts(target).size(), 2u) << "one copy of the program, not two";
  EXPECT_EQ(NamesIn(app_), (std::set<std::wstring>{L"Quiven.exe", L"E2eSlash.exe", L"E2eSlash.exe.starts"}));
}

// The new file written with short (8.3) names, as an installer or a batch file may pass it on: the running copies
// carry the long name, so that is the one ended, and the one the user is told. Wine makes short names up on demand,
// as NTFS keeps them where they are enabled.
TEST_F(EndToEnd, SourceWrittenWithShortNamesIsNamedByItsLongName) {
  const fs::path quiven = InstallQuiven();
  const fs::path target = app_ / L"E2eShortNamed.exe";
  const fs::path source = root_ / L"New Version" / L"E2eShortNamed.exe";
  PlaceStandIn(1, target);
  PlaceStandIn(2, source);
  const Process old = StartStandIn(target);
  std::wstring written(MAX_PATH, L'\0');
  written.resize(GetShortPathNameW(source.c_str(), written.data(), MAX_PATH));
  // The file's own name in its short form (the folders above it may be written so too, as TEMP on a CI runner).
  const std::wstring writtenName = fs::path(written).filename().wstring();
  if (writtenName.find(L"~") == std::wstring::npos && !testsupport::UnderWine()) {
    GTEST_SKIP() << "this volume keeps no short (8.3) names (fsutil 8dot3name): no path can be written with them";
  }
  ASSERT_NE(writtenName.find(L"~"), std::wstring::npos) << written;
  ASSERT_EQ(written.find(L"E2eShortNamed"), std::wstring::npos) << written;
  WriteInstructions({L"[OR]" + written, L"[DE]" + target.wstring(), L"[K]", L"[V]"});

  const QuivenRun run = Run(quiven);

  ASSERT_TRUE(run.Exited);
  EXPECT_EQ(run.ExitCode, 0u);
  ASSERT_EQ(run.Boxes.size(), 1u);
  EXPECT_EQ(run.Boxes[0].Text, L"Vamos fazer um update do E2eShortNamed.exe ... ele será reiniciado...");
  EXPECT_TRUE(old.HasEnded());
  EXPECT_TRUE(ReadBytes(target) == standInV2_) << "the target must be the new version";
  EXPECT_EQ(NamesIn(app_), (std::set<std::wstring>{L"Quiven.exe", L"E2eShortNamed.exe", L"E2eShortNamed.exe.starts"}));
}

// Wine takes its own build of a system DLL before a copy the search finds beside the program; Windows takes the
// first the search finds. While it lives, Wine's settings for the program named `program` (whichever folder it
// runs from) say to take the first found for the DLL `module`, as Windows does. On Windows they would mean nothing,
// and are not written: the kit leaves the registry as it found it.
class FirstFoundDll {
 public:
  FirstFoundDll(const std::wstring& program, const wchar_t* module) : program_(program) {
    if (!testsupport::UnderWine()) return;
    const std::wstring key = L"Software\\Wine\\AppDefaults\\" + program + L"\\DllOverrides";
    const wchar_t order[] = L"native,builtin";
    set_ = RegSetKeyValueW(HKEY_CURRENT_USER, key.c_str(), module, REG_SZ, order, sizeof order) == ERROR_SUCCESS;
  }
  ~FirstFoundDll() {
    if (set_) RegDeleteTreeW(HKEY_CURRENT_USER, (L"Software\\Wine\\AppDefaults\\" + program_).c_str());
  }
  FirstFoundDll(const FirstFoundDll&) = delete;
  FirstFoundDll& operator=(const FirstFoundDll&) = delete;

  bool IsSet() const { return set_; }

 private:
  std::wstring program_;
  bool set_ = false;
};

// Quiven runs from folders that other programs write to. A DLL planted there under the name of a system DLL that
// is loaded on demand once Quiven runs (uxtheme.dll, which its window loads) must never be loaded: the DLL search
// is restricted to the system's folder before anything can load one. The copy of Quiven has a name of its own, so
// that Wine's setting for it reaches no other test's.
TEST_F(EndToEnd, ADllPlantedBesideQuivenIsNeverLoaded) {
  const fs::path quiven = InstallQuiven(L"E2eDllSearch.exe");
  const FirstFoundDll firstFound(quiven.filename().wstring(), L"uxtheme");
  ASSERT_TRUE(firstFound.IsSet() || !testsupport::UnderWine());
  const fs::path planted = app_ / L"uxtheme.dll";
  fs::copy_file(QUIVEN_E2E_PLANTED_DLL, planted);
  const fs::path target = app_ / L"E2eDllTarget.exe";
  const fs::path source = root_ / L"new" / L"E2eDllTarget.exe";
  PlaceStandIn(1, target);
  PlaceStandIn(2, source);
  WriteInstructions({L"[OR]" + source.wstring(), L"[DE]" + target.wstring(), L"[R]"});

  const QuivenRun run = Run(quiven);

  ASSERT_TRUE(run.Exited);
  EXPECT_EQ(run.ExitCode, 0u);
  EXPECT_EQ(ReadBytes(target), standInV2_);
  EXPECT_EQ(WaitForStarts(target, 1).size(), 1u) << "the new version was not started";
  EXPECT_FALSE(fs::exists(planted.native() + L".loaded")) << "Quiven loaded the DLL planted beside it";
}

// A close request while the notice waits, for a target that can be replaced and for one made read-only while the
// notice waits. To the main window alone (a program that closes Quiven's window): the notice stays until the user
// answers it. To every top-level window of the process, the notice too (taskkill without /F): the notice closes,
// which a message box takes as OK. Either way the run completes as if OK had been pressed, and the exit code tells
// how it went.
struct CloseRequestCase {
  const char* Name;
  CloseRequest Whom;
  bool ReadOnlyTarget;
  DWORD ExitCode;
};

void PrintTo(const CloseRequestCase& testCase, std::ostream* out) { *out << testCase.Name; }

class EndToEndCloseRequest : public EndToEnd, public ::testing::WithParamInterface<CloseRequestCase> {};

TEST_P(EndToEndCloseRequest, DuringTheNoticeNeitherEndsTheRunNorChangesItsOutcome) {
  const CloseRequestCase& param = GetParam();
  const fs::path quiven = InstallQuiven();
  const fs::path target = app_ / L"E2eClose.exe";
  const fs::path source = root_ / L"new" / L"E2eClose.exe";
  PlaceStandIn(1, target);
  PlaceStandIn(2, source);
  WriteInstructions({L"[OR]" + source.wstring(), L"[DE]" + target.wstring(), L"[V]"});

  QuivenRunOptions options;
  options.CloseRequestAtBox = param.Whom;
  std::string targetAtNotice;
  options.OnBox = [&](const BoxSeen&) {
    targetAtNotice = ReadBytes(target);
    if (param.ReadOnlyTarget) SetFileAttributesW(target.c_str(), FILE_ATTRIBUTE_READONLY);
  };
  const QuivenRun run = Run(quiven, options);
  SetFileAttributesW(target.c_str(), FILE_ATTRIBUTE_NORMAL);

  ASSERT_TRUE(run.Exited);
  ASSERT_EQ(run.Boxes.size(), 1u);
  EXPECT_EQ(run.Boxes[0].Text, L"Vamos fazer um update do E2eClose.exe ... ele será reiniciado...");
  if (param.Whom == CloseRequest::MainWindow) {
    EXPECT_EQ(run.Boxes[0].OutlivedCloseRequest, true) << "the notice must wait for OK";
  } else {
    EXPECT_EQ(run.Boxes[0].OutlivedCloseRequest, false) << "the notice was closed with the other windows";
  }
  EXPECT_TRUE(targetAtNotice == standInV1_) << "nothing may be replaced before the user has answered";
  EXPECT_EQ(run.ExitCode, param.ExitCode);
  EXPECT_TRUE(ReadBytes(target) == (param.ReadOnlyTarget ? standInV1_ : standInV2_))
      << (param.ReadOnlyTarget ? "the read-only target must stay as it was" : "the target must be the new version");
  EXPECT_FALSE(run.MainWindow) << "the window is never shown in a run";
  EXPECT_FALSE(fs::exists(InstructionFile()));
}

INSTANTIATE_TEST_SUITE_P(Targets, EndToEndCloseRequest,
                         ::testing::Values(CloseRequestCase{"Replaceable", CloseRequest::MainWindow, false, 0},
                                           CloseRequestCase{"ReadOnly", CloseRequest::MainWindow, true, 1},
                                           CloseRequestCase{"EveryWindowReplaceable", CloseRequest::EveryWindow,
                                                            false, 0},
                                           CloseRequestCase{"EveryWindowReadOnly", CloseRequest::EveryWindow,
                                                            true, 1}),
                         [](const auto& testCase) { return std::string(testCase.param.Name); });

// Paths outside ASCII survive the whole way from the caller's file to the Windows calls, in every encoding the
// instruction file may have. A relative path is resolved against the current folder that Quiven was given, not
// against Quiven's own folder, where a same-named decoy waits; and R starts the program in that same current
// folder.
struct EncodingCase {
  const char* Name;
  Encoding FileEncoding;
  const wchar_t* Folder;  // under the test's folder
  bool Relative = false;  // the paths written relative to Quiven's current folder
};

void PrintTo(const EncodingCase& testCase, std::ostream* out) { *out << testCase.Name; }

class EndToEndEncoding : public EndToEnd, public ::testing::WithParamInterface<EncodingCase> {};

TEST_P(EndToEndEncoding, PathsReplaceTheTargetThatRStartsInQuivensCurrentFolder) {
  const EncodingCase& param = GetParam();
  if (param.FileEncoding == Encoding::Ansi) {
    bool lossy = false;
    Narrow(param.Folder, CP_ACP, &lossy);
    if (lossy) {
      GTEST_SKIP() << "the folder name cannot be written in this system's ANSI code page " << GetACP();
    }
  }
  const fs::path quiven = InstallQuiven();
  const fs::path target = root_ / param.Folder / L"E2eEnc.exe";
  const fs::path source = root_ / param.Folder / L"novo" / L"E2eEnc.exe";
  PlaceStandIn(1, target);
  PlaceStandIn(2, source);
  std::wstring sourceWritten = source.wstring();
  std::wstring targetWritten = target.wstring();
  fs::path decoyTarget;
  if (param.Relative) {
    sourceWritten = source.lexically_relative(elsewhere_).wstring();
    targetWritten = target.lexically_relative(elsewhere_).wstring();
    ASSERT_FALSE(fs::path(targetWritten).is_absolute());
    // The same relative paths read from Quiven's own folder: the old program as the source, and the target's
    // folder without the target. (No program of the target's relative name there: Wine's shell looks for a
    // relative program in the starting program's folder first, and R would start that one.)
    PlaceStandIn(1, app_ / sourceWritten);
    decoyTarget = app_ / targetWritten;
    fs::create_directories(decoyTarget.parent_path());
  }
  WriteInstructions({L"[OR]" + sourceWritten, L"[DE]" + targetWritten, L"[R]"}, param.FileEncoding);

  const QuivenRun run = Run(quiven);

  ASSERT_TRUE(run.Exited);
  EXPECT_EQ(run.ExitCode, 0u);
  EXPECT_EQ(ReadBytes(target), standInV2_);
  EXPECT_FALSE(fs::exists(InstructionFile()));
  if (param.Relative) {
    EXPECT_FALSE(fs::exists(decoyTarget)) << "the target's path was resolved against Quiven's own folder";
  }
  const std::vector<Start> starts = WaitForStarts(target, 1);
  ASSERT_EQ(starts.size(), 1u) << "R did not start the target";
  EXPECT_EQ(starts[0].Version, 2);
  ASSERT_TRUE(starts[0].CurrentFolder.has_value());
  EXPECT_EQ(lstrcmpiW(starts[0].CurrentFolder->c_str(), elsewhere_.c_str()), 0)
      << "R started the program in " << testsupport::Utf8(*starts[0].CurrentFolder) << ", not in Quiven's current "
      << "folder " << testsupport::Utf8(elsewhere_.wstring());
}

INSTANTIATE_TEST_SUITE_P(Encodings, EndToEndEncoding,
                         ::testing::Values(EncodingCase{"Utf8", Encoding::Utf8Bom, L"Atualização 日本"},
                                           EncodingCase{"Utf16Le", Encoding::Utf16LeBom, L"Atualização 日本"},
                                           EncodingCase{"Utf16Be", Encoding::Utf16BeBom, L"Atualização 日本"},
                                           // Without a mark the file is read in the ANSI code page.
                                           EncodingCase{"Ansi", Encoding::Ansi, L"Atualização"},
                                           // Quiven's current folder is "elsewhere".
                                           EncodingCase{"RelativeToTheCurrentFolder", Encoding::Utf8Bom,
                                                        L"elsewhere\\Atualização", true}),
                         [](const auto& testCase) { return std::string(testCase.param.Name); });

}  // namespace
}  // namespace quiven::e2e
