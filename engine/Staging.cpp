#include "engine/Staging.h"

#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "engine/FileNames.h"

namespace quiven {

namespace {

using namespace std::chrono_literals;

constexpr std::u16string_view TemporarySuffix = u".quiven-tmp";

std::u16string Decimal(std::uint32_t value) {
  std::u16string digits;
  do {
    digits.insert(digits.begin(), static_cast<char16_t>(u'0' + value % 10));
    value /= 10;
  } while (value != 0);
  return digits;
}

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

bool WasRemoved(const TemporaryFiles& names, const std::u16string& path) {
  const std::u16string upper = UpperCase(path);
  return std::any_of(names.Removed.begin(), names.Removed.end(),
                     [&](const std::u16string& removed) { return UpperCase(removed) == upper; });
}

// Copies the source under a temporary name of our own beside the target, taking the next name where one is taken.
// Every name tried is used up, also one whose copy failed: the failed copy may have made the file and removed it
// again, and its name may stay taken for a while.
StagedCopy CopyBeside(const std::u16string& source, const std::u16string& target, TemporaryFiles& names,
                      Platform& platform) {
  const std::uint32_t processId = platform.CurrentProcessId();
  StagedCopy staged;
  staged.Source = platform.StampOf(source);
  staged.Error = win_error::FileAlreadyExists;
  for (std::uint32_t tries = 0; tries < TemporaryNameTries; ++tries) {
    std::u16string temporary = TemporaryPathFor(target, processId, names.Next++);
    const CopyResult copy = platform.CopyToNewFile(source, temporary);
    staged.Error = copy.Error;
    staged.FailedOnNewFile = copy.FailedOnNewFile;
    if (staged.Error == win_error::Success) {
      staged.Path = std::move(temporary);
      return staged;
    }
    // Our own copy, which someone held as it failed (a scanner opened the fresh file): it is ours by its exact
    // name, and goes before anything else is tried.
    if (copy.NewFileLeftBehind) {
      staged.LeftBehindPath = std::move(temporary);
      return staged;
    }
    // Someone else's file holds this name: leave it alone and take the next one.
    if (IsNameTaken(staged.Error)) continue;
    // A file of ours that this run removed, whose name someone's open handle still holds.
    if (staged.Error == win_error::AccessDenied && WasRemoved(names, temporary)) continue;
    // Whatever the failed copy made is gone with it. Nothing else under that name is ours: a copy that failed
    // before it made the file (a source locked at open) never found out whose file the name holds.
    return staged;
  }
  return staged;
}

}  // namespace

// The target's own path with a suffix: in the target's folder, so that the final step is a rename inside one
// folder (and one volume), never a copy over the target; the process id keeps two updaters apart, and the
// target's name tells whoever finds a leftover what it was meant to become.
// A target whose name is near the longest a file name may be gets its name cut in the temporary one, or it could
// never be updated. Only the name is ever cut, never the folder, however the path is written.
std::u16string TemporaryPathFor(std::u16string_view target, std::uint32_t processId, std::uint32_t counter) {
  const std::u16string suffix = u"." + Decimal(processId) + u"-" + Decimal(counter) + std::u16string(TemporarySuffix);
  const std::size_t nameStart = NameStart(target);
  std::u16string path(target);
  if (target.size() - nameStart + suffix.size() > LongestFileName) {
    // The suffix is at most 33 units (two 10-digit numbers), so some of the name always stays.
    path.resize(nameStart + LongestFileName - suffix.size());
    // Never half of a surrogate pair.
    if (path.back() >= 0xD800 && path.back() <= 0xDBFF) path.pop_back();
    // A target named like a temporary copy of its own (a name of 255 units that ends in this very suffix) would
    // get its own name back: the temporary name is one unit shorter then, so that no temporary name is the target.
    if (UpperCase(std::u16string_view(path).substr(nameStart)) + UpperCase(suffix) ==
        UpperCase(target.substr(nameStart))) {
      path.pop_back();
      if (path.back() >= 0xD800 && path.back() <= 0xDBFF) path.pop_back();
    }
  }
  return path + suffix;
}

bool StagedCopy::SourceLocked() const { return !FailedOnNewFile && IsLocked(Error); }

// Removes the failed copy that someone held as it failed, waiting for them to let go within the staging's bound:
// another copy is made only once this one has gone, so that tries against a scanner never fill the disk with
// copies. Where it cannot go in time, it is tried once more before the run ends.
bool RemoveLeftCopy(const std::u16string& path, std::chrono::milliseconds start, TemporaryFiles& names,
                    Platform& platform) {
  const WinError removed = TryWithinBoundSince(
      platform, start, SourceRetryPause, [&] { return RemoveOwnFile(path, platform); },
      [](WinError error) {
        return error == win_error::Success ? std::nullopt : std::optional<std::chrono::milliseconds>(SourceRetryBound);
      });
  if (removed == win_error::Success) return true;
  names.Unremoved.push_back(path);
  return false;
}

StagedCopy StageCopy(const std::u16string& source, const std::u16string& target,
                     std::chrono::milliseconds sourceLockBound, TemporaryFiles& names, Platform& platform) {
  const std::chrono::milliseconds start = platform.Now();
  bool leftCopyStays = false;
  return TryWithinBoundSince(
      platform, start, SourceRetryPause,
      [&] {
        StagedCopy staged = CopyBeside(source, target, names, platform);
        // Our own failed copy that someone held goes before the next try; where it cannot, nothing more is tried.
        leftCopyStays =
            !staged.LeftBehindPath.empty() && !RemoveLeftCopy(staged.LeftBehindPath, start, names, platform);
        return staged;
      },
      [&](const StagedCopy& staged) -> std::optional<std::chrono::milliseconds> {
        if (staged.Error == win_error::Success || leftCopyStays) return std::nullopt;
        // A lock on our own fresh copy is a scanner's, never the program's; the network's moment is nobody's.
        if (staged.SourceLocked()) return sourceLockBound;
        if (IsLocked(staged.Error) || IsTransientNetworkError(staged.Error)) return SourceRetryBound;
        return 0ms;
      });
}

WinError ProbeThroughTheNetworksMoments(const std::u16string& path, Platform& platform) {
  return TryWithinBound(
      platform, SourceRetryBound, SourceRetryPause, [&] { return platform.ProbeFile(path); }, IsTransientNetworkError);
}

SourceNow CompareWithSource(const StagedCopy& staged, const std::u16string& source, bool copiedJustNow,
                            Platform& platform) {
  // Deleted meanwhile (the restarted application may have cleared its download folder, and a later update may
  // already have put a newer file in place): swapping in the old copy would bring back what was replaced. A share
  // that drops for a moment as the user answers is waited for; one that cannot be asked in time may hide that.
  const WinError found = ProbeThroughTheNetworksMoments(source, platform);
  if (NamesNoFile(found)) return {SourceNow::Kind::Gone, found};
  if (found != win_error::Success) return {SourceNow::Kind::CannotTell, found};
  const std::optional<FileStamp> now = platform.StampOf(source);
  // A stamp that cannot be read tells nothing, and nothing is no proof that the source is what the copy holds.
  if (!now) return {copiedJustNow ? SourceNow::Kind::Unchanged : SourceNow::Kind::Changed};
  return {staged.Source && *staged.Source == *now ? SourceNow::Kind::Unchanged : SourceNow::Kind::Changed};
}

// Removes the temporary copies that earlier runs left beside the target when they were ended or lost their
// power in the middle of an update. A copy is removed only when no process with the id in its name runs: that
// process cannot be an updater at work. An id that a new process has taken since keeps the file until a later
// run finds the id free; a leftover kept too long costs disk space, one removed too early costs another
// updater its update. Our own id is free of doubt: this run has not made its copy yet. A leftover may carry the
// read-only attribute (the copy of a read-only source does until the run that made it clears it), and goes all
// the same: it is ours by its exact name, and by being a plain file with no other name. The attribute belongs to
// the file, not to the name: cleared through a hard link, it would be gone from the other name too; and a link
// of any kind is someone else's work, whatever it is named.
void ClearLeftovers(const std::u16string& target, TemporaryFiles& names, Platform& platform) {
  // On a network share another machine's updater may be staging its copy for this very target right now, and
  // its process id means nothing in this machine's process list: there, every leftover stays.
  if (!platform.IsOnLocalDrive(target)) return;
  std::vector<std::pair<std::u16string, std::uint32_t>> found;
  const std::u16string folder = target.substr(0, NameStart(target));
  // The target itself is never a leftover, however it is named.
  const std::u16string targetName = UpperCase(std::u16string_view(target).substr(NameStart(target)));
  for (const std::u16string& name : platform.FilesIn(folder)) {
    if (UpperCase(name) == targetName) continue;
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
    if (processId != self && runs(processId)) continue;
    if (platform.IsPlainFileWithOneName(path)) {
      if (RemoveOwnFile(path, platform) == win_error::Success) names.Removed.push_back(path);
    } else if (platform.IsHardLinkOf(path, target)) {
      // The second name of a target whose swap never came: the name goes, the target stays as it is under its own
      // name. Never an attribute: one cleared through this name would be cleared for the target too.
      if (platform.RemoveFile(path) == win_error::Success) names.Removed.push_back(path);
    }
  }
}

std::u16string GiveSecondName(const std::u16string& target, TemporaryFiles& names, Platform& platform) {
  const std::uint32_t processId = platform.CurrentProcessId();
  for (std::uint32_t tries = 0; tries < TemporaryNameTries; ++tries) {
    std::u16string name = TemporaryPathFor(target, processId, names.Next++);
    const WinError error = platform.MakeHardLink(target, name);
    if (error == win_error::Success) return name;
    // Someone else's file holds this name, or one of ours that this run removed and someone still holds.
    if (IsNameTaken(error) || (error == win_error::AccessDenied && WasRemoved(names, name))) continue;
    return {};
  }
  return {};
}

void RemoveSecondName(std::u16string& path, Platform& platform) {
  if (path.empty()) return;
  TryWithinBound(
      platform, SecondNameRemovalBound, SecondNameRemovalPause, [&] { return platform.RemoveFile(path); }, IsLocked);
  path.clear();
}

void RemoveUnremovedCopies(TemporaryFiles& names, Platform& platform) {
  std::erase_if(names.Unremoved,
                [&](const std::u16string& path) { return RemoveOwnFile(path, platform) == win_error::Success; });
}

WinError RemoveOwnFile(const std::u16string& path, Platform& platform) {
  const WinError error = platform.RemoveFile(path);
  if (error != win_error::AccessDenied || !platform.IsReadOnly(path)) return error;
  const WinError cleared = platform.ClearReadOnly(path);
  return cleared == win_error::Success ? platform.RemoveFile(path) : cleared;
}

}  // namespace quiven
