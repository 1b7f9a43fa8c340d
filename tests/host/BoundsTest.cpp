// The caller's guide adds the run's bounds up to its longest run; the sum is made of the bounds' own names.

#include <fstream>
#include <sstream>
#include <string>

#include <gtest/gtest.h>

#include "engine/Bounds.h"

namespace quiven {
namespace {

TEST(Bounds, TheGuidesLongestRunIsTheSumOfTheBounds) {
  std::ifstream guide(QUIVEN_SOURCE_DIR "/docs/callers-guide.md");
  ASSERT_TRUE(guide) << "docs/callers-guide.md";
  std::stringstream text;
  text << guide.rdbuf();
  const std::string all = text.str();
  const std::size_t paragraph = all.find("**The longest run.**");
  ASSERT_NE(paragraph, std::string::npos) << "the guide's longest run";
  const std::string lead = "at most ";
  const std::size_t at = all.find(lead, paragraph);
  ASSERT_NE(at, std::string::npos) << "the guide's longest run";
  const std::size_t digits = at + lead.size();
  const std::size_t end = all.find(" seconds", digits);
  ASSERT_NE(end, std::string::npos) << "the guide's longest run";
  EXPECT_EQ(all.substr(digits, end - digits),
            std::to_string(std::chrono::duration_cast<std::chrono::seconds>(LongestRunWithoutNotice).count()));
}

}  // namespace
}  // namespace quiven
