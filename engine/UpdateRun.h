#pragma once
// Carrying out an update plan: end the running copies, tell the user, replace the target, start it, consume
// the instruction file.

#include <optional>
#include <string_view>
#include <vector>

#include "engine/UpdatePlan.h"
#include "platform/Platform.h"

namespace quiven {

enum class UpdateOutcome {
  Replaced,        // the target now holds a copy of the source
  NothingAsked,    // no source was named
  AlreadyInPlace,  // the source and the target are one file, or the target holds the source's bytes already
  NotReplaced,     // the source is missing, or the copy or the swap failed; the old target is untouched
};

struct RunResult {
  UpdateOutcome Outcome = UpdateOutcome::NothingAsked;
  WinError Error = win_error::Success;  // why the target was not replaced
};

// The exit code of the program for an outcome: 0 replaced (or nothing to replace), 1 not replaced.
int ExitCodeFor(UpdateOutcome outcome);

// Ends every running process of this session, other than this one, whose image name matches `name` (ASCII
// letters compared without case), and waits a bounded time until they have gone. Gives those that it could not
// end (refused, or still running at the bound). A process whose session cannot be told, or where this process's
// own session cannot be told, is taken for another session's, and left alone.
std::vector<ProcessEntry> KillProcessesByName(std::u16string_view name, Platform& platform);

// Performs the whole run. At its end, before the launch, the instruction file beside the executable is removed
// whatever happened, as long as it still holds what was read (`asRead`, the digest taken as it was read): a
// request written meanwhile is left for the next start. Nothing is removed where nothing was read.
RunResult RunUpdate(const UpdatePlan& plan, const std::optional<ContentDigest>& asRead, Platform& platform);
// The same, for a plan whose instruction file is taken as read when the run begins (it is read then).
RunResult RunUpdate(const UpdatePlan& plan, Platform& platform);

}  // namespace quiven
