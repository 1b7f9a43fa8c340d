#pragma once
// The scene that the host tests of the run share: Quiven's instruction file, the new App.exe in a folder of its
// own, the old one beside it where it runs, and the fixture of a machine set up that way.

#include <gtest/gtest.h>

#include <algorithm>
#include <cstddef>
#include <string>
#include <vector>

#include "engine/UpdatePlan.h"
#include "engine/UpdateRun.h"
#include "tests/host/FakePlatform.h"

namespace quiven::test {

inline const std::u16string Instruction = u"C:\\Quiven\\Quiven.lst";
inline const std::u16string Source = u"C:\\Sys\\new\\App.exe";
inline const std::u16string Target = u"C:\\Sys\\App.exe";
inline const std::string OldBytes = "old version";

// The scene of most tests: the instruction file beside Quiven.exe, the new App.exe (holding `newBytes`), and the
// old one at `target`.
inline void SetUpMachine(FakePlatform& machine, const std::u16string& target = Target,
                         const std::string& newBytes = "new version") {
  machine.AddFile(Instruction, "");
  machine.AddFile(Source, newBytes);
  machine.AddFile(target, OldBytes);
}

inline bool LogHasEntry(const std::vector<std::string>& log, const std::string& entry) {
  return std::find(log.begin(), log.end(), entry) != log.end();
}

inline bool LogHasEntry(const FakePlatform& machine, const std::string& entry) {
  return LogHasEntry(machine.Log(), entry);
}

// Where the first entry from `from` on that starts with `prefix` stands in the log; the log's size where none does.
inline std::size_t IndexOf(const std::vector<std::string>& log, const std::string& prefix, std::size_t from = 0) {
  for (std::size_t i = from; i < log.size(); ++i) {
    if (log[i].starts_with(prefix)) return i;
  }
  return log.size();
}

// K, R and V, for the scene's source and target.
inline UpdatePlan Everything() {
  return UpdatePlan{
      .KillRunning = true, .LaunchAfter = true, .NotifyUser = true, .SourcePath = Source, .TargetPath = Target};
}

// A machine with the old App.exe running from the target and the new one waiting beside it.
class RunTest : public ::testing::Test {
 protected:
  RunTest() { SetUpMachine(platform); }

  RunResult Run(const UpdatePlan& plan) { return RunUpdate(plan, platform); }

  bool LogHas(const std::string& entry) const { return LogHasEntry(platform, entry); }

  FakePlatform platform;
};

}  // namespace quiven::test
