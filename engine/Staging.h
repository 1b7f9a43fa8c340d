#pragma once
// The copy of the source that a run stages beside the target before it swaps it in, and the copies that earlier
// runs left there: their names, the copy itself, whether it is still the source as it is now, and clearing them.

#include <chrono>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "engine/Bounds.h"
#include "platform/ErrorKinds.h"
#include "platform/Platform.h"

namespace quiven {

// The path under which a run stages its copy of the source: the target's path with
// ".<processId>-<counter>.quiven-tmp" appended, in the target's own folder, the target's file name cut where
// the temporary name would exceed the longest file name.
std::u16string TemporaryPathFor(std::u16string_view target, std::uint32_t processId, std::uint32_t counter);

// The temporary names of one run, each tried once at most. Windows keeps the name of a deleted file until the last
// handle to it closes (a scanner still reading the fresh copy; so on FAT, exFAT and network shares, and on NTFS
// before Windows 10 1903), and creating a file under that name fails meanwhile with access denied, not with "the
// file exists". So the counter goes on from one copy to the next within a run, and a name that the run itself
// removed (the leftover of an earlier run that had our process id) is passed over when it answers access denied.
struct TemporaryFiles {
  std::uint32_t Next = 0;               // the counter of the next name to try
  std::vector<std::u16string> Removed;  // the temporary files of ours that this run has removed
  // Copies of ours that failed and could not be removed at once (a scanner held the fresh file): tried again
  // before the run ends. What still cannot go is a leftover that a later run clears.
  std::vector<std::u16string> Unremoved;
};

// The source copied beside the target under a temporary name of ours.
struct StagedCopy {
  std::u16string Path;  // empty unless the copy is complete
  WinError Error = win_error::Success;
  bool FailedOnNewFile = false;           // the error met our copy, not the source
  std::u16string LeftBehindPath;    // a failed copy of ours that someone held, still there
  std::optional<FileStamp> Source;  // the source as it was when the copy began
  // Whether the copy failed on a lock that another program holds on the source, which may clear by itself, and
  // which the program about to be ended may itself hold.
  bool SourceLocked() const;
};

// Copies the source beside the target under names that this run has not tried before, trying again for at most
// SourceRetryBound while what stands in the way may clear by itself: the network, or a scanner holding our own
// fresh copy (which is removed before the next try). A lock on the source is waited for only within
// `sourceLockBound`: where the program about to be ended may hold it, only ending it frees it. The target itself
// is not touched, so whatever fails here leaves it as it was.
StagedCopy StageCopy(const std::u16string& source, const std::u16string& target,
                     std::chrono::milliseconds sourceLockBound, TemporaryFiles& names, Platform& platform);

// Whether a file is there, waiting within SourceRetryBound while a network does not answer: Success, or why
// not (what NamesNoFile answers for; or the error of asking, the network's where it did not answer in time).
WinError ProbeThroughTheNetworksMoments(const std::u16string& path, Platform& platform);

// What the source is now, beside a copy staged from it.
struct SourceNow {
  enum class Kind {
    Unchanged,  // the copy is the source as it is now
    Changed,    // written since the copy began, or no longer known to be the same: copy it again
    Gone,       // no longer there: nothing may be put in place
    CannotTell, // it cannot be asked (no right to look; a share that did not answer in time): nothing may be put
                // in place, for the source may be gone
  };
  Kind What = Kind::Unchanged;
  WinError Error = win_error::Success;  // the error of asking, where it cannot tell
};
// `copiedJustNow`: the copy was made right before this look, so a source whose stamp cannot be read is taken as
// the copy shows it; an older copy of such a source is not.
SourceNow CompareWithSource(const StagedCopy& staged, const std::u16string& source, bool copiedJustNow,
                            Platform& platform);

// Removes the temporary copies that earlier runs left beside the target when they were ended or lost their power
// in the middle of an update, where it is certain that no updater is still at work on them, and notes each one
// removed in `names`. Only a plain file with one name can be a copy that we made, or the old target under the
// second name that a run gave it and was ended before it removed it; and a hard link of the target itself can be
// that second name where the run was ended before its swap, of which only that name goes. A name of our form that
// is a link of any kind, or one of several names of another file, is someone else's and stays as it is.
void ClearLeftovers(const std::u16string& target, TemporaryFiles& names, Platform& platform);

// Gives the existing file at `target` a second name of ours beside it, right before the swap: a hard link, named as
// the run's temporary copies are (TemporaryPathFor, the counter going on in `names`), so that a later run's clean-up
// knows it as ours. The swap then drops one name of the old file, not the file: the file system frees the old
// file's blocks and cached pages when its last name goes, which is this one, removed once the program has been
// started again. Nothing of the target changes. The path of the second name; empty where none could be made (FAT
// and exFAT, a share that refuses hard links, a target whose own permissions refuse it, a name too long, no
// target yet, a target that is itself a link): the run then goes on without one, as the swap always could.
std::u16string GiveSecondName(const std::u16string& target, TemporaryFiles& names, Platform& platform);

// Removes the second name that GiveSecondName made, and only that name, then forgets it: no attribute is cleared,
// for where the swap did not happen the file is still the target under its own name (an attribute cleared through
// one name is cleared for all). A hold on the file (a scanner reading it) is waited for within a short bound.
// Where the name cannot go, it stays, a leftover of ours that a later run's ClearLeftovers removes.
void RemoveSecondName(std::u16string& path, Platform& platform);

// Removes a file that is ours by its exact name (a staged copy, a leftover of ours), also when it carries the
// read-only attribute: only that attribute of only this file is cleared, and only when it is what stands in the
// way. A file held open by someone is left alone.
WinError RemoveOwnFile(const std::u16string& path, Platform& platform);

// Tries once more to remove the failed copies that could not be removed when they failed.
void RemoveUnremovedCopies(TemporaryFiles& names, Platform& platform);

}  // namespace quiven
