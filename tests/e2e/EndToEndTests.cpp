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

#include "tests/e2e/EndToEndFixture.h"
#include "tests/support/WhereItRuns.h"

namespace quiven::e2e {
namespace {

// The road of one update: the running old copy is ended, the user is told, the target becomes the new program,
// the new program is started, and the instruction file is consumed.
TEST_F(EndToEnd, RoadOfOneUpdate) {
  const auto [quiven, target, source] = PlaceUpdate(L"E2eRoad.exe");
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
  const auto [quiven, target, source] = PlaceUpdate(L"E2eAgain.exe");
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
  const auto [quiven, running, source] = PlaceUpdate(L"E2eList.exe");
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
  const auto [quiven, running, source] = PlaceUpdate(L"E2eFinal.exe");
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
  const auto [quiven, target, source] = PlaceUpdate(L"E2eSecond.exe");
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
  const auto [quiven, target, source] = PlaceUpdate(L"E2eTwiceDone.exe");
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
  const auto [quiven, target, source] = PlaceUpdate(L"E2eLocked.exe");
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

}  // namespace
}  // namespace quiven::e2e
