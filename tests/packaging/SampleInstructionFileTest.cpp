// The sample instruction file shipped in the archive is what callers copy from: every line of it must mean
// what its comments say. A comment whose second character happened to be K, R or V, or whose characters 2-3
// were OR or DE, would silently become an instruction.

#include <filesystem>
#include <fstream>
#include <iterator>
#include <string>
#include <string_view>
#include <vector>

#include <gtest/gtest.h>

#include "engine/UpdatePlan.h"
#include "tests/support/TestLayout.h"
#include "tests/support/WindowsTestSupport.h"

namespace quiven {
namespace {

std::string ReadSample() {
  const std::wstring sample = testsupport::RootFile(L"samples\\Quiven.lst.sample");
  std::ifstream in(std::filesystem::path(sample), std::ios::binary);
  EXPECT_TRUE(in.good()) << "cannot open " << testsupport::Utf8(sample);
  return {std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>()};
}

TEST(SampleInstructionFile, EveryLineFormMeansWhatItsCommentSays) {
  const std::string bytes = ReadSample();
  // Saved with a UTF-8 mark, as the guide recommends, so the accented folder name survives any code page.
  const std::u16string text = DecodeInstructionText(bytes, [](std::string_view) {
    ADD_FAILURE() << "the sample has no UTF-8 byte-order mark and was read in the ANSI code page";
    return std::u16string();
  });

  UpdatePlan expected;
  expected.KillRunning = true;
  expected.LaunchAfter = true;
  expected.NotifyUser = true;
  // The per-user folder that the caller's guide recommends.
  expected.SourcePath = u"C:\\Users\\ana\\AppData\\Local\\Exemplo\\atualiza\u00e7\u00e3o\\Exemplo.exe";
  expected.TargetPath = u"C:\\Users\\ana\\AppData\\Local\\Exemplo\\Exemplo.exe";
  EXPECT_EQ(ClassifyLines(SplitLines(text)), expected);
}

TEST(SampleInstructionFile, CommentsAloneAskForNothing) {
  const std::string bytes = ReadSample();
  const std::u16string text = DecodeInstructionText(bytes, [](std::string_view) { return std::u16string(); });
  std::vector<std::u16string> comments;
  for (const std::u16string& line : SplitLines(text)) {
    if (!line.empty() && line.front() == u';') comments.push_back(line);
  }
  ASSERT_FALSE(comments.empty());
  EXPECT_EQ(ClassifyLines(comments), UpdatePlan{});
}

}  // namespace
}  // namespace quiven
