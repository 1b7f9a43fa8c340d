#include "engine/UpdateRun.h"

#include <algorithm>
#include <chrono>
#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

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

// The source is typically a download that has only just been closed: a scanner reads it through, an indexer or
// the download's own last handle holds it. Scanning a large file takes seconds, not milliseconds, so the copy
// from the source waits longer than the swap does; well-known updaters wait from 2 s to 30 s. A lock that
// never clears costs the user this long once (with K, the program stays ended meanwhile), then the old program
// is started again: 10 s is the longest we make anyone wait for that.
constexpr std::chrono::milliseconds SourceRetryBound = 10000ms;
constexpr std::chrono::milliseconds SourceRetryPause = 100ms;

// A source that changes between its copy and the swap is copied again. One that keeps changing is still being
// written: after this many copies the run gives up rather than swap in a file that may be half written.
constexpr std::uint32_t SourceCopyLimit = 3;

// A temporary name may be left over from an earlier run whose process had the same id.
constexpr std::uint32_t TemporaryNameTries = 8;

// The longest file name (one part of a path) that Windows' file systems hold, in UTF-16 units.
constexpr std::size_t LongestFileName = 255;

constexpr std::u16string_view TemporarySuffix = u".quiven-tmp";

std::u16string Decimal(std::uint32_t value) {
  std::u16string digits;
  do {
    digits.insert(digits.begin(), static_cast<char16_t>(u'0' + value % 10));
    value /= 10;
  } while (value != 0);
  return digits;
}

bool MayClearSoon(WinError error) {
  return error == win_error::SharingViolation || error == win_error::LockViolation ||
         error == win_error::AccessDenied;
}

// Only a lock held by another program clears by itself. Access denied on the source means no right to read it,
// which no wait changes (unlike at the swap, where it is what a still-mapped image gives).
bool IsLocked(WinError error) { return error == win_error::SharingViolation || error == win_error::LockViolation; }

bool IsNameTaken(WinError error) { return error == win_error::FileExists || error == win_error::AlreadyExists; }

// --- Temporary files of earlier runs ----------------------------------------------------------------------------

// Reads the decimal number that ends `text` and takes it off; nothing when `text` does not end in one that fits.
std::optional<std::uint32_t> TakeTrailingNumber(std::u16string_view& text) {
  std::size_t digits = 0;
  while (digits < text.size() && digits < 10 && text[text.size() - 1 - digits] >= u'0' &&
         text[text.size() - 1 - digits] <= u'9') {
    ++digits;
  }
  if (digits == 0) return std::nullopt;
  std::uint64_t value = 0;
  for (const char16_t unit : text.substr(text.size() - digits)) value = value * 10 + (unit - u'0');
  if (value > UINT32_MAX) return std::nullopt;
  text.remove_suffix(digits);
  return static_cast<std::uint32_t>(value);
}

struct TemporaryName {
  std::uint32_t ProcessId = 0;
};

// Where the file name begins in a path, as TemporaryPathFor splits it: Windows reads '/' as a separator too.
std::size_t NameStart(std::u16string_view path) {
  const std::size_t lastSeparator = path.find_last_of(u"\\/:");
  return lastSeparator == std::u16string_view::npos ? 0 : lastSeparator + 1;
}

// Whether `name` (a file in the target's folder) is a temporary copy that some run made for this very target:
// exactly the name TemporaryPathFor gives for the process id and counter that the name carries, the target's
// name cut where it would have been cut. Windows compares names without the case of ASCII letters, and so does
// this; any other difference means the file is not ours.
std::optional<TemporaryName> ParseTemporaryName(const std::u16string& target, const std::u16string& name) {
  const std::u16string upperName = UpperCase(name);
  const std::u16string upperSuffix = UpperCase(TemporarySuffix);
  if (!upperName.ends_with(upperSuffix)) return std::nullopt;
  std::u16string_view rest(upperName);
  rest.remove_suffix(upperSuffix.size());
  const auto counter = TakeTrailingNumber(rest);
  if (!counter || !rest.ends_with(u'-')) return std::nullopt;
  rest.remove_suffix(1);
  const auto processId = TakeTrailingNumber(rest);
  if (!processId) return std::nullopt;
  const std::u16string expected = TemporaryPathFor(target, *processId, *counter);
  if (UpperCase(std::u16string_view(expected).substr(NameStart(expected))) != upperName) return std::nullopt;
  return TemporaryName{*processId};
}

// Removes the temporary copies that earlier runs left beside the target when they were ended or lost their
// power in the middle of an update. A copy is removed only when no process with the id in its name runs: that
// process cannot be an updater at work. An id that a new process has taken since keeps the file until a later
// run finds the id free; a leftover kept too long costs disk space, one removed too early costs another
// updater its update. Our own id is free of doubt: this run has not made its copy yet.
void ClearLeftovers(const std::u16string& target, Platform& platform) {
  std::vector<std::pair<std::u16string, std::uint32_t>> found;
  const std::u16string folder = target.substr(0, NameStart(target));
  for (const std::u16string& name : platform.FilesIn(folder)) {
    if (const auto temporary = ParseTemporaryName(target, name)) found.emplace_back(folder + name, temporary->ProcessId);
  }
  if (found.empty()) return;
  const std::uint32_t self = platform.CurrentProcessId();
  const std::vector<ProcessEntry> processes = platform.ListProcesses();
  // A list without this very process is no list of what runs (no snapshot could be taken): keep everything.
  const auto runs = [&](std::uint32_t id) {
    return std::any_of(processes.begin(), processes.end(), [&](const ProcessEntry& p) { return p.ProcessId == id; });
  };
  if (!runs(self)) return;
  for (const auto& [path, processId] : found) {
    if (processId == self || !runs(processId)) platform.RemoveFile(path);
  }
}

// --- Staging the copy and swapping it in ----------------------------------------------------------------------

struct StagedCopy {
  std::u16string Path;  // empty unless the copy is complete
  WinError Error = win_error::Success;
  std::optional<FileStamp> Source;  // the source as it was when the copy began
};

// Copies the source under a temporary name of our own beside the target. The target itself is not touched, so
// whatever fails here leaves it as it was.
StagedCopy CopyBeside(const std::u16string& source, const std::u16string& target, Platform& platform) {
  const std::uint32_t processId = platform.CurrentProcessId();
  StagedCopy staged;
  staged.Source = platform.StampOf(source);
  staged.Error = win_error::FileExists;
  for (std::uint32_t counter = 0; counter < TemporaryNameTries; ++counter) {
    std::u16string temporary = TemporaryPathFor(target, processId, counter);
    staged.Error = platform.CopyToNewFile(source, temporary);
    if (staged.Error == win_error::Success) {
      staged.Path = std::move(temporary);
      return staged;
    }
    // Someone else's file holds this name: leave it alone and take the next one.
    if (IsNameTaken(staged.Error)) continue;
    // The name was free when the copy began, so anything a failed copy left there is ours to clear.
    platform.RemoveFile(temporary);
    return staged;
  }
  return staged;
}

// The copy from the source, tried again while another program holds the source, for at most `bound`.
StagedCopy StageCopy(const std::u16string& source, const std::u16string& target, std::chrono::milliseconds bound,
                     Platform& platform) {
  const std::chrono::milliseconds deadline = platform.Now() + bound;
  for (;;) {
    StagedCopy staged = CopyBeside(source, target, platform);
    if (staged.Error == win_error::Success || !IsLocked(staged.Error) || platform.Now() >= deadline) return staged;
    platform.Pause(SourceRetryPause);
  }
}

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

  ClearLeftovers(plan.TargetPath, platform);
  // The program about to be ended may itself hold the source (its own download, not yet closed): then only
  // ending it frees the source, and waiting for the lock here would be waiting for ourselves.
  const std::chrono::milliseconds bound = plan.KillRunning ? 0ms : SourceRetryBound;
  Preparation prepared;
  prepared.Staged = StageCopy(plan.SourcePath, plan.TargetPath, bound, platform);
  prepared.Copies = 1;
  return prepared;
}

bool SourceChanged(const StagedCopy& staged, const std::u16string& source, Platform& platform) {
  const std::optional<FileStamp> now = platform.StampOf(source);
  // A stamp that cannot be read tells nothing: the copy stands.
  return staged.Source && now && *staged.Source != *now;
}

// Right after the end: a source that was locked when tried once before it (by the program just ended, or by
// someone who may let go any moment) is copied now, before the notice, waiting for the lock within the bound.
void StageAgainAfterTheEnd(const UpdatePlan& plan, Preparation& prepared, Platform& platform) {
  if (prepared.Settled || !IsLocked(prepared.Staged.Error)) return;
  prepared.Staged = StageCopy(plan.SourcePath, plan.TargetPath, SourceRetryBound, platform);
  ++prepared.Copies;
}

// After the end and the notice: the copy staged again where the source has changed since, then swapped in. At
// every moment the target is either the old file or the complete new one.
RunResult FinishReplacement(const UpdatePlan& plan, Preparation prepared, Platform& platform) {
  if (prepared.Settled) return *prepared.Settled;
  StagedCopy& staged = prepared.Staged;
  while (staged.Error == win_error::Success && SourceChanged(staged, plan.SourcePath, platform)) {
    platform.RemoveFile(staged.Path);
    if (prepared.Copies >= SourceCopyLimit) return {UpdateOutcome::NotReplaced, win_error::SharingViolation};
    staged = StageCopy(plan.SourcePath, plan.TargetPath, SourceRetryBound, platform);
    ++prepared.Copies;
  }
  if (staged.Error != win_error::Success) return {UpdateOutcome::NotReplaced, staged.Error};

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

// Removes the instruction file, so that the update is not tried again at the next start. A caller (or a copy
// from a read-only medium) may have left it read-only; the attribute of this one file is cleared to remove it.
void ConsumeInstructionFile(Platform& platform) {
  const std::u16string path = InstructionFilePath(platform.ExecutablePath());
  if (platform.RemoveFile(path) == win_error::AccessDenied && platform.IsReadOnly(path) &&
      platform.ClearReadOnly(path) == win_error::Success) {
    platform.RemoveFile(path);
  }
}

}  // namespace

// The target's own path with a suffix: in the target's folder, so that the final step is a rename inside one
// folder (and one volume), never a copy over the target; the process id keeps two updaters apart, and the
// target's name tells whoever finds a leftover what it was meant to become.
// A target whose name is near the longest a file name may be gets its name cut in the temporary one, or it could
// never be updated. Only the name is ever cut, never the folder, however the path is written.
std::u16string TemporaryPathFor(std::u16string_view target, std::uint32_t processId, std::uint32_t counter) {
  const std::u16string suffix = u"." + Decimal(processId) + u"-" + Decimal(counter) + std::u16string(TemporarySuffix);
  // Windows reads '/' as a separator too.
  const std::size_t lastSeparator = target.find_last_of(u"\\/:");
  const std::size_t nameStart = lastSeparator == std::u16string_view::npos ? 0 : lastSeparator + 1;
  std::u16string path(target);
  if (target.size() - nameStart + suffix.size() > LongestFileName) {
    // The suffix is at most 33 units (two 10-digit numbers), so some of the name always stays.
    path.resize(nameStart + LongestFileName - suffix.size());
    // Never half of a surrogate pair.
    if (path.back() >= 0xD800 && path.back() <= 0xDBFF) path.pop_back();
  }
  return path + suffix;
}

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
  const std::u16string sourceName = SourceNameOf(plan.SourcePath, platform);
  const bool sourceExists = !plan.SourcePath.empty() && platform.FileExists(plan.SourcePath);
  // Staged while the program still runs, so that it is down only from its end to the swap.
  Preparation prepared;
  if (sourceExists) prepared = PrepareReplacement(plan, platform);

  const bool endRunning = plan.KillRunning && !sourceName.empty();
  if (endRunning) {
    KillProcessesByName(sourceName, platform);
    if (sourceExists) StageAgainAfterTheEnd(plan, prepared, platform);
  }

  RunResult result;
  if (sourceExists) {
    if (plan.NotifyUser) {
      platform.ShowNotice(u"Vamos fazer um update do " + sourceName + u" ... ele será reiniciado...");
      // The notice may wait for hours; meanwhile a user or a watchdog may have started the program again, and
      // its image would stand in the way of the swap.
      if (endRunning) KillProcessesByName(sourceName, platform);
    }
    result = FinishReplacement(plan, std::move(prepared), platform);
  } else if (!plan.SourcePath.empty()) {
    result = {UpdateOutcome::NotReplaced, win_error::FileNotFound};
  }

  // The program was ended above, so it is started again even when the update failed: the old version is
  // better than none.
  if (plan.LaunchAfter && !plan.TargetPath.empty()) platform.OpenWithShell(plan.TargetPath);

  // Consumed whatever happened, so that a failed update is not tried again at every start. Only now: an
  // updater ended before this point leaves it for the next start, which finishes the update.
  ConsumeInstructionFile(platform);
  return result;
}

}  // namespace quiven
