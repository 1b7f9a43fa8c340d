// Carrying out a plan: the order of the steps, which processes are ended, and what becomes of the target.

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <chrono>
#include <functional>
#include <optional>
#include <stdexcept>
#include <string>
#include <vector>

#include "engine/Bounds.h"
#include "engine/FileNames.h"
#include "engine/Staging.h"
#include "engine/UpdatePlan.h"
#include "engine/UpdateRun.h"
#include "tests/host/FakePlatform.h"
#include "tests/host/Scene.h"

namespace quiven {
namespace {

using test::FakePlatform;
using test::Op;
using testing::ElementsAre;
using testing::HasSubstr;
using testing::IsEmpty;
using testing::Not;

using test::Everything;
using test::IndexOf;
using test::Instruction;
using test::LogHasEntry;
using test::OldBytes;
using test::RunTest;
using test::SetUpMachine;
using test::Source;
using test::Target;
const std::string NewBytes = "new version";

TEST_F(RunTest, RoadOfOneUpdate) {
  platform.AddFile(Instruction, "[OR]C:\\Sys\\new\\App.exe\r\n[DE]C:\\Sys\\App.exe\r\n[K]\r\n[R]\r\n[V]\r\n");
  platform.AddProcess(12, u"App.exe", Target);
  platform.AddProcess(14, u"APP.EXE");
  platform.AddProcess(20, u"Other.exe");

  const ReadResult read = ReadUpdatePlan(platform);
  ASSERT_TRUE(read.Plan.has_value());
  ASSERT_EQ(*read.Plan, Everything());
  const RunResult result = RunUpdate(*read.Plan, read.Digest, platform);

  EXPECT_EQ(result.Outcome, UpdateOutcome::Replaced);
  EXPECT_EQ(ExitCodeFor(result.Outcome), 0);
  // The target is not the instruction file, nor Quiven itself, nor a stream, and R could start it again (it is no
  // folder). The source is there and the target does not hold it yet (of the same size, its bytes are compared).
  // The copy is made and flushed while App.exe still runs; App.exe is down only from its end to the swap.
  EXPECT_THAT(std::vector<std::string>(platform.Log().begin() + 3, platform.Log().end()),
              ElementsAre("ExecutablePath", "FullPath C:\\Sys\\App.exe", "FullPath C:\\Quiven\\Quiven.lst",
                          "SameFile C:\\Sys\\App.exe | C:\\Quiven\\Quiven.lst", "ExecutablePath",
                          "FullPath C:\\Sys\\App.exe", "FullPath C:\\Quiven\\Quiven.exe",
                          "SameFile C:\\Sys\\App.exe | C:\\Quiven\\Quiven.exe", "FullPath C:\\Sys\\App.exe",
                          "FullPath C:\\Sys\\new\\App.exe", "FullPath C:\\Sys\\App.exe", "CanShowBoxes yes",
                          // The source is there and the target does not hold it yet (of the same size, its bytes
                          // are compared). The copy is made and flushed while App.exe still runs.
                          "Now", "ProbeFile C:\\Sys\\App.exe", "Now", "ProbeFile C:\\Sys\\new\\App.exe",
                          "SameFile C:\\Sys\\new\\App.exe | C:\\Sys\\App.exe", "StampOf C:\\Sys\\new\\App.exe",
                          "StampOf C:\\Sys\\App.exe", "SameContents C:\\Sys\\new\\App.exe | C:\\Sys\\App.exe",
                          "CanReplace C:\\Sys\\App.exe", "IsOnLocalDrive C:\\Sys\\App.exe", "FilesIn C:\\Sys\\", "Now",
                          "CurrentProcessId", "StampOf C:\\Sys\\new\\App.exe",
                          "CopyToNewFile C:\\Sys\\new\\App.exe -> C:\\Sys\\App.exe.7-0.quiven-tmp",
                          // Both copies, listed once, are ended; none is left that runs the target.
                          "CurrentSessionId", "CurrentProcessId", "ListProcesses", "EndProcesses 12,14 within 5000",
                          // Before the notice and after it: the target does not hold the source yet.
                          "StampOf C:\\Sys\\new\\App.exe", "StampOf C:\\Sys\\App.exe",
                          "SameContents C:\\Sys\\new\\App.exe | C:\\Sys\\App.exe",
                          "ShowNotice Vamos fazer um update do App.exe ... ele ser\\u00e1 reiniciado...",
                          "StampOf C:\\Sys\\new\\App.exe", "StampOf C:\\Sys\\App.exe",
                          "SameContents C:\\Sys\\new\\App.exe | C:\\Sys\\App.exe",
                          // Ended once more after the notice, the swap being still ahead: nothing was started again
                          // meanwhile. Then the source, as it is now, is the one that was copied, and the target may
                          // still be replaced. The old file gets a second name of ours right before the swap, so
                          // that the swap drops a name, not the file.
                          "CanReplace C:\\Sys\\App.exe", "Now", "ProbeFile C:\\Sys\\new\\App.exe", "CurrentSessionId",
                          "CurrentProcessId", "ListProcesses", "Now", "ProbeFile C:\\Sys\\new\\App.exe",
                          "StampOf C:\\Sys\\new\\App.exe", "CanReplace C:\\Sys\\App.exe", "CurrentProcessId",
                          "MakeHardLink C:\\Sys\\App.exe -> C:\\Sys\\App.exe.7-1.quiven-tmp", "Now",
                          "MoveReplacing C:\\Sys\\App.exe.7-0.quiven-tmp -> C:\\Sys\\App.exe",
                          // The instruction file, still holding what was read, is consumed; the program is started,
                          // no copy of it running; then the old file's last name goes.
                          "ExecutablePath", "Now", "RemoveFileIfItHolds C:\\Quiven\\Quiven.lst", "CurrentProcessId",
                          "ListProcesses", "OpenWithShell C:\\Sys\\App.exe", "Now",
                          "RemoveFile C:\\Sys\\App.exe.7-1.quiven-tmp"));
  EXPECT_EQ(platform.Content(Target), NewBytes);
  EXPECT_EQ(platform.Content(Source), NewBytes);
  EXPECT_FALSE(platform.Exists(Instruction));
  EXPECT_THAT(platform.FilesEndingWith(u".quiven-tmp"), IsEmpty());
  EXPECT_FALSE(platform.IsRunning(12));
  EXPECT_FALSE(platform.IsRunning(14));
  EXPECT_TRUE(platform.IsRunning(20));
}

TEST_F(RunTest, NoticeCarriesTheSourceNameExactly) {
  const std::u16string source = u"D:\\A\\Atualiza\u00e7\u00e3o.exe";
  platform.AddFile(source, NewBytes);
  Run(UpdatePlan{.NotifyUser = true, .SourcePath = source, .TargetPath = u"D:\\A\\Old.exe"});
  EXPECT_THAT(platform.Notices(),
              ElementsAre(u"Vamos fazer um update do Atualiza\u00e7\u00e3o.exe ... ele ser\u00e1 reiniciado..."));
}

// The source's name is taken from its path as Windows resolves it, so a path that Windows opens without complaint
// ends the right processes and names the right file. When the path cannot be resolved, its last part as written.
TEST_F(RunTest, SourceNameIsTheNameWindowsOpens) {
  struct Case {
    std::u16string Written;
    std::u16string Resolved;  // empty: the path cannot be resolved
    std::u16string Name;
  };
  const Case cases[] = {
      {u"C:/Sys/new/App.exe", Source, u"App.exe"},
      {u"C:\\Sys\\new\\App.exe. ", Source, u"App.exe"},
      {u"C:\\Sys\\new\\App.exe...", Source, u"App.exe"},
      {u"new\\App.exe", Source, u"App.exe"},  // relative to a current folder of C:\Sys
      {u"C:\\Sys\\new\\App.exe\\..\\App.exe", Source, u"App.exe"},
      {u"C:\\Sys\\new\\App.exe", u"", u"App.exe"},
      {u"C:/Sys/new/App.exe", u"", u"/Sys/new/App.exe"},
  };
  for (const Case& c : cases) {
    FakePlatform machine;
    machine.AddFile(Source, NewBytes);
    machine.AddFile(Target, OldBytes);
    if (c.Written != Source) machine.AddAlias(c.Written, Source);
    if (c.Resolved.empty()) {
      machine.Inject({.Operation = Op::FullPath,
                      .Last = test::Fault::Forever,
                      .Error = win_error::InvalidParameter,
                      .Path = c.Written});
    } else {
      machine.ResolveAs(c.Written, c.Resolved);
    }
    machine.AddProcess(12, c.Name, Target);

    const RunResult result = RunUpdate(
        UpdatePlan{.KillRunning = true, .NotifyUser = true, .SourcePath = c.Written, .TargetPath = Target}, machine);

    const std::string what = test::Narrow(c.Written);
    EXPECT_FALSE(machine.IsRunning(12)) << what;
    EXPECT_EQ(result.Outcome, UpdateOutcome::Replaced) << what;
    EXPECT_EQ(machine.Content(Target), NewBytes) << what;
    EXPECT_THAT(machine.Notices(),
                ElementsAre(u"Vamos fazer um update do " + c.Name + u" ... ele ser\u00e1 reiniciado..."))
        << what;
    EXPECT_EQ(machine.UnreachedFaults(), 0u) << what << ": its resolution never failed";
  }
}

TEST_F(RunTest, MissingSourceStillLaunchesAndConsumesTheInstruction) {
  platform.RemoveFile(Source);
  platform.AddProcess(12, u"App.exe", Target);

  const RunResult result = Run(Everything());

  EXPECT_EQ(result.Outcome, UpdateOutcome::NotReplaced);
  EXPECT_EQ(result.Error, win_error::FileNotFound);
  EXPECT_EQ(ExitCodeFor(result.Outcome), 1);
  EXPECT_FALSE(platform.IsRunning(12));
  EXPECT_EQ(platform.Calls(Op::CopyToNewFile), 0u);
  EXPECT_THAT(platform.Log(), Not(testing::Contains(HasSubstr("ShowNotice"))));
  EXPECT_TRUE(LogHas("OpenWithShell C:\\Sys\\App.exe"));  // the old version comes back
  EXPECT_EQ(platform.Content(Target), OldBytes);
  EXPECT_FALSE(platform.Exists(Instruction));
}

// No source: nothing is asked but the launch. With K, the target is started only where no copy of it runs: the
// run ended nothing, and a second copy beside the first is no one's wish.
TEST_F(RunTest, EmptySourceAsksForNothingButTheLaunch) {
  for (const bool running : {false, true}) {
    SCOPED_TRACE(running ? "App.exe running" : "App.exe not running");
    FakePlatform machine;
    SetUpMachine(machine);
    if (running) machine.AddProcess(12, u"App.exe", Target);

    const RunResult result = RunUpdate(
        UpdatePlan{
            .KillRunning = true, .LaunchAfter = true, .NotifyUser = true, .SourcePath = u"", .TargetPath = Target},
        machine);

    EXPECT_EQ(result.Outcome, UpdateOutcome::NothingAsked);
    EXPECT_EQ(ExitCodeFor(result.Outcome), 0);
    EXPECT_EQ(machine.Calls(Op::EndProcesses), 0u);
    EXPECT_THAT(machine.Notices(), IsEmpty());
    EXPECT_EQ(machine.Calls(Op::CopyToNewFile), 0u);
    EXPECT_FALSE(machine.Exists(Instruction));
    EXPECT_EQ(machine.Calls(Op::OpenWithShell), running ? 0u : 1u);
    EXPECT_EQ(machine.IsRunning(12), running);
  }
}

TEST_F(RunTest, EmptyTargetIsNeitherReplacedNorLaunched) {
  const RunResult result = Run(UpdatePlan{.LaunchAfter = true, .SourcePath = Source, .TargetPath = u""});
  EXPECT_EQ(result.Outcome, UpdateOutcome::NotReplaced);
  EXPECT_EQ(platform.Calls(Op::CopyToNewFile), 0u);
  EXPECT_EQ(platform.Calls(Op::OpenWithShell), 0u);
  EXPECT_FALSE(platform.Exists(Instruction));
}

TEST_F(RunTest, SameFileUnderAnotherSpellingIsLeftInPlace) {
  // The short name and the long name of one file: deleting the target first would have deleted the source. The
  // target holds the source already: nothing is ended and nobody is told of an update that changes nothing.
  platform.AddAlias(u"c:\\SYS\\APP~1.EXE", Target);
  platform.AddProcess(12, u"App.exe", Target);

  const RunResult result = Run(UpdatePlan{.KillRunning = true,
                                          .LaunchAfter = true,
                                          .NotifyUser = true,
                                          .SourcePath = u"c:\\SYS\\APP~1.EXE",
                                          .TargetPath = Target});

  EXPECT_EQ(result.Outcome, UpdateOutcome::AlreadyInPlace);
  EXPECT_EQ(ExitCodeFor(result.Outcome), 0);
  EXPECT_THAT(platform.Notices(), IsEmpty());
  EXPECT_TRUE(platform.IsRunning(12));
  EXPECT_EQ(platform.Calls(Op::CopyToNewFile), 0u);
  EXPECT_EQ(platform.Calls(Op::MoveReplacing), 0u);
  EXPECT_EQ(platform.Calls(Op::RemoveFile), 0u);
  EXPECT_FALSE(platform.Exists(Instruction));
  EXPECT_EQ(platform.Content(Target), OldBytes);
  // It runs: no second copy.
  EXPECT_EQ(platform.Calls(Op::OpenWithShell), 0u);
}

// A request carried out already (its instruction file outlived the run that carried it out: held past the bound,
// or the updater killed between the swap and the removal) asks for nothing more: the target holds the source's
// bytes. The contents are compared only where the sizes are equal; a file of another size is another version.
TEST(RepeatedRequest, EndsNothingShowsNothingStartsNoSecondCopy) {
  struct Case {
    const char* What;
    std::string TargetBytes;
    bool Running;
    bool Replaced;  // an update happens
  };
  const Case cases[] = {
      {"the new version, running", NewBytes, true, false},
      {"the new version, not running", NewBytes, false, false},
      {"another version of the same size", "old_version", true, true},
      {"another version of another size", "old", true, true},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.What);
    FakePlatform machine;
    SetUpMachine(machine);
    machine.AddFile(Target, c.TargetBytes);
    if (c.Running) machine.AddProcess(12, u"App.exe", Target);

    const RunResult result = RunUpdate(Everything(), machine);

    EXPECT_EQ(ExitCodeFor(result.Outcome), 0);
    EXPECT_EQ(result.Outcome, c.Replaced ? UpdateOutcome::Replaced : UpdateOutcome::AlreadyInPlace);
    EXPECT_EQ(machine.Content(Target), NewBytes);
    EXPECT_EQ(machine.Calls(Op::EndProcesses), c.Replaced ? 1u : 0u);
    EXPECT_EQ(machine.Notices().size(), c.Replaced ? 1u : 0u);
    // Before anything is done; and where a notice is shown, once more before it and once after it.
    EXPECT_EQ(machine.Calls(Op::SameContents), c.TargetBytes.size() == NewBytes.size() ? (c.Replaced ? 3u : 1u) : 0u);
    // Started where it did not run, or where it was ended; never beside a running copy.
    EXPECT_EQ(machine.Calls(Op::OpenWithShell), c.Running && !c.Replaced ? 0u : 1u);
    EXPECT_FALSE(machine.Exists(Instruction));
  }
}

// A target that no file can replace is known before anything is done: a read-only file (Windows refuses to replace
// one, though Wine's rename does not), a file whose own permissions deny deleting it, a folder. App.exe runs on
// (its user would lose unsaved work for nothing), nobody is told of an update that cannot come, and R, with K, does
// not start a second copy beside the one that runs.
TEST(KnownToFail, ATargetThatNoFileCanReplace) {
  struct Case {
    const char* What;
    std::function<void(FakePlatform&)> Make;
    WinError Error;
  };
  const Case cases[] = {
      {"read-only", [](FakePlatform& m) { m.SetReadOnly(Target, true); }, win_error::AccessDenied},
      {"may not be deleted", [](FakePlatform& m) { m.DenyDeleting(Target); }, win_error::AccessDenied},
      {"a folder",
       [](FakePlatform& m) {
         m.Delete(Target);
         m.AddFolder(Target + u"\\");
       },
       win_error::Directory},
  };
  for (const Case& c : cases) {
    for (const bool running : {true, false}) {
      SCOPED_TRACE(std::string(c.What) + (running ? ", App.exe running" : ", App.exe not running"));
      FakePlatform machine;
      SetUpMachine(machine);
      c.Make(machine);
      if (running) machine.AddProcess(12, u"App.exe", Target);

      const RunResult result = RunUpdate(Everything(), machine);

      EXPECT_EQ(result.Outcome, UpdateOutcome::NotReplaced);
      EXPECT_EQ(result.Error, c.Error);
      EXPECT_EQ(machine.Calls(Op::EndProcesses), 0u);
      EXPECT_THAT(machine.Notices(), IsEmpty());
      EXPECT_EQ(machine.Calls(Op::CopyToNewFile), 0u);
      EXPECT_EQ(machine.Calls(Op::MoveReplacing), 0u);
      EXPECT_EQ(machine.IsRunning(12), running);
      // The caller may have closed itself and count on R; but never a second copy, and a folder is no program.
      EXPECT_EQ(machine.Calls(Op::OpenWithShell), running || c.Error == win_error::Directory ? 0u : 1u);
      EXPECT_FALSE(machine.Exists(Instruction));
    }
  }
}

TEST(TargetJudgedAgain, MadeReadOnlyDuringTheNoticeItIsLeftAlone) {
  // Windows refuses to replace a read-only file, Wine's rename does not: the target is judged again right before
  // the swap, so that both leave it, at once rather than after the swap's retries, and the staged copy goes. With
  // K, App.exe started again meanwhile is not ended again: no swap will be tried.
  for (const bool kill : {false, true}) {
    SCOPED_TRACE(kill ? "with K" : "without K");
    FakePlatform fresh;
    SetUpMachine(fresh);
    fresh.AddProcess(12, u"App.exe", Target);
    fresh.WhileNoticeShown([&fresh] {
      fresh.AddFile(Target, OldBytes, /*readOnly=*/true);
      fresh.AddProcess(30, u"App.exe", Target);
    });
    const auto start = fresh.Clock();

    const RunResult result = RunUpdate(
        UpdatePlan{
            .KillRunning = kill, .LaunchAfter = true, .NotifyUser = true, .SourcePath = Source, .TargetPath = Target},
        fresh);

    EXPECT_EQ(result.Outcome, UpdateOutcome::NotReplaced);
    EXPECT_EQ(result.Error, win_error::AccessDenied);
    EXPECT_EQ(fresh.Calls(Op::MoveReplacing), 0u);
    EXPECT_EQ(fresh.Clock(), start);
    EXPECT_EQ(fresh.Content(Target), OldBytes);
    EXPECT_TRUE(fresh.IsReadOnlyFile(Target));
    EXPECT_THAT(fresh.FilesEndingWith(u".quiven-tmp"), IsEmpty());
    EXPECT_TRUE(fresh.IsRunning(30));
    EXPECT_EQ(fresh.Calls(Op::EndProcesses), kill ? 1u : 0u);
    // With K, the copy started meanwhile runs: no second one beside it.
    EXPECT_EQ(fresh.Calls(Op::OpenWithShell), kill ? 0u : 1u);
    EXPECT_FALSE(fresh.Exists(Instruction));
  }
}

// A target that is the instruction file itself, in any spelling Windows reads as that file, would be swapped in
// and then removed as the instruction file; one that is Quiven's own executable is the image of this very run, and
// R would start a second Quiven that finds no request. Each is refused before anything is done, whether the source
// is there or not: nothing ended, no notice, no copy, no launch (nothing was ended, and what would open is our own
// request, or Quiven); the request is consumed.
TEST(TargetJudgedAgain, TheInstructionFileAndQuivenItselfAreRefusedBeforeAnythingIsDone) {
  const std::u16string exe = u"C:\\Quiven\\Quiven.exe";
  struct Case {
    std::u16string Written;
    std::u16string Resolved;  // how Windows resolves it, where not as written
    bool Alias = false;       // another name of the file (a short name)
    std::u16string File = Instruction;  // the file it names
    bool HardLink = false;              // a second name of the file, in another folder
  };
  const Case cases[] = {
      {Instruction, u""},
      {u"c:\\QUIVEN\\quiven.LST", u""},
      {u"C:/Quiven/Quiven.lst", Instruction},
      {u"C:\\Quiven\\Quiven.lst. ", Instruction},
      {u"..\\Quiven\\Quiven.lst", Instruction},
      {u"\\\\?\\C:\\Quiven\\Quiven.lst", u""},
      {u"C:\\Quiven\\QUIVEN~1.LST", u"", true},
      {exe, u"", false, exe},
      {u"c:\\quiven\\QUIVEN.exe", u"", false, exe},
      {u"C:/Quiven/Quiven.exe. ", exe, false, exe},
      {u"\\\\?\\C:\\Quiven\\Quiven.exe", u"", false, exe},
      {u"C:\\PROGRA~1\\QUIVEN~1.EXE", u"", true, exe},
      {u"C:\\Sys\\Link.exe", u"", false, exe, true},
  };
  for (const Case& c : cases) {
    for (const bool sourceThere : {true, false}) {
      SCOPED_TRACE(test::Narrow(c.Written) + (sourceThere ? ", the source there" : ", the source missing"));
      FakePlatform fresh;
      SetUpMachine(fresh);
      fresh.AddProcess(12, u"App.exe", Target);
      if (!sourceThere) fresh.Delete(Source);
      if (!c.Resolved.empty()) fresh.ResolveAs(c.Written, c.Resolved);
      if (c.Alias) fresh.AddAlias(c.Written, c.File);
      if (c.HardLink) fresh.AddHardLink(c.Written, c.File);

      const RunResult result = RunUpdate(UpdatePlan{.KillRunning = true,
                                                    .LaunchAfter = true,
                                                    .NotifyUser = true,
                                                    .SourcePath = Source,
                                                    .TargetPath = c.Written},
                                         fresh);

      EXPECT_EQ(result.Outcome, UpdateOutcome::NotReplaced);
      EXPECT_EQ(ExitCodeFor(result.Outcome), 1);
      EXPECT_TRUE(fresh.IsRunning(12));
      EXPECT_EQ(fresh.Calls(Op::EndProcesses), 0u);
      EXPECT_THAT(fresh.Notices(), IsEmpty());
      EXPECT_EQ(fresh.Calls(Op::CopyToNewFile), 0u);
      EXPECT_EQ(fresh.Calls(Op::MoveReplacing), 0u);
      EXPECT_EQ(fresh.Calls(Op::OpenWithShell), 0u);
      EXPECT_FALSE(fresh.Exists(Instruction));
      EXPECT_EQ(fresh.Content(Source), sourceThere ? std::optional(NewBytes) : std::nullopt);
      EXPECT_EQ(fresh.Content(Target), OldBytes);
      EXPECT_EQ(fresh.Content(exe), "updater image");
    }
  }
}

// A target whose path names a stream of a file ("App.exe:stream"; on NTFS one that is missing is no missing file a
// copy could make, and no rename puts one stream in another's place), however it is written: refused before
// anything is done, whether the source is there or not. Nothing ended, no notice, no copy, R opens nothing.
TEST(TargetJudgedAgain, AStreamIsRefusedBeforeAnythingIsDone) {
  const std::u16string streams[] = {
      u"C:\\Sys\\App.exe:stream",      u"C:\\Sys\\App.exe:stream:$DATA", u"C:App.exe:x",
      u"\\\\?\\C:\\Sys\\App.exe:s", u"\\\\server\\share\\App.exe:s", u"\\\\?\\UNC\\server\\share\\App.exe:s",
  };
  for (const std::u16string& target : streams) {
    for (const bool sourceThere : {true, false}) {
      SCOPED_TRACE(test::Narrow(target) + (sourceThere ? ", the source there" : ", the source missing"));
      FakePlatform fresh;
      SetUpMachine(fresh);
      fresh.AddProcess(12, u"App.exe", Target);
      if (!sourceThere) fresh.Delete(Source);
      const auto before = fresh.Files();

      const RunResult result = RunUpdate(
          UpdatePlan{
              .KillRunning = true, .LaunchAfter = true, .NotifyUser = true, .SourcePath = Source, .TargetPath = target},
          fresh);

      EXPECT_EQ(result.Outcome, UpdateOutcome::NotReplaced);
      EXPECT_EQ(result.Error, win_error::InvalidName);
      EXPECT_TRUE(fresh.IsRunning(12));
      EXPECT_EQ(fresh.Calls(Op::EndProcesses), 0u);
      EXPECT_THAT(fresh.Notices(), IsEmpty());
      EXPECT_EQ(fresh.Calls(Op::CopyToNewFile), 0u);
      EXPECT_EQ(fresh.Calls(Op::OpenWithShell), 0u);
      auto expected = before;
      expected.erase(test::UpperCaseKey(Instruction));
      EXPECT_EQ(fresh.Files(), expected);
    }
  }
}

TEST_F(RunTest, MissingTargetIsCreated) {
  platform.RemoveFile(Target);
  const RunResult result = Run(UpdatePlan{.SourcePath = Source, .TargetPath = Target});
  EXPECT_EQ(result.Outcome, UpdateOutcome::Replaced);
  EXPECT_EQ(platform.Content(Target), NewBytes);
}

TEST_F(RunTest, TargetInAMissingFolderFailsQuietlyAndTheRunGoesOn) {
  const std::u16string target = u"C:\\Nowhere\\App.exe";
  const RunResult result = Run(UpdatePlan{.LaunchAfter = true, .SourcePath = Source, .TargetPath = target});
  EXPECT_EQ(result.Outcome, UpdateOutcome::NotReplaced);
  EXPECT_EQ(result.Error, win_error::PathNotFound);
  EXPECT_FALSE(platform.Exists(target));
  EXPECT_TRUE(LogHas("OpenWithShell C:\\Nowhere\\App.exe"));
  EXPECT_FALSE(platform.Exists(Instruction));
}

TEST_F(RunTest, TemporaryNameThatCouldNotBeClearedIsLeftAlone) {
  // Left over by an earlier run that had the same process id, and still held by someone (a scanner).
  platform.AddFile(u"C:\\Sys\\App.exe.7-0.quiven-tmp", "not ours");
  platform.Inject({Op::RemoveFile, 1, 1, win_error::SharingViolation});

  const RunResult result = Run(UpdatePlan{.SourcePath = Source, .TargetPath = Target});

  EXPECT_EQ(result.Outcome, UpdateOutcome::Replaced);
  EXPECT_EQ(platform.Content(Target), NewBytes);
  EXPECT_EQ(platform.Content(u"C:\\Sys\\App.exe.7-0.quiven-tmp"), "not ours");
  EXPECT_TRUE(LogHas("MoveReplacing C:\\Sys\\App.exe.7-1.quiven-tmp -> C:\\Sys\\App.exe"));
}

// A caller (or a copy from a read-only medium) may leave the instruction file read-only: it is consumed all the
// same. But the attribute belongs to the file, not to the name: where the instruction file is a second name of
// someone else's read-only file (a hard link), taking the attribute off would take it off that file too, so it
// stays, and that file keeps its attribute and its bytes.
TEST(InstructionFileRemoval, ReadOnlyIsConsumedUnlessItIsAnotherFilesName) {
  const std::u16string elsewhere = u"C:\\Elsewhere\\Notes.txt";
  for (const bool hardLink : {false, true}) {
    SCOPED_TRACE(hardLink ? "a hard link of a read-only file" : "read-only, one name");
    FakePlatform machine;
    SetUpMachine(machine);
    if (hardLink) {
      machine.AddFile(elsewhere, "", /*readOnly=*/true);
      machine.AddHardLink(Instruction, elsewhere);
    } else {
      machine.AddFile(Instruction, "", /*readOnly=*/true);
    }

    EXPECT_EQ(RunUpdate(UpdatePlan{.SourcePath = Source, .TargetPath = Target}, machine).Outcome,
              UpdateOutcome::Replaced);

    EXPECT_EQ(machine.Exists(Instruction), hardLink);
    EXPECT_EQ(machine.Calls(Op::ClearReadOnly), 0u);
    if (hardLink) {
      EXPECT_TRUE(machine.IsReadOnlyFile(elsewhere));
      EXPECT_EQ(machine.Content(elsewhere), "");
    }
  }
}

// No right to delete it, or a removal already pending: access denied, which no wait clears. Only a hold (a
// scanner's) is waited for.
// An instruction file that its writer keeps growing while it is read (a line more at every piece): what it held
// when the reading began is read and carried out, and the removal, which must find what was read, leaves the file
// that by then holds more, for the next start.
TEST(InstructionFileRemoval, AFileThatGrowsWhileItIsReadIsReadToItsFirstSizeAndStays) {
  FakePlatform machine;
  SetUpMachine(machine);
  const std::string request = "[OR]C:\\Sys\\new\\App.exe\r\n[DE]C:\\Sys\\App.exe\r\n";
  machine.AddFile(Instruction, request);
  machine.SetReadPieceSize(8);
  machine.WhileReading([&] { machine.RewriteFile(Instruction, *machine.Content(Instruction) + "[K]\r\n"); });

  const ReadResult read = ReadUpdatePlan(machine);
  machine.WhileReading({});
  ASSERT_TRUE(read.Plan.has_value());
  EXPECT_EQ(*read.Plan, (UpdatePlan{.SourcePath = Source, .TargetPath = Target}));
  EXPECT_EQ(read.Digest, DigestOf(request));
  EXPECT_EQ(RunUpdate(*read.Plan, read.Digest, machine).Outcome, UpdateOutcome::Replaced);

  const std::optional<std::string> left = machine.Content(Instruction);
  ASSERT_TRUE(left.has_value()) << "a file that grew while it was read was removed";
  EXPECT_GT(left->size(), request.size());
  EXPECT_EQ(left->substr(0, request.size()), request);
}

TEST(InstructionFileRemoval, AccessDeniedIsNotWaitedFor) {
  FakePlatform machine;
  SetUpMachine(machine);
  machine.Inject({Op::RemoveFileIfItHolds, 1, test::Fault::Forever, win_error::AccessDenied});
  const auto began = machine.Clock();

  RunUpdate(UpdatePlan{.LaunchAfter = true, .SourcePath = Source, .TargetPath = Target}, machine);

  EXPECT_TRUE(machine.Exists(Instruction));
  EXPECT_EQ(machine.Calls(Op::RemoveFileIfItHolds), 1u);
  EXPECT_EQ(machine.Clock(), began);
  EXPECT_EQ(machine.Calls(Op::OpenWithShell), 1u);
}

// How long the end of the run waits on each answer of the removal that never changes. Only a lock clears by itself:
// a scanner's or an indexer's hold, without allowing deletion (32), or on a range of the file (33), so the run
// waits for it within its bound, and past it leaves the file for the next start, which finds the request carried
// out. No right to delete the file, a deletion already pending, a running program's image (5), or a file that is
// no longer there (2) never clear, and the run does not wait at all.
TEST(InstructionFileRemoval, OnlyALockIsWaitedForWithinItsBound) {
  using std::chrono::milliseconds;
  struct Case {
    WinError Error;
    milliseconds Waits;  // at least; the last try may come one pause after the bound
  };
  const Case cases[] = {
      {win_error::AccessDenied, milliseconds(0)},
      {win_error::FileNotFound, milliseconds(0)},
      {win_error::SharingViolation, InstructionFileRemovalBound},
      {win_error::LockViolation, InstructionFileRemovalBound},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE("error " + std::to_string(c.Error));
    FakePlatform machine;
    SetUpMachine(machine);
    machine.Inject({Op::RemoveFileIfItHolds, 1, test::Fault::Forever, c.Error});
    const auto began = machine.Clock();

    EXPECT_EQ(RunUpdate(UpdatePlan{.LaunchAfter = true, .SourcePath = Source, .TargetPath = Target}, machine).Outcome,
              UpdateOutcome::Replaced);

    EXPECT_TRUE(machine.Exists(Instruction));
    if (c.Waits == milliseconds(0)) {
      EXPECT_EQ(machine.Calls(Op::RemoveFileIfItHolds), 1u) << "tried again";
    } else {
      EXPECT_GT(machine.Calls(Op::RemoveFileIfItHolds), 1u) << "not tried again";
    }
    const milliseconds waited = machine.Clock() - began;
    EXPECT_GE(waited, c.Waits);
    EXPECT_LE(waited, c.Waits + milliseconds(50));
    // The program starts all the same, after the removal was given up.
    EXPECT_EQ(machine.Calls(Op::OpenWithShell), 1u);
  }
}

// --- The end of the run: the instruction file consumed, then the launch ------------------------------------------

// The road as the program takes it: the plan and the stamp from one read of the instruction file.
RunResult ReadAndRun(FakePlatform& machine) {
  const ReadResult read = ReadUpdatePlan(machine);
  if (!read.Plan) throw std::logic_error("the instruction file could not be read");
  return RunUpdate(*read.Plan, read.Digest, machine);
}

const std::string Request = "[OR]C:\\Sys\\new\\App.exe\r\n[DE]C:\\Sys\\App.exe\r\n[K]\r\n[R]\r\n[V]\r\n";
const std::string NewRequest = "[OR]C:\\Sys\\new2\\App.exe\r\n[DE]C:\\Sys\\App.exe\r\n[R]\r\n";

TEST_F(RunTest, InstructionFileHeldForAMomentIsRemovedOnceLetGo) {
  // A virus scanner reads the fresh file as the run ends, sharing it for reading only.
  platform.AddFile(Instruction, Request);
  platform.Inject({Op::RemoveFileIfItHolds, 1, 3, win_error::SharingViolation});

  EXPECT_EQ(ReadAndRun(platform).Outcome, UpdateOutcome::Replaced);

  EXPECT_FALSE(platform.Exists(Instruction));
  EXPECT_EQ(platform.Calls(Op::RemoveFileIfItHolds), 4u);
  EXPECT_EQ(platform.Content(Target), NewBytes);
}

TEST_F(RunTest, InstructionFileHeldForGoodStaysOnceTheBoundHasPassed) {
  platform.AddFile(Instruction, Request);
  platform.Inject({Op::RemoveFileIfItHolds, 1, test::Fault::Forever, win_error::SharingViolation});
  const auto began = platform.Clock();

  // The update itself is done: the exit code says so; the file stays, and the next start finds the target holding
  // the source already (RepeatedRequest).
  EXPECT_EQ(ReadAndRun(platform).Outcome, UpdateOutcome::Replaced);

  EXPECT_EQ(platform.Content(Instruction), Request);
  EXPECT_GE(platform.Clock() - began, InstructionFileRemovalBound);
  EXPECT_LE(platform.Clock() - began, InstructionFileRemovalBound + std::chrono::milliseconds(1000));
  EXPECT_TRUE(LogHas("OpenWithShell C:\\Sys\\App.exe"));  // the program starts all the same
}

// What happens to the instruction file while the notice waits, and whether the run may then remove it: only what
// it holds counts. Its time and who it is tell nothing for sure: Windows sets the time for certain only when the
// writer closes the file, FAT keeps it to 2 seconds, and a FAT file keeps its identity when rewritten in place.
TEST_F(RunTest, OnlyTheInstructionFileThatWasReadIsRemoved) {
  const std::u16string Other = u"C:\\Quiven\\Quiven.new";
  // Another request of the same size: neither the size nor the time (the same two seconds on FAT) tells it.
  const std::string SameSizeRequest = NewRequest + std::string(Request.size() - NewRequest.size(), ';');
  struct Case {
    const char* Name;
    bool HideIdentities;
    std::function<void(FakePlatform&)> DuringNotice;
    bool Stays;
  };
  const std::vector<Case> cases = {
      {"nothing happens", false, [](FakePlatform&) {}, false},
      {"a new request written under its name", false,
       [](FakePlatform& m) { m.AddFile(Instruction, NewRequest); }, true},
      {"a rewrite in place", false, [](FakePlatform& m) { m.RewriteFile(Instruction, NewRequest); }, true},
      {"a rewrite in place of the same size", false,
       [&](FakePlatform& m) { m.RewriteFile(Instruction, SameSizeRequest); }, true},
      {"a rewrite in place of the same size where files have no identity", true,
       [&](FakePlatform& m) { m.RewriteFile(Instruction, SameSizeRequest); }, true},
      // The same request again, however written: what it asks for is what was done.
      {"a rewrite in place with the same bytes (a later time)", false,
       [](FakePlatform& m) { m.RewriteFile(Instruction, Request); }, false},
      {"another file with the same bytes put in its place", false,
       [&](FakePlatform& m) {
         m.CopyToNewFile(Instruction, Other);
         m.MoveReplacing(Other, Instruction);
       },
       false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.Name);
    FakePlatform machine;
    SetUpMachine(machine);
    machine.AddFile(Instruction, Request);
    if (c.HideIdentities) machine.HideFileIdentities();
    machine.WhileNoticeShown([&] { c.DuringNotice(machine); });
    machine.AddFile(u"C:\\Sys\\new2\\App.exe", "newer version");

    EXPECT_EQ(ReadAndRun(machine).Outcome, UpdateOutcome::Replaced);
    EXPECT_EQ(machine.Content(Target), NewBytes);
    EXPECT_EQ(machine.Exists(Instruction), c.Stays);
    if (!c.Stays) continue;
    // Left as it is for the next start, which carries it out.
    const std::optional<std::string> left = machine.Content(Instruction);
    ASSERT_TRUE(left.has_value());
    machine.WhileNoticeShown({});
    const ReadResult next = ReadUpdatePlan(machine);
    ASSERT_TRUE(next.Plan.has_value());
    EXPECT_EQ(RunUpdate(*next.Plan, next.Digest, machine).Outcome, UpdateOutcome::Replaced);
    EXPECT_EQ(machine.Content(Target), "newer version");
    EXPECT_FALSE(machine.Exists(Instruction));
  }
}

TEST_F(RunTest, ARequestWrittenWhileTheRemovalWaitsOnALockIsLeft) {
  // The lock was the writer of a new request: the removal, tried again, finds another version and stops.
  platform.AddFile(Instruction, Request);
  platform.Inject({Op::RemoveFileIfItHolds, 1, 1, win_error::SharingViolation});
  platform.OnRemove([&](const std::u16string&) {
    if (platform.Calls(Op::RemoveFileIfItHolds) == 0) platform.RewriteFile(Instruction, NewRequest);
  });

  ReadAndRun(platform);

  EXPECT_EQ(platform.Content(Instruction), NewRequest);
}

TEST(NobodyCanSeeABox, TheNoticeIsTakenAsAnsweredAndNoProgramIsLostForGood) {
  // A service, a task that runs whether the user is logged on or not, a remote shell: the notice is taken as
  // answered, and nothing is started where no one sees it (nor any prompt of the shell waited for). So where R
  // asks for the program to be started again, it is not ended: it could not come back. Where only K is asked, it
  // is ended, as asked.
  for (const bool launch : {true, false}) {
    SCOPED_TRACE(launch ? "K, V and R" : "K and V");
    FakePlatform machine;
    SetUpMachine(machine);
    machine.AddProcess(12, u"App.exe", Target);
    machine.SetBoxesSeen(false);

    const RunResult result = RunUpdate(
        UpdatePlan{
            .KillRunning = true, .LaunchAfter = launch, .NotifyUser = true, .SourcePath = Source, .TargetPath = Target},
        machine);

    EXPECT_THAT(machine.Notices(), IsEmpty());
    EXPECT_EQ(machine.Calls(Op::OpenWithShell), 0u);
    EXPECT_EQ(machine.IsRunning(12), launch);
    // Still running, its image stands in the way of the swap.
    EXPECT_EQ(result.Outcome, launch ? UpdateOutcome::NotReplaced : UpdateOutcome::Replaced);
    EXPECT_EQ(machine.Content(Target), launch ? OldBytes : NewBytes);
    EXPECT_FALSE(machine.Exists(Instruction));
  }
}

// The launch comes after the removal of the instruction file: a prompt that holds the launch (elevation, the
// warning for a downloaded file) cannot leave the file in place. Whether the update succeeded, failed, or had no
// source: the program is still started, and started last.
TEST_F(RunTest, TheInstructionFileIsRemovedBeforeTheLaunch) {
  struct Case {
    const char* Name;
    std::function<void(FakePlatform&)> Arrange;
    UpdateOutcome Outcome;
  };
  const std::vector<Case> cases = {
      {"replaced", [](FakePlatform&) {}, UpdateOutcome::Replaced},
      {"the copy failed", [](FakePlatform& m) { m.Inject({Op::CopyToNewFile, 1, 1, win_error::DiskFull}); },
       UpdateOutcome::NotReplaced},
      {"the source is missing", [](FakePlatform& m) { m.RemoveFile(Source); }, UpdateOutcome::NotReplaced},
      {"held for a moment",
       [](FakePlatform& m) { m.Inject({Op::RemoveFileIfItHolds, 1, 2, win_error::SharingViolation}); },
       UpdateOutcome::Replaced},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.Name);
    FakePlatform machine;
    SetUpMachine(machine);
    machine.AddFile(Instruction, Request);
    c.Arrange(machine);

    EXPECT_EQ(ReadAndRun(machine).Outcome, c.Outcome);

    const auto& log = machine.Log();
    const std::size_t removed = IndexOf(log, "RemoveFileIfItHolds C:\\Quiven\\Quiven.lst");
    EXPECT_LT(removed, log.size());
    EXPECT_FALSE(machine.Exists(Instruction));
    ASSERT_FALSE(log.empty());
    // The launch is the last step but for the removal of the old target's second name, where it had one.
    const std::size_t launch = IndexOf(log, "OpenWithShell C:\\Sys\\App.exe");
    ASSERT_LT(launch, log.size());
    for (std::size_t i = launch + 1; i < log.size(); ++i) {
      EXPECT_THAT(log[i], testing::AnyOf("Now", "RemoveFile C:\\Sys\\App.exe.7-1.quiven-tmp"));
    }
    EXPECT_EQ(machine.Calls(Op::OpenWithShell), 1u);
  }
}

// --- Staging before the end --------------------------------------------------------------------------------------

TEST_F(RunTest, SourceHeldByTheEndedProgramIsStagedAgainAfterTheEnd) {
  // App.exe still holds its own download: the copy before the end meets its lock, and is made once App.exe is
  // gone, without waiting for a lock that only the end can clear.
  platform.AddProcess(12, u"App.exe", Target);
  platform.Inject({Op::CopyToNewFile, 1, 1, win_error::SharingViolation});

  const RunResult result = Run(Everything());

  EXPECT_EQ(result.Outcome, UpdateOutcome::Replaced);
  EXPECT_EQ(platform.Content(Target), NewBytes);
  const auto& log = platform.Log();
  const std::size_t firstCopy = IndexOf(log, "CopyToNewFile");
  const std::size_t end = IndexOf(log, "EndProcesses");
  const std::size_t secondCopy = IndexOf(log, "CopyToNewFile", firstCopy + 1);
  EXPECT_LT(firstCopy, end);
  EXPECT_LT(end, secondCopy);
  // Copied while the notice is still to come, so that the user's OK is followed by the swap alone.
  EXPECT_LT(secondCopy, IndexOf(log, "ShowNotice"));
  EXPECT_EQ(platform.Calls(Op::CopyToNewFile), 2u);
  EXPECT_THAT(std::vector<std::string>(log.begin(), log.begin() + static_cast<std::ptrdiff_t>(end)),
              Not(testing::Contains(testing::StartsWith("Pause"))));
  EXPECT_THAT(platform.FilesEndingWith(u".quiven-tmp"), IsEmpty());
}

// Two runs on one request: while this run's notice waits, a second Quiven started on the same request has its
// notice answered first; it replaces the target and starts the new version. Once this notice is answered the
// target holds the source already: the new version is not ended, no swap is tried, no second copy starts, the
// staged copy goes and the exit code is 0. With K, and without (the other run ended the program then).
TEST(TwoRunsOnOneRequest, TheRunAnsweredLastFindsTheRequestCarriedOut) {
  for (const bool kill : {true, false}) {
    SCOPED_TRACE(kill ? "K, V and R" : "V and R");
    FakePlatform machine;
    SetUpMachine(machine);
    machine.AddProcess(12, u"App.exe", Target);
    machine.WhileNoticeShown([&] {
      machine.StopProcess(12);
      machine.AddFile(Target, NewBytes);
      machine.AddProcess(13, u"App.exe", Target);
    });

    const RunResult result = RunUpdate(
        UpdatePlan{
            .KillRunning = kill, .LaunchAfter = true, .NotifyUser = true, .SourcePath = Source, .TargetPath = Target},
        machine);

    EXPECT_EQ(result.Outcome, UpdateOutcome::AlreadyInPlace);
    EXPECT_EQ(ExitCodeFor(result.Outcome), 0);
    ASSERT_EQ(machine.Notices().size(), 1u);
    EXPECT_TRUE(machine.IsRunning(13)) << "the new version, started by the other run, was ended";
    EXPECT_EQ(machine.Ended().size(), kill ? 1u : 0u);
    EXPECT_EQ(machine.Calls(Op::MoveReplacing), 0u);
    EXPECT_TRUE(machine.Launches().empty()) << "a second copy was started";
    EXPECT_EQ(machine.Content(Target), NewBytes);
    EXPECT_THAT(machine.FilesEndingWith(u".QUIVEN-TMP"), IsEmpty());
    EXPECT_FALSE(machine.Exists(Instruction));
  }
}

TEST_F(RunTest, SourceChangedDuringTheNoticeIsStagedAgain) {
  // The caller finished a newer download while the user read the notice: the swap brings what is there now.
  platform.WhileNoticeShown([this] { platform.AddFile(Source, "newer version"); });

  const RunResult result = Run(UpdatePlan{.NotifyUser = true, .SourcePath = Source, .TargetPath = Target});

  EXPECT_EQ(result.Outcome, UpdateOutcome::Replaced);
  EXPECT_EQ(platform.Content(Target), "newer version");
  EXPECT_EQ(platform.Calls(Op::CopyToNewFile), 2u);
  EXPECT_THAT(platform.FilesEndingWith(u".quiven-tmp"), IsEmpty());
}

TEST_F(RunTest, SourceRewrittenInPlaceWithTheSameSizeIsStagedAgain) {
  // Same size, later write: only the stamp tells.
  platform.WhileNoticeShown([this] { platform.AddFile(Source, "NEW VERSION"); });
  Run(UpdatePlan{.NotifyUser = true, .SourcePath = Source, .TargetPath = Target});
  EXPECT_EQ(platform.Content(Target), "NEW VERSION");
}

TEST_F(RunTest, SourceThatKeepsChangingIsNotSwappedIn) {
  // Written again at every copy: still being written, so possibly half a file. The old target stays. Every copy
  // counts towards the limit, the one made again right after the end too: where the ended program held the source
  // (its own download), the copy before the end met its lock, and the one right after the end is the second.
  for (const bool heldByTheProgram : {false, true}) {
    SCOPED_TRACE(heldByTheProgram ? "held by the program until its end" : "never held");
    FakePlatform fresh;
    SetUpMachine(fresh);
    fresh.OnCopyFrom([&fresh](std::uint32_t copy) { fresh.AddFile(Source, "part " + std::to_string(copy)); });
    if (heldByTheProgram) {
      fresh.AddProcess(12, u"App.exe", Target);
      fresh.Inject({.Operation = Op::CopyToNewFile,
                    .Last = test::Fault::Forever,
                    .Error = win_error::SharingViolation,
                    .Before = test::Moment::Call(Op::EndProcesses)});
    }

    const RunResult result = RunUpdate(UpdatePlan{.KillRunning = heldByTheProgram,
                                                  .LaunchAfter = true,
                                                  .NotifyUser = true,
                                                  .SourcePath = Source,
                                                  .TargetPath = Target},
                                       fresh);

    EXPECT_EQ(result.Outcome, UpdateOutcome::NotReplaced);
    EXPECT_EQ(result.Error, win_error::SharingViolation);
    EXPECT_EQ(fresh.Calls(Op::CopyToNewFile), 3u);
    EXPECT_EQ(fresh.Content(Target), OldBytes);
    EXPECT_THAT(fresh.FilesEndingWith(u".quiven-tmp"), IsEmpty());
    EXPECT_TRUE(LogHasEntry(fresh, "OpenWithShell C:\\Sys\\App.exe"));
    EXPECT_EQ(fresh.FaultsTriggered(), heldByTheProgram ? 1u : 0u) << "the lock met the copy before the end only";
  }
}

TEST_F(RunTest, SourceGoneAfterTheNoticeReplacesNothing) {
  // While the notice waits, a later update has already put a newer file in place and the restarted application
  // has removed its download folder. The staged copy of the source that is gone must not downgrade the target.
  platform.AddProcess(12, u"App.exe", Target);
  platform.WhileNoticeShown([this] {
    platform.RemoveFile(Source);
    platform.AddFile(Target, "newer version, from a later update");
    platform.AddProcess(30, u"App.exe", Target);  // that later update started it
  });

  const RunResult result = Run(Everything());

  EXPECT_EQ(result.Outcome, UpdateOutcome::NotReplaced);
  EXPECT_EQ(result.Error, win_error::FileNotFound);
  EXPECT_EQ(ExitCodeFor(result.Outcome), 1);
  EXPECT_EQ(platform.Content(Target), "newer version, from a later update");
  EXPECT_THAT(platform.FilesEndingWith(u".quiven-tmp"), IsEmpty());
  // No swap ahead, so the program that runs the newer version is not ended again.
  EXPECT_TRUE(platform.IsRunning(30));
  EXPECT_EQ(platform.Calls(Op::EndProcesses), 1u);
  EXPECT_EQ(platform.Calls(Op::MoveReplacing), 0u);
  EXPECT_FALSE(platform.Exists(Instruction));
}

TEST_F(RunTest, SourceGoneAfterTheNoticeWithoutKillReplacesNothing) {
  platform.WhileNoticeShown([this] { platform.RemoveFile(Source); });
  const RunResult result = Run(UpdatePlan{.NotifyUser = true, .SourcePath = Source, .TargetPath = Target});
  EXPECT_EQ(result.Outcome, UpdateOutcome::NotReplaced);
  EXPECT_EQ(result.Error, win_error::FileNotFound);
  EXPECT_EQ(platform.Content(Target), OldBytes);
  EXPECT_THAT(platform.FilesEndingWith(u".quiven-tmp"), IsEmpty());
}

TEST_F(RunTest, SourceWhoseStampCannotBeReadAfterTheNoticeIsCopiedAgain) {
  // Rewritten during the notice, and its stamp cannot be read right after it: nothing proves that the copy is
  // the source as it is now, so it is copied again, and that fresh copy is what goes in place.
  for (const std::uint32_t lastFailing : {1u, test::Fault::Forever}) {
    SCOPED_TRACE(lastFailing == 1 ? "stamp unreadable once" : "stamp unreadable from then on");
    FakePlatform fresh;
    SetUpMachine(fresh);
    fresh.WhileNoticeShown([&fresh] { fresh.AddFile(Source, "newer version"); });
    fresh.Inject({.Operation = Op::StampOf,
                  .Last = lastFailing,
                  .Error = win_error::AccessDenied,
                  .Path = Source,
                  .From = test::Moment::Notice()});

    const RunResult result =
        RunUpdate(UpdatePlan{.NotifyUser = true, .SourcePath = Source, .TargetPath = Target}, fresh);

    EXPECT_EQ(result.Outcome, UpdateOutcome::Replaced);
    EXPECT_EQ(fresh.Content(Target), "newer version");
    EXPECT_EQ(fresh.Calls(Op::CopyToNewFile), 2u);
    EXPECT_THAT(fresh.FilesEndingWith(u".quiven-tmp"), IsEmpty());
    EXPECT_EQ(fresh.UnreachedFaults(), 0u) << "no look after the notice failed";
  }
}

TEST_F(RunTest, SourceWhoseStampCouldNotBeReadAtItsCopyIsCopiedAgain) {
  // The stamp could not be read as the first copy began; the source is rewritten while the notice waits, and its
  // stamp can be read again after it. Nothing tells what the first copy was taken from, so it is not taken as
  // the source as it is now: the rewritten file goes in place. Every look at the source's stamp before its first
  // copy fails (the check for a request carried out before looks too), and the one that the copy began with is
  // among them.
  platform.Inject({.Operation = Op::StampOf,
                   .Last = test::Fault::Forever,
                   .Path = Source,
                   .Before = test::Moment::Call(Op::CopyToNewFile)});
  platform.WhileNoticeShown([this] { platform.AddFile(Source, "newer version"); });

  const RunResult result = Run(UpdatePlan{.NotifyUser = true, .SourcePath = Source, .TargetPath = Target});

  EXPECT_EQ(result.Outcome, UpdateOutcome::Replaced);
  EXPECT_EQ(platform.Content(Target), "newer version");
  EXPECT_EQ(platform.Calls(Op::CopyToNewFile), 2u);
  EXPECT_THAT(platform.FilesEndingWith(u".quiven-tmp"), IsEmpty());
  // The look that the first copy began with is the one that failed.
  const auto& log = platform.Log();
  const auto copy = std::find_if(log.begin(), log.end(), [](const std::string& e) { return e.starts_with("Copy"); });
  const auto look = std::find_if(std::make_reverse_iterator(copy), log.rend(),
                                 [](const std::string& e) { return e.starts_with("StampOf C:\\Sys\\new\\"); });
  ASSERT_NE(look, log.rend());
  EXPECT_EQ(*look, "StampOf C:\\Sys\\new\\App.exe !fails 5");
}

// App.exe held its download, so it was ended; the copy after the end still fails, on a lock that does not clear or
// on a full disk. The update is known to fail now: nobody is told of it, and R starts App.exe again.
TEST_F(RunTest, ACopyThatFailsAfterTheEndIsAnnouncedToNoOne) {
  for (const WinError error : {win_error::SharingViolation, win_error::DiskFull}) {
    for (const bool launch : {false, true}) {
      SCOPED_TRACE(std::to_string(error) + (launch ? " with R" : " without R"));
      FakePlatform fresh;
      SetUpMachine(fresh);
      fresh.AddProcess(12, u"App.exe", Target);
      fresh.Inject({Op::CopyToNewFile, 1, 1, win_error::SharingViolation});
      fresh.Inject({Op::CopyToNewFile, 2, test::Fault::Forever, error});

      const RunResult result = RunUpdate(UpdatePlan{.KillRunning = true,
                                                    .LaunchAfter = launch,
                                                    .NotifyUser = true,
                                                    .SourcePath = Source,
                                                    .TargetPath = Target},
                                         fresh);

      EXPECT_EQ(result.Outcome, UpdateOutcome::NotReplaced);
      EXPECT_EQ(result.Error, error);
      EXPECT_FALSE(fresh.IsRunning(12));
      EXPECT_THAT(fresh.Notices(), IsEmpty());
      EXPECT_EQ(fresh.Calls(Op::EndProcesses), 1u);
      EXPECT_EQ(fresh.Calls(Op::OpenWithShell), launch ? 1u : 0u);
      EXPECT_EQ(fresh.Content(Target), OldBytes);
    }
  }
}

// Without K nothing can clear the lock but its holder: the copy waits for it within its bound, and past it the
// update is known to fail, announced to no one.
TEST_F(RunTest, WithoutKASourceLockedPastItsBoundIsAnnouncedToNoOne) {
  platform.Inject({Op::CopyToNewFile, 1, test::Fault::Forever, win_error::SharingViolation});
  const auto began = platform.Clock();

  const RunResult result =
      Run(UpdatePlan{.LaunchAfter = true, .NotifyUser = true, .SourcePath = Source, .TargetPath = Target});

  EXPECT_EQ(result.Error, win_error::SharingViolation);
  EXPECT_GE(platform.Clock() - began, SourceRetryBound);
  EXPECT_THAT(platform.Notices(), IsEmpty());
  EXPECT_EQ(platform.Content(Target), OldBytes);
}

// --- An update known to fail -------------------------------------------------------------------------------------

// The copy could not be staged for a reason that no wait clears: the update cannot happen, so App.exe is not ended
// (its user would lose unsaved work for nothing) and nobody is told that an update is coming. R starts the target
// where the caller may have closed itself and count on it; with K, not beside the copy that still runs.
TEST(KnownToFail, EndsNothingAndAnnouncesNothing) {
  struct Case {
    const char* What;
    WinError CopyError;  // of every copy; Success: the copy would succeed
    bool TargetReadOnly;
    WinError Expected;
  };
  using namespace win_error;
  const Case cases[] = {
      {"no right to write in the target's folder, or to read the source", AccessDenied, false, AccessDenied},
      {"the target's folder is missing", PathNotFound, false, PathNotFound},
      {"the disk is full", DiskFull, false, DiskFull},
      {"the disk is full (at the handle)", HandleDiskFull, false, HandleDiskFull},
      {"the source went between the look and the copy", FileNotFound, false, FileNotFound},
      {"every temporary name is taken", FileAlreadyExists, false, FileAlreadyExists},
  };
  for (const Case& c : cases) {
    for (const bool kill : {false, true}) {
      for (const bool notify : {false, true}) {
        for (const bool launch : {false, true}) {
          SCOPED_TRACE(std::string(c.What) + (kill ? " K" : "") + (notify ? " V" : "") + (launch ? " R" : ""));
          FakePlatform fresh;
          SetUpMachine(fresh);
          fresh.AddFile(Target, OldBytes, c.TargetReadOnly);
          fresh.AddProcess(12, u"App.exe", Target);
          if (c.CopyError != Success) fresh.Inject({Op::CopyToNewFile, 1, test::Fault::Forever, c.CopyError});

          const RunResult result = RunUpdate(UpdatePlan{.KillRunning = kill,
                                                        .LaunchAfter = launch,
                                                        .NotifyUser = notify,
                                                        .SourcePath = Source,
                                                        .TargetPath = Target},
                                             fresh);

          EXPECT_EQ(result.Outcome, UpdateOutcome::NotReplaced);
          EXPECT_EQ(result.Error, c.Expected);
          EXPECT_TRUE(fresh.IsRunning(12));
          EXPECT_EQ(fresh.Calls(Op::EndProcesses), 0u);
          EXPECT_THAT(fresh.Notices(), IsEmpty());
          EXPECT_EQ(fresh.Calls(Op::OpenWithShell), launch && !kill ? 1u : 0u);
          EXPECT_EQ(fresh.Content(Target), OldBytes);
          EXPECT_THAT(fresh.FilesEndingWith(u".quiven-tmp"), IsEmpty());
          EXPECT_FALSE(fresh.Exists(Instruction));
        }
      }
    }
  }
}

// A lock on the source is not final: the program about to be ended may be what holds it. The first copy meets
// it without waiting; the program is ended, and the copy is made again after the end, waiting for the lock within
// its bound, before the notice. Where the lock clears, the user is told and the update happens; where it does not,
// it is known to fail, nobody is told, and R starts the program again.
TEST(KnownToFail, ALockOnTheSourceIsNot) {
  for (const WinError lock : {win_error::SharingViolation, win_error::LockViolation}) {
    for (const bool clears : {true, false}) {
      SCOPED_TRACE(std::to_string(lock) + (clears ? ", cleared by the end" : ", held for good"));
      FakePlatform fresh;
      SetUpMachine(fresh);
      fresh.AddProcess(12, u"App.exe", Target);
      fresh.Inject({Op::CopyToNewFile, 1, clears ? 1 : test::Fault::Forever, lock});

      const RunResult result = RunUpdate(Everything(), fresh);

      EXPECT_EQ(result.Outcome, clears ? UpdateOutcome::Replaced : UpdateOutcome::NotReplaced);
      EXPECT_EQ(result.Error, clears ? win_error::Success : lock);
      EXPECT_FALSE(fresh.IsRunning(12));
      EXPECT_EQ(fresh.Notices().size(), clears ? 1u : 0u);
      EXPECT_EQ(fresh.Calls(Op::OpenWithShell), 1u);
      EXPECT_EQ(fresh.Content(Target), clears ? NewBytes : OldBytes);
      EXPECT_THAT(fresh.FilesEndingWith(u".quiven-tmp"), IsEmpty());
    }
  }
}

TEST_F(RunTest, ProgramStartedAgainDuringTheNoticeIsEndedBeforeTheSwap) {
  // A user or a watchdog starts App.exe again while the notice waits; its image would block the swap, and the
  // launch afterwards would make a second copy.
  platform.AddProcess(12, u"App.exe", Target);
  platform.WhileNoticeShown([this] { platform.AddProcess(30, u"App.exe", Target); });

  const RunResult result = Run(Everything());

  EXPECT_EQ(result.Outcome, UpdateOutcome::Replaced);
  EXPECT_FALSE(platform.IsRunning(30));
  EXPECT_TRUE(LogHas("EndProcesses 30 within 5000"));
  EXPECT_EQ(platform.Content(Target), NewBytes);
}

TEST_F(RunTest, WithoutKillAProgramStartedDuringTheNoticeIsLeftRunning) {
  platform.WhileNoticeShown([this] { platform.AddProcess(30, u"App.exe"); });
  Run(UpdatePlan{.NotifyUser = true, .SourcePath = Source, .TargetPath = Target});
  EXPECT_TRUE(platform.IsRunning(30));
  EXPECT_EQ(platform.Calls(Op::ListProcesses), 0u);
}

// --- Which processes are ended -----------------------------------------------------------------------------------

TEST_F(RunTest, OwnProcessIsNeverEnded) {
  // A caller that updates the updater itself: another running copy of it is ended, this one is not.
  platform.AddProcess(30, u"QUIVEN.EXE");
  KillProcessesByName(u"Quiven.exe", platform);
  EXPECT_TRUE(platform.IsRunning(FakePlatform::OwnProcessId));
  EXPECT_FALSE(platform.IsRunning(30));
  EXPECT_TRUE(LogHas("EndProcesses 30 within 5000"));
}

TEST_F(RunTest, NothingMatchingMeansNothingEnded) {
  platform.AddProcess(12, u"Other.exe");
  KillProcessesByName(u"App.exe", platform);
  EXPECT_EQ(platform.Calls(Op::EndProcesses), 0u);
  EXPECT_TRUE(platform.IsRunning(12));
}

TEST(KillProcessesByName, MatchesAsciiLettersWithoutCase) {
  struct Case {
    std::u16string Image, Name;
    bool Ends;
  };
  const Case cases[] = {
      {u"APP.exe", u"app.EXE", true},
      {u"C:\\Sys\\App.exe", u"App.exe", true},  // an image given with its folder: its file name counts
      {u"Sub\\App.exe", u"Sub\\App.exe", true},  // failing that, the whole image name
      {u"\u00c1pp.exe", u"\u00e1pp.exe", false},  // non-ASCII letters keep their case
      {u"\u00c1pp.exe", u"\u00c1PP.EXE", true},
      {u"App.exe", u"App_new.exe", false},
      {u"App.exe ", u"App.exe", false},
      {u"App", u"App.exe", false},
  };
  for (const Case& c : cases) {
    FakePlatform platform;
    platform.AddProcess(40, c.Image);
    KillProcessesByName(c.Name, platform);
    EXPECT_EQ(!platform.IsRunning(40), c.Ends) << test::Narrow(c.Image) << " vs " << test::Narrow(c.Name);
  }
}

TEST_F(RunTest, NewFileWithAnotherNameLeavesTheRunningTargetInPlace) {
  // App_new.exe names the processes to end, so a running App.exe goes on and keeps its file busy.
  const std::u16string source = u"C:\\Sys\\new\\App_new.exe";
  platform.AddFile(source, NewBytes);
  platform.AddProcess(12, u"App.exe", Target);
  platform.AddProcess(13, u"App_new.exe");

  const RunResult result =
      Run(UpdatePlan{.KillRunning = true, .LaunchAfter = true, .SourcePath = source, .TargetPath = Target});

  EXPECT_FALSE(platform.IsRunning(13));
  EXPECT_TRUE(platform.IsRunning(12));
  EXPECT_EQ(result.Outcome, UpdateOutcome::NotReplaced);
  EXPECT_EQ(result.Error, win_error::AccessDenied);
  EXPECT_EQ(ExitCodeFor(result.Outcome), 1);
  EXPECT_EQ(platform.Content(Target), OldBytes);
  // No copy is left, and no second name: none is made while a copy of the program still runs the old file.
  EXPECT_THAT(platform.FilesEndingWith(u".quiven-tmp"), IsEmpty());
  EXPECT_FALSE(platform.Exists(Instruction));
}

TEST_F(RunTest, ProcessThatCannotBeEndedKeepsItsFile) {
  platform.AddProcess(12, u"App.exe", Target);
  platform.MakeUnendable(12);
  const RunResult result = Run(UpdatePlan{.KillRunning = true, .SourcePath = Source, .TargetPath = Target});
  EXPECT_EQ(result.Outcome, UpdateOutcome::NotReplaced);
  EXPECT_EQ(platform.Content(Target), OldBytes);
}

TEST(ExitCodeFor, OnlyAFailedReplacementIsAnError) {
  EXPECT_EQ(ExitCodeFor(UpdateOutcome::Replaced), 0);
  EXPECT_EQ(ExitCodeFor(UpdateOutcome::NothingAsked), 0);
  EXPECT_EQ(ExitCodeFor(UpdateOutcome::AlreadyInPlace), 0);
  EXPECT_EQ(ExitCodeFor(UpdateOutcome::NotReplaced), 1);
}

// What a run killed while the old target had its second name leaves, and what the next run's clean-up does with
// it: only a name of ours goes, never the target's own, and nothing of any file changes (no attribute is taken
// off through a name that the file shares with the target).
TEST(SecondNames, TheCleanUpRemovesADeadRunsSecondNameAndNothingElse) {
  const std::u16string dead = u"C:\\Sys\\App.exe.99-1.quiven-tmp";
  struct Case {
    const char* What;
    std::function<void(FakePlatform&)> Arrange;
    bool Removed;
  };
  const Case cases[] = {
      {"killed before the swap: a second name of the target", [&](FakePlatform& m) { m.AddHardLink(dead, Target); },
       true},
      {"killed after the swap: the old file alone under our name", [&](FakePlatform& m) { m.AddFile(dead, OldBytes); },
       true},
      {"the second name of a read-only target: its attribute stays, and so does the name",
       [&](FakePlatform& m) {
         m.SetReadOnly(Target, true);
         m.AddHardLink(dead, Target);
       },
       false},
      {"a name of ours that is a second name of another file",
       [&](FakePlatform& m) {
         m.AddFile(u"C:\\Sys\\Ledger.dat", "someone's");
         m.AddHardLink(dead, u"C:\\Sys\\Ledger.dat");
       },
       false},
      {"a name of ours that is a symbolic link to the target", [&](FakePlatform& m) { m.AddSymbolicLink(dead, Target); },
       false},
      {"its run is still at work", [&](FakePlatform& m) {
         m.AddHardLink(dead, Target);
         m.AddProcess(99, u"Quiven.exe");
       },
       false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.What);
    FakePlatform machine;
    SetUpMachine(machine);
    c.Arrange(machine);
    const auto before = machine.Files();

    TemporaryFiles names;
    ClearLeftovers(Target, names, machine);

    const auto after = machine.Files();
    EXPECT_EQ(machine.Exists(dead), !c.Removed);
    EXPECT_EQ(machine.Calls(Op::ClearReadOnly), 0u);
    for (const auto& [key, state] : before) {
      if (key == test::UpperCaseKey(dead)) continue;
      ASSERT_TRUE(after.contains(key)) << test::Narrow(key);
      FakePlatform::FileState expected = state;
      // A name of a file with several goes: the file keeps the others, one name fewer.
      if (c.Removed && state.Names > 1 && key == test::UpperCaseKey(Target)) --expected.Names;
      EXPECT_EQ(after.at(key), expected) << test::Narrow(key);
    }
  }
}

// A run whose swap does not happen takes its second name off the target again, before R starts the old version;
// one whose second name cannot be made swaps as it always did.
TEST(SecondNames, GoneAgainWhereNothingWasSwappedAndNeverNeeded) {
  struct Case {
    const char* What;
    std::function<void(FakePlatform&)> Arrange;
    UpdateOutcome Outcome;
  };
  const Case cases[] = {
      {"the swap fails", [](FakePlatform& m) { m.Inject({Op::MoveReplacing, 1, test::Fault::Forever, win_error::DiskFull}); },
       UpdateOutcome::NotReplaced},
      {"the source is gone during the notice",
       [](FakePlatform& m) { m.WhileNoticeShown([&m] { m.Delete(Source); }); }, UpdateOutcome::NotReplaced},
      {"no second name can be made (FAT)",
       [](FakePlatform& m) { m.Inject({Op::MakeHardLink, 1, test::Fault::Forever, 1}); }, UpdateOutcome::Replaced},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.What);
    FakePlatform machine;
    SetUpMachine(machine);
    machine.AddProcess(12, u"App.exe", Target);
    c.Arrange(machine);

    EXPECT_EQ(RunUpdate(Everything(), machine).Outcome, c.Outcome);

    EXPECT_THAT(machine.FilesEndingWith(u".quiven-tmp"), IsEmpty());
    EXPECT_EQ(machine.Files().at(test::UpperCaseKey(Target)).Names, 1u);
    const auto& log = machine.Log();
    // A name made for a swap that then failed goes before R starts the old version, whose image would hold it. One is
    // made only right before the swap: where the run stops before it, none is.
    if (LogHasEntry(log, "MakeHardLink C:\\Sys\\App.exe -> C:\\Sys\\App.exe.7-1.quiven-tmp") &&
        c.Outcome == UpdateOutcome::NotReplaced) {
      EXPECT_LT(IndexOf(log, "RemoveFile C:\\Sys\\App.exe.7-1.quiven-tmp"), IndexOf(log, "OpenWithShell"));
    }
    if (std::string_view(c.What) == "the source is gone during the notice") {
      EXPECT_FALSE(LogHasEntry(log, "MakeHardLink C:\\Sys\\App.exe -> C:\\Sys\\App.exe.7-1.quiven-tmp"));
    }
  }
}

// A run ended between its swap and the removal of the old file's second name leaves that name and its request;
// the next run finds the request carried out, and removes the name all the same, ending nothing and telling
// nobody.
TEST(SecondNames, ARequestFoundCarriedOutStillRemovesTheDeadRunsSecondName) {
  FakePlatform machine;
  machine.AddFile(Instruction, "");
  machine.AddFile(Source, NewBytes);
  machine.AddFile(Target, NewBytes);
  machine.AddFile(u"C:\\Sys\\App.exe.99-1.quiven-tmp", OldBytes);  // the old file, its last name ours
  machine.AddProcess(12, u"App.exe", Target);

  EXPECT_EQ(RunUpdate(Everything(), machine).Outcome, UpdateOutcome::AlreadyInPlace);

  EXPECT_THAT(machine.FilesEndingWith(u".quiven-tmp"), IsEmpty());
  EXPECT_TRUE(machine.Ended().empty());
  EXPECT_TRUE(machine.Notices().empty());
  EXPECT_EQ(machine.Content(Target), NewBytes);
}

// A target that someone holds without allowing deletion keeps every name of its file as long as they hold it: it
// gets no second name, and the swap meets the hold as it always did, whether the hold clears in time or not.
TEST(SecondNames, NoneForATargetHeldWithoutDeleteSharing) {
  for (const bool clears : {true, false}) {
    SCOPED_TRACE(clears ? "held for a moment" : "held for good");
    FakePlatform machine;
    SetUpMachine(machine);
    machine.Hold(Target, clears ? std::optional(machine.Clock() + std::chrono::milliseconds(500)) : std::nullopt);

    const RunResult result = RunUpdate(UpdatePlan{.SourcePath = Source, .TargetPath = Target}, machine);

    EXPECT_EQ(result.Outcome, clears ? UpdateOutcome::Replaced : UpdateOutcome::NotReplaced);
    EXPECT_EQ(machine.Calls(Op::MakeHardLink), 0u);
    EXPECT_THAT(machine.FilesEndingWith(u".quiven-tmp"), IsEmpty());
  }
}

}  // namespace
}  // namespace quiven
