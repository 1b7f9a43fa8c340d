#include "engine/UpdateRun.h"

#include <algorithm>
#include <chrono>
#include <cstddef>
#include <cstdint>
#include <string>
#include <vector>

namespace quiven {

namespace {

using namespace std::chrono_literals;

// How long the ended processes get to be really gone. TerminateProcess only asks; until the process has gone
// its image stays mapped and the target cannot be replaced.
constexpr std::chrono::milliseconds EndProcessesBound = 5000ms;

// Virus scanners and indexers open a fresh file for a moment, and a process that has just ended may still hold
// its image for a little while; such a lock clears by itself, so the swap is tried again for a short time.
constexpr std::chrono::milliseconds SwapRetryBound = 2000ms;
constexpr std::chrono::milliseconds SwapRetryPause = 50ms;

// A temporary name may be left over from an earlier run whose process had the same id.
constexpr std::uint32_t TemporaryNameTries = 8;

// The longest file name (one part of a path) that Windows' file systems hold, in UTF-16 units.
constexpr std::size_t LongestFileName = 255;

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

bool IsNameTaken(WinError error) { return error == win_error::FileExists || error == win_error::AlreadyExists; }

struct StagedCopy {
  std::u16string Path;  // empty unless the copy is complete
  WinError Error = win_error::Success;
};

// Copies the source under a temporary name of our own beside the target. The target itself is not touched, so
// whatever fails here leaves it as it was.
StagedCopy StageCopy(const std::u16string& source, const std::u16string& target, Platform& platform) {
  const std::uint32_t processId = platform.CurrentProcessId();
  WinError error = win_error::FileExists;
  for (std::uint32_t counter = 0; counter < TemporaryNameTries; ++counter) {
    std::u16string temporary = TemporaryPathFor(target, processId, counter);
    error = platform.CopyToNewFile(source, temporary);
    if (error == win_error::Success) return {std::move(temporary), error};
    // Someone else's file holds this name: leave it alone and take the next one.
    if (IsNameTaken(error)) continue;
    // The name was free when the copy began, so anything a failed copy left there is ours to clear.
    platform.RemoveFile(temporary);
    return {{}, error};
  }
  return {{}, error};
}

WinError SwapIntoPlace(const std::u16string& temporary, const std::u16string& target, Platform& platform) {
  const std::chrono::milliseconds deadline = platform.Now() + SwapRetryBound;
  for (;;) {
    const WinError error = platform.MoveReplacing(temporary, target);
    if (error == win_error::Success || !MayClearSoon(error) || platform.Now() >= deadline) return error;
    platform.Pause(SwapRetryPause);
  }
}

// Replaces the target so that at every moment it is either the old file or the complete new one: the copy is
// made first under another name, then put in place in one step.
RunResult ReplaceTarget(const UpdatePlan& plan, Platform& platform) {
  if (plan.TargetPath.empty()) return {UpdateOutcome::NotReplaced, win_error::PathNotFound};
  // Deleting the target first would delete the source itself when both name one file.
  if (platform.SameFile(plan.SourcePath, plan.TargetPath)) return {UpdateOutcome::AlreadyInPlace};
  // Windows refuses to replace a read-only file, but Wine's rename does not; ask, so both behave alike.
  if (platform.IsReadOnly(plan.TargetPath)) return {UpdateOutcome::NotReplaced, win_error::AccessDenied};

  const StagedCopy staged = StageCopy(plan.SourcePath, plan.TargetPath, platform);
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

}  // namespace

// The target's own path with a suffix: in the target's folder, so that the final step is a rename inside one
// folder (and one volume), never a copy over the target; the process id keeps two updaters apart, and the
// target's name tells whoever finds a leftover what it was meant to become.
// A target whose name is near the longest a file name may be gets its name cut in the temporary one, or it could
// never be updated. Only the name is ever cut, never the folder, however the path is written.
std::u16string TemporaryPathFor(std::u16string_view target, std::uint32_t processId, std::uint32_t counter) {
  const std::u16string suffix = u"." + Decimal(processId) + u"-" + Decimal(counter) + u".quiven-tmp";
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
  if (plan.KillRunning && !sourceName.empty()) KillProcessesByName(sourceName, platform);

  RunResult result;
  if (!plan.SourcePath.empty()) {
    if (platform.FileExists(plan.SourcePath)) {
      // Before any file is touched: the user is told first, and may still be saving work in another program.
      if (plan.NotifyUser) {
        platform.ShowNotice(u"Vamos fazer um update do " + sourceName + u" ... ele será reiniciado...");
      }
      result = ReplaceTarget(plan, platform);
    } else {
      result = {UpdateOutcome::NotReplaced, win_error::FileNotFound};
    }
  }

  // The program was ended above, so it is started again even when the update failed: the old version is
  // better than none.
  if (plan.LaunchAfter && !plan.TargetPath.empty()) platform.OpenWithShell(plan.TargetPath);

  // Consumed whatever happened, so that a failed update is not tried again at every start.
  platform.RemoveFile(InstructionFilePath(platform.ExecutablePath()));
  return result;
}

}  // namespace quiven
