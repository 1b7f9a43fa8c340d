#pragma once
// Carrying out an update plan: end the running copies, tell the user, replace the target, start it, consume
// the instruction file.

#include <cstdint>
#include <string>
#include <string_view>

#include "engine/UpdatePlan.h"
#include "platform/Platform.h"

namespace quiven {

enum class UpdateOutcome {
  Replaced,        // the target now holds a copy of the source
  NothingAsked,    // no source was named
  AlreadyInPlace,  // the source and the target are one file
  NotReplaced,     // the source is missing, or the copy or the swap failed; the old target is untouched
};

struct RunResult {
  UpdateOutcome Outcome = UpdateOutcome::NothingAsked;
  WinError Error = win_error::Success;  // why the target was not replaced
};

// The exit code of the program for an outcome: 0 replaced (or nothing to replace), 1 not replaced.
int ExitCodeFor(UpdateOutcome outcome);

// Ends every running process, other than this one, whose image name matches `name` (ASCII letters compared
// without case), and waits a bounded time until they have gone.
void KillProcessesByName(std::u16string_view name, Platform& platform);

// The path under which the run stages its copy of the source: the target's path with
// ".<processId>-<counter>.quiven-tmp" appended, in the target's own folder, the target's file name cut where
// the temporary name would exceed the longest file name.
std::u16string TemporaryPathFor(std::u16string_view target, std::uint32_t processId, std::uint32_t counter);

// Performs the whole run. The instruction file beside the executable is removed at the end whatever happened.
RunResult RunUpdate(const UpdatePlan& plan, Platform& platform);

}  // namespace quiven
