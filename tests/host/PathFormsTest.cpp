// The forms in which the file calls receive a full path, and the drive it lies on.

#include <gtest/gtest.h>

#include <string>

#include "platform/PathForms.h"
#include "tests/host/FakePlatform.h"

namespace quiven {
namespace {

TEST(ExtendedLengthPath, DriveAndNetworkPathsTakeTheLiteralFormOthersStayAsTheyAre) {
  struct Case {
    std::u16string Full;
    std::u16string Expected;
  };
  const Case cases[] = {
      {u"C:\\Apps\\App.exe", u"\\\\?\\C:\\Apps\\App.exe"},
      {u"d:\\", u"\\\\?\\d:\\"},
      {u"C:\\Atualiza\u00e7\u00e3o\\\xD83D\xDE00.exe", u"\\\\?\\C:\\Atualiza\u00e7\u00e3o\\\xD83D\xDE00.exe"},
      {u"\\\\server\\share\\Apps\\App.exe", u"\\\\?\\UNC\\server\\share\\Apps\\App.exe"},
      // Already literal, or a device: handed over unchanged.
      {u"\\\\?\\C:\\Apps\\App.exe", u"\\\\?\\C:\\Apps\\App.exe"},
      {u"\\\\?\\UNC\\server\\share\\App.exe", u"\\\\?\\UNC\\server\\share\\App.exe"},
      {u"\\\\.\\NUL", u"\\\\.\\NUL"},
      {u"\\\\.\\C:\\Apps\\App.exe", u"\\\\.\\C:\\Apps\\App.exe"},
      {u"\\??\\C:\\Apps\\App.exe", u"\\??\\C:\\Apps\\App.exe"},
      // Not a full path (only a resolved path is ever given, but nothing else may be made literal).
      {u"App.exe", u"App.exe"},
      {u"C:App.exe", u"C:App.exe"},
      {u"\\Apps\\App.exe", u"\\Apps\\App.exe"},
      {u"\\\\", u"\\\\"},
      {u"\\\\\\share", u"\\\\\\share"},
      {u"1:\\App.exe", u"1:\\App.exe"},
      {u"", u""},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(ExtendedLengthPath(c.Full), c.Expected) << test::Narrow(c.Full);
  }
}

TEST(DriveRootOf, TheDriveOfEveryFormThatNamesOne) {
  struct Case {
    std::u16string Full;
    std::u16string Root;
  };
  const Case cases[] = {
      {u"C:\\Apps\\App.exe", u"C:\\"},
      {u"d:\\", u"d:\\"},
      {u"\\\\?\\C:\\Apps\\App.exe", u"C:\\"},
      {u"\\??\\C:\\Apps\\App.exe", u"C:\\"},
      // A share, a device, a volume by its name, and what is no full path: no drive letter to ask about.
      {u"\\\\server\\share\\App.exe", u""},
      {u"\\\\?\\UNC\\server\\share\\App.exe", u""},
      {u"\\\\.\\C:\\App.exe", u""},
      {u"\\\\?\\Volume{01234567-89ab-cdef-0123-456789abcdef}\\App.exe", u""},
      {u"C:App.exe", u""},
      {u"1:\\App.exe", u""},
      {u"\\\\?\\", u""},
      {u"", u""},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(DriveRootOf(c.Full), c.Root) << test::Narrow(c.Full);
  }
}

}  // namespace
}  // namespace quiven
