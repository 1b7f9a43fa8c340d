// Staging: the copy of the source beside the target under a temporary name of ours, the tries at a locked source or
// a share that does not answer, the names tried, and the clean-up of what earlier runs left there.

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <chrono>
#include <functional>
#include <optional>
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

using test::Everything;
using test::FakePlatform;
using test::IndexOf;
using test::Instruction;
using test::LogHasEntry;
using test::OldBytes;
using test::Op;
using test::RunTest;
using test::SetUpMachine;
using test::Source;
using test::Target;
using testing::ElementsAre;
using testing::HasSubstr;
using testing::IsEmpty;
using testing::Not;
const std::string NewBytes = "new version";

// A scanner holds every fresh file, shared for delete: once removed, a file's name stays taken until the scanner
// lets go, and creating a file under it fails with access denied (Windows' answer before 10 1903, and on FAT,
// exFAT and network shares; Wine answers "exists"). A run never tries one of its temporary names twice, and a
// name of ours that it removed itself answering access denied is passed over.
TEST(TemporaryNames, NoNameIsTriedTwiceInOneRun) {
  struct Case {
    const char* What;
    std::function<void(FakePlatform&)> Arrange;
    std::vector<std::string> Copies;  // the temporary names copied to, in order
  };
  const Case cases[] = {
      {"the source changed during the notice: its first copy is removed",
       [](FakePlatform& machine) {
         machine.WhileNoticeShown([&machine] { machine.AddFile(Source, "newer version"); });
       },
       {"7-0", "7-1"}},
      {"the source was locked at the copy, three times",
       [](FakePlatform& machine) { machine.Inject({Op::CopyToNewFile, 1, 3, win_error::SharingViolation}); },
       {"7-0", "7-1", "7-2", "7-3"}},
      {"the leftover of an earlier run with our id was removed",
       [](FakePlatform& machine) { machine.AddFile(u"C:\\Sys\\App.exe.7-0.quiven-tmp", "left over"); },
       {"7-0", "7-1"}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.What);
    FakePlatform machine;
    SetUpMachine(machine);
    machine.HoldRemovedNames();
    c.Arrange(machine);

    const RunResult result =
        RunUpdate(UpdatePlan{.NotifyUser = true, .SourcePath = Source, .TargetPath = Target}, machine);

    EXPECT_EQ(result.Outcome, UpdateOutcome::Replaced);
    EXPECT_EQ(machine.Content(Target), machine.Content(Source));
    std::vector<std::string> copies;
    for (const std::string& entry : machine.Log()) {
      if (!entry.starts_with("CopyToNewFile")) continue;
      const std::size_t counter = entry.find("App.exe.") + 8;
      copies.push_back(entry.substr(counter, entry.find(".quiven-tmp") - counter));
    }
    EXPECT_EQ(copies, c.Copies);
    EXPECT_THAT(machine.FilesEndingWith(u".quiven-tmp"), IsEmpty());
  }
}

TEST(FailedCopy, RemovesNothingThatItDidNotMake) {
  // On a share, another machine's updater that happens to have our process id stages its copy for the same
  // target. Our copy meets a source that is locked for good: it fails before it makes anything, and the name's
  // file is not ours to remove. (What a failed copy did make, the platform removes itself.)
  const std::u16string target = u"N:\\Sys\\App.exe";
  const std::u16string theirs = u"N:\\Sys\\App.exe.7-0.quiven-tmp";
  FakePlatform platform;
  platform.MapNetworkDrive(u"N:");
  SetUpMachine(platform, target);
  platform.AddFile(theirs, "their copy, being written");
  platform.Inject({Op::CopyToNewFile, 1, test::Fault::Forever, win_error::SharingViolation});

  const RunResult result = RunUpdate(UpdatePlan{.SourcePath = Source, .TargetPath = target}, platform);

  EXPECT_EQ(result.Outcome, UpdateOutcome::NotReplaced);
  EXPECT_EQ(result.Error, win_error::SharingViolation);
  EXPECT_EQ(platform.Content(theirs), "their copy, being written");
  EXPECT_EQ(platform.Calls(Op::RemoveFile), 0u);
  EXPECT_EQ(platform.Content(target), OldBytes);
}

// --- What clears by itself, and what is the source's verdict ------------------------------------------------------

// A scanner opens our fresh copy as it is written and holds it without sharing: the copy fails on a lock of ours,
// not on the source. The failed copy goes before the next try (and, held still, before the run ends), so the tries
// leave nothing behind, and the lock is waited for before anything is ended, whether or not K follows.
TEST(StagingLocks, ALockOnOurOwnFreshCopyLeavesNothingBehind) {
  for (const bool kill : {false, true}) {
    SCOPED_TRACE(kill ? "with K" : "without K");
    FakePlatform machine;
    SetUpMachine(machine);
    machine.AddProcess(12, u"App.exe", Target);
    // Three tries in turn meet the scanner, each holding its copy for a while after the failure.
    machine.Inject({Op::CopyToNewFile, 1, 3, win_error::SharingViolation, true, true, std::chrono::milliseconds(250)});

    const RunResult result = RunUpdate(
        UpdatePlan{.KillRunning = kill, .NotifyUser = true, .SourcePath = Source, .TargetPath = Target}, machine);

    EXPECT_EQ(result.Outcome, kill ? UpdateOutcome::Replaced : UpdateOutcome::NotReplaced);
    EXPECT_EQ(machine.Calls(Op::CopyToNewFile), 4u);
    EXPECT_THAT(machine.FilesEndingWith(u".quiven-tmp"), IsEmpty());
    // The end came only once the copy was staged: at most as long as the program is down.
    if (kill) {
      const auto& log = machine.Log();
      EXPECT_LT(IndexOf(log, "MoveReplacing"), log.size());
      EXPECT_LT(IndexOf(log, "CopyToNewFile C:\\Sys\\new\\App.exe -> C:\\Sys\\App.exe.7-3.quiven-tmp"),
                IndexOf(log, "EndProcesses"));
    }
  }
}

// A source on a share whose server does not answer for a moment (53, 64, 121, ...) says nothing of the source: that
// is waited for before anything is ended. Where it answers in time the update goes on; where it does not, the update
// is known to fail, and nothing is ended (it is not taken for a missing source, whose road ends the program).
TEST(StagingLocks, TheNetworksMomentIsWaitedForBeforeTheEnd) {
  struct Case {
    const char* What;
    Op Where;
    WinError Error;
    bool Clears;
  };
  const Case cases[] = {
      {"the source cannot be looked at, then can", Op::ProbeFile, win_error::BadNetPath, true},
      {"the source cannot be looked at in time", Op::ProbeFile, win_error::BadNetPath, false},
      {"the connection drops while the source is copied, then comes back", Op::CopyToNewFile,
       win_error::NetNameDeleted, true},
      {"the connection does not come back in time", Op::CopyToNewFile, win_error::NetNameDeleted, false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.What);
    FakePlatform machine;
    SetUpMachine(machine);
    machine.AddProcess(12, u"App.exe", Target);
    test::Fault fault{c.Where, 1, 1, c.Error};
    fault.Until = machine.Clock() + (c.Clears ? std::chrono::milliseconds(800) : std::chrono::hours(1));
    machine.Inject(fault);

    const RunResult result = RunUpdate(Everything(), machine);

    EXPECT_EQ(result.Outcome, c.Clears ? UpdateOutcome::Replaced : UpdateOutcome::NotReplaced);
    EXPECT_EQ(result.Error, c.Clears ? win_error::Success : c.Error);
    EXPECT_EQ(machine.IsRunning(12), !c.Clears);
    EXPECT_EQ(machine.Notices().size(), c.Clears ? 1u : 0u);
    if (c.Clears) {
      // Waited for before the end, not after it.
      const auto& log = machine.Log();
      EXPECT_LT(IndexOf(log, "Pause"), IndexOf(log, "EndProcesses"));
    }
  }
}

// Every error by which Windows tells of a network that does not answer for a moment is waited for, at the look at
// the source and at its copy alike: any one of them taken for the source's verdict would end a run that a second's
// wait saves (a missing source's road even ends the program).
TEST(StagingLocks, EachOfTheNetworksErrorsIsWaitedFor) {
  struct Case {
    const char* What;
    WinError Error;
  };
  const Case cases[] = {
      {"ERROR_REM_NOT_LIST", 51},
      {"ERROR_BAD_NETPATH", 53},
      {"ERROR_NETWORK_BUSY", 54},
      {"ERROR_DEV_NOT_EXIST", 55},
      {"ERROR_BAD_NET_RESP", 58},
      {"ERROR_UNEXP_NET_ERR", 59},
      {"ERROR_NETNAME_DELETED", 64},
      {"ERROR_SEM_TIMEOUT", 121},
      {"ERROR_NO_NETWORK", 1222},
      {"ERROR_NETWORK_UNREACHABLE", 1231},
      {"ERROR_HOST_UNREACHABLE", 1232},
      {"ERROR_CONNECTION_ABORTED", 1236},
  };
  for (const Case& c : cases) {
    for (const Op where : {Op::ProbeFile, Op::CopyToNewFile}) {
      SCOPED_TRACE(std::string(c.What) + (where == Op::ProbeFile ? " at the look at the source" : " at the copy"));
      FakePlatform machine;
      SetUpMachine(machine);
      machine.AddProcess(12, u"App.exe", Target);
      test::Fault fault{where, 1, 1, c.Error};
      fault.Until = machine.Clock() + std::chrono::milliseconds(800);
      machine.Inject(fault);

      const RunResult result = RunUpdate(Everything(), machine);

      EXPECT_EQ(result.Outcome, UpdateOutcome::Replaced);
      EXPECT_EQ(result.Error, win_error::Success);
      EXPECT_FALSE(machine.IsRunning(12));
    }
  }
}

// --- The copy from a locked source -------------------------------------------------------------------------------

TEST_F(RunTest, SourceLockThatClearsIsWaitedFor) {
  // A scanner reads the fresh download for 800 ms.
  for (const bool kill : {false, true}) {
    SCOPED_TRACE(kill ? "with K" : "without K");
    FakePlatform fresh;
    SetUpMachine(fresh);
    fresh.Inject({Op::CopyToNewFile, 1, 8, win_error::SharingViolation});
    const auto start = fresh.Clock();

    const RunResult result =
        RunUpdate(UpdatePlan{.KillRunning = kill, .SourcePath = Source, .TargetPath = Target}, fresh);

    EXPECT_EQ(result.Outcome, UpdateOutcome::Replaced);
    EXPECT_EQ(fresh.Content(Target), NewBytes);
    EXPECT_EQ(fresh.Calls(Op::CopyToNewFile), 9u);
    EXPECT_LE(fresh.Clock() - start, std::chrono::milliseconds(1000));
  }
}

TEST_F(RunTest, SourceLockedForGoodGivesUpAtTheBound) {
  for (const bool kill : {false, true}) {
    SCOPED_TRACE(kill ? "with K" : "without K");
    FakePlatform fresh;
    SetUpMachine(fresh);
    fresh.AddProcess(12, u"App.exe", Target);
    fresh.Inject({Op::CopyToNewFile, 1, test::Fault::Forever, win_error::LockViolation});
    const auto start = fresh.Clock();

    const RunResult result = RunUpdate(
        UpdatePlan{.KillRunning = kill, .LaunchAfter = true, .SourcePath = Source, .TargetPath = Target}, fresh);

    EXPECT_EQ(result.Outcome, UpdateOutcome::NotReplaced);
    EXPECT_EQ(result.Error, win_error::LockViolation);
    EXPECT_EQ(fresh.Content(Target), OldBytes);
    EXPECT_THAT(fresh.FilesEndingWith(u".quiven-tmp"), IsEmpty());
    // Ten seconds in all, in short pauses, once: not once before the end and again after it.
    EXPECT_GE(fresh.Clock() - start, std::chrono::milliseconds(9900));
    EXPECT_LE(fresh.Clock() - start, std::chrono::milliseconds(10200));
    EXPECT_EQ(fresh.IsRunning(12), !kill);
    EXPECT_EQ(fresh.Calls(Op::OpenWithShell), 1u);
  }
}

TEST_F(RunTest, SourceErrorsThatCannotClearAreNotRetried) {
  for (const WinError error : {win_error::AccessDenied, win_error::DiskFull, win_error::PathNotFound}) {
    FakePlatform fresh;
    SetUpMachine(fresh);
    fresh.Inject({Op::CopyToNewFile, 1, test::Fault::Forever, error});
    const RunResult result =
        RunUpdate(UpdatePlan{.KillRunning = true, .SourcePath = Source, .TargetPath = Target}, fresh);
    EXPECT_EQ(result.Error, error);
    EXPECT_EQ(fresh.Calls(Op::CopyToNewFile), 1u) << error;
    EXPECT_THAT(fresh.Log(), Not(testing::Contains(testing::StartsWith("Pause")))) << error;
  }
}

// --- Leftovers of earlier runs -----------------------------------------------------------------------------------

TEST(ClearingLeftovers, RemovesOnlyTheTemporariesOfThisTargetWhoseUpdaterIsGone) {
  // Process 7 is this run, 40 and 4000000000 other updaters at work, 41 a program that took the id of a dead
  // updater.
  struct Case {
    std::u16string Name;
    bool Removed;
    bool ReadOnly = false;
  };
  const Case cases[] = {
      {u"App.exe.99-0.quiven-tmp", true},            // its updater is gone
      // A copy of a read-only source, left by a run ended before it made the copy writable: ours all the same.
      {u"App.exe.98-0.quiven-tmp", true, true},
      {u"App.exe.40-1.quiven-tmp", false, true},     // read-only, and its updater is at work
      {u"App.exe.99-7.quiven-tmp", true},            // any counter
      {u"APP.EXE.99-1.QUIVEN-TMP", true},            // Windows names ignore the case of ASCII letters
      {u"App.exe.7-0.quiven-tmp", true},             // an earlier run with our id: it cannot be running
      {u"App.exe.40-0.quiven-tmp", false},           // an updater still at work
      {u"App.exe.41-0.quiven-tmp", false},           // the id is taken: kept until it is free
      {u"App.exe.quiven-tmp", false},                // not our form
      {u"App.exe.99.quiven-tmp", false},
      {u"App.exe.99-.quiven-tmp", false},
      {u"App.exe.-0.quiven-tmp", false},
      {u"App.exe.099-0.quiven-tmp", false},          // we never write a leading zero
      {u"App.exe.99-0.quiven-tmp.txt", false},
      {u"App.exe.99-0.quiven-tm", false},
      {u"App.ex.99-0.quiven-tmp", false},            // a cut name only where the target's name is too long
      {u"Other.exe.99-0.quiven-tmp", false},         // another target's
      {u"xApp.exe.99-0.quiven-tmp", false},
      // Windows gives process ids up to 4,294,967,295: ten digits, and so may a counter.
      {u"App.exe.1000000000-0.quiven-tmp", true},
      {u"App.exe.4294967295-0.quiven-tmp", true},
      {u"App.exe.99-4294967295.quiven-tmp", true},
      {u"App.exe.4000000000-0.quiven-tmp", false},   // an updater of ten digits at work
      {u"App.exe.4294967296-0.quiven-tmp", false},   // one past the largest id
      {u"App.exe.99999999999-0.quiven-tmp", false},  // no process id is that large
      {u"App.exe", false},
  };
  FakePlatform platform;
  SetUpMachine(platform);
  platform.AddProcess(40, u"Quiven.exe");
  platform.AddProcess(41, u"notepad.exe");
  platform.AddProcess(4000000000, u"Quiven.exe");
  platform.AddFile(u"C:\\Other\\App.exe.99-0.quiven-tmp", "another folder");
  for (const Case& c : cases) {
    if (c.Name != u"App.exe") platform.AddFile(u"C:\\Sys\\" + c.Name, "left over", c.ReadOnly);
  }

  const RunResult result = RunUpdate(UpdatePlan{.SourcePath = Source, .TargetPath = Target}, platform);

  EXPECT_EQ(result.Outcome, UpdateOutcome::Replaced);
  EXPECT_EQ(platform.Content(Target), NewBytes);
  for (const Case& c : cases) {
    EXPECT_EQ(!platform.Exists(u"C:\\Sys\\" + c.Name), c.Removed) << test::Narrow(c.Name);
  }
  EXPECT_TRUE(platform.Exists(u"C:\\Other\\App.exe.99-0.quiven-tmp"));
  // The attribute is cleared on the leftovers that go, never on a file that stays.
  EXPECT_EQ(platform.Calls(Op::ClearReadOnly), 1u);
  EXPECT_TRUE(platform.IsReadOnlyFile(u"C:\\Sys\\App.exe.40-1.quiven-tmp"));
}

TEST(ClearingLeftovers, LeavesNamesThatAreLinksOrOneOfSeveralNames) {
  // A name of our form, with a dead updater's id, that is a hard link to someone's file elsewhere, or a symbolic
  // link: no copy of ours. Its attribute belongs to that file, which would lose it; and the link is someone's.
  struct Case {
    const char* What;
    bool Symbolic;
    bool ReadOnly;
  };
  const Case cases[] = {
      {"a hard link to a read-only file", false, true},
      {"a hard link to a file", false, false},
      {"a symbolic link to a read-only file", true, true},
      {"a symbolic link to a file", true, false},
  };
  const std::u16string link = u"C:\\Sys\\App.exe.99-0.quiven-tmp";
  const std::u16string theirs = u"C:\\Data\\Ledger.dat";
  const std::u16string ours = u"C:\\Sys\\App.exe.98-0.quiven-tmp";
  for (const Case& c : cases) {
    SCOPED_TRACE(c.What);
    FakePlatform platform;
    SetUpMachine(platform);
    platform.AddFile(theirs, "someone's data", c.ReadOnly);
    if (c.Symbolic) {
      platform.AddSymbolicLink(link, theirs);
    } else {
      platform.AddHardLink(link, theirs);
    }
    platform.AddFile(ours, "left over", /*readOnly=*/true);

    const RunResult result = RunUpdate(UpdatePlan{.SourcePath = Source, .TargetPath = Target}, platform);

    EXPECT_EQ(result.Outcome, UpdateOutcome::Replaced);
    EXPECT_EQ(platform.Content(theirs), "someone's data");
    EXPECT_EQ(platform.IsReadOnlyFile(theirs), c.ReadOnly);
    EXPECT_EQ(platform.Content(link), "someone's data");
    EXPECT_FALSE(platform.Exists(ours));  // a plain leftover of one name goes, read-only as it was
    EXPECT_FALSE(LogHasEntry(platform, "ClearReadOnly " + test::Narrow(link)));
    EXPECT_FALSE(LogHasEntry(platform, "RemoveFile " + test::Narrow(link)));
  }
}

TEST(ClearingLeftovers, KeepsEveryLeftoverOnANetworkShare) {
  // Another machine's updater may be staging its copy for the same target right now; its process id means
  // nothing in this machine's list, so whether it is dead cannot be known.
  const std::u16string targets[] = {u"\\\\server\\share\\Sys\\App.exe", u"N:\\Sys\\App.exe",
                                    u"\\\\?\\UNC\\server\\share\\Sys\\App.exe"};
  for (const std::u16string& target : targets) {
    SCOPED_TRACE(test::Narrow(target));
    const std::u16string leftover = target + u".99-0.quiven-tmp";
    FakePlatform platform;
    platform.MapNetworkDrive(u"N:");
    SetUpMachine(platform, target);
    platform.AddFile(leftover, "another machine's copy, being written");

    const RunResult result = RunUpdate(UpdatePlan{.SourcePath = Source, .TargetPath = target}, platform);

    EXPECT_EQ(result.Outcome, UpdateOutcome::Replaced);
    EXPECT_EQ(platform.Content(target), NewBytes);
    EXPECT_EQ(platform.Content(leftover), "another machine's copy, being written");
    EXPECT_EQ(platform.Calls(Op::FilesIn), 0u);
  }
}

TEST(ClearingLeftovers, RecognisesTheCutNameOfALongTarget) {
  // A name so long that the temporary one had to be cut: recognised by the same cut, and nothing shorter.
  const std::u16string longName = std::u16string(245, u'n') + u".exe";
  const std::u16string target = u"C:\\Sys\\" + longName;
  const std::u16string cut = longName.substr(0, 255 - std::u16string(u".99-0.quiven-tmp").size());
  FakePlatform platform;
  SetUpMachine(platform, target);
  platform.AddFile(u"C:\\Sys\\" + cut + u".99-0.quiven-tmp", "left over");
  platform.AddFile(u"C:\\Sys\\" + cut.substr(1) + u".99-0.quiven-tmp", "not ours");

  RunUpdate(UpdatePlan{.SourcePath = Source, .TargetPath = target}, platform);

  EXPECT_FALSE(platform.Exists(u"C:\\Sys\\" + cut + u".99-0.quiven-tmp"));
  EXPECT_TRUE(platform.Exists(u"C:\\Sys\\" + cut.substr(1) + u".99-0.quiven-tmp"));
  EXPECT_EQ(platform.Content(target), NewBytes);
}

// A target whose name of 255 units ends in the suffix of a temporary copy of its own: of this very run's process
// id (whose leftovers are free of doubt), and of an id that no process has. It is never taken for a leftover, and
// no temporary name of the run is its name. With the source held for good the copy fails, and the target stays as
// it was; otherwise it is replaced by one swap, and no copy stays.
TEST(ClearingLeftovers, TheTargetIsNeverALeftoverHoweverItIsNamed) {
  for (const std::u16string suffix : {u".7-0.quiven-tmp", u".7-1.QUIVEN-TMP", u".4294967291-0.quiven-tmp"}) {
    for (const bool sourceHeld : {true, false}) {
      SCOPED_TRACE(test::Narrow(suffix) + (sourceHeld ? ", the source held for good" : ", the source free"));
      const std::u16string target = u"C:\\Sys\\" + std::u16string(255 - suffix.size(), u'z') + suffix;
      FakePlatform platform;
      SetUpMachine(platform, target);
      if (sourceHeld) platform.Inject({Op::CopyToNewFile, 1, test::Fault::Forever, win_error::SharingViolation});

      const RunResult result = RunUpdate(UpdatePlan{.SourcePath = Source, .TargetPath = target}, platform);

      EXPECT_EQ(ExitCodeFor(result.Outcome), sourceHeld ? 1 : 0);
      EXPECT_EQ(platform.Content(target), sourceHeld ? OldBytes : NewBytes);
      for (const auto& change : platform.Changes()) {
        if (change.Key != test::UpperCaseKey(target)) continue;
        EXPECT_EQ(change.Operation, Op::MoveReplacing) << "the target touched by " << test::OpName(change.Operation);
      }
      EXPECT_EQ(platform.FilesEndingWith(u".QUIVEN-TMP"), std::vector<std::u16string>{test::UpperCaseKey(target)});
    }
  }
}

TEST(ClearingLeftovers, FindsThemBesideATargetWrittenWithForwardSlashes) {
  // "C:/Sys/App.exe" is the file C:\Sys\App.exe to Windows, and so is its folder.
  const std::u16string target = u"C:/Sys/App.exe";
  FakePlatform platform;
  SetUpMachine(platform, target);
  platform.AddFile(u"C:\\Sys\\App.exe.99-0.quiven-tmp", "left over");

  RunUpdate(UpdatePlan{.SourcePath = Source, .TargetPath = target}, platform);

  EXPECT_FALSE(platform.Exists(u"C:\\Sys\\App.exe.99-0.quiven-tmp"));
  EXPECT_EQ(platform.Content(u"C:\\Sys\\App.exe"), NewBytes);
}

TEST(ClearingLeftovers, KeepsEverythingWhenTheRunningProcessesCannotBeListed) {
  FakePlatform platform;
  SetUpMachine(platform);
  platform.AddFile(u"C:\\Sys\\App.exe.99-0.quiven-tmp", "left over");
  platform.Inject({Op::ListProcesses, 1, 1, win_error::AccessDenied});

  RunUpdate(UpdatePlan{.SourcePath = Source, .TargetPath = Target}, platform);

  EXPECT_TRUE(platform.Exists(u"C:\\Sys\\App.exe.99-0.quiven-tmp"));
  EXPECT_EQ(platform.Content(Target), NewBytes);
}

TEST(ClearingLeftovers, NotListedWhenNothingIsToBeReplaced) {
  FakePlatform platform;
  platform.AddFile(Instruction, "");
  platform.AddFile(Target, OldBytes);
  RunUpdate(UpdatePlan{.SourcePath = Source, .TargetPath = Target}, platform);
  EXPECT_EQ(platform.Calls(Op::FilesIn), 0u);
}

// The staged copy lies in the target's own folder whatever the form of its path; a name that would make the
// temporary one longer than a file name may be is cut, never the folder and never inside a surrogate pair.
TEST(TemporaryPathFor, CutsOnlyTheFileNameAndOnlyWhenItMust) {
  const std::u16string longName = std::u16string(250, u'a') + u".exe";  // 254 units: a file name may have 255
  const std::u16string cutName = std::u16string(240, u'a');              // 255 - 15, the suffix ".7-0.quiven-tmp"
  // A pair that the cut at 240 units would split after its first half: the whole pair goes.
  const std::u16string pairName = std::u16string(239, u'a') + u"\xD83D\xDE00" + std::u16string(20, u'b');
  const std::u16string pairBefore = std::u16string(238, u'a') + u"\xD83D\xDE00" + std::u16string(20, u'b');
  struct Case {
    std::u16string Target;
    std::uint32_t ProcessId;
    std::uint32_t Counter;
    std::u16string Expected;
  };
  const Case cases[] = {
      {u"C:\\Sys\\App.exe", 7, 0, u"C:\\Sys\\App.exe.7-0.quiven-tmp"},
      {u"App.exe", 7, 3, u"App.exe.7-3.quiven-tmp"},
      {u"C:\\Sys\\" + longName, 7, 0, u"C:\\Sys\\" + cutName + u".7-0.quiven-tmp"},
      {u"C:\\Sys\\" + cutName, 7, 0, u"C:\\Sys\\" + cutName + u".7-0.quiven-tmp"},  // exactly 255: no cut
      {u"C:\\Sys\\" + longName, 4294967295u, 7,
       u"C:\\Sys\\" + std::u16string(231, u'a') + u".4294967295-7.quiven-tmp"},
      {u"C:\\Sys\\" + pairName, 7, 0, u"C:\\Sys\\" + std::u16string(239, u'a') + u".7-0.quiven-tmp"},
      // A pair that ends exactly at the cut stays whole.
      {u"C:\\Sys\\" + pairBefore, 7, 0,
       u"C:\\Sys\\" + std::u16string(238, u'a') + u"\xD83D\xDE00.7-0.quiven-tmp"},
      // A name that ends in its own suffix: the cut one unit shorter, so that the temporary name is never the
      // target's (here of the same process id and counter, in any case).
      {u"C:\\Sys\\" + cutName + u".7-0.quiven-tmp", 7, 0, u"C:\\Sys\\" + cutName.substr(1) + u".7-0.quiven-tmp"},
      {u"C:\\Sys\\" + cutName + u".7-0.QUIVEN-TMP", 7, 0, u"C:\\Sys\\" + cutName.substr(1) + u".7-0.quiven-tmp"},
      // ... and never inside a pair.
      {u"C:\\Sys\\" + std::u16string(238, u'a') + u"\xD83D\xDE00.7-0.quiven-tmp", 7, 0,
       u"C:\\Sys\\" + std::u16string(238, u'a') + u".7-0.quiven-tmp"},
      // Written with '/', or in the extended-length form: the folder is kept whole all the same.
      {u"C:/Sys/" + longName, 7, 0, u"C:/Sys/" + cutName + u".7-0.quiven-tmp"},
      // A short name in a long folder written with '/': nothing to cut.
      {u"C:/" + longName + u"/App.exe", 7, 0, u"C:/" + longName + u"/App.exe.7-0.quiven-tmp"},
      {u"D:" + longName, 7, 0, u"D:" + cutName + u".7-0.quiven-tmp"},
      {u"\\\\?\\C:\\Sys\\" + longName, 7, 0, u"\\\\?\\C:\\Sys\\" + cutName + u".7-0.quiven-tmp"},
      {u"\\\\?\\UNC\\host\\share\\" + longName, 7, 0,
       u"\\\\?\\UNC\\host\\share\\" + cutName + u".7-0.quiven-tmp"},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(TemporaryPathFor(c.Target, c.ProcessId, c.Counter), c.Expected) << test::Narrow(c.Target);
  }
}

}  // namespace
}  // namespace quiven
