#include "engine/UpdateRun.h"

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
// file that stays would make the next start repeat the whole update, so its removal is tried again for a while:
// the update is done by then, and only the launch waits on it.
constexpr std::chrono::milliseconds InstructionFileRemovalBound = 5000ms;
constexpr std::chrono::milliseconds InstructionFileRemovalPause = 50ms;

// A source that changes between its copy and the swap is copied again. One that keeps changing is still being
// written: after this many copies the run gives up rather than swap in a file that may be half written.
constexpr std::uint32_t SourceCopyLimit = 3;

bool MayClearSoon(WinError error) {
  return error == win_error::SharingViolation || error == win_error::LockViolation ||
         error == win_error::AccessDenied;
}

// --- The steps of the run -----------------------------------------------------------------------------------------

WinError SwapIntoPlace(const std::u16string& temporary, const std::u16string& target, Platform& platform) {
  const std::chrono::milliseconds deadline = platform.Now() + SwapRetryBound;
  for (;;) {
    const WinError error = platform.MoveReplacing(temporary, target);
    if (error == win_error::Success || !MayClearSoon(error) || platform.Now() >= deadline) return error;
    platform.Pause(SwapRetryPause);
  }
}

// What the run prepared before it ended anything: either an outcome that needs no copy, or the copy staged
// beside the target (or why it could not be made yet).
struct Preparation {
  std::optional<RunResult> Settled;
  StagedCopy Staged;
  std::uint32_t Copies = 0;
  TemporaryNames Names;
};

Preparation Settle(UpdateOutcome outcome, WinError error = win_error::Success) {
  Preparation settled;
  settled.Settled = RunResult{outcome, error};
  return settled;
}

// Everything that can be done while the old program still runs: the checks, and the copy of the source beside
// the target, flushed to disk. The program is then down only for the swap, however large the file.
Preparation PrepareReplacement(const UpdatePlan& plan, Platform& platform) {
  if (plan.TargetPath.empty()) return Settle(UpdateOutcome::NotReplaced, win_error::PathNotFound);
  // Deleting the target first would delete the source itself when both name one file.
  if (platform.SameFile(plan.SourcePath, plan.TargetPath)) return Settle(UpdateOutcome::AlreadyInPlace);
  // Windows refuses to replace a read-only file, but Wine's rename does not; ask, so both behave alike.
  if (platform.IsReadOnly(plan.TargetPath)) return Settle(UpdateOutcome::NotReplaced, win_error::AccessDenied);

  Preparation prepared;
  ClearLeftovers(plan.TargetPath, prepared.Names, platform);
  // The program about to be ended may itself hold the source (its own download, not yet closed): then only
  // ending it frees the source, and waiting for the lock here would be waiting for ourselves.
  const std::chrono::milliseconds bound = plan.KillRunning ? 0ms : SourceRetryBound;
  prepared.Staged = StageCopy(plan.SourcePath, plan.TargetPath, bound, prepared.Names, platform);
  prepared.Copies = 1;
  return prepared;
}

// Right after the end: a source that was locked when tried once before it (by the program just ended, or by
// someone who may let go any moment) is copied now, before the notice, waiting for the lock within the bound.
void StageAgainAfterTheEnd(const UpdatePlan& plan, Preparation& prepared, Platform& platform) {
  if (prepared.Settled || !IsLocked(prepared.Staged.Error)) return;
  prepared.Staged = StageCopy(plan.SourcePath, plan.TargetPath, SourceRetryBound, prepared.Names, platform);
  ++prepared.Copies;
}

// Whether the update cannot happen, whatever ending the program or the user's answer might change: a target that
// may not be replaced (read-only, none named), or a copy that could not be staged for a reason that no wait
// clears (no right to write in the target's folder, a folder missing, a full disk, a source that cannot be read).
// Only a lock on the source may still clear, and ending the program may be what clears it.
bool KnownToFail(const Preparation& prepared) {
  if (prepared.Settled) return prepared.Settled->Outcome == UpdateOutcome::NotReplaced;
  return prepared.Staged.Error != win_error::Success && !IsLocked(prepared.Staged.Error);
}

// Whether a swap is still to be tried once the notice is answered: the copy is staged, the source is still there
// and the target has not been made read-only meanwhile. Any other failure of staging is final by now (a lock was
// waited for right after the end).
bool SwapStillAhead(const UpdatePlan& plan, const Preparation& prepared, Platform& platform) {
  return !prepared.Settled && prepared.Staged.Error == win_error::Success && platform.FileExists(plan.SourcePath) &&
         !platform.IsReadOnly(plan.TargetPath);
}

// After the end and the notice: only a copy of the source as it is now goes in place. Where the source has
// changed since its copy, it is copied again; where it has gone, nothing is replaced. At every moment the target
// is either the old file or the complete new one.
RunResult FinishReplacement(const UpdatePlan& plan, Preparation prepared, Platform& platform) {
  if (prepared.Settled) return *prepared.Settled;
  StagedCopy& staged = prepared.Staged;
  bool copiedJustNow = false;
  while (staged.Error == win_error::Success) {
    const SourceNow source = CompareWithSource(staged, plan.SourcePath, copiedJustNow, platform);
    if (source == SourceNow::Unchanged) break;
    platform.RemoveFile(staged.Path);
    if (source == SourceNow::Gone) return {UpdateOutcome::NotReplaced, win_error::FileNotFound};
    if (prepared.Copies >= SourceCopyLimit) return {UpdateOutcome::NotReplaced, win_error::SharingViolation};
    staged = StageCopy(plan.SourcePath, plan.TargetPath, SourceRetryBound, prepared.Names, platform);
    ++prepared.Copies;
    copiedJustNow = true;
  }
  if (staged.Error != win_error::Success) return {UpdateOutcome::NotReplaced, staged.Error};

  // The target was judged before the notice, which may have waited for hours: someone may have made it read-only
  // meanwhile. Windows refuses to replace it then, but Wine's rename does not; ask again, so that both leave it.
  if (platform.IsReadOnly(plan.TargetPath)) {
    platform.RemoveFile(staged.Path);
    return {UpdateOutcome::NotReplaced, win_error::AccessDenied};
  }
  const WinError error = SwapIntoPlace(staged.Path, plan.TargetPath, platform);
  if (error != win_error::Success) {
    platform.RemoveFile(staged.Path);
    return {UpdateOutcome::NotReplaced, error};
  }
  return {UpdateOutcome::Replaced};
}

// The source's name as Windows reads its path: "C:/Apps/App.exe" and "C:\Apps\App.exe. " both open App.exe, and
// that is the image name its running copies carry. When the path cannot be resolved, its last part as written.
std::u16string SourceNameOf(const std::u16string& sourcePath, Platform& platform) {
  if (sourcePath.empty()) return {};
  const std::u16string fullPath = platform.FullPath(sourcePath);
  return ExtractFileName(fullPath.empty() ? sourcePath : fullPath);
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

// Whether the instruction file is still the version that was read: not written since, nor another file put in
// its place (a request made while the notice waited). Where either stamp cannot be had, it cannot be told.
bool StillAsRead(const std::u16string& path, const std::optional<FileStamp>& asRead, Platform& platform) {
  if (!asRead) return true;
  const std::optional<FileStamp> now = platform.StampOf(path);
  return !now || *now == *asRead;
}

// Removes the instruction file, so that the update is not tried again at the next start; but only the version
// that was read: a newer request stays for the next start to carry out. A caller (or a copy from a read-only
// medium) may have left it read-only; the attribute of this one file is cleared to remove it. A lock is waited
// for within its bound; past it the file stays, and the next start repeats the update.
void ConsumeInstructionFile(const std::optional<FileStamp>& asRead, Platform& platform) {
  const std::u16string path = InstructionFilePath(platform.ExecutablePath());
  const std::chrono::milliseconds deadline = platform.Now() + InstructionFileRemovalBound;
  for (;;) {
    // Asked again before every try: the lock may have been the writer of a new request.
    if (!StillAsRead(path, asRead, platform)) return;
    const WinError error = RemoveOwnFile(path, platform);
    if (error == win_error::Success || !MayClearSoon(error) || platform.Now() >= deadline) return;
    platform.Pause(InstructionFileRemovalPause);
  }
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
  // An empty name would match any image whose name ends in a separator; there is nothing to end.
  if (name.empty()) return;
  const std::u16string wanted = UpperCase(name);
  // The updater may carry the very name it is asked to end (a caller that updates Quiven itself); ending
  // itself would leave the update undone and the instruction file in place.
  const std::uint32_t self = platform.CurrentProcessId();
  std::vector<std::uint32_t> matching;
  for (const ProcessEntry& process : platform.ListProcesses()) {
    if (process.ProcessId == self) continue;
    if (UpperCase(ExtractFileName(process.ImageName)) == wanted || UpperCase(process.ImageName) == wanted) {
      matching.push_back(process.ProcessId);
    }
  }
  if (matching.empty()) return;
  // One call for all: each is asked to end before any is waited for, so the slow ones overlap. What could not
  // be ended shows later as a target that cannot be replaced, and that is reported there.
  platform.EndProcesses(matching, EndProcessesBound);
}

RunResult RunUpdate(const UpdatePlan& plan, Platform& platform) {
  const std::optional<FileStamp> asRead = platform.StampOf(InstructionFilePath(platform.ExecutablePath()));
  return RunUpdate(plan, asRead, platform);
}

RunResult RunUpdate(const UpdatePlan& plan, const std::optional<FileStamp>& asRead, Platform& platform) {
  // A request to replace the instruction file is none that we can carry out: swapped in, the new file would be
  // removed at the end as the instruction file. It is refused before anything is done. Nothing was ended, so
  // nothing is started again; the launch would only open this text of ours, gone by then. Consumed, as every
  // failed request is, so that it is not tried again at the next start.
  if (IsTheInstructionFile(plan.TargetPath, platform)) {
    ConsumeInstructionFile(asRead, platform);
    return {UpdateOutcome::NotReplaced, win_error::InvalidParameter};
  }

  const std::u16string sourceName = SourceNameOf(plan.SourcePath, platform);
  const bool sourceExists = !plan.SourcePath.empty() && platform.FileExists(plan.SourcePath);
  // Staged while the program still runs, so that it is down only from its end to the swap.
  Preparation prepared;
  if (sourceExists) prepared = PrepareReplacement(plan, platform);
  // An update known to fail already ends no program (its user would lose unsaved work for nothing) and
  // announces nothing (the update announced would not come). A missing source is not judged here: K then
  // ends the program all the same, and R starts it again.
  const bool knownToFail = sourceExists && KnownToFail(prepared);

  const bool endRunning = plan.KillRunning && !sourceName.empty() && !knownToFail;
  if (endRunning) {
    KillProcessesByName(sourceName, platform);
    if (sourceExists) StageAgainAfterTheEnd(plan, prepared, platform);
  }

  RunResult result;
  if (sourceExists) {
    if (plan.NotifyUser && !knownToFail) {
      // Where no one can see it, the notice would wait for ever: it is taken as answered.
      if (platform.CanShowBoxes()) {
        platform.ShowNotice(u"Vamos fazer um update do " + sourceName + u" ... ele será reiniciado...");
      }
      // The notice may wait for hours; meanwhile a user or a watchdog may have started the program again, and
      // its image would stand in the way of the swap. Ended again only for a swap: where none will be tried,
      // ending it would take the program from the user for nothing (and without R it would stay ended).
      if (endRunning && SwapStillAhead(plan, prepared, platform)) KillProcessesByName(sourceName, platform);
    }
    result = FinishReplacement(plan, std::move(prepared), platform);
  } else if (!plan.SourcePath.empty()) {
    result = {UpdateOutcome::NotReplaced, win_error::FileNotFound};
  }

  // Consumed whatever happened, so that a failed update is not tried again at every start. Only now: an
  // updater ended before this point leaves it for the next start, which finishes the update. Before the launch,
  // which may wait on a prompt of the system (elevation, a downloaded file's warning) for as long as no one answers.
  ConsumeInstructionFile(asRead, platform);

  // The program was ended above, so it is started again even when the update failed: the old version is
  // better than none. Not where no one can see a box: a prompt of the shell would wait there for ever, and the
  // program would start where no one sees it.
  if (plan.LaunchAfter && !plan.TargetPath.empty() && platform.CanShowBoxes()) {
    platform.OpenWithShell(plan.TargetPath);
  }
  return result;
}

}  // namespace quiven
