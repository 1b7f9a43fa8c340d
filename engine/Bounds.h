#pragma once
// Every wait of the run has a bound: each bound and pause is here, with its reason, and so is the one loop that
// waits ("try, and while the error may clear and the bound is not reached, pause and try again"). The caller's
// guide adds these up to the longest run; the tests name them where they restate them.

#include <chrono>
#include <cstdint>
#include <optional>

#include "platform/Platform.h"

namespace quiven {

// --- Ending the programs -----------------------------------------------------------------------------------------

// How long the ended processes get to be really gone. TerminateProcess only asks; until the process has gone
// its image stays mapped and the target cannot be replaced.
inline constexpr std::chrono::milliseconds EndProcessesBound{5000};

// --- The source and its copy -------------------------------------------------------------------------------------

// How long the copy from a locked source is tried. The source is typically a download that has only just been
// closed: a scanner reads it through, an indexer or the download's own last handle holds it. Scanning a large
// file takes seconds, not milliseconds, so the copy from the source waits longer than the swap does; well-known
// updaters wait from 2 s to 30 s. A lock that never clears costs the user this long once (with K, the program
// stays ended meanwhile), then the old program is started again: 10 s is the longest we make anyone wait for that.
// A share that does not answer is waited for as long at each look at it.
inline constexpr std::chrono::milliseconds SourceRetryBound{10000};
// Between two tries at a locked source, or at a share that did not answer.
inline constexpr std::chrono::milliseconds SourceRetryPause{100};

// A source that changes between its copy and the swap is copied again. One that keeps changing is still being
// written: after this many copies the run gives up rather than swap in a file that may be half written.
inline constexpr std::uint32_t SourceCopyLimit = 3;

// A temporary name may be left over from an earlier run whose process had the same id.
inline constexpr std::uint32_t TemporaryNameTries = 8;

// --- The swap ------------------------------------------------------------------------------------------------------

// Virus scanners and indexers open a fresh file for a moment, and a process that has just ended may still hold
// its image for a little while; such a lock clears by itself, so the swap is tried again for a short time.
inline constexpr std::chrono::milliseconds SwapRetryBound{2000};
inline constexpr std::chrono::milliseconds SwapRetryPause{50};

// --- The end of the run --------------------------------------------------------------------------------------------

// A held file (a scanner reading the old target) is let go within moments; the program has been started again by
// then, and only the updater's own end waits for the removal of the old file's second name.
inline constexpr std::chrono::milliseconds SecondNameRemovalBound{2000};
inline constexpr std::chrono::milliseconds SecondNameRemovalPause{50};

// The instruction file is removed at the end of the run; a virus scanner may be reading it then (it opens a
// fresh file for a second or two, and some share it for reading only, so that it cannot be removed meanwhile). A
// file that stays would make the next start carry the request out again, so its removal is tried again for a
// while: the update is done by then, and only the launch waits on it.
inline constexpr std::chrono::milliseconds InstructionFileRemovalBound{5000};
inline constexpr std::chrono::milliseconds InstructionFileRemovalPause{50};

// --- The longest run -----------------------------------------------------------------------------------------------

// The longest a run waits in all for locks and programs, without V and with nothing that waits for a person or
// for a share: with K, each of the copies a run makes at most (the first, where K follows, waiting only for a
// scanner on its own fresh copy; the one right after the end for a held source; the one of a source that changed
// meanwhile), the ended programs, the swap, a held instruction file and the old file's held second name.
inline constexpr std::chrono::milliseconds LongestRunWithoutNotice =
    SourceCopyLimit * SourceRetryBound + EndProcessesBound + SwapRetryBound + InstructionFileRemovalBound +
    SecondNameRemovalBound;

// --- The loop that waits -------------------------------------------------------------------------------------------

// Tries `attempt` until what it gives may not be tried again: `boundFor(result)` says for how long since `start`
// the result may still clear by itself (nothing where it cannot, or where it is what was wanted); past that bound,
// or where there is none, the result is given as it is. Between two tries the loop pauses for `pause`.
template <class Attempt, class BoundFor>
auto TryWithinBoundSince(Platform& platform, std::chrono::milliseconds start, std::chrono::milliseconds pause,
                         Attempt&& attempt, BoundFor&& boundFor) {
  for (;;) {
    auto result = attempt();
    const std::optional<std::chrono::milliseconds> bound = boundFor(result);
    if (!bound || platform.Now() - start >= *bound) return result;
    platform.Pause(pause);
  }
}

// The same from now on, for `bound` at most, while `mayClear(result)` says the result may clear by itself.
template <class Attempt, class MayClear>
auto TryWithinBound(Platform& platform, std::chrono::milliseconds bound, std::chrono::milliseconds pause,
                    Attempt&& attempt, MayClear&& mayClear) -> decltype(attempt()) {
  return TryWithinBoundSince(platform, platform.Now(), pause, attempt, [&](const auto& result) {
    return mayClear(result) ? std::optional<std::chrono::milliseconds>(bound) : std::nullopt;
  });
}

}  // namespace quiven
