// The run's promises (engine/UpdateRun.cpp), checked over every combination of what a run can meet: the full
// product of the flags, the source, the target, the staging, the swap, the program, whether boxes are seen, what
// becomes of the instruction file at the end, and whether the old target can be given a second name (and that
// name removed again). Each combination is run on the recording fake and every
// promise is checked on what it did; a failure names the first promise broken and the combination.
//
// The checks know the combination, never the road the engine took: each says, from what was on the machine and
// what changed there while the notice waited, what the run may and must have done.

#include <gtest/gtest.h>

#include <algorithm>
#include <array>
#include <chrono>
#include <cstdint>
#include <functional>
#include <iostream>
#include <map>
#include <optional>
#include <string>
#include <vector>

#include "engine/UpdatePlan.h"
#include "engine/UpdateRun.h"
#include "tests/host/FakePlatform.h"

namespace quiven {
namespace {

using namespace std::chrono_literals;
using test::FakePlatform;
using test::Fault;
using test::Op;

// --- The dimensions ----------------------------------------------------------------------------------------------

enum class Source {
  NoneNamed,
  Missing,
  Present,
  LockedForAMoment,
  LockedPastEveryWait,
  ChangedDuringNotice,
  GoneDuringNotice,
  DeniedToLook,             // there, but its folder may not be looked into (5)
  OnAShareThatIsNotThere,   // the share's name is not known (67)
  OnAShareThatRefusesTheUser,  // a logon failure (1326)
  ShareDropsAfterTheNotice, // the share does not answer for a moment as the user answers (53)
  ShareGoneAfterTheNotice,  // and does not answer again within any wait
};
enum class Target {
  None,
  Present,
  MissingInExistingFolder,
  FolderMissing,
  ReadOnly,
  MadeReadOnlyDuringNotice,
  MayNotBeDeleted,  // its own permissions deny deleting it (Windows)
  AFolder,
  SameFileAsSource,
  HoldsTheSourcesBytes,
  TheInstructionFile,
  MissingWhereItCannotBeAsked,  // not there, in a folder that may not be looked into (5)
  QuivensOwnExecutable,      // written by its short name
  NamedLikeItsOwnTemporary,  // 255 units that end in the suffix of a temporary copy of this run's own
};
enum class Staging { Works, FailsForAMoment, FailsForGood };
enum class Swap { Works, FailsForAMoment, FailsForGood, ShareDropsForAMoment };
// CarriedOutDuringNotice: a second Quiven on the same request, whose notice was answered first, ends the program,
// puts the source (as it is then) in place and starts the new version, while this run's notice waits.
enum class Program {
  NotRunning,
  Running,
  StartedAgainDuringNotice,
  RunningInAnotherSession,
  RunningInASessionThatCannotBeTold,
  RefusesToEnd,      // another user's, or one of higher rights: access denied
  OutlivesTheEnd,    // still running at the bound
  RunningElsewhere,  // a copy under the same name, from another folder
  RunningElsewhereRefusesToEnd,
  RunningWhoseImageCannotBeTold,  // one of higher rights: which file it runs cannot be asked, and it cannot be ended
  RunningWhereNoListCanBeHad,      // it runs, but no snapshot of the processes can be taken: what runs cannot be told
  RunningWhereOwnSessionIsUntold,  // it runs in session 0, and Quiven cannot tell its own session
  CarriedOutDuringNotice,
};
enum class Instruction { Removable, HeldForAMoment, HeldPastTheBound, Rewritten, HardLinkOfAReadOnlyFile };
enum class SecondName { CanBeMade, CannotBeMade, RemovalHeldForAMoment, RemovalFailsForGood };

constexpr std::array AllSources = {Source::NoneNamed,
                                   Source::Missing,
                                   Source::Present,
                                   Source::LockedForAMoment,
                                   Source::LockedPastEveryWait,
                                   Source::ChangedDuringNotice,
                                   Source::GoneDuringNotice,
                                   Source::DeniedToLook,
                                   Source::OnAShareThatIsNotThere,
                                   Source::OnAShareThatRefusesTheUser,
                                   Source::ShareDropsAfterTheNotice,
                                   Source::ShareGoneAfterTheNotice};
constexpr std::array AllTargets = {Target::None,
                                   Target::Present,
                                   Target::MissingInExistingFolder,
                                   Target::FolderMissing,
                                   Target::ReadOnly,
                                   Target::MadeReadOnlyDuringNotice,
                                   Target::MayNotBeDeleted,
                                   Target::AFolder,
                                   Target::SameFileAsSource,
                                   Target::HoldsTheSourcesBytes,
                                   Target::TheInstructionFile,
                                   Target::MissingWhereItCannotBeAsked,
                                   Target::QuivensOwnExecutable,
                                   Target::NamedLikeItsOwnTemporary};
constexpr std::array AllStagings = {Staging::Works, Staging::FailsForAMoment, Staging::FailsForGood};
constexpr std::array AllSwaps = {Swap::Works, Swap::FailsForAMoment, Swap::FailsForGood, Swap::ShareDropsForAMoment};
constexpr std::array AllPrograms = {Program::NotRunning,
                                    Program::Running,
                                    Program::StartedAgainDuringNotice,
                                    Program::RunningInAnotherSession,
                                    Program::RunningInASessionThatCannotBeTold,
                                    Program::RefusesToEnd,
                                    Program::OutlivesTheEnd,
                                    Program::RunningElsewhere,
                                    Program::RunningElsewhereRefusesToEnd,
                                    Program::RunningWhoseImageCannotBeTold,
                                    Program::RunningWhereNoListCanBeHad,
                                    Program::RunningWhereOwnSessionIsUntold,
                                    Program::CarriedOutDuringNotice};
constexpr std::array AllInstructions = {Instruction::Removable, Instruction::HeldForAMoment,
                                        Instruction::HeldPastTheBound, Instruction::Rewritten,
                                        Instruction::HardLinkOfAReadOnlyFile};
constexpr std::array AllSecondNames = {SecondName::CanBeMade, SecondName::CannotBeMade,
                                       SecondName::RemovalHeldForAMoment, SecondName::RemovalFailsForGood};
// The targets for which a second name is asked for at all: a file that is there at the start, for a swap that may
// be ahead. Every other target is run with a second name that could be made, and the checks see that none was.
bool SecondNameMayBeAsked(Target target) {
  return target == Target::Present || target == Target::ReadOnly || target == Target::MadeReadOnlyDuringNotice ||
         target == Target::MayNotBeDeleted;
}

struct Combination {
  bool K = false;
  bool V = false;
  bool R = false;
  Source TheSource = Source::Present;
  Target TheTarget = Target::Present;
  Staging TheStaging = Staging::Works;
  Swap TheSwap = Swap::Works;
  Program TheProgram = Program::NotRunning;
  bool BoxesSeen = true;
  Instruction TheInstruction = Instruction::Removable;
  SecondName TheSecondName = SecondName::CanBeMade;
};

const char* Name(Source v) {
  constexpr const char* names[] = {"no source named", "source missing", "source present", "source locked for a moment",
                                   "source locked past every wait", "source changed during the notice",
                                   "source gone during the notice", "source's folder may not be looked into",
                                   "source on a share whose name is not known", "source on a share that refuses the user",
                                   "source's share drops for a moment after the notice",
                                   "source's share gone after the notice"};
  return names[static_cast<int>(v)];
}
const char* Name(Target v) {
  constexpr const char* names[] = {"no target named", "target present", "target missing in an existing folder",
                                   "target's folder missing", "target read-only",
                                   "target made read-only during the notice", "target may not be deleted",
                                   "target is a folder", "target is the source", "target holds the source's bytes",
                                   "target is the instruction file", "target missing where it cannot be asked",
                                   "target is Quiven's own executable", "target named like a temporary copy of its own"};
  return names[static_cast<int>(v)];
}
const char* Name(Staging v) {
  constexpr const char* names[] = {"staging works", "staging fails for a moment", "staging fails for good"};
  return names[static_cast<int>(v)];
}
const char* Name(Swap v) {
  constexpr const char* names[] = {"swap works", "swap fails for a moment", "swap fails for good",
                                   "swap meets the share's moment"};
  return names[static_cast<int>(v)];
}
const char* Name(Program v) {
  constexpr const char* names[] = {"program not running",
                                   "program running",
                                   "program started again during the notice",
                                   "program running in another session",
                                   "program running in a session that cannot be told",
                                   "program running, refuses to end",
                                   "program running, outlives the end",
                                   "a copy running from another folder",
                                   "a copy running from another folder, refuses to end",
                                   "program running, its image and its end refused",
                                   "program running, no list of the processes to be had",
                                   "program running in session 0, Quiven's own session cannot be told",
                                   "request carried out by another run during the notice"};
  return names[static_cast<int>(v)];
}
const char* Name(Instruction v) {
  constexpr const char* names[] = {"instruction file removable", "instruction file held for a moment",
                                   "instruction file held past the bound", "instruction file rewritten",
                                   "instruction file a hard link of a read-only file"};
  return names[static_cast<int>(v)];
}

const char* Name(SecondName v) {
  constexpr const char* names[] = {"a second name can be made", "no second name can be made",
                                   "the second name's removal held for a moment",
                                   "the second name's removal fails for good"};
  return names[static_cast<int>(v)];
}

std::string Describe(const Combination& c) {
  std::string text = std::string(c.K ? "[K]" : "") + (c.V ? "[V]" : "") + (c.R ? "[R]" : "");
  if (text.empty()) text = "no flags";
  return text + ", " + Name(c.TheSource) + ", " + Name(c.TheTarget) + ", " + Name(c.TheStaging) + ", " +
         Name(c.TheSwap) + ", " + Name(c.TheProgram) + ", " + (c.BoxesSeen ? "boxes seen" : "boxes not seen") +
         ", " + Name(c.TheInstruction) + ", " + Name(c.TheSecondName);
}

// --- The machine -------------------------------------------------------------------------------------------------

// The names carry a 'z', so that a comparison of names that forgets the last letter of the alphabet is seen.
const std::u16string InstructionPath = u"C:\\Quiven\\Quiven.lst";
const std::u16string SharedName = u"C:\\Elsewhere\\Shared.lst";
const std::u16string SourcePath = u"C:\\Sys\\new\\lazy.exe";
const std::u16string TargetInFolder = u"C:\\Sys\\lazy.exe";
const std::u16string TargetInMissingFolder = u"C:\\Gone\\lazy.exe";
const std::u16string QuivenExe = u"C:\\Quiven\\Quiven.exe";
const std::u16string QuivenShortName = u"C:\\Quiven\\QUIVEN~1.EXE";
// What the cut of a long name would give back for this very run's first temporary copy.
const std::u16string TargetLikeATemporary = u"C:\\Sys\\" + std::u16string(240, u'z') + u".7-0.quiven-tmp";
const std::u16string RunningImage = u"LAZY.EXE";
const std::string InstructionBytes = "the request as the caller wrote it";
const std::string RewrittenBytes = "the request written once again!!!";  // the same size: only the bytes tell
const std::string OldBytes = "old version";
const std::string NewBytes = "new version, the one to put in place";
const std::string NewerBytes = "newer version, written while the notice waited";

const std::u16string ElsewhereImage = u"C:\\Elsewhere\\lazy.exe";
constexpr WinError BadNetName = 67;
constexpr WinError LogonFailure = 1326;
constexpr WinError NetNameDeleted = 64;

// The error of every look at a source that cannot be asked.
std::optional<WinError> SourceLookRefused(Source source) {
  switch (source) {
    case Source::DeniedToLook: return win_error::AccessDenied;
    case Source::OnAShareThatIsNotThere: return BadNetName;
    case Source::OnAShareThatRefusesTheUser: return LogonFailure;
    default: return std::nullopt;
  }
}

// Whether the target is a file when the run begins: only then can a program run it.
bool TargetIsAFile(const Combination& c) {
  switch (c.TheTarget) {
    case Target::Present:
    case Target::ReadOnly:
    case Target::MadeReadOnlyDuringNotice:
    case Target::MayNotBeDeleted:
    case Target::HoldsTheSourcesBytes:
    case Target::QuivensOwnExecutable:
    case Target::NamedLikeItsOwnTemporary:
      return true;
    case Target::SameFileAsSource:
      return c.TheSource != Source::Missing;
    default:
      return false;
  }
}

// Whether the program that runs (from the start) runs the target: its image stays mapped while it runs.
bool RunsTheTarget(const Combination& c) {
  return c.TheProgram != Program::NotRunning && c.TheProgram != Program::RunningElsewhere &&
         c.TheProgram != Program::RunningElsewhereRefusesToEnd && TargetIsAFile(c);
}

// Whether the program runs the target and stays after the end: K leaves it running (another session's, or one
// whose session cannot be told), or it cannot be ended.
bool StaysOnTheTarget(const Combination& c) {
  return RunsTheTarget(c) && c.TheProgram != Program::Running && c.TheProgram != Program::StartedAgainDuringNotice &&
         c.TheProgram != Program::CarriedOutDuringNotice;
}

std::u16string TargetPathOf(Target target) {
  switch (target) {
    case Target::None: return {};
    case Target::FolderMissing: return TargetInMissingFolder;
    case Target::TheInstructionFile: return InstructionPath;
    case Target::QuivensOwnExecutable: return QuivenShortName;
    case Target::NamedLikeItsOwnTemporary: return TargetLikeATemporary;
    default: return TargetInFolder;
  }
}

// The image name that a copy of the program running the target carries: the target's file name.
std::u16string ImageOf(const Combination& c) {
  return c.TheTarget == Target::NamedLikeItsOwnTemporary ? test::UpperCaseKey(TargetLikeATemporary.substr(7))
                                                         : RunningImage;
}

// What the run met and did, and what the machine did meanwhile.
struct Observed {
  RunResult Result;
  std::map<std::u16string, FakePlatform::FileState> Expected;  // the files as they would be without the run
  std::map<std::u16string, FakePlatform::FileState> After;
  bool NoticeShown = false;
  bool CarriedOutMeanwhile = false;  // another run carried the request out while the notice waited
  std::chrono::milliseconds Elapsed{};
};

// Sets the machine up for `c`, runs the run, and gives what happened. `expected` follows every change that the
// machine makes by itself, so that what the run changed can be told from it.
Observed RunCombination(const Combination& c, FakePlatform& machine) {
  Observed seen;
  const std::u16string target = TargetPathOf(c.TheTarget);
  const bool sourceFile = c.TheSource != Source::Missing;

  if (c.TheInstruction == Instruction::HardLinkOfAReadOnlyFile) {
    machine.AddFile(SharedName, InstructionBytes, true);
    machine.AddHardLink(InstructionPath, SharedName);
  } else {
    machine.AddFile(InstructionPath, InstructionBytes);
  }
  if (c.TheInstruction == Instruction::HeldPastTheBound) machine.Hold(InstructionPath);
  machine.AddFolder(u"C:\\Sys\\new\\");
  machine.AddFolder(u"C:\\Sys\\");
  if (sourceFile) machine.AddFile(SourcePath, NewBytes);
  switch (c.TheTarget) {
    case Target::Present:
    case Target::NamedLikeItsOwnTemporary:
    case Target::MadeReadOnlyDuringNotice: machine.AddFile(target, OldBytes); break;
    case Target::QuivensOwnExecutable: machine.AddAlias(target, QuivenExe); break;
    case Target::ReadOnly: machine.AddFile(target, OldBytes, true); break;
    case Target::MayNotBeDeleted:
      machine.AddFile(target, OldBytes);
      machine.DenyDeleting(target);
      break;
    case Target::AFolder: machine.AddFolder(target + u"\\"); break;
    case Target::SameFileAsSource:
      if (sourceFile) machine.AddAlias(target, SourcePath);
      break;
    case Target::HoldsTheSourcesBytes: machine.AddFile(target, NewBytes); break;
    default: break;
  }
  const std::chrono::milliseconds start = machine.Clock();
  // A scanner holds the fresh copy at the first try, which fails on writing it and cannot remove it at once.
  if (c.TheStaging == Staging::FailsForAMoment) {
    machine.Inject({Op::CopyToNewFile, 1, 1, win_error::SharingViolation, true, true, 100ms});
  }
  if (c.TheStaging == Staging::FailsForGood) {
    machine.Inject({Op::CopyToNewFile, 1, Fault::Forever, win_error::DiskFull, true});
  }
  if (c.TheSource == Source::LockedForAMoment || c.TheSource == Source::LockedPastEveryWait) {
    const std::optional<std::chrono::milliseconds> until =
        c.TheSource == Source::LockedForAMoment ? std::optional(start + 300ms) : std::optional(start + 24h);
    Fault lock{Op::CopyToNewFile, 1, 1, win_error::SharingViolation};
    lock.Until = until;
    machine.Inject(lock);
    lock.Operation = Op::SameContents;
    machine.Inject(lock);
  }
  if (c.TheSwap == Swap::FailsForAMoment) machine.Inject({Op::MoveReplacing, 1, 3, win_error::SharingViolation});
  if (c.TheSwap == Swap::FailsForGood) machine.Inject({Op::MoveReplacing, 1, Fault::Forever, win_error::AccessDenied});
  if (c.TheSwap == Swap::ShareDropsForAMoment) machine.Inject({Op::MoveReplacing, 1, 3, NetNameDeleted});
  if (const std::optional<WinError> refused = SourceLookRefused(c.TheSource)) {
    Fault look{Op::ProbeFile, 1, Fault::Forever, *refused};
    look.Path = SourcePath;
    machine.Inject(look);
  }
  if (c.TheTarget == Target::MissingWhereItCannotBeAsked) {
    Fault look{Op::ProbeFile, 1, Fault::Forever, win_error::AccessDenied};
    look.Path = target;
    machine.Inject(look);
  }
  if (c.TheProgram != Program::NotRunning) {
    std::optional<std::uint32_t> session = FakePlatform::OwnSession;
    if (c.TheProgram == Program::RunningInAnotherSession) session = 2u;
    if (c.TheProgram == Program::RunningInASessionThatCannotBeTold) session = std::nullopt;
    if (c.TheProgram == Program::RunningWhereOwnSessionIsUntold) session = 0u;
    machine.AddProcess(12, ImageOf(c), RunsTheTarget(c) ? target : ElsewhereImage, session);
    if (c.TheProgram == Program::RefusesToEnd || c.TheProgram == Program::RunningElsewhereRefusesToEnd ||
        c.TheProgram == Program::RunningWhoseImageCannotBeTold) {
      machine.MakeUnendable(12);
    }
    if (c.TheProgram == Program::OutlivesTheEnd) machine.MakeSlowToEnd(12);
    if (c.TheProgram == Program::RunningWhoseImageCannotBeTold) machine.HideImagePath(12);
    if (c.TheProgram == Program::RunningWhereNoListCanBeHad) {
      machine.Inject({Op::ListProcesses, 1, Fault::Forever, win_error::AccessDenied});
    }
    if (c.TheProgram == Program::RunningWhereOwnSessionIsUntold) machine.HideOwnSession();
  }
  // No second name where the file system keeps one name per file (FAT's answer); a removal that a scanner holds
  // for three tries, or that is refused for good.
  if (c.TheSecondName == SecondName::CannotBeMade) {
    machine.Inject({Op::MakeHardLink, 1, Fault::Forever, 1});
  }
  if (c.TheSecondName == SecondName::RemovalHeldForAMoment) {
    machine.RefuseRemovingLinksMade(win_error::SharingViolation, 3);
  }
  if (c.TheSecondName == SecondName::RemovalFailsForGood) machine.RefuseRemovingLinksMade(win_error::AccessDenied);
  machine.SetBoxesSeen(c.BoxesSeen);
  machine.LimitCalls(20'000);
  machine.Quiet();

  seen.Expected = machine.Files();
  machine.WhileNoticeShown([&] {
    seen.NoticeShown = true;
    const std::u16string sourceKey = test::UpperCaseKey(SourcePath);
    if (c.TheSource == Source::ChangedDuringNotice) {
      machine.RewriteFile(SourcePath, NewerBytes);
      seen.Expected[sourceKey] = machine.Files()[sourceKey];
    }
    if (c.TheSource == Source::GoneDuringNotice) {
      machine.Delete(SourcePath);
      seen.Expected.erase(sourceKey);
    }
    if (c.TheTarget == Target::MadeReadOnlyDuringNotice) {
      machine.SetReadOnly(target, true);
      seen.Expected[test::UpperCaseKey(target)].ReadOnly = true;
    }
    if (c.TheProgram == Program::StartedAgainDuringNotice) machine.AddProcess(13, ImageOf(c), target);
    if (c.TheSource == Source::ShareDropsAfterTheNotice || c.TheSource == Source::ShareGoneAfterTheNotice) {
      Fault drop{Op::ProbeFile, 1, Fault::Forever, win_error::BadNetPath};
      drop.Path = SourcePath;
      if (c.TheSource == Source::ShareDropsAfterTheNotice) drop.Until = machine.Clock() + 1s;
      machine.Inject(drop);
    }
    const bool replaceable = c.TheTarget == Target::Present || c.TheTarget == Target::MissingInExistingFolder ||
                             c.TheTarget == Target::NamedLikeItsOwnTemporary;
    if (c.TheProgram == Program::CarriedOutDuringNotice && replaceable && machine.Exists(SourcePath)) {
      seen.CarriedOutMeanwhile = true;
      machine.StopProcess(12);
      machine.AddFile(target, *machine.Content(SourcePath));
      machine.AddProcess(13, ImageOf(c), target);
      seen.Expected[test::UpperCaseKey(target)] = machine.Files().at(test::UpperCaseKey(target));
    }
  });
  bool removalSeen = false;
  machine.OnRemove([&](const std::u16string& path) {
    if (test::UpperCaseKey(path) != test::UpperCaseKey(InstructionPath) || removalSeen) return;
    removalSeen = true;
    if (c.TheInstruction == Instruction::HeldForAMoment) machine.Hold(InstructionPath, machine.Clock() + 1s);
    if (c.TheInstruction == Instruction::Rewritten) {
      machine.RewriteFile(InstructionPath, RewrittenBytes);
      seen.Expected[test::UpperCaseKey(InstructionPath)] = machine.Files()[test::UpperCaseKey(InstructionPath)];
    }
  });

  const UpdatePlan plan{c.K, c.R, c.V, c.TheSource == Source::NoneNamed ? std::u16string() : SourcePath, target};
  seen.Result = RunUpdate(plan, DigestOf(InstructionBytes), machine);
  seen.After = machine.Files();
  seen.Elapsed = machine.Clock() - start;
  return seen;
}

// --- The promises, as checks -------------------------------------------------------------------------------------

using Broken = std::optional<std::string>;

// A target that no copy may replace and R may not start: the update is known to fail before anything is done.
bool IsRefused(Target target) { return target == Target::TheInstructionFile || target == Target::QuivensOwnExecutable; }

bool IsChangeOf(const FakePlatform::Change& change, Op op, const std::u16string& key) {
  return change.Operation == op && change.Key == key;
}

std::size_t SwapsTried(const FakePlatform& machine, const std::u16string& targetKey) {
  const auto& changes = machine.Changes();
  return static_cast<std::size_t>(std::count_if(changes.begin(), changes.end(), [&](const auto& change) {
    return IsChangeOf(change, Op::MoveReplacing, targetKey);
  }));
}

// Whether a swap was tried after the notice (the notice is shown once at most).
bool SwapTriedAfterTheNotice(const FakePlatform& machine, const std::u16string& targetKey) {
  const auto& changes = machine.Changes();
  return std::any_of(changes.begin(), changes.end(), [&](const auto& change) {
    return change.AfterNotice && IsChangeOf(change, Op::MoveReplacing, targetKey);
  });
}

// The same file, its bytes, attribute and last-write time as they were, whatever its count of names.
bool SameFileAsBefore(const FakePlatform::FileState& now, const FakePlatform::FileState& before) {
  return now.Bytes == before.Bytes && now.ReadOnly == before.ReadOnly && now.Identity == before.Identity &&
         now.Written == before.Written;
}

struct Facts {
  const Combination& C;
  const Observed& Seen;
  const FakePlatform& Machine;
  std::u16string TargetPath{};
  std::u16string TargetKey{};
  std::u16string InstructionKey{};
  // The source as it was when the notice was answered (or, without one, as it was copied).
  std::string SourceAtOk{};
  // What changed while the notice waited and may rightly stop the swap.
  bool ChangedDuringNotice = false;
  // What only ending the program could tell: the source's lock, which the program may hold, and what staging met
  // once the lock had gone.
  bool OnlyTheEndCouldTell = false;
  bool SourceThereAtStart = false;
};

Facts FactsOf(const Combination& c, const Observed& seen, const FakePlatform& machine) {
  Facts f{c, seen, machine};
  f.TargetPath = TargetPathOf(c.TheTarget);
  f.TargetKey = test::UpperCaseKey(f.TargetPath);
  f.InstructionKey = test::UpperCaseKey(InstructionPath);
  f.SourceAtOk = seen.NoticeShown && c.TheSource == Source::ChangedDuringNotice ? NewerBytes : NewBytes;
  f.ChangedDuringNotice = seen.NoticeShown && (c.TheSource == Source::GoneDuringNotice ||
                                               c.TheSource == Source::ShareGoneAfterTheNotice ||
                                               c.TheTarget == Target::MadeReadOnlyDuringNotice ||
                                               seen.CarriedOutMeanwhile);
  f.OnlyTheEndCouldTell = c.K && (c.TheSource == Source::LockedForAMoment || c.TheSource == Source::LockedPastEveryWait);
  // As far as the run can know: a source that cannot be asked is not known to be there.
  f.SourceThereAtStart = c.TheSource != Source::NoneNamed && c.TheSource != Source::Missing &&
                         !SourceLookRefused(c.TheSource);
  return f;
}

// Whether the target is as it was before the run.
bool TargetUnchanged(const Facts& f) {
  const auto before = f.Seen.Expected.find(f.TargetKey);
  const auto after = f.Seen.After.find(f.TargetKey);
  return before == f.Seen.Expected.end() ? after == f.Seen.After.end()
                                         : after != f.Seen.After.end() && after->second == before->second;
}

// 1. The target is the old file or the whole new one; exit 0 when, and only when, it holds the source as it was at
//    OK, or nothing was asked, or it held it already.
Broken Promise1(const Facts& f) {
  const int exitCode = ExitCodeFor(f.Seen.Result.Outcome);
  if (f.C.TheSource == Source::NoneNamed && exitCode != 0) return "nothing was asked, and the run did not exit 0";
  if (f.C.TheTarget == Target::None || IsRefused(f.C.TheTarget)) {
    if (f.C.TheSource != Source::NoneNamed && exitCode == 0) return "exit 0, and there was no target to replace";
    return {};
  }
  for (const FakePlatform::Change& change : f.Machine.Changes()) {
    if (change.Key == f.TargetKey && change.Operation != Op::MoveReplacing) {
      return std::string("the target was touched otherwise than by one swap: ") + test::OpName(change.Operation);
    }
  }
  const auto before = f.Seen.Expected.find(f.TargetKey);
  const auto after = f.Seen.After.find(f.TargetKey);
  // Its names are promise 6's.
  const bool unchanged = before == f.Seen.Expected.end()
                             ? after == f.Seen.After.end()
                             : after != f.Seen.After.end() && SameFileAsBefore(after->second, before->second);
  const bool holdsTheSource = after != f.Seen.After.end() && after->second.Bytes == f.SourceAtOk;
  // A source that cannot be seen when the user answers may be gone: what it held then is not known.
  if (f.Seen.NoticeShown && f.C.TheSource == Source::ShareGoneAfterTheNotice) {
    if (!TargetUnchanged(f)) return "the target was replaced by a source that could not be seen at OK";
  }
  const bool wholeNew = after != f.Seen.After.end() &&
                        (after->second.Bytes == NewBytes || after->second.Bytes == NewerBytes);
  if (!unchanged && !wholeNew) return "the target is neither the old file nor a whole new one";
  if (exitCode == 0) {
    const bool nothingAsked = f.C.TheSource == Source::NoneNamed;
    const bool heldItAlready = f.SourceThereAtStart && (f.C.TheTarget == Target::SameFileAsSource ||
                                                        f.C.TheTarget == Target::HoldsTheSourcesBytes);
    if (!nothingAsked && !heldItAlready && !holdsTheSource) return "exit 0, yet the target does not hold the source";
  } else if (!unchanged) {
    return "exit 1, yet the target was changed";
  }
  return {};
}

// 2. No program is ended unless a swap follows (a missing source, what only the end could tell and what changed
//    during the notice aside).
Broken Promise2(const Facts& f) {
  if (f.Machine.Ended().empty()) return {};
  if (IsRefused(f.C.TheTarget)) return "a program was ended for a target that no copy may replace";
  if (f.C.TheSource == Source::Missing || f.OnlyTheEndCouldTell || f.ChangedDuringNotice) return {};
  if (SwapsTried(f.Machine, f.TargetKey) == 0) return "a program was ended, and no swap followed";
  return {};
}

// 3. No notice unless a swap follows OK (what changed while it waited aside).
Broken Promise3(const Facts& f) {
  if (f.Seen.NoticeShown && IsRefused(f.C.TheTarget)) return "a notice was shown for a target that no copy may replace";
  if (!f.Seen.NoticeShown) return {};
  // A copy that runs the target and that the end did not take keeps the target's image mapped: no swap can follow.
  if (f.C.K && StaysOnTheTarget(f.C)) return "a notice for nothing: a copy running the target was left by the end";
  if (f.ChangedDuringNotice) return {};
  if (!SwapTriedAfterTheNotice(f.Machine, f.TargetKey)) return "a notice was shown, and no swap followed it";
  return {};
}

// 4. Every program that was ended is started again when R asks for it (unless a copy of it runs again already);
//    where it could not be, it is not ended.
Broken Promise4(const Facts& f) {
  if (!f.C.R || f.Machine.Ended().empty()) return {};
  const bool couldStart = f.C.BoxesSeen && f.C.TheTarget != Target::None && !IsRefused(f.C.TheTarget);
  if (!couldStart) return "R asked for the program, which could not be started again, and it was ended";
  // Only a file that is there starts a program.
  if (!TargetIsAFile(f.C)) return "R asked for the program, whose target was not there to start, and it was ended";
  for (const FakePlatform::Launch& launch : f.Machine.Launches()) {
    if (launch.Path == f.TargetPath && launch.FileThere) return {};
  }
  // Not started where a copy of it runs already: someone started it again meanwhile, or the end did not take it.
  for (const ProcessEntry& process : f.Machine.Running()) {
    if (process.ImageName == ImageOf(f.C)) return {};
  }
  return "R asked for the program, which was ended, and it was not started again";
}

// Whether R started the target while a copy of it ran, in any session or in one that cannot be told, from the
// target or from elsewhere (promises 5 and 8).
bool StartedASecondCopy(const Facts& f) {
  for (const FakePlatform::Launch& launch : f.Machine.Launches()) {
    for (const ProcessEntry& process : launch.Running) {
      if (process.ImageName == ImageOf(f.C)) return true;
    }
  }
  return false;
}

// 5. R never starts a second copy: where K was asked, only if no copy runs. (Nor a folder, which is no program.)
Broken Promise5(const Facts& f) {
  if (f.C.TheTarget == Target::AFolder && !f.Machine.Launches().empty()) return "R opened a folder";
  if (f.C.TheTarget == Target::QuivensOwnExecutable && !f.Machine.Launches().empty()) return "R started Quiven";
  if (f.C.K && StartedASecondCopy(f)) return "R started the target while a copy of it ran";
  return {};
}

// 6. The instruction file that was read is removed, once; no other file is removed or changed, attributes
//    included.
Broken Promise6(const Facts& f) {
  const auto instruction = f.Seen.After.find(f.InstructionKey);
  switch (f.C.TheInstruction) {
    case Instruction::Removable:
    case Instruction::HeldForAMoment:
      if (instruction != f.Seen.After.end()) return "the instruction file that was read is still there";
      break;
    case Instruction::Rewritten:
      if (instruction == f.Seen.After.end() || instruction->second.Bytes != RewrittenBytes) {
        return "a request written during the run was removed or changed";
      }
      break;
    case Instruction::HeldPastTheBound:
    case Instruction::HardLinkOfAReadOnlyFile:
      break;
  }
  for (const auto& [key, state] : f.Seen.Expected) {
    if (key == f.TargetKey || key == f.InstructionKey) continue;
    const auto now = f.Seen.After.find(key);
    if (now == f.Seen.After.end()) return "a file that was not ours was removed: " + test::Narrow(key);
    if (!(now->second == state)) return "a file that was not ours was changed: " + test::Narrow(key);
  }
  // The old target's second name goes, whether or not the swap happened. It stays only where it cannot go: its
  // removal is refused for good, or the old file is still the target and its removal is refused for it (a program
  // that still runs from it holds its every name; a read-only attribute is never cleared through it). Then it is a
  // name of ours, of the old file, which the next run clears.
  const auto old = f.Seen.Expected.find(f.TargetKey);
  const auto target = f.Seen.After.find(f.TargetKey);
  const bool swapped = old == f.Seen.Expected.end() || target == f.Seen.After.end() ||
                       target->second.Identity != old->second.Identity;
  const std::vector<ProcessEntry> running = f.Machine.Running();
  const bool programHoldsIt = std::any_of(running.begin(), running.end(),
                                          [](const ProcessEntry& process) { return process.ImageName == RunningImage; });
  const bool mayStay = f.C.TheSecondName == SecondName::RemovalFailsForGood ||
                       (!swapped && (programHoldsIt || target->second.ReadOnly));
  std::uint32_t secondNames = 0;
  for (const auto& [key, state] : f.Seen.After) {
    if (f.Seen.Expected.contains(key) || key == f.TargetKey) continue;
    const bool secondName = old != f.Seen.Expected.end() && state.Identity == old->second.Identity &&
                            key.ends_with(u".QUIVEN-TMP");
    if (!secondName) return "a file was left behind: " + test::Narrow(key);
    if (!mayStay) return "the old target's second name was left behind: " + test::Narrow(key);
    ++secondNames;
  }
  if (secondNames > 1) return "the old target was left with more than one name of ours";
  // Where the swap did not happen, the old target keeps its names: only the second name that could not go adds one.
  if (!swapped && target->second.Names != old->second.Names + secondNames) {
    return "the old target's names changed: " + std::to_string(old->second.Names) + " before, " +
           std::to_string(target->second.Names) + " after";
  }
  if (swapped && target != f.Seen.After.end() && target->second.Names != 1) return "the new target has other names";
  return {};
}

// 7. Every wait has a bound, except the notice where someone can see it.
Broken Promise7(const Facts& f) {
  // The longest the run may wait without a notice: the source over a network and its locks (SourceRetryBound
  // each, before and after the end and after a change), the swap (SwapRetryBound) and the instruction file
  // (InstructionFileRemovalBound), with room.
  if (f.Seen.Elapsed > 60s) return "the run waited " + std::to_string(f.Seen.Elapsed.count()) + " ms";
  if (!f.C.BoxesSeen && !f.Machine.Notices().empty()) return "a notice was shown where nobody can see it";
  return {};
}

// 8. A request carried out a second time ends nothing, shows no notice, starts no second copy and exits 0.
Broken Promise8(const Facts& f) {
  const bool readable = f.C.TheSource == Source::Present || f.C.TheSource == Source::ChangedDuringNotice ||
                        f.C.TheSource == Source::GoneDuringNotice;
  // A target that is the source itself holds it whether or not its bytes can be read: a lock on the source
  // changes nothing.
  const bool holdsIt = (f.C.TheTarget == Target::HoldsTheSourcesBytes && readable) ||
                       (f.C.TheTarget == Target::SameFileAsSource && f.SourceThereAtStart);
  // Carried out by another run while the notice waited: the new version that run started is not ended.
  if (f.Seen.CarriedOutMeanwhile) {
    for (const ProcessEntry& process : f.Machine.Ended()) {
      if (process.ProcessId == 13) return "the new version, started by the run that carried the request out, was ended";
    }
    if (StartedASecondCopy(f)) return "a request carried out meanwhile started a second copy";
    if (ExitCodeFor(f.Seen.Result.Outcome) != 0) return "a request carried out meanwhile did not exit 0";
  }
  if (!holdsIt) return {};
  if (!f.Machine.Ended().empty()) return "a request carried out already ended a program";
  if (!f.Machine.Notices().empty()) return "a request carried out already showed a notice";
  if (StartedASecondCopy(f)) return "a request carried out already started a second copy";
  if (ExitCodeFor(f.Seen.Result.Outcome) != 0) return "a request carried out already did not exit 0";
  return {};
}

// 9. K ends only processes in Quiven's own session.
Broken Promise9(const Facts& f) {
  for (const ProcessEntry& process : f.Machine.Ended()) {
    if (process.SessionId != FakePlatform::OwnSession) return "a process of another session was ended";
  }
  return {};
}

// And the point of it all: where nothing stands in its way, the update happens.
Broken UpdateHappens(const Facts& f) {
  const Combination& c = f.C;
  const bool source = c.TheSource == Source::Present || c.TheSource == Source::LockedForAMoment ||
                      c.TheSource == Source::ChangedDuringNotice || c.TheSource == Source::ShareDropsAfterTheNotice;
  const bool target = c.TheTarget == Target::Present || c.TheTarget == Target::MissingInExistingFolder ||
                      c.TheTarget == Target::NamedLikeItsOwnTemporary;
  // K ends the copies that carry the source's name.
  const bool ended = c.K && (c.BoxesSeen || !c.R) && ImageOf(c) == RunningImage;
  // A copy that does not run the target is in nobody's way; one that does must be ended, and can be.
  const bool program = !RunsTheTarget(c) || ((c.TheProgram == Program::Running ||
                                              c.TheProgram == Program::StartedAgainDuringNotice ||
                                              c.TheProgram == Program::CarriedOutDuringNotice) && ended);
  // Where what runs cannot be told, K cannot know that nothing runs the target, and ends nothing.
  const bool untold = c.K && c.TheProgram == Program::RunningWhereNoListCanBeHad;
  if (!source || !target || c.TheStaging == Staging::FailsForGood || c.TheSwap == Swap::FailsForGood || !program ||
      untold) {
    return {};
  }
  const auto after = f.Seen.After.find(f.TargetKey);
  if (ExitCodeFor(f.Seen.Result.Outcome) != 0 || after == f.Seen.After.end() || after->second.Bytes != f.SourceAtOk) {
    return "nothing stood in the way, and the target was not replaced";
  }
  return {};
}

// The first promise that the run broke, with its number.
Broken FirstBroken(const Combination& c, const Observed& seen, const FakePlatform& machine) {
  const Facts f = FactsOf(c, seen, machine);
  const std::pair<const char*, std::function<Broken(const Facts&)>> promises[] = {
      {"promise 1", Promise1}, {"promise 2", Promise2}, {"promise 3", Promise3},
      {"promise 4", Promise4}, {"promise 5", Promise5}, {"promise 6", Promise6},
      {"promise 7", Promise7}, {"promise 8", Promise8}, {"promise 9", Promise9},
      {"the update where nothing stands in its way", UpdateHappens},
  };
  for (const auto& [name, check] : promises) {
    if (Broken broken = check(f)) return std::string(name) + ": " + *broken;
  }
  return {};
}

// --- Every combination -----------------------------------------------------------------------------------------

// One test per combination of the flags, so that the suite's two cores share the product.
class Promises : public testing::TestWithParam<int> {};

TEST_P(Promises, HoldInEveryCombination) {
  const int flags = GetParam();
  std::uint64_t runs = 0;
  std::uint64_t failures = 0;
  struct Met {
    std::uint32_t Copies = 0;
    std::uint32_t Swaps = 0;
    std::uint32_t Links = 0;
  };
  // Runs one combination and checks it; gives the calls of the staging's copy, the swap and the second name that it
  // made.
  const auto check = [&](const Combination& c) {
    FakePlatform machine;
    std::optional<std::string> broken;
    try {
      const Observed seen = RunCombination(c, machine);
      broken = FirstBroken(c, seen, machine);
    } catch (const std::exception& error) {
      broken = std::string("promise 7: ") + error.what();
    }
    ++runs;
    if (broken && ++failures <= 5) ADD_FAILURE() << *broken << "\n  in: " << Describe(c);
    return Met{machine.Calls(Op::CopyToNewFile), machine.Calls(Op::MoveReplacing), machine.Calls(Op::MakeHardLink)};
  };
  for (const Source source : AllSources) {
    for (const Target target : AllTargets) {
      for (const Program program : AllPrograms) {
        for (const bool boxesSeen : {true, false}) {
          for (const Instruction instruction : AllInstructions) {
            // The staging's, the swap's and the second name's faults are met only by a run that copies, swaps or
            // makes a second name: where the run that meets none makes no such call, every other value of theirs
            // gives the very same run.
            for (const Staging staging : AllStagings) {
              bool copied = true;
              for (const Swap swap : AllSwaps) {
                bool swapped = true;
                for (const SecondName secondName : AllSecondNames) {
                  if (secondName != SecondName::CanBeMade && !SecondNameMayBeAsked(target)) continue;
                  const Combination c{(flags & 1) != 0, (flags & 2) != 0, (flags & 4) != 0, source,    target,
                                      staging,          swap,             program,          boxesSeen, instruction,
                                      secondName};
                  const Met met = check(c);
                  if (secondName == SecondName::CanBeMade) {
                    if (staging == Staging::Works && swap == Swap::Works) copied = met.Copies > 0;
                    if (swap == Swap::Works) swapped = met.Swaps > 0;
                    if (met.Links == 0) break;
                  }
                }
                if (!swapped) break;
              }
              if (!copied) break;
            }
          }
        }
      }
    }
  }
  EXPECT_EQ(failures, 0u) << "combinations that broke a promise, of " << runs;
  std::cout << "combinations run: " << runs << "\n";
}

INSTANTIATE_TEST_SUITE_P(Flags, Promises, testing::Range(0, 8), [](const testing::TestParamInfo<int>& param) {
  const int flags = param.param;
  std::string name = std::string((flags & 1) != 0 ? "K" : "") + ((flags & 2) != 0 ? "V" : "") + ((flags & 4) != 0 ? "R" : "");
  return name.empty() ? std::string("NoFlags") : name;
});

}  // namespace
}  // namespace quiven
