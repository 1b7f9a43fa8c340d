#include "engine/UpdateRun.h"

#include <algorithm>
#include <chrono>
#include <cstdint>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "engine/Bounds.h"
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
// 3. No notice unless a swap follows OK (what changed while the notice waited aside): none where a copy of the
//    program that ending did not take still runs the target, for its image stands in the way of any swap.
// 4. Every program that was ended is started again when R asks for it (unless a copy of it runs again already,
//    started by someone while the notice waited); where it could not be started again (no target, nobody to see
//    it, a target that is not there, which only a swap still to come would put there), it is not ended. A start
//    of a file that is not there starts nothing.
// 5. R never starts a second copy: where K was asked, the target is started only if no copy of it runs, in any
//    session or in one that cannot be told.
// 6. The instruction file that was read is removed, once; no other file is removed or changed, attributes
//    included (the run's own temporary copies and the leftovers of earlier runs aside). The second name that the
//    run gives the old target right before the swap goes again: where the swap did not happen, the old target keeps
//    its attributes, its times and its names. It is made only where nothing holds the old file's every name (a
//    program running it, a hold without delete sharing); only where its removal is refused for good does it stay,
//    a name of ours that the next run removes.
// 7. Every wait has a bound, except the notice where someone can see it.
// 8. A request carried out a second time, once the target holds the source, ends nothing, shows no notice, starts
//    no second copy and exits 0.
// 9. K ends only processes in Quiven's own session: another user's session, or the user's desktop seen from a
//    task in session 0, is never touched.

namespace {

using namespace std::chrono_literals;

// The bounds of the run's waits, each with its reason, are in engine/Bounds.h; what its errors mean, in
// platform/ErrorKinds.h.

// --- What the run knows ------------------------------------------------------------------------------------------

// Where the request stands, as far as the run knows at a point of its road.
enum class Verdict {
  SwapAhead,           // a copy is staged beside the target
  SwapAheadOnceEnded,  // the copy met a lock on the source, which only ending the program may clear
  NothingAsked,        // no source named
  SourceMissing,       // the source named is not there: K ends the program all the same, and R starts it again
  AlreadyInPlace,      // the target is the source, or holds its bytes already
  KnownToFail,         // the update cannot happen, whatever ending the program or the user's answer might change
};

// What R starts at the end of the run, decided once, before anything is done (promise 4).
enum class Restart {
  Nothing,      // R was not asked, or there is nothing that it could start (see DecideRestart)
  TheTarget,    // the target is there: the new version, or the old one where the update fails
  OnceSwapped,  // no program is there yet (or whether one is cannot be told): only the swap puts one there
};

// The names the run goes by, each as Windows reads it.
struct Names {
  // The source's file name: the image name its running copies carry, and the name the notice gives.
  std::u16string Source;
  // The target's file name: a copy of the program that R would start runs under it.
  std::u16string Target;
  // Whether the target is the instruction file itself.
  bool TargetIsInstructionFile = false;
  // Whether the target is Quiven's own executable: the image of this very run, which no swap can replace while it
  // runs, and which R must never start (a second Quiven would find no request, and show its error box).
  bool TargetIsQuiven = false;
  // Whether the target's path names a stream of a file ("C:\App\App.exe:stream"), not a file: no rename puts a
  // file in a stream's place, and R cannot start one.
  bool TargetIsAStream = false;
  // A target that no copy can replace and that R may not start: the update is known to fail before anything is
  // done.
  bool TargetRefused() const { return TargetIsInstructionFile || TargetIsQuiven || TargetIsAStream; }
};

// What the run prepared before it ended anything, and where that leaves the request.
struct Preparation {
  Verdict Judged = Verdict::SwapAhead;
  RunResult ResultWithoutSwap;  // the result, where no swap is ahead
  StagedCopy Staged;
  std::uint32_t Copies = 0;
  TemporaryFiles Temporaries;
  std::u16string SecondName;  // the old target's second name of ours, while it lasts
};

// A preparation that ends the run's road without a swap: where the request stands, and the run's result.
Preparation NoSwapAhead(Verdict judged, UpdateOutcome outcome, WinError error = win_error::Success) {
  Preparation prepared;
  prepared.Judged = judged;
  prepared.ResultWithoutSwap = RunResult{outcome, error};
  return prepared;
}

// The name of a path's file as Windows reads the path: "C:/Apps/App.exe" and "C:\Apps\App.exe. " both open
// App.exe, and that is the image name its running copies carry. When the path cannot be resolved, its last part
// as written.
std::u16string FileNameOf(const std::u16string& path, Platform& platform) {
  if (path.empty()) return {};
  const std::u16string fullPath = platform.FullPath(path);
  return ExtractFileName(fullPath.empty() ? path : fullPath);
}

// Whether two paths name one file or one place, however each is written: the same file, or (where it is gone)
// the same full path, names compared as Windows compares them.
bool SamePlace(const std::u16string& first, const std::u16string& second, Platform& platform) {
  const std::u16string fullFirst = platform.FullPath(first);
  if (!fullFirst.empty() &&
      UpperCase(ExtendedLengthPath(fullFirst)) == UpperCase(ExtendedLengthPath(platform.FullPath(second)))) {
    return true;
  }
  return platform.SameFile(first, second);
}

// Whether `target` names `file`, however it is written: the same file (another spelling, a short name, a hard
// link), or (where it is gone) the same full path.
bool NamesTheFile(const std::u16string& target, const std::u16string& file, Platform& platform) {
  return !target.empty() && SamePlace(target, file, platform);
}

// Whether `target` names the instruction file itself, however it is written.
bool IsTheInstructionFile(const std::u16string& target, Platform& platform) {
  return NamesTheFile(target, InstructionFilePath(platform.ExecutablePath()), platform);
}

// Whether `path` holds a ':' past its drive ("C:\App\App.exe:stream", "C:App.exe:x"), as Windows resolves it. On
// NTFS that names a stream of a file (where it is missing, it is no missing file that a copy could make: the
// copy would become a stream of the file, and no rename puts it in another's place); elsewhere it names nothing.
bool NamesAStream(const std::u16string& path, Platform& platform) {
  if (path.empty()) return false;
  const std::u16string full = platform.FullPath(path);
  std::u16string_view rest(full.empty() ? path : full);
  for (const std::u16string_view prefix : {u"\\\\?\\UNC\\", u"\\\\?\\", u"\\??\\", u"\\\\.\\"}) {
    if (rest.starts_with(prefix)) {
      rest.remove_prefix(prefix.size());
      break;
    }
  }
  const bool drive = rest.size() >= 2 && rest[1] == u':' &&
                     ((rest[0] >= u'A' && rest[0] <= u'Z') || (rest[0] >= u'a' && rest[0] <= u'z'));
  if (drive) rest.remove_prefix(2);
  return rest.find(u':') != std::u16string_view::npos;
}

Names NamesOf(const UpdatePlan& plan, Platform& platform) {
  Names names;
  names.TargetIsInstructionFile = IsTheInstructionFile(plan.TargetPath, platform);
  names.TargetIsQuiven = NamesTheFile(plan.TargetPath, platform.ExecutablePath(), platform);
  names.TargetIsAStream = NamesAStream(plan.TargetPath, platform);
  names.Source = FileNameOf(plan.SourcePath, platform);
  names.Target = FileNameOf(plan.TargetPath, platform);
  return names;
}

// Whether a process runs under one of `names` (upper case; ASCII letters compared without case): an image name
// is matched by its file name, or whole.
bool RunsUnder(const ProcessEntry& process, const std::u16string& upperName) {
  // An empty name would match any image whose name ends in a separator; it names nothing.
  if (upperName.empty()) return false;
  return UpperCase(ExtractFileName(process.ImageName)) == upperName || UpperCase(process.ImageName) == upperName;
}

// The processes other than this one that run under one of `names`, in every session; nothing where that cannot be
// told: a list without this very process is no list of what runs (no snapshot could be taken).
// The updater may carry the very name it is asked to end (a caller that updates Quiven itself); ending
// itself would leave the update undone and the instruction file in place.
std::optional<std::vector<ProcessEntry>> CopiesRunningUnder(std::initializer_list<const std::u16string*> names,
                                                            Platform& platform) {
  std::vector<std::u16string> upper;
  for (const std::u16string* name : names) {
    if (!name->empty()) upper.push_back(UpperCase(*name));
  }
  std::vector<ProcessEntry> found;
  if (upper.empty()) return found;
  const std::uint32_t self = platform.CurrentProcessId();
  bool listed = false;
  for (ProcessEntry& process : platform.ListProcesses()) {
    if (process.ProcessId == self) {
      listed = true;
      continue;
    }
    if (std::any_of(upper.begin(), upper.end(), [&](const std::u16string& name) { return RunsUnder(process, name); })) {
      found.push_back(std::move(process));
    }
  }
  if (!listed) return std::nullopt;
  return found;
}

// Ends `processes` in one call, each asked to end before any is waited for, so that the slow ones overlap; gives
// those that did not end, each with why.
std::vector<std::pair<ProcessEntry, WinError>> EndAll(std::vector<ProcessEntry> processes, Platform& platform) {
  std::vector<std::pair<ProcessEntry, WinError>> left;
  if (processes.empty()) return left;
  const std::vector<WinError> ended = platform.EndProcesses(processes, EndProcessesBound);
  for (std::size_t i = 0; i < processes.size(); ++i) {
    const WinError result = i < ended.size() ? ended[i] : win_error::AccessDenied;
    if (result != win_error::Success) left.emplace_back(std::move(processes[i]), result);
  }
  return left;
}

// Whether a process runs in `session`, Quiven's own (promise 9). Where either session cannot be told, the process
// is taken for another's: for ending, "cannot tell" means "not ours".
bool IsOurs(const ProcessEntry& process, const std::optional<std::uint32_t>& session) {
  return session && process.SessionId && *process.SessionId == *session;
}

// Whether a process that still runs once the programs were ended may keep the target's image mapped, so that no swap
// can take its place: it runs the target, or which file it runs cannot be told (then it may). A target that is not
// there is no one's image.
bool MayRunTheTarget(const ProcessEntry& process, const std::u16string& target, Platform& platform) {
  if (target.empty()) return false;
  const std::optional<std::u16string> image = platform.ImagePathOf(process);
  if (!image) return !NamesNoFile(platform.ProbeFile(target));
  return SamePlace(*image, target, platform);
}

// --- Before anything is done ---------------------------------------------------------------------------------------

// What R would start at the end of this run (promise 4), decided before anything is done: nothing where there is
// no target, where it is refused (our own request, Quiven itself, a stream), where nobody can see what starts (nor a prompt that the system may put
// before it), nor a folder, which is no program (the shell would open a window on it). A target that is not there
// (or whether it is cannot be told, once a share's moment has been waited out) is a program only once the swap has
// put the new version there.
Restart DecideRestart(const UpdatePlan& plan, const Names& names, bool boxesSeen, Platform& platform) {
  if (!plan.LaunchAfter || plan.TargetPath.empty() || names.TargetRefused() || !boxesSeen) {
    return Restart::Nothing;
  }
  const WinError target = ProbeThroughTheNetworksMoments(plan.TargetPath, platform);
  if (target == win_error::Directory) return Restart::Nothing;
  return target == win_error::Success ? Restart::TheTarget : Restart::OnceSwapped;
}

// Whether K may end the program at all, before the request is judged: where R asks for it to be started again, only
// where it surely can be, the target being there whatever the update does (promise 4). A program whose only road
// back is a swap still to come is not ended: a swap that then failed would leave nothing to start.
bool MayEnd(const UpdatePlan& plan, const Names& names, Restart restart) {
  return plan.KillRunning && !names.Source.empty() && (!plan.LaunchAfter || restart == Restart::TheTarget);
}

// Whether the target holds the source's bytes already: a request carried out before (its instruction file
// outlived the run) asks for nothing more (promise 8). The contents are compared only where the sizes are equal.
bool TargetHoldsTheSource(const UpdatePlan& plan, Platform& platform) {
  const std::optional<FileStamp> source = platform.StampOf(plan.SourcePath);
  if (!source) return false;
  const std::optional<FileStamp> target = platform.StampOf(plan.TargetPath);
  return target && target->Size == source->Size && platform.SameContents(plan.SourcePath, plan.TargetPath);
}

// A staged copy judged (promises 2, 3): one that could not be staged for a reason that no wait clears (no right to
// write in the target's folder, a folder missing, a full disk, a source that cannot be read), or that waited its
// bound in vain, is an update known to fail. Only a lock on the source may still be cleared, by ending the
// program that may hold it, and only where the program may be ended (`mayEnd`).
void JudgeTheStaging(Preparation& prepared, bool mayEnd) {
  const StagedCopy& staged = prepared.Staged;
  if (staged.Error == win_error::Success) {
    prepared.Judged = Verdict::SwapAhead;
  } else if (mayEnd && staged.SourceLocked()) {
    prepared.Judged = Verdict::SwapAheadOnceEnded;
  } else {
    prepared.Judged = Verdict::KnownToFail;
    prepared.ResultWithoutSwap = RunResult{UpdateOutcome::NotReplaced, staged.Error};
  }
}

// Everything that can be done while the old program still runs: the checks, and the copy of the source beside
// the target, flushed to disk. The program is then down only for the swap, however large the file.
// `mayEnd`: the program may be ended next, and may itself hold the source (its own download, not yet closed):
// then only ending it frees the source, and waiting for its lock here would be waiting for ourselves.
Preparation PrepareReplacement(const UpdatePlan& plan, const Names& names, bool mayEnd, Platform& platform) {
  if (plan.SourcePath.empty()) return NoSwapAhead(Verdict::NothingAsked, UpdateOutcome::NothingAsked);
  // Swapped in, the new file would be removed at the end as the instruction file: no request we can carry out.
  // Quiven never replaces itself: its image is in use for as long as this run lasts. A stream is no file that a
  // copy can replace. Known before anything is done, whatever the source.
  if (names.TargetIsInstructionFile || names.TargetIsQuiven) {
    return NoSwapAhead(Verdict::KnownToFail, UpdateOutcome::NotReplaced, win_error::InvalidParameter);
  }
  if (names.TargetIsAStream) {
    return NoSwapAhead(Verdict::KnownToFail, UpdateOutcome::NotReplaced, win_error::InvalidName);
  }
  // Only a source that is not there takes the missing source's road. A share that does not answer for a moment
  // says nothing of the source: that is waited for. A source that cannot be asked (no right to look, a share
  // that refuses the user, one that did not answer in time) may be there: an update known to fail, which ends
  // nothing.
  const WinError source = ProbeThroughTheNetworksMoments(plan.SourcePath, platform);
  if (NamesNoFile(source)) {
    return NoSwapAhead(Verdict::SourceMissing, UpdateOutcome::NotReplaced, win_error::FileNotFound);
  }
  if (source != win_error::Success) return NoSwapAhead(Verdict::KnownToFail, UpdateOutcome::NotReplaced, source);
  if (plan.TargetPath.empty()) {
    return NoSwapAhead(Verdict::KnownToFail, UpdateOutcome::NotReplaced, win_error::PathNotFound);
  }
  // Deleting the target first would delete the source itself when both name one file.
  if (platform.SameFile(plan.SourcePath, plan.TargetPath)) {
    return NoSwapAhead(Verdict::AlreadyInPlace, UpdateOutcome::AlreadyInPlace);
  }
  if (TargetHoldsTheSource(plan, platform)) {
    // A run ended between its swap and the removal of the old file's second name left that name, and its request
    // for this run to find carried out: the name goes all the same.
    Preparation carriedOut = NoSwapAhead(Verdict::AlreadyInPlace, UpdateOutcome::AlreadyInPlace);
    ClearLeftovers(plan.TargetPath, carriedOut.Temporaries, platform);
    return carriedOut;
  }
  // A folder, a read-only file (Windows refuses to replace one, though Wine's rename does not), a file whose
  // permissions deny deleting it: no copy could take its place. A lock may be the program's, and is let pass.
  const WinError target = platform.CanReplace(plan.TargetPath);
  if (MeansCannotBeReplaced(target)) {
    return NoSwapAhead(Verdict::KnownToFail, UpdateOutcome::NotReplaced, target);
  }

  Preparation prepared;
  ClearLeftovers(plan.TargetPath, prepared.Temporaries, platform);
  prepared.Staged =
      StageCopy(plan.SourcePath, plan.TargetPath, mayEnd ? 0ms : SourceRetryBound, prepared.Temporaries, platform);
  prepared.Copies = 1;
  JudgeTheStaging(prepared, mayEnd);
  return prepared;
}

// Whether K ends the program (promises 2, 4, 8): where a swap is ahead (or may be, once the program no longer
// holds the source), and on the road that a missing source keeps. Never where the update is known to fail, nor for
// a request carried out already.
bool ShouldEnd(bool mayEnd, const Preparation& prepared) {
  return mayEnd && (prepared.Judged == Verdict::SwapAhead || prepared.Judged == Verdict::SwapAheadOnceEnded ||
                    prepared.Judged == Verdict::SourceMissing);
}

// --- Ending the programs -------------------------------------------------------------------------------------------

// Removes a staged copy that will not be swapped in. One that someone holds (a scanner reading the fresh file) is
// tried again before the run ends.
void DropStagedCopy(const std::u16string& path, Preparation& prepared, Platform& platform) {
  if (RemoveOwnFile(path, platform) != win_error::Success) prepared.Temporaries.Unremoved.push_back(path);
}

// The update is known to fail from here on: a copy staged for it will not be swapped in.
void GiveUp(Preparation& prepared, WinError error, Platform& platform) {
  if (!prepared.Staged.Path.empty()) DropStagedCopy(prepared.Staged.Path, prepared, platform);
  prepared.Staged.Path.clear();
  prepared.Judged = Verdict::KnownToFail;
  prepared.ResultWithoutSwap = RunResult{UpdateOutcome::NotReplaced, error};
}

// Ends the copies of the program that are this session's and run under the source's name (K), from one list, and
// says why a copy may still run the target afterwards (nothing where none may): one that could not be ended
// (refused, still running at the bound), one in another session or in a session that cannot be told, or a copy
// running under the target's name, which K does not end. Its image stays mapped, and no swap can take its place.
// Where what runs cannot be told at all, nothing is ended, and a copy may still run the target.
std::optional<WinError> EndTheProgram(const UpdatePlan& plan, const Names& names, Platform& platform) {
  const std::optional<std::uint32_t> session = platform.CurrentSessionId();
  std::optional<std::vector<ProcessEntry>> running = CopiesRunningUnder({&names.Source, &names.Target}, platform);
  // What runs cannot be told: nothing is ended, and any copy may still run the target.
  if (!running) return win_error::AccessDenied;
  const std::u16string source = UpperCase(names.Source);
  std::vector<ProcessEntry> toEnd;
  std::vector<std::pair<ProcessEntry, WinError>> left;
  for (ProcessEntry& process : *running) {
    if (IsOurs(process, session) && RunsUnder(process, source)) {
      toEnd.push_back(std::move(process));
    } else {
      left.emplace_back(std::move(process), win_error::AccessDenied);  // what a rename over a mapped image meets
    }
  }
  for (auto& stays : EndAll(std::move(toEnd), platform)) left.push_back(std::move(stays));
  for (const auto& [process, why] : left) {
    if (MayRunTheTarget(process, plan.TargetPath, platform)) return why;
  }
  return std::nullopt;
}

// Right after ending the programs (promises 2, 3): where a copy still runs the target, no swap can happen, and the user
// is not told of one; a source that was locked when tried once before it (by the program just ended, or by someone who
// may let go any moment) is copied now, before the notice, waiting for the lock within the bound.
void JudgeAfterEnding(const UpdatePlan& plan, std::optional<WinError> stillRunning, Preparation& prepared,
                      Platform& platform) {
  if (prepared.Judged != Verdict::SwapAhead && prepared.Judged != Verdict::SwapAheadOnceEnded) return;
  if (stillRunning) {
    GiveUp(prepared, *stillRunning, platform);
    return;
  }
  if (prepared.Judged != Verdict::SwapAheadOnceEnded) return;
  prepared.Staged = StageCopy(plan.SourcePath, plan.TargetPath, SourceRetryBound, prepared.Temporaries, platform);
  ++prepared.Copies;
  JudgeTheStaging(prepared, false);
}

// --- The notice ----------------------------------------------------------------------------------------------------

// Whether the user is told (promise 3): only where the copy is staged and a swap is ahead.
bool ShouldNotify(const UpdatePlan& plan, const Preparation& prepared) {
  return plan.NotifyUser && prepared.Judged == Verdict::SwapAhead;
}

// Whether a swap is still to be tried once the notice is answered: the source is still there (a share's moment
// waited out; where it cannot be told, it may be gone) and the target may still be replaced (someone may have
// made it read-only meanwhile).
bool SwapStillAhead(const UpdatePlan& plan, Platform& platform) {
  const WinError target = platform.CanReplace(plan.TargetPath);
  return ProbeThroughTheNetworksMoments(plan.SourcePath, platform) == win_error::Success && !MeansCannotBeReplaced(target);
}

// --- The swap ------------------------------------------------------------------------------------------------------

// Whether the target holds the source is judged again around the notice (promise 8). Before it: a lock on the
// source may have hidden that it did from the start (its bytes could not be read then; the copy has been made since,
// so they can now). After it, before anything is ended a second time: while it waited, someone may have carried the
// request out (a second Quiven started on the same request, whose notice was answered first). The program that runs
// then is the new version, started by that run: nothing is left to do, and ending it would take it from its user
// for nothing.
void SettleWhereTheTargetHoldsTheSource(const UpdatePlan& plan, Preparation& prepared, Platform& platform) {
  if (prepared.Judged != Verdict::SwapAhead || !TargetHoldsTheSource(plan, platform)) return;
  if (!prepared.Staged.Path.empty()) DropStagedCopy(prepared.Staged.Path, prepared, platform);
  prepared.Judged = Verdict::AlreadyInPlace;
  prepared.ResultWithoutSwap = RunResult{UpdateOutcome::AlreadyInPlace};
}

// Right before the swap, the old target gets a second name of ours, so that the swap drops a name, not the file: the
// file system frees the old file's blocks (in time that grows with its size) only when that name goes, after the
// program has been started again, and the program is down for one rename and one hard link's making, whatever its size.
// The target itself is not touched (promise 1). Made only where nothing holds the old file's every name: a running
// image does, so only where K has ended the program and found no copy left that runs the target (`programsEnded`;
// without K, what runs is not asked, and the swap is as it always was); and so does someone who holds the target open
// without allowing deletion (`targetNow`, as CanReplace answered right before). A name made while such a hold lasted
// could not be removed where the swap then failed, and the old target would keep a name it did not have (promise 6).
// Where no second name can be made, the run goes on without it, as the swap always could.
void GiveTheOldTargetASecondName(const UpdatePlan& plan, bool programsEnded, WinError targetNow, Preparation& prepared,
                                 Platform& platform) {
  if (!programsEnded || targetNow == win_error::SharingViolation) return;
  prepared.SecondName = GiveSecondName(plan.TargetPath, prepared.Temporaries, platform);
}

WinError SwapIntoPlace(const std::u16string& temporary, const std::u16string& target, Platform& platform) {
  return TryWithinBound(
      platform, SwapRetryBound, SwapRetryPause, [&] { return platform.MoveReplacing(temporary, target); },
      MayClearAtTheSwap);
}

// After ending the programs and the notice: only a copy of the source as it is now goes in place (promise 1). Where the
// source has changed since its copy, it is copied again; where it has gone, or cannot be asked, or the target may no
// longer be replaced, nothing is. At every moment the target is either the old file or the complete new one.
RunResult FinishReplacement(const UpdatePlan& plan, bool programsEnded, Preparation& prepared, Platform& platform) {
  if (prepared.Judged != Verdict::SwapAhead) return prepared.ResultWithoutSwap;
  StagedCopy& staged = prepared.Staged;
  bool copiedJustNow = false;
  while (staged.Error == win_error::Success) {
    const SourceNow source = CompareWithSource(staged, plan.SourcePath, copiedJustNow, platform);
    if (source.What == SourceNow::Kind::Unchanged) break;
    DropStagedCopy(staged.Path, prepared, platform);
    if (source.What == SourceNow::Kind::Gone) return {UpdateOutcome::NotReplaced, win_error::FileNotFound};
    if (source.What == SourceNow::Kind::CannotTell) return {UpdateOutcome::NotReplaced, source.Error};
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
  if (MeansCannotBeReplaced(target)) {
    DropStagedCopy(staged.Path, prepared, platform);
    return {UpdateOutcome::NotReplaced, target};
  }
  GiveTheOldTargetASecondName(plan, programsEnded, target, prepared, platform);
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
  TryWithinBound(
      platform, InstructionFileRemovalBound, InstructionFileRemovalPause,
      [&] { return platform.RemoveFileIfItHolds(path, *asRead); },
      [](const RemovalResult& removal) {
        return removal.What == RemovalResult::Kind::Failed && IsLocked(removal.Error);
      });
}

// Whether R starts the target now (promises 4, 5, 8), as decided before anything was done. A target that only the
// swap would have put there is asked for all the same where the swap failed: the shell then starts nothing, and
// says so, and no program was ended for it. Where K was asked, or the request had been
// carried out already, only if no copy of it may run now, in any session or in one that cannot be told (for a
// second copy, "cannot tell" means "one may run"): the run ended every copy it could, and one that runs is either
// one it chose not to end or could not (the update was known to fail, or had been carried out already; another
// session's, or one of higher rights) or one started meanwhile; a request read again, once carried out, finds the
// program that its first run started.
bool ShouldLaunch(const UpdatePlan& plan, const Names& names, Restart restart, const RunResult& result,
                  Platform& platform) {
  if (restart == Restart::Nothing) return false;
  const bool onlyWhereNoneRuns = plan.KillRunning || result.Outcome == UpdateOutcome::AlreadyInPlace;
  if (!onlyWhereNoneRuns) return true;
  const std::optional<std::vector<ProcessEntry>> running = CopiesRunningUnder({&names.Source, &names.Target}, platform);
  return running && running->empty();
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

std::vector<ProcessEntry> KillProcessesByName(std::u16string_view name, Platform& platform) {
  const std::u16string wanted(name);
  const std::optional<std::uint32_t> session = platform.CurrentSessionId();
  std::vector<ProcessEntry> matching = CopiesRunningUnder({&wanted}, platform).value_or(std::vector<ProcessEntry>());
  std::erase_if(matching, [&](const ProcessEntry& process) { return !IsOurs(process, session); });
  std::vector<ProcessEntry> left;
  for (auto& [process, why] : EndAll(std::move(matching), platform)) left.push_back(std::move(process));
  return left;
}

RunResult RunUpdate(const UpdatePlan& plan, Platform& platform) {
  ContentDigester digester;
  const WinError read = platform.ReadFileInPieces(InstructionFilePath(platform.ExecutablePath()),
                                                  [&](std::string_view piece) { digester.Add(piece); });
  return RunUpdate(plan, read == win_error::Success ? std::optional(digester.Result()) : std::nullopt, platform);
}

RunResult RunUpdate(const UpdatePlan& plan, const std::optional<ContentDigest>& asRead, Platform& platform) {
  const Names names = NamesOf(plan, platform);
  // Asked once: where no one can see a box, the notice would wait for ever, and so would a prompt before R's start.
  const bool boxesSeen = (plan.NotifyUser || plan.LaunchAfter) && platform.CanShowBoxes();
  const Restart restart = DecideRestart(plan, names, boxesSeen, platform);
  const bool mayEnd = MayEnd(plan, names, restart);

  // Before anything is done: judged, and staged while the program still runs, so that it is down only from its
  // end to the swap.
  Preparation prepared = PrepareReplacement(plan, names, mayEnd, platform);
  const bool endPrograms = ShouldEnd(mayEnd, prepared);

  // Ending the programs, and what only that could tell.
  if (endPrograms) JudgeAfterEnding(plan, EndTheProgram(plan, names, platform), prepared, platform);

  // The notice.
  if (plan.NotifyUser) SettleWhereTheTargetHoldsTheSource(plan, prepared, platform);
  if (ShouldNotify(plan, prepared)) {
    // Where no one can see it, it is taken as answered (promise 7).
    if (boxesSeen) {
      platform.ShowNotice(u"Vamos fazer um update do " + names.Source + u" ... ele será reiniciado...");
    }
    SettleWhereTheTargetHoldsTheSource(plan, prepared, platform);
    // The notice may wait for hours; meanwhile a user or a watchdog may have started the program again, and its
    // image would stand in the way of the swap. Ended again only for a swap (promise 2): where none will be
    // tried, ending it would take the program from the user for nothing.
    if (endPrograms && prepared.Judged == Verdict::SwapAhead && SwapStillAhead(plan, platform)) {
      if (const std::optional<WinError> stillRunning = EndTheProgram(plan, names, platform)) {
        GiveUp(prepared, *stillRunning, platform);
      }
    }
  }

  // The swap.
  const RunResult result = FinishReplacement(plan, endPrograms, prepared, platform);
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
  if (ShouldLaunch(plan, names, restart, result, platform)) platform.OpenWithShell(plan.TargetPath);
  // The old file's last name, once the program has been started again: its blocks are freed as it goes.
  RemoveSecondName(prepared.SecondName, platform);
  return result;
}

}  // namespace quiven
