// The names of files in paths: how the instruction file's paths are split, how Windows finds the name of a file
// it opens, and how names are compared.

#include <gtest/gtest.h>

#include <string>

#include "engine/FileNames.h"
#include "tests/host/FakePlatform.h"

namespace quiven {
namespace {

using test::Narrow;

TEST(FileNames, SplitAtTheLastBackslashOrColon) {
  struct Case {
    std::u16string Path, Folder, Name;
  };
  // Only "\" and ":" separate: a forward slash is part of the name, as the string routines the callers know
  // have always treated it.
  const Case cases[] = {
      {u"C:\\Sys\\App.exe", u"C:\\Sys\\", u"App.exe"},
      {u"App.exe", u"", u"App.exe"},
      {u"C:App.exe", u"C:", u"App.exe"},
      {u"C:\\Sys\\", u"C:\\Sys\\", u""},
      {u"\\\\server\\share\\App.exe", u"\\\\server\\share\\", u"App.exe"},
      {u"C:/Sys/App.exe", u"C:", u"/Sys/App.exe"},
      {u"", u"", u""},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(ExtractFilePath(c.Path), c.Folder) << Narrow(c.Path);
    EXPECT_EQ(ExtractFileName(c.Path), c.Name) << Narrow(c.Path);
  }
}

TEST(FileNames, UpperCaseTouchesAsciiLettersOnly) {
  EXPECT_EQ(UpperCase(u"app_New-2.exe"), u"APP_NEW-2.EXE");
  // Both ends of the alphabet: K must end LAZY.EXE for a source written lazy.exe.
  EXPECT_EQ(UpperCase(u"abcdefghijklmnopqrstuvwxyz"), u"ABCDEFGHIJKLMNOPQRSTUVWXYZ");
  // Non-ASCII letters, the characters next to a-z, and surrogates stay as they are.
  EXPECT_EQ(UpperCase(u"\u00e7\u00e3\u00ff`{@[\xD83D\xDE00"), u"\u00e7\u00e3\u00ff`{@[\xD83D\xDE00");
}

TEST(FileNames, NameStartsWhereWindowsReadsIt) {
  // Windows reads '/' as '\' when it opens a file: the folder of "C:/Sys/App.exe" is "C:/Sys/", which the split
  // of the instruction file's paths above does not see.
  struct Case {
    std::u16string Path;
    std::size_t Start;
  };
  const Case cases[] = {
      {u"C:\\Sys\\App.exe", 7},
      {u"C:/Sys/App.exe", 7},
      {u"C:\\Sys/App.exe", 7},
      {u"C:/Sys\\App.exe", 7},
      {u"C:App.exe", 2},
      {u"App.exe", 0},
      {u"\\\\?\\C:\\Sys\\App.exe", 11},
      {u"C:\\Sys\\", 7},
      {u"", 0},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(NameStart(c.Path), c.Start) << Narrow(c.Path);
  }
}

}  // namespace
}  // namespace quiven
