// The import patch: made-up answers stack on the call log, and two made-up answers for one function are refused.

#include <stdexcept>

#include "tests/win32/Win32TestSupport.h"
#include "tests/win32/WindowsCallLog.h"

namespace quiven::win32test {
namespace {

// MadeUpFileIdentities, MadeUpSymbolicLinks and MadeUpReparsePoints each answer GetFileInformationByHandle: the one
// made last would answer for all. A second is refused, and the first stands as it was; once it has gone, another
// can be made.
TEST(ImportPatch, TwoMadeUpAnswersForOneFunctionCannotStandTogether) {
  {
    const MadeUpFileIdentities identities({});
    EXPECT_THROW(MadeUpSymbolicLinks({}), std::logic_error);
    EXPECT_THROW(MadeUpReparsePoints({}), std::logic_error);
  }
  EXPECT_NO_THROW(MadeUpSymbolicLinks({}));
  // The call log records beneath a made-up answer: the two stand together.
  WindowsCallLog log;
  EXPECT_NO_THROW(MadeUpFileIdentities({}));
  log.Stop();
}

}  // namespace
}  // namespace quiven::win32test
