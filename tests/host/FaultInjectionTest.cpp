// Every operation of a run made to fail, one fault at a time, at every point where the run calls it, with the
// errors that really happen there. Whatever fails, the target is the old file or the complete new one, no
// temporary file is left, the source stays, the later steps still happen and the outcome says what happened.

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <iostream>
#include <set>
#include <string>
#include <utility>
#include <vector>

#include "engine/Bounds.h"
#include "engine/UpdatePlan.h"
#include "engine/UpdateRun.h"
#include "tests/host/FakePlatform.h"
#include "tests/host/Scene.h"

namespace quiven {
namespace {

using namespace std::chrono_literals;
using test::FakePlatform;
using test::Fault;
using test::Instruction;
using test::OldBytes;
using test::Op;
using test::Source;
using test::Target;

const std::string NewBytes = "new version, longer than the old one";

// Errors that Windows gives where these operations fail, named here for the table.
constexpr WinError NoAssociation = 1155;  // the shell knows no program for the target

struct Scenario {
  const char* Name;
  std::string InstructionText;
  bool TargetExists;
  bool TargetRunning;  // App.exe runs from the target and holds it until ended
  bool Leftover = false;            // a dead run's partial copy lies beside the target
  bool InstructionReadOnly = false;
  bool SourceRewrittenDuringNotice = false;  // the same bytes written again: a new stamp
};

const std::u16string Leftover = u"C:\\Sys\\App.exe.99-0.quiven-tmp";

// The whole road: end the running program, tell the user, replace, start it again.
const Scenario Road = {"road", "[OR]C:\\Sys\\new\\App.exe\r\n[DE]C:\\Sys\\App.exe\r\n[K]\r\n[R]\r\n[V]\r\n",
                       true, true};
// A first installation: no target yet, nothing running.
const Scenario Fresh = {"fresh", "[OR]C:\\Sys\\new\\App.exe\r\n[DE]C:\\Sys\\App.exe\r\n[R]\r\n", false, false};
// The road again, with what a field machine adds: a leftover of an updater that died, a read-only instruction
// file, a source that the caller writes again while the notice waits.
const Scenario RoadWithLeftover = {"leftover", Road.InstructionText, true, true, true};
const Scenario FreshReadOnly = {"read-only list", Fresh.InstructionText, false, false, false, true};
const Scenario RoadRewritten = {"rewritten", Road.InstructionText, true, true, false, false, true};
const Scenario* const AllScenarios[] = {&Road, &Fresh, &RoadWithLeftover, &FreshReadOnly, &RoadRewritten};

void Prepare(FakePlatform& platform, const Scenario& scenario) {
  platform.AddFile(Instruction, scenario.InstructionText, scenario.InstructionReadOnly);
  if (scenario.Leftover) platform.AddFile(Leftover, "half of an old copy");
  if (scenario.SourceRewrittenDuringNotice) {
    platform.WhileNoticeShown([&platform] { platform.AddFile(Source, NewBytes); });
  }
  platform.AddFile(Source, NewBytes);
  if (scenario.TargetExists) platform.AddFile(Target, OldBytes);
  else platform.AddFolder(u"C:\\Sys\\");
  if (scenario.TargetRunning) platform.AddProcess(12, u"App.exe", Target);
}

struct Expected {
  bool PlanRead = true;
  UpdateOutcome Outcome = UpdateOutcome::Replaced;
  WinError Error = win_error::Success;
  bool InstructionKept = false;  // only when its own removal is what failed
  bool TemporaryLeft = false;    // only when its own removal is what failed
  bool LeftoverKept = false;     // only when the clearing could not tell or could not remove
  bool SecondNameLeft = false;   // the old target's second name: only when its own removal is what failed
  bool NotLaunched = false;      // R's start left out, where whether a copy runs cannot be told
};

struct FaultCase {
  const Scenario* Where;
  std::vector<Fault> Faults;
  Expected Expect;
  std::string What;
};

constexpr Expected NoPlan{false, UpdateOutcome::NotReplaced, 0, true};
// The same, with no start of the program where one would otherwise be.
Expected NoLaunch(Expected expected) {
  expected.NotLaunched = true;
  return expected;
}
constexpr Expected Replaced{};
Expected NotReplaced(WinError error) { return {true, UpdateOutcome::NotReplaced, error}; }
constexpr Expected InstructionKept{true, UpdateOutcome::Replaced, 0, true};
constexpr Expected LeftoverKept{true, UpdateOutcome::Replaced, 0, false, false, true};
constexpr Expected SecondNameLeft{true, UpdateOutcome::Replaced, 0, false, false, false, true};
// Errors that Windows gives where no second name can be made.
constexpr WinError InvalidFunction = 1;  // FAT and exFAT: one name per file
constexpr WinError NotSupported = 50;    // a share that makes no hard links

std::string Describe(const Scenario& scenario, const std::vector<Fault>& faults) {
  std::string text = std::string(scenario.Name) + ":";
  for (const Fault& fault : faults) {
    text += std::string(" ") + test::OpName(fault.Operation) + " call " + std::to_string(fault.First);
    if (fault.Last == Fault::Forever) text += " on";
    else if (fault.Last != fault.First) text += "-" + std::to_string(fault.Last);
    text += " fails " + std::to_string(fault.Error);
  }
  return text;
}

// The road as the program takes it: the plan and the stamp of the instruction file from one read.
RunResult ReadAndRun(FakePlatform& platform) {
  const ReadResult read = ReadUpdatePlan(platform);
  return RunUpdate(*read.Plan, read.Digest, platform);
}

constexpr WinError LogonFailure = 1326;  // a share that refuses the user's logon

// A fault of the looks at the source, or at the target, counted among those alone.
Fault SourceLook(std::uint32_t first, std::uint32_t last, WinError error) {
  Fault fault{Op::ProbeFile, first, last, error};
  fault.Path = Source;
  return fault;
}
Fault TargetLook(std::uint32_t first, std::uint32_t last, WinError error) {
  Fault fault{Op::ProbeFile, first, last, error};
  fault.Path = Target;
  return fault;
}

// How many calls of `op` a run without faults makes.
std::uint32_t CallsInAGoodRun(const Scenario& where, Op op) {
  FakePlatform platform;
  Prepare(platform, where);
  ReadAndRun(platform);
  return platform.Calls(op);
}

// How many times a run without faults looks at the source.
std::uint32_t LooksAtTheSourceInAGoodRun(const Scenario& where) {
  FakePlatform platform;
  Prepare(platform, where);
  ReadAndRun(platform);
  const std::string look = "ProbeFile " + test::Narrow(Source);
  return static_cast<std::uint32_t>(std::count(platform.Log().begin(), platform.Log().end(), look));
}

// How many times the swap is tried while a lock never clears, found by running it: the table then reaches
// every try, however the bound and the pause are tuned.
std::uint32_t SwapTries() {
  FakePlatform platform;
  Prepare(platform, Road);
  platform.Inject({Op::MoveReplacing, 1, Fault::Forever, win_error::SharingViolation});
  ReadAndRun(platform);
  return platform.Calls(Op::MoveReplacing);
}

std::vector<FaultCase> FaultTable() {
  std::vector<FaultCase> table;
  auto add = [&](const Scenario& where, std::vector<Fault> faults, Expected expect) {
    std::string what = Describe(where, faults);
    table.push_back({&where, std::move(faults), expect, std::move(what)});
  };
  using namespace win_error;

  for (const Scenario* where : AllScenarios) {
    const Scenario& s = *where;
    const bool kill = s.InstructionText.find("[K]") != std::string::npos;
    const bool notify = s.InstructionText.find("[V]") != std::string::npos;
    // Where no copy is made, the leftover of a dead run is not looked for either.
    const auto keepsLeftover = [&](Expected expect) {
      expect.LeftoverKept = s.Leftover;
      return expect;
    };
    // The file is missing, forbidden, or still open for writing by the caller.
    for (const WinError e : {FileNotFound, AccessDenied, SharingViolation}) {
      add(s, {{Op::ReadFileInPieces, 1, 1, e}}, keepsLeftover(NoPlan));
    }
    // Whether the target is the instruction file itself, or Quiven's own executable, is asked of its full path and
    // of the file; where either cannot answer, the other tells. A path that cannot be resolved keeps its name as
    // written (the source's, the target's), and is looked at as written for a stream.
    for (std::uint32_t n = 1; n <= 7; ++n) add(s, {{Op::FullPath, n, n, InvalidParameter}}, Replaced);
    for (std::uint32_t n = 1; n <= 2; ++n) add(s, {{Op::SameFile, n, n, AccessDenied}}, Replaced);
    // The source cannot be asked (no rights on its folder, a share that refuses the user): it may be there, so
    // it is no missing source but an update known to fail, which ends nothing. A share that does not answer for a
    // moment is waited for; one that does not answer in time is an update known to fail too. One that is not there
    // takes the missing source's road.
    add(s, {SourceLook(1, 1, AccessDenied)}, keepsLeftover(NotReplaced(AccessDenied)));
    add(s, {SourceLook(1, 1, LogonFailure)}, keepsLeftover(NotReplaced(LogonFailure)));
    add(s, {SourceLook(1, 1, BadNetPath)}, Replaced);
    add(s, {SourceLook(1, Fault::Forever, NetNameDeleted)}, keepsLeftover(NotReplaced(NetNameDeleted)));
    add(s, {SourceLook(1, 1, FileNotFound)}, keepsLeftover(NotReplaced(FileNotFound)));
    // With R, the target is looked at first: a folder is no program, and one that is not there is a program only
    // once the swap has put it there. Where it cannot be asked, it is taken for one that is not there: K does not
    // end the program (which R could then not be sure to start again), and the update goes on without the end,
    // which it needs where the program runs the target.
    if (s.InstructionText.find("[R]") != std::string::npos) {
      add(s, {TargetLook(1, 1, AccessDenied)}, kill && s.TargetRunning ? NotReplaced(AccessDenied) : Replaced);
    }
    // These only guard against a special case (one file, a request carried out already); when they cannot
    // answer, the ordinary path is taken.
    add(s, {{Op::SameFile, 3, 3, AccessDenied}}, Replaced);
    // The source's stamp cannot be read, before the copy, at it or before the swap: nothing proves that the
    // copy is the source as it is now, so it is made again.
    for (std::uint32_t n = 1; n <= CallsInAGoodRun(s, Op::StampOf); ++n) {
      add(s, {{Op::StampOf, n, n, AccessDenied}}, Replaced);
    }
    // Whether the target may be replaced: asked before anything is done, before the second end (with K and V)
    // and right before the swap. Access denied is the answer for a file that may not be deleted; a lock is let
    // pass (the swap's retries meet it).
    const std::uint32_t lastLook = CallsInAGoodRun(s, Op::CanReplace);
    add(s, {{Op::CanReplace, 1, 1, AccessDenied}}, keepsLeftover(NotReplaced(AccessDenied)));
    add(s, {{Op::CanReplace, 1, 1, SharingViolation}}, Replaced);
    if (kill && notify) add(s, {{Op::CanReplace, 2, 2, AccessDenied}}, Replaced);
    add(s, {{Op::CanReplace, lastLook, lastLook, AccessDenied}}, NotReplaced(AccessDenied));
    // A leftover under the first temporary name; every name taken; then the copy's own failures.
    for (const WinError e : {FileAlreadyExists, AlreadyExists}) add(s, {{Op::CopyToNewFile, 1, 1, e}}, Replaced);
    add(s, {{Op::CopyToNewFile, 1, Fault::Forever, FileAlreadyExists}}, NotReplaced(FileAlreadyExists));
    for (const WinError e : {AccessDenied, DiskFull, HandleDiskFull, PathNotFound}) {
      add(s, {{Op::CopyToNewFile, 1, 1, e}}, NotReplaced(e));
    }
    // A source held for a moment is copied once it is free (again after the end, where K may have freed it);
    // one held for good is given up at the bound.
    for (const WinError e : {SharingViolation, LockViolation}) {
      add(s, {{Op::CopyToNewFile, 1, 1, e}}, Replaced);
      add(s, {{Op::CopyToNewFile, 1, Fault::Forever, e}}, NotReplaced(e));
    }
    // A scanner holds our own fresh copy as it is written: that copy goes, and the next one is made.
    add(s, {{Op::CopyToNewFile, 1, 1, SharingViolation, true, true, 50ms}}, Replaced);
    // The source over a network that does not answer for a moment.
    add(s, {{Op::CopyToNewFile, 1, 1, NetNameDeleted}}, Replaced);
    // The folder cannot be listed: no leftover is found, the update goes on.
    add(s, {{Op::FilesIn, 1, 1, AccessDenied}}, keepsLeftover(Replaced));
    // A swap that cannot succeed.
    add(s, {{Op::MoveReplacing, 1, 1, DiskFull}}, NotReplaced(DiskFull));
    // The source is gone right before the swap (looked at once more after a copy made again), or cannot be asked
    // there: nothing is put in place. With K and V it is looked at before the second end too; gone there, the
    // program is not ended again, and found again right before the swap, it is swapped in.
    const std::uint32_t beforeSwap = LooksAtTheSourceInAGoodRun(s);
    add(s, {SourceLook(beforeSwap, beforeSwap, FileNotFound)}, NotReplaced(FileNotFound));
    add(s, {SourceLook(beforeSwap, beforeSwap, AccessDenied)}, NotReplaced(AccessDenied));
    if (kill && notify) add(s, {SourceLook(2, 2, FileNotFound)}, Replaced);
    if (s.SourceRewrittenDuringNotice) add(s, {SourceLook(beforeSwap - 1, beforeSwap - 1, FileNotFound)}, NotReplaced(FileNotFound));
    // Whether the target's drive is this machine's cannot be told: leftovers are kept, as on a share.
    add(s, {{Op::IsOnLocalDrive, 1, 1, AccessDenied}}, keepsLeftover(Replaced));
    // The instruction file is removed through its own handle. A hold (a scanner's) is waited for, and one that
    // never clears leaves it; no right to delete it is not waited for. Nothing else is changed either way.
    add(s, {{Op::RemoveFileIfItHolds, 1, 1, SharingViolation}}, Replaced);
    add(s, {{Op::RemoveFileIfItHolds, 1, Fault::Forever, SharingViolation}}, InstructionKept);
    add(s, {{Op::RemoveFileIfItHolds, 1, 1, AccessDenied}}, InstructionKept);
    for (const WinError e : {FileNotFound, AccessDenied, NoAssociation}) {
      add(s, {{Op::OpenWithShell, 1, 1, e}}, Replaced);
    }
    // No second name for the old target (FAT, a share, its own permissions, a name too long): the swap as it
    // always was. A name taken by someone else's file: the next one.
    // Only where K ended the program and a target is there to be named.
    if (kill && s.TargetExists) {
      for (const WinError e : {InvalidFunction, NotSupported, AccessDenied, FilenameTooLong}) {
        add(s, {{Op::MakeHardLink, 1, 1, e}}, Replaced);
      }
      add(s, {{Op::MakeHardLink, 1, 1, AlreadyExists}}, Replaced);
      add(s, {{Op::MakeHardLink, 1, Fault::Forever, AlreadyExists}}, Replaced);
    }
    // The second name's removal, the run's last: a hold is waited for; one that never clears, or no right to
    // delete it, leaves that name (which the next run clears), and nothing else.
    if (kill && s.TargetExists) {
      const std::uint32_t last = CallsInAGoodRun(s, Op::RemoveFile);
      add(s, {{Op::RemoveFile, last, last, SharingViolation}}, Replaced);
      add(s, {{Op::RemoveFile, last, Fault::Forever, SharingViolation}}, SecondNameLeft);
      add(s, {{Op::RemoveFile, last, last, AccessDenied}}, SecondNameLeft);
    }
  }

  // What runs cannot be told for the end (no snapshot): nothing is ended, a copy may still run the target, and
  // the update is known to fail there, before the notice. Ending App.exe fails (refused, or still running at the
  // bound): it keeps its file mapped, so no swap can happen, and none is announced. The list taken for the second
  // end or the launch cannot be had: nothing is ended again, and the program is started only where no copy may
  // run, which cannot be told: it is not.
  for (const Scenario* where : {&Road, &RoadWithLeftover, &RoadRewritten}) {
    const std::uint32_t firstKill = where->Leftover ? 2 : 1;  // the clearing lists the processes first
    add(*where, {{Op::ListProcesses, firstKill, firstKill, AccessDenied}}, NotReplaced(AccessDenied));
    add(*where, {{Op::ListProcesses, firstKill + 1, firstKill + 1, AccessDenied}}, NotReplaced(AccessDenied));
    add(*where, {{Op::ListProcesses, firstKill + 2, firstKill + 2, AccessDenied}}, NoLaunch(Replaced));
    for (const WinError e : {AccessDenied, WaitTimeout}) {
      add(*where, {{Op::EndProcesses, 1, 1, e}}, NotReplaced(e));
    }
    // Which file the copy that was not ended runs cannot be told: it may be the target.
    add(*where, {{Op::EndProcesses, 1, 1, AccessDenied}, {Op::ImagePathOf, 1, 1, AccessDenied}},
        NotReplaced(AccessDenied));
  }

  // The leftover of a dead run: the processes cannot be listed (so nobody can tell whether its updater runs),
  // the folder cannot be listed, or the leftover is held: it stays, and the update goes on.
  add(RoadWithLeftover, {{Op::ListProcesses, 1, 1, AccessDenied}}, LeftoverKept);
  // Whether it is a plain file with no other name cannot be told: it may be someone else's, and stays.
  add(RoadWithLeftover, {{Op::IsPlainFileWithOneName, 1, 1, AccessDenied}}, LeftoverKept);
  for (const WinError e : {AccessDenied, SharingViolation}) {
    add(RoadWithLeftover, {{Op::RemoveFile, 1, 1, e}}, LeftoverKept);
  }

  // The source written again during the notice is copied again: the removal of the first copy, the stamps and
  // the second copy fail in turn. The first copy, held for a moment, goes before the run ends; held for good, it
  // stays (a complete copy, which a later run clears).
  add(RoadRewritten, {{Op::RemoveFile, 1, 1, SharingViolation}}, Replaced);
  add(RoadRewritten, {{Op::RemoveFile, 1, Fault::Forever, SharingViolation}},
      {true, UpdateOutcome::Replaced, Success, false, true, false, true});
  for (const WinError e : {AccessDenied, DiskFull}) add(RoadRewritten, {{Op::CopyToNewFile, 2, 2, e}}, NotReplaced(e));
  add(RoadRewritten, {{Op::CopyToNewFile, 2, 2, SharingViolation}}, Replaced);
  add(RoadRewritten, {{Op::MoveReplacing, 1, Fault::Forever, SharingViolation}}, NotReplaced(SharingViolation));

  // The swap at each of its tries: a lock (a scanner reading the fresh file) holds the tries before, and the
  // try itself fails with each error. A lock may clear by the next try, unless this was the last; the others
  // cannot clear and end the swap at once.
  const std::uint32_t tries = SwapTries();
  for (std::uint32_t n = 1; n <= tries; ++n) {
    for (const WinError e : {SharingViolation, LockViolation, AccessDenied, DiskFull, PathNotFound}) {
      std::vector<Fault> faults;
      if (n > 1) faults.push_back({Op::MoveReplacing, 1, n - 1, SharingViolation});
      faults.push_back({Op::MoveReplacing, n, n, e});
      const bool clears = (e == SharingViolation || e == LockViolation || e == AccessDenied) && n < tries;
      add(Road, faults, clears ? Replaced : NotReplaced(e));
    }
  }
  add(Fresh, {{Op::MoveReplacing, 1, Fault::Forever, SharingViolation}}, NotReplaced(SharingViolation));

  // The clearing up after a failure fails too (a scanner now holds the temporary copy): tried again before the
  // run ends, and left only where it is still held. Two faults, because these removals are reached only after a
  // first one.
  add(Road, {{Op::MoveReplacing, 1, 1, DiskFull}, {Op::RemoveFile, 1, 1, SharingViolation}}, NotReplaced(DiskFull));
  add(Road, {{Op::MoveReplacing, 1, 1, DiskFull}, {Op::RemoveFile, 1, Fault::Forever, SharingViolation}},
      {true, UpdateOutcome::NotReplaced, DiskFull, false, true, false, true});
  add(Fresh, {{Op::MoveReplacing, 1, 1, PathNotFound}}, NotReplaced(PathNotFound));
  return table;
}

struct Observed {
  std::optional<RunResult> Result;
  std::uint32_t FaultsTriggered = 0;
};

Observed RunWithFaults(FakePlatform& platform, const FaultCase& c) {
  Prepare(platform, *c.Where);
  for (const Fault& fault : c.Faults) platform.Inject(fault);
  Observed observed;
  const ReadResult read = ReadUpdatePlan(platform);
  if (read.Plan) observed.Result = RunUpdate(*read.Plan, read.Digest, platform);
  observed.FaultsTriggered = platform.FaultsTriggered();
  return observed;
}

void CheckInvariant(const FakePlatform& platform, const FaultCase& c, const Observed& observed) {
  const Scenario& s = *c.Where;
  const std::optional<std::string> target = platform.Content(Target);
  const std::optional<std::string> before = s.TargetExists ? std::optional(OldBytes) : std::nullopt;

  // Never missing, never partial: the old file (or none, as before) or the complete new one.
  EXPECT_TRUE(target == before || target == NewBytes) << "target holds " << target.value_or("<nothing>");
  EXPECT_EQ(platform.Content(Source), NewBytes) << "the source was touched";
  EXPECT_EQ(platform.Exists(Leftover), s.Leftover && c.Expect.LeftoverKept) << "the dead run's leftover";
  std::vector<std::u16string> temporaries = platform.FilesEndingWith(u".quiven-tmp");
  std::erase(temporaries, test::UpperCaseKey(Leftover));
  // The old target's second name holds the old bytes, a copy never does.
  const std::size_t secondNames = std::erase_if(
      temporaries, [&](const std::u16string& path) { return platform.Content(path) == OldBytes; });
  EXPECT_EQ(secondNames, c.Expect.SecondNameLeft ? 1u : 0u) << "the old target's second name";
  if (c.Expect.TemporaryLeft) {
    // Left only when it could not be removed; then it is the complete copy, and the target is untouched.
    ASSERT_EQ(temporaries.size(), 1u);
    EXPECT_EQ(platform.Content(temporaries[0]), NewBytes);
  } else {
    EXPECT_THAT(temporaries, testing::IsEmpty());
  }
  EXPECT_EQ(platform.UnreachedFaults(), 0u) << "a fault was never reached: the case tests nothing";

  ASSERT_EQ(observed.Result.has_value(), c.Expect.PlanRead);
  if (!observed.Result) {
    // No run at all: nothing ended, nothing touched, the instruction kept for the caller to see.
    EXPECT_EQ(platform.Log().size(), 2u);
    EXPECT_TRUE(platform.Exists(Instruction));
    return;
  }
  const RunResult& result = *observed.Result;
  EXPECT_EQ(result.Outcome, c.Expect.Outcome);
  EXPECT_EQ(result.Error, c.Expect.Error);
  // The outcome tells the truth about the target.
  if (result.Outcome == UpdateOutcome::Replaced) {
    EXPECT_EQ(target, NewBytes);
  }
  if (result.Outcome == UpdateOutcome::NotReplaced) {
    EXPECT_EQ(target, before);
    EXPECT_NE(result.Error, win_error::Success);
  }
  EXPECT_EQ(ExitCodeFor(result.Outcome), result.Outcome == UpdateOutcome::NotReplaced ? 1 : 0);
  // The later steps happen whatever failed: the instruction's removal (its tries), then one launch as the last
  // step, which a prompt may hold; with K, not beside a copy that still runs.
  const bool launch = s.InstructionText.find("[R]") != std::string::npos && !c.Expect.NotLaunched &&
                      !(s.InstructionText.find("[K]") != std::string::npos && platform.IsRunning(12));
  EXPECT_EQ(platform.Calls(Op::OpenWithShell), launch ? 1u : 0u);
  const auto& log = platform.Log();
  ASSERT_FALSE(log.empty());
  // The launch is the last step, but for the removal of the old target's second name.
  const auto isSecondNamesRemoval = [](const std::string& entry) {
    return entry.starts_with("RemoveFile C:\\Sys\\App.exe.7-") || entry == "Now" || entry.starts_with("Pause");
  };
  if (launch) {
    const auto last = std::find_if_not(log.rbegin(), log.rend(), isSecondNamesRemoval);
    ASSERT_NE(last, log.rend());
    EXPECT_THAT(*last, testing::StartsWith("OpenWithShell"));
  }
  const auto consumed = std::find_if(log.begin(), log.end(), [](const std::string& entry) {
    return entry.starts_with("RemoveFileIfItHolds C:\\Quiven\\Quiven.lst");
  });
  ASSERT_NE(consumed, log.end());
  for (auto entry = consumed + 1; entry != log.end(); ++entry) {
    EXPECT_THAT(*entry, testing::AnyOf("Now", "CurrentProcessId", "CurrentSessionId", testing::StartsWith("ListProcesses"),
                                       testing::StartsWith("Pause"), testing::StartsWith("OpenWithShell"),
                                       testing::StartsWith("RemoveFile C:\\Sys\\App.exe.7-"),
                                       testing::StartsWith("RemoveFileIfItHolds C:\\Quiven\\Quiven.lst")));
  }
  EXPECT_EQ(platform.Exists(Instruction), c.Expect.InstructionKept);
}

TEST(FaultInjection, TargetIsOldOrNewWhateverFails) {
  const std::vector<FaultCase> table = FaultTable();
  std::uint32_t failingCalls = 0;
  for (const FaultCase& c : table) {
    SCOPED_TRACE(c.What);
    FakePlatform platform;
    const Observed observed = RunWithFaults(platform, c);
    failingCalls += observed.FaultsTriggered;
    CheckInvariant(platform, c, observed);
  }
  // A figure to quote, not a condition of the test.
  std::cout << "injected " << table.size() << " faults (" << failingCalls << " failing calls)\n";
  testing::Test::RecordProperty("injected_faults", static_cast<int>(table.size()));
}

// Guards the table against a run that gains a call: every call point of a fault-free run must be the place of
// at least one fault.
TEST(FaultInjection, TableReachesEveryCallOfEveryOperation) {
  const std::vector<FaultCase> table = FaultTable();
  for (const Scenario* where : AllScenarios) {
    FakePlatform platform;
    Prepare(platform, *where);
    ReadAndRun(platform);
    for (const Op op : {Op::ReadFileInPieces, Op::ListProcesses, Op::EndProcesses, Op::FullPath, Op::ProbeFile,
                        Op::IsReadOnly, Op::CanReplace, Op::IsPlainFileWithOneName, Op::SameFile,
                        Op::SameContents, Op::CopyToNewFile, Op::MoveReplacing, Op::RemoveFile,
                        Op::RemoveFileIfItHolds, Op::ClearReadOnly, Op::StampOf, Op::IsOnLocalDrive, Op::FilesIn,
                        Op::OpenWithShell, Op::MakeHardLink, Op::IsHardLinkOf}) {
      for (std::uint32_t n = 1; n <= platform.Calls(op); ++n) {
        const bool reached = std::any_of(table.begin(), table.end(), [&](const FaultCase& c) {
          return c.Where == where && std::any_of(c.Faults.begin(), c.Faults.end(), [&](const Fault& f) {
                   return f.Operation == op && f.First <= n && n <= f.Last;
                 });
        });
        EXPECT_TRUE(reached) << where->Name << ": no fault at " << test::OpName(op) << " call " << n;
      }
    }
  }
}

// --- The swap's retries ------------------------------------------------------------------------------------------

class SwapRetryTest : public testing::Test {
 protected:
  SwapRetryTest() { Prepare(platform, Road); }

  RunResult Run() {
    start = platform.Clock();
    return ReadAndRun(platform);
  }

  FakePlatform platform;
  std::chrono::milliseconds start{};
};

TEST_F(SwapRetryTest, LockReleasedInsideTheWindowIsWaitedFor) {
  platform.Inject({Op::MoveReplacing, 1, 10, win_error::SharingViolation});
  const RunResult result = Run();
  EXPECT_EQ(result.Outcome, UpdateOutcome::Replaced);
  EXPECT_EQ(platform.Content(Target), NewBytes);
  EXPECT_EQ(platform.Calls(Op::MoveReplacing), 11u);
  EXPECT_LT(platform.Clock() - start, 1000ms);
}

TEST_F(SwapRetryTest, LockThatNeverClearsGivesUpAtTheBound) {
  platform.Inject({Op::MoveReplacing, 1, Fault::Forever, win_error::SharingViolation});
  const RunResult result = Run();
  EXPECT_EQ(result.Outcome, UpdateOutcome::NotReplaced);
  EXPECT_EQ(result.Error, win_error::SharingViolation);
  EXPECT_EQ(platform.Content(Target), OldBytes);
  EXPECT_THAT(platform.FilesEndingWith(u".quiven-tmp"), testing::IsEmpty());
  // About two seconds in all, in short pauses: long enough for a scanner, short enough for a user. Nothing else
  // pauses, so the clock at the end is the time of the last try: the first try at or past the bound, and not one
  // try more a pause later.
  constexpr std::chrono::milliseconds bound = SwapRetryBound;
  constexpr std::chrono::milliseconds pause = SwapRetryPause;
  EXPECT_GE(platform.Clock() - start, bound);
  EXPECT_LT(platform.Clock() - start, bound + pause);
  EXPECT_THAT(platform.Log(), testing::Not(testing::Contains(testing::AllOf(testing::StartsWith("Pause"),
                                                                              testing::Ne("Pause 50")))));
}

TEST_F(SwapRetryTest, ErrorsThatCannotClearAreNotRetried) {
  for (const WinError error : {win_error::PathNotFound, win_error::DiskFull, win_error::HandleDiskFull,
                               win_error::FileNotFound, win_error::InvalidParameter}) {
    FakePlatform fresh;
    Prepare(fresh, Road);
    fresh.Inject({Op::MoveReplacing, 1, Fault::Forever, error});
    const RunResult result = ReadAndRun(fresh);
    EXPECT_EQ(result.Error, error);
    EXPECT_EQ(fresh.Calls(Op::MoveReplacing), 1u) << error;
    EXPECT_THAT(fresh.Log(), testing::Not(testing::Contains(testing::StartsWith("Pause")))) << error;
  }
}

// A copy that runs the target and could not be ended keeps its image mapped: no swap can take its place, so none
// is tried and none announced, and R starts no second copy beside it. Refused (another user's, or one of higher
// rights) or still running at the bound, alike.
TEST_F(SwapRetryTest, RunningTargetThatWasNotEndedIsLeftWithoutASwap) {
  for (const bool refuses : {true, false}) {
    SCOPED_TRACE(refuses ? "refuses to end" : "outlives the bound");
    FakePlatform fresh;
    Prepare(fresh, Road);
    if (refuses) fresh.MakeUnendable(12);
    else fresh.MakeSlowToEnd(12);
    const RunResult result = ReadAndRun(fresh);
    EXPECT_EQ(result.Outcome, UpdateOutcome::NotReplaced);
    EXPECT_EQ(result.Error, refuses ? win_error::AccessDenied : win_error::WaitTimeout);
    EXPECT_EQ(fresh.Calls(Op::MoveReplacing), 0u);
    EXPECT_THAT(fresh.Notices(), testing::IsEmpty());
    EXPECT_EQ(fresh.Calls(Op::OpenWithShell), 0u);
    EXPECT_EQ(fresh.Content(Target), OldBytes);
    EXPECT_THAT(fresh.FilesEndingWith(u".quiven-tmp"), testing::IsEmpty());
  }
}

}  // namespace
}  // namespace quiven
