#include "engine/UpdateRun.h"

#include <algorithm>
#include <chrono>
#include <cstdint>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "engine/FileNames.h"
#include "engine/Staging.h"
#include "platform/PathForms.h"

namespace quiven {

// --- The run's promises ------------------------------------------------------------------------------------------
//
// Written once, here; each decision below names the promises it keeps. tests/host/PromisesTest.cpp runs the run
// over every combination of what it can meet and checks each promise on every call log.
//
// 1. The target is at every moment the old file or the whole new one. The run exits 0 only when the target now
//    holds the source as it was when the user answered the notice (where there was none, when it was copied), or
//    when nothing was asked, or when the target held it already.
// 2. No program is ended unless a swap follows. Aside: a missing source, where K ends the program and R starts the
//    old version again (a caller may use that road to restart its program); what only ending the program could
//    tell (a lock on the source, which the program itself may hold); what changed while the notice waited.
// 3. No notice unless a swap follows OK (what changed while the notice waited aside).
// 4. Every program that was ended is started again when R asks for it (unless a copy of it runs again already,
//    started by someone while the notice waited); where it could not be started again (no target, nobody to see
//    it), it is not ended.
// 5. R never starts a second copy: where K was asked, the target is started only if no copy of it runs.
// 6. The instruction file that was read is removed, once; no other file is removed or changed, attributes
//    included (the run's own temporary copies and the leftovers of earlier runs aside). The second name that the
//    run gives the old target goes again: where the swap did not happen, the old target keeps its attributes, its
//    times and its names; only where that name cannot be removed (a program still runs from the old file, whose
//    image holds its every name; the file became read-only; a refusal that does not clear) does it stay, a name
//    of ours that the next run removes.
// 7. Every wait has a bound, except the notice where someone can see it.
// 8. A request carried out a second time, once the target holds the source, ends nothing, shows no notice, starts
//    no second copy and exits 0.
// 9. K ends only processes in Quiven's own session: another user's session, or the user's desktop seen from a
//    task in session 0, is never touched.

namespace {

using namespace std::chrono_literals;

// --- Bounds of the run, each with its reason ------------------------------------------------------------------

// How long the ended processes get to be really gone. TerminateProcess only asks; until the process has gone
// its image stays mapped and the target cannot be replaced.
constexpr std::chrono::milliseconds EndProcessesBound = 5000ms;

// Virus scanners and indexers open a fresh file for a moment, and a process that has just ended may still hold
// its image for a little while; such a lock clears by itself, so the swap is tried again for a short time.
constexpr std::chrono::milliseconds SwapRetryBound = 2000ms;
constexpr std::chrono::milliseconds SwapRetryPause = 50ms;

// The instruction file is removed at the end of the run; a virus scanner may be reading it then (it opens a
// fresh file for a second or two, and some share it for reading only, so that it cannot be removed meanwhile). A
// file that stays would make the next start carry the request out again, so its removal is tried again for a
// while: the update is done by then, and only the launch waits on it.
constexpr std::chrono::milliseconds InstructionFileRemovalBound = 5000ms;
constexpr std::chrono::milliseconds InstructionFileRemovalPause = 50ms;

// A source that changes between its copy and the swap is copied again. One that keeps changing is still being
// written: after this many copies the run gives up rather than swap in a file that may be half written.
constexpr std::uint32_t SourceCopyLimit = 3;

// At the swap, access denied is what a program's image still mapped for a moment gives, as well as a lock.
bool MayClearAtTheSwap(WinError error) { return IsLocked(error) || error == win_error::AccessDenied; }

// --- What the run knows ------------------------------------------------------------------------------------------

// Where the request stands, as far as the run knows at a point of its road.
enum class Verdict {
  SwapAhead,       // a copy is staged, or may be once the program has ended (a lock on the source)
  NothingAsked,    // no source named
  SourceMissing,   // the source named is not there: K ends the program all the same, and R starts it again
  AlreadyInPlace,  // the target is the source, or holds its bytes already
  KnownToFail,     // the update cannot happen, whatever ending the program or the user's answer might change
};

// The names the run goes by, each as Windows reads it.
struct Names {
  // The source's file name: the image name its running copies carry, and the name the notice gives.
  std::u16string Source;
  // The target's file name: a copy of the program that R would start runs under it.
  std::u16string Target;
  // Whether the target is the instruction file itself.
  bool TargetIsInstructionFile = false;
};

// What the run prepared before it ended anything, and where that leaves the request.
struct Preparation {
  Verdict Where = Verdict::SwapAhead;
  RunResult Settled;  // the result, where no swap is ahead
  StagedCopy Staged;
  std::uint32_t Copies = 0;
  TemporaryNames Temporaries;
  std::u16string SecondName;  // the old target's second name of ours, while it lasts
  // Someone holds the target open without allowing deletion: a second name could not be removed while they do.
  bool TargetHeld = false;
};

Preparation Settle(Verdict where, UpdateOutcome outcome, WinError error = win_error::Success) {
  Preparation settled;
  settled.Where = where;
  settled.Settled = RunResult{outcome, error};
  return settled;
}

// The name of a path's file as Windows reads the path: "C:/Apps/App.exe" and "C:\Apps\App.exe. " both open
// App.exe, and that is the image name its running copies carry. When the path cannot be resolved, its last part
// as written.
std::u16string FileNameOf(const std::u16string& path, Platform& platform) {
  if (path.empty()) return {};
  const std::u16string fullPath = platform.FullPath(path);
  return ExtractFileName(fullPath.empty() ? path : fullPath);
}

// Whether `target` names the instruction file itself, however it is written: the same file, or (where it is gone)
// the same full path, names compared as Windows compares them.
bool IsTheInstructionFile(const std::u16string& target, Platform& platform) {
  if (target.empty()) return false;
  const std::u16string instruction = InstructionFilePath(platform.ExecutablePath());
  const std::u16string fullTarget = platform.FullPath(target);
  if (!fullTarget.empty() &&
      UpperCase(ExtendedLengthPath(fullTarget)) == UpperCase(ExtendedLengthPath(platform.FullPath(instruction)))) {
    return true;
  }
  return platform.SameFile(target, instruction);
}

Names NamesOf(const UpdatePlan& plan, Platform& platform) {
  Names names;
  names.TargetIsInstructionFile = IsTheInstructionFile(plan.TargetPath, platform);
  names.Source = FileNameOf(plan.SourcePath, platform);
  names.Target = FileNameOf(plan.TargetPath, platform);
  return names;
}

// The processes of this session, other than this one, that run under one of `names` (ASCII letters compared
// without case; an image name is matched by its file name, or whole).
std::vector<ProcessEntry> ProcessesNamed(std::initializer_list<const std::u16string*> names, Platform& platform) {
  std::vector<std::u16string> wanted;
  for (const std::u16string* name : names) {
    // An empty name would match any image whose name ends in a separator; it names nothing.
    if (!name->empty()) wanted.push_back(UpperCase(*name));
  }
  std::vector<ProcessEntry> found;
  if (wanted.empty()) return found;
  // The updater may carry the very name it is asked to end (a caller that updates Quiven itself); ending
  // itself would leave the update undone and the instruction file in place.
  const std::uint32_t self = platform.CurrentProcessId();
  const std::uint32_t session = platform.CurrentSessionId();
  for (ProcessEntry& process : platform.ListProcesses()) {
    // Promise 9. A process whose session cannot be told is taken for another's.
    if (process.ProcessId == self || process.SessionId != session) continue;
    const std::u16string image = UpperCase(process.ImageName);
    const std::u16string imageName = UpperCase(ExtractFileName(process.ImageName));
    if (std::any_of(wanted.begin(), wanted.end(),
                    [&](const std::u16string& name) { return imageName == name || image == name; })) {
      found.push_back(std::move(process));
    }
  }
  return found;
}

// --- Before anything is done ---------------------------------------------------------------------------------------

// Whether R could start the program again at the end of this run (promise 4): there is a target to start, it is
// not our own request, and someone can see what starts (and a prompt that the system may put before it).
bool CanStartAgain(const UpdatePlan& plan, const Names& names, Platform& platform) {
  if (plan.TargetPath.empty() || names.TargetIsInstructionFile || !platform.CanShowBoxes()) return false;
  // A folder is no program: the shell would open a window on it. Asked only where R would start it.
  return !plan.LaunchAfter || platform.ProbeFile(plan.TargetPath) != win_error::Directory;
}

// Whether K may end the program at all, before the request is judged: where R asks for it to be started again and
// it could not be, it is not ended (promise 4).
bool MayEnd(const UpdatePlan& plan, const Names& names, bool canStartAgain) {
  return plan.KillRunning && !names.Source.empty() && (!plan.LaunchAfter || canStartAgain);
}

// Whether the target holds the source's bytes already: a request carried out before (its instruction file
// outlived the run) asks for nothing more (promise 8). The contents are compared only where the sizes are equal.
bool TargetHoldsTheSource(const UpdatePlan& plan, Platform& platform) {
  const std::optional<FileStamp> source = platform.StampOf(plan.SourcePath);
  if (!source) return false;
  const std::optional<FileStamp> target = platform.StampOf(plan.TargetPath);
  return target && target->Size == source->Size && platform.SameContents(plan.SourcePath, plan.TargetPath);
}

// Everything that can be done while the old program still runs: the checks, and the copy of the source beside
// the target, flushed to disk. The program is then down only for the swap, however large the file.
// `mayEnd`: the program may be ended next, and may itself hold the source (its own download, not yet closed):
// then only ending it frees the source, and waiting for its lock here would be waiting for ourselves.
Preparation PrepareReplacement(const UpdatePlan& plan, const Names& names, bool mayEnd, Platform& platform) {
  if (plan.SourcePath.empty()) return Settle(Verdict::NothingAsked, UpdateOutcome::NothingAsked);
  // Swapped in, the new file would be removed at the end as the instruction file: no request we can carry out.
  if (names.TargetIsInstructionFile) {
    return Settle(Verdict::KnownToFail, UpdateOutcome::NotReplaced, win_error::InvalidParameter);
  }
  // A share that does not answer for a moment says nothing of the source: that is waited for, and a source that
  // cannot be reached in time is an update known to fail, not a missing source.
  const WinError source = ProbeSource(plan.SourcePath, platform);
  if (IsNetworkMoment(source)) return Settle(Verdict::KnownToFail, UpdateOutcome::NotReplaced, source);
  if (source != win_error::Success) {
    return Settle(Verdict::SourceMissing, UpdateOutcome::NotReplaced, win_error::FileNotFound);
  }
  if (plan.TargetPath.empty()) {
    return Settle(Verdict::KnownToFail, UpdateOutcome::NotReplaced, win_error::PathNotFound);
  }
  // Deleting the target first would delete the source itself when both name one file.
  if (platform.SameFile(plan.SourcePath, plan.TargetPath)) {
    return Settle(Verdict::AlreadyInPlace, UpdateOutcome::AlreadyInPlace);
  }
  if (TargetHoldsTheSource(plan, platform)) {
    // A run ended between its swap and the removal of the old file's second name left that name, and its request
    // for this run to find carried out: the name goes all the same.
    Preparation settled = Settle(Verdict::AlreadyInPlace, UpdateOutcome::AlreadyInPlace);
    ClearLeftovers(plan.TargetPath, settled.Temporaries, platform);
    return settled;
  }
  // A folder, a read-only file (Windows refuses to replace one, though Wine's rename does not), a file whose
  // permissions deny deleting it: no copy could take its place. A lock may be the program's, and is let pass.
  const WinError target = platform.CanReplace(plan.TargetPath);
  if (target == win_error::Directory || target == win_error::AccessDenied) {
    return Settle(Verdict::KnownToFail, UpdateOutcome::NotReplaced, target);
  }

  Preparation prepared;
  prepared.TargetHeld = target == win_error::SharingViolation;
  ClearLeftovers(plan.TargetPath, prepared.Temporaries, platform);
  prepared.Staged =
      StageCopy(plan.SourcePath, plan.TargetPath, mayEnd ? 0ms : SourceRetryBound, prepared.Temporaries, platform);
  prepared.Copies = 1;
  return prepared;
}

// Judged before the end, and again after it (promises 2, 3): a copy that could not be staged for a reason that no
// wait clears (no right to write in the target's folder, a folder missing, a full disk, a source that cannot be
// read), or that waited its bound in vain, is an update known to fail. Only a lock on the source may still be
// cleared, by ending the program that may hold it, and only where the program may be ended.
void JudgeTheStaging(Preparation& prepared, bool endComing) {
  if (prepared.Where != Verdict::SwapAhead) return;
  const StagedCopy& staged = prepared.Staged;
  if (staged.Error == win_error::Success || (endComing && staged.SourceLocked())) return;
  prepared.Where = Verdict::KnownToFail;
  prepared.Settled = RunResult{UpdateOutcome::NotReplaced, staged.Error};
}

// Whether K ends the program (promises 2, 4, 8): where a swap is ahead (or may be, once the program no longer
// holds the source), and on the road that a missing source keeps. Never where the update is known to fail, nor for
// a request carried out already.
bool ShouldEnd(bool mayEnd, const Preparation& prepared) {
  return mayEnd && (prepared.Where == Verdict::SwapAhead || prepared.Where == Verdict::SourceMissing);
}

// Before the end, while the program still runs, where a swap is ahead: the old target gets a second name of ours,
// so that the swap drops a name, not the file, and the file system frees the old file's blocks (in time that grows
// with its size) only when that name goes, after the program has been started again. The program is then down for
// one rename, whatever its size. The target itself is not touched (promise 1). Where no second name can be made,
// the run goes on without it; nor is one made for a target that someone holds without allowing deletion, whose
// every name that hold keeps (promise 6): the swap meets it too, and where it clears in time the swap is as it
// always was.
void GiveTheOldTargetASecondName(const UpdatePlan& plan, Preparation& prepared, Platform& platform) {
  if (prepared.Where != Verdict::SwapAhead || prepared.TargetHeld) return;
  prepared.SecondName = GiveSecondName(plan.TargetPath, prepared.Temporaries, platform);
}

// --- The end -------------------------------------------------------------------------------------------------------

// Right after the end: a source that was locked when tried once before it (by the program just ended, or by
// someone who may let go any moment) is copied now, before the notice, waiting for the lock within the bound.
void StageAgainAfterTheEnd(const UpdatePlan& plan, Preparation& prepared, Platform& platform) {
  if (prepared.Where != Verdict::SwapAhead || !prepared.Staged.SourceLocked()) return;
  prepared.Staged = StageCopy(plan.SourcePath, plan.TargetPath, SourceRetryBound, prepared.Temporaries, platform);
  ++prepared.Copies;
}

// --- The notice ----------------------------------------------------------------------------------------------------

// Whether the user is told (promise 3): only where the copy is staged and a swap is ahead.
bool ShouldNotify(const UpdatePlan& plan, const Preparation& prepared) {
  return plan.NotifyUser && prepared.Where == Verdict::SwapAhead;
}

// Whether a swap is still to be tried once the notice is answered: the source is still there and the target may
// still be replaced (someone may have made it read-only meanwhile).
bool SwapStillAhead(const UpdatePlan& plan, Platform& platform) {
  const WinError target = platform.CanReplace(plan.TargetPath);
  return platform.FileExists(plan.SourcePath) && target != win_error::Directory &&
         target != win_error::AccessDenied;
}

// --- The swap ------------------------------------------------------------------------------------------------------

// Removes a staged copy that will not be swapped in. One that someone holds (a scanner reading the fresh file) is
// tried again before the run ends.
void DropStagedCopy(const std::u16string& path, Preparation& prepared, Platform& platform) {
  if (RemoveOwnFile(path, platform) != win_error::Success) prepared.Temporaries.Unremoved.push_back(path);
}

WinError SwapIntoPlace(const std::u16string& temporary, const std::u16string& target, Platform& platform) {
  const std::chrono::milliseconds deadline = platform.Now() + SwapRetryBound;
  for (;;) {
    const WinError error = platform.MoveReplacing(temporary, target);
    if (error == win_error::Success || !MayClearAtTheSwap(error) || platform.Now() >= deadline) return error;
    platform.Pause(SwapRetryPause);
  }
}

// After the end and the notice: only a copy of the source as it is now goes in place (promise 1). Where the source
// has changed since its copy, it is copied again; where it has gone, or the target may no longer be replaced,
// nothing is. At every moment the target is either the old file or the complete new one.
RunResult FinishReplacement(const UpdatePlan& plan, Preparation& prepared, Platform& platform) {
  if (prepared.Where != Verdict::SwapAhead) return prepared.Settled;
  StagedCopy& staged = prepared.Staged;
  bool copiedJustNow = false;
  while (staged.Error == win_error::Success) {
    const SourceNow source = CompareWithSource(staged, plan.SourcePath, copiedJustNow, platform);
    if (source == SourceNow::Unchanged) break;
    DropStagedCopy(staged.Path, prepared, platform);
    if (source == SourceNow::Gone) return {UpdateOutcome::NotReplaced, win_error::FileNotFound};
    if (prepared.Copies >= SourceCopyLimit) return {UpdateOutcome::NotReplaced, win_error::SharingViolation};
    staged = StageCopy(plan.SourcePath, plan.TargetPath, SourceRetryBound, prepared.Temporaries, platform);
    ++prepared.Copies;
    copiedJustNow = true;
  }
  if (staged.Error != win_error::Success) return {UpdateOutcome::NotReplaced, staged.Error};

  // The target was judged before the notice, which may have waited for hours: someone may have made it read-only
  // meanwhile, or put a folder in its place. Windows refuses to replace a read-only file, but Wine's rename does
  // not; ask again, so that both leave it.
  const WinError target = platform.CanReplace(plan.TargetPath);
  if (target == win_error::Directory || target == win_error::AccessDenied) {
    DropStagedCopy(staged.Path, prepared, platform);
    return {UpdateOutcome::NotReplaced, target};
  }
  const WinError error = SwapIntoPlace(staged.Path, plan.TargetPath, platform);
  if (error != win_error::Success) {
    DropStagedCopy(staged.Path, prepared, platform);
    return {UpdateOutcome::NotReplaced, error};
  }
  return {UpdateOutcome::Replaced};
}

// --- The end of the run ----------------------------------------------------------------------------------------------

// Removes the instruction file (promise 6), so that the request is not carried out again at the next start; but
// only while it holds exactly what was read: a newer request, written meanwhile, stays for the next start. The
// comparison and the removal go through one handle, so no other file can come between them. A scanner's hold is
// waited for within its bound (past it the file stays, and the next start finds the request carried out); no right
// to delete it, or a removal already pending, never clears and is not waited for.
void ConsumeInstructionFile(const std::optional<ContentDigest>& asRead, Platform& platform) {
  if (!asRead) return;  // nothing was read: nothing of ours to remove
  const std::u16string path = InstructionFilePath(platform.ExecutablePath());
  const std::chrono::milliseconds deadline = platform.Now() + InstructionFileRemovalBound;
  for (;;) {
    const RemovalResult removal = platform.RemoveFileHolding(path, *asRead);
    if (removal.What != RemovalResult::Kind::Failed || !IsLocked(removal.Error) || platform.Now() >= deadline) {
      return;
    }
    platform.Pause(InstructionFileRemovalPause);
  }
}

// Whether R starts the target (promises 4, 5, 8): not where there is none, nor our own request, nor where nobody
// can see it (a prompt of the shell would wait there for ever, and the program would start where no one sees it),
// nor a folder, which is no program (the shell would open a window on it). Where K was asked, or the request had
// been carried out already, only if no copy of it runs now: the run ended every copy it could, and one that runs
// is either one it chose not to end (the update was known to fail, or had been carried out already) or one
// started meanwhile; a request read again, once carried out, finds the program that its first run started.
bool ShouldLaunch(const UpdatePlan& plan, const Names& names, bool canStartAgain, const RunResult& result,
                  Platform& platform) {
  if (!plan.LaunchAfter || !canStartAgain) return false;
  const bool onlyWhereNoneRuns = plan.KillRunning || result.Outcome == UpdateOutcome::AlreadyInPlace;
  return !onlyWhereNoneRuns || ProcessesNamed({&names.Source, &names.Target}, platform).empty();
}

}  // namespace

int ExitCodeFor(UpdateOutcome outcome) {
  switch (outcome) {
    case UpdateOutcome::Replaced:
    case UpdateOutcome::NothingAsked:
    case UpdateOutcome::AlreadyInPlace:
      return 0;
    case UpdateOutcome::NotReplaced:
      return 1;
  }
  return 1;
}

void KillProcessesByName(std::u16string_view name, Platform& platform) {
  const std::u16string wanted(name);
  const std::vector<ProcessEntry> matching = ProcessesNamed({&wanted}, platform);
  if (matching.empty()) return;
  // One call for all: each is asked to end before any is waited for, so the slow ones overlap. What could not
  // be ended shows later as a target that cannot be replaced, and that is reported there.
  platform.EndProcesses(matching, EndProcessesBound);
}

RunResult RunUpdate(const UpdatePlan& plan, Platform& platform) {
  ContentDigester digester;
  const WinError read = platform.ReadFileInPieces(InstructionFilePath(platform.ExecutablePath()),
                                                  [&](std::string_view piece) { digester.Add(piece); });
  return RunUpdate(plan, read == win_error::Success ? std::optional(digester.Result()) : std::nullopt, platform);
}

RunResult RunUpdate(const UpdatePlan& plan, const std::optional<ContentDigest>& asRead, Platform& platform) {
  const Names names = NamesOf(plan, platform);
  const bool canStartAgain = CanStartAgain(plan, names, platform);
  const bool mayEnd = MayEnd(plan, names, canStartAgain);

  // Before anything is done: judged, and staged while the program still runs, so that it is down only from its
  // end to the swap.
  Preparation prepared = PrepareReplacement(plan, names, mayEnd, platform);
  JudgeTheStaging(prepared, mayEnd);
  const bool end = ShouldEnd(mayEnd, prepared);
  GiveTheOldTargetASecondName(plan, prepared, platform);

  // The end, and what only the end could tell.
  if (end) {
    KillProcessesByName(names.Source, platform);
    StageAgainAfterTheEnd(plan, prepared, platform);
    JudgeTheStaging(prepared, false);
  }

  // The notice.
  if (ShouldNotify(plan, prepared)) {
    // Where no one can see it, the notice would wait for ever: it is taken as answered (promise 7).
    if (platform.CanShowBoxes()) {
      platform.ShowNotice(u"Vamos fazer um update do " + names.Source + u" ... ele será reiniciado...");
    }
    // The notice may wait for hours; meanwhile a user or a watchdog may have started the program again, and its
    // image would stand in the way of the swap. Ended again only for a swap (promise 2): where none will be
    // tried, ending it would take the program from the user for nothing.
    if (end && SwapStillAhead(plan, platform)) KillProcessesByName(names.Source, platform);
  }

  // The swap.
  const RunResult result = FinishReplacement(plan, prepared, platform);
  // Where nothing was swapped, the second name is one of the target itself, which goes at once (promise 6): before
  // R starts the old version again, whose image would hold it.
  if (result.Outcome != UpdateOutcome::Replaced) RemoveSecondName(prepared.SecondName, platform);
  RemoveUnremovedCopies(prepared.Temporaries, platform);

  // Consumed whatever happened, so that the request is not carried out again at every start. Only now: an
  // updater ended before this point leaves it for the next start, which finishes the update. Before the launch,
  // which may wait on a prompt of the system (elevation, a downloaded file's warning) for as long as no one
  // answers.
  ConsumeInstructionFile(asRead, platform);

  // Started even when the update failed, where the program was ended: the old version is better than none.
  if (ShouldLaunch(plan, names, canStartAgain, result, platform)) platform.OpenWithShell(plan.TargetPath);
  // The old file's last name, once the program has been started again: its blocks are freed as it goes.
  RemoveSecondName(prepared.SecondName, platform);
  return result;
}

}  // namespace quiven
