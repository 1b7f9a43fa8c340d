#pragma once
// What Quiven's exit code tells the program that started it.

namespace quiven::ExitCodes {

// 0 and 1 come from the run (ExitCodeFor): the target replaced or nothing to replace, or a replacement asked
// for that did not happen.
// The instruction file could not be read: nothing was ended, deleted or copied.
inline constexpr int InstructionFileUnreadable = 2;
// The main window could not be created, so nothing was read or done (out of resources, no desktop). The C
// runtime's abort also ends a program with 3, which is why nothing of Quiven's own ends that way.
inline constexpr int NoWindow = 3;
// Quiven failed inside itself (memory exhausted, an error in its own code) and ended at once, where it failed:
// nothing more was ended, deleted or copied after that point, and the instruction file was not consumed.
inline constexpr int InternalFailure = 4;

}  // namespace quiven::ExitCodes
