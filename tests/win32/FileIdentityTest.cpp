// What a file is, beside its name: whether it is a plain file with one name, whether two paths name one file,
// whether a name is a second name of a file, and a file's stamp; on real files in a fresh folder per test.

#include <string>
#include <vector>

#include "tests/support/WindowsTestSupport.h"
#include "tests/win32/Win32TestSupport.h"
#include "tests/win32/WindowsCallLog.h"

namespace quiven::win32test {
namespace {

using FilesTest = TempFolderTest;

// --- IsPlainFileWithOneName ----------------------------------------------------------------------------------------

// A leftover in a folder that OneDrive (or another sync engine built on Windows' cloud files) keeps in sync becomes
// a cloud placeholder, a reparse point with a cloud tag: it is still the file its name shows, ours to remove. Any
// other reparse point is not: a link leads to someone else's file, a deduplicated file is stood in for by a
// driver. Wine makes no reparse points, so the tags are made up on real files.
TEST_F(FilesTest, IsPlainFileWithOneNameTakesACloudPlaceholderForAPlainFile) {
  struct Case {
    const char* What;
    std::u16string Name;
    DWORD Tag;
    bool Plain;
  };
  const Case cases[] = {
      {"IO_REPARSE_TAG_CLOUD", u"cloud.tmp", 0x9000001A, true},
      {"IO_REPARSE_TAG_CLOUD_1", u"cloud1.tmp", 0x9000101A, true},
      {"IO_REPARSE_TAG_CLOUD_7", u"cloud7.tmp", 0x9000701A, true},
      {"IO_REPARSE_TAG_CLOUD_F", u"cloudF.tmp", 0x9000F01A, true},
      {"a symbolic link", u"symlink.tmp", 0xA000000C, false},
      {"a mount point", u"mount.tmp", 0xA0000003, false},
      {"a deduplicated file", u"dedup.tmp", 0x80000013, false},
      {"a projected file system's placeholder", u"projfs.tmp", 0x9000001C, false},
      {"an app execution alias", u"alias.tmp", 0x8000001B, false},
  };
  std::vector<MadeUpReparsePoint> points;
  for (const Case& c : cases) {
    WriteBytes(c.Name, "ours");
    points.push_back({Wide(PathOf(c.Name)), c.Tag});
  }
  // A placeholder with a second name is that other name's file too.
  WriteBytes(u"Ledger.dat", "someone's");
  ASSERT_TRUE(CreateHardLinkW(Wide(PathOf(u"linked.tmp")).c_str(), Wide(PathOf(u"Ledger.dat")).c_str(), nullptr));
  points.push_back({Wide(PathOf(u"linked.tmp")), 0x9000001A});
  WriteBytes(u"plain.tmp", "ours");
  const MadeUpReparsePoints madeUp(points);

  for (const Case& c : cases) {
    EXPECT_EQ(platform_.IsPlainFileWithOneName(PathOf(c.Name)), c.Plain) << c.What;
  }
  EXPECT_FALSE(platform_.IsPlainFileWithOneName(PathOf(u"linked.tmp")));
  EXPECT_TRUE(platform_.IsPlainFileWithOneName(PathOf(u"plain.tmp")));
}

// A file named like a leftover of ours is ours only as a plain file with one name: a hard link to someone's file
// (the read-only attribute belongs to the file, and cleared through one name it is gone from the other) or a
// folder is not. Neither a lock nor a read-only attribute hides the answer.
TEST_F(FilesTest, IsPlainFileWithOneNameCountsTheNamesOfTheFile) {
  WriteBytes(u"plain.tmp", "ours");
  WriteBytes(u"read-only.tmp", "ours");
  MakeReadOnly(u"read-only.tmp");
  WriteBytes(u"held.tmp", "ours");
  const ScopedHandle held(CreateFileW(Wide(PathOf(u"held.tmp")).c_str(), GENERIC_READ, 0, nullptr, OPEN_EXISTING, 0,
                                      nullptr));
  ASSERT_TRUE(held.IsValid());
  WriteBytes(u"Ledger.dat", "someone's");
  MakeReadOnly(u"Ledger.dat");
  ASSERT_TRUE(CreateHardLinkW(Wide(PathOf(u"linked.tmp")).c_str(), Wide(PathOf(u"Ledger.dat")).c_str(), nullptr))
      << GetLastError();
  MakeFolder(u"folder.tmp");

  struct Case {
    std::u16string Path;
    bool Plain;
  };
  const Case cases[] = {
      {PathOf(u"plain.tmp"), true},
      {PathOf(u"read-only.tmp"), true},
      {PathOf(u"held.tmp"), true},
      {PathOf(u"linked.tmp"), false},
      {PathOf(u"Ledger.dat"), false},  // the other name of the same file
      {PathOf(u"folder.tmp"), false},
      {PathOf(u"missing.tmp"), false},
      {PathOf(u"plain.tmp") + u'\0' + u".bak", false},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(platform_.IsPlainFileWithOneName(c.Path), c.Plain) << ::testing::PrintToString(Wide(c.Path));
  }

  // Its other name gone, the file has one name again.
  ASSERT_TRUE(SetFileAttributesW(Wide(PathOf(u"Ledger.dat")).c_str(), FILE_ATTRIBUTE_NORMAL));
  ASSERT_TRUE(DeleteFileW(Wide(PathOf(u"Ledger.dat")).c_str()));
  EXPECT_TRUE(platform_.IsPlainFileWithOneName(PathOf(u"linked.tmp")));
}

// A symbolic link is looked at as itself, not as the plain file that it leads to. Wine makes no symbolic links
// that Windows programs see as such, so the link answers as Windows' does, through the import table.
TEST_F(FilesTest, IsPlainFileWithOneNameLooksAtALinkItself) {
  WriteBytes(u"Ledger.dat", "someone's");
  WriteBytes(u"link.tmp", "");
  WriteBytes(u"plain.tmp", "ours");
  const MadeUpSymbolicLinks links({{Wide(PathOf(u"link.tmp")), Wide(PathOf(u"Ledger.dat"))}});
  // The made-up link leads to the file when it is followed, as the platform's reader does.
  std::string read;
  EXPECT_EQ(platform_.ReadFileInPieces(PathOf(u"link.tmp"), [&](std::string_view piece) { read += piece; }),
            win_error::Success);
  EXPECT_EQ(read, "someone's");

  EXPECT_FALSE(platform_.IsPlainFileWithOneName(PathOf(u"link.tmp")));
  EXPECT_TRUE(platform_.IsPlainFileWithOneName(PathOf(u"Ledger.dat")));
  EXPECT_TRUE(platform_.IsPlainFileWithOneName(PathOf(u"plain.tmp")));
}

// --- SameFile ------------------------------------------------------------------------------------------------------

// The engine must never delete the source because the target is the same file under another name.
TEST_F(FilesTest, SameFileSeesThroughSpellings) {
  MakeFolder(u"sub");
  WriteBytes(u"App.exe", "same bytes");
  WriteBytes(u"Twin.exe", "same bytes");
  const std::u16string app = PathOf(u"App.exe");
  std::u16string forward = app;
  std::replace(forward.begin(), forward.end(), u'\\', u'/');
  ASSERT_TRUE(CreateHardLinkW(Wide(PathOf(u"Hard.exe")).c_str(), Wide(app).c_str(), nullptr)) << GetLastError();

  struct Case {
    std::u16string Other;
    bool Same;
  };
  const Case cases[] = {
      {app, true},
      {PathOf(u"APP.EXE"), true},
      {PathOf(u"sub\\..\\App.exe"), true},
      {PathOf(u"sub\\..\\.\\app.exe"), true},
      {forward, true},
      {PathOf(u"Hard.exe"), true},  // another name of the same file
      {PathOf(u"Twin.exe"), false},  // equal bytes, another file
      {PathOf(u"Missing.exe"), false},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(platform_.SameFile(app, c.Other), c.Same) << Wide(c.Other);
    EXPECT_EQ(platform_.SameFile(c.Other, app), c.Same) << Wide(c.Other);
  }
}

// Who a file is, as the system tells it: where it gives the 128-bit identifier (Windows 8 and later), that with
// its volume's serial number; otherwise the 64-bit index with its volume's. Neither number alone: a file's number
// is unique only on its volume, and the 64-bit index not even there on ReFS. Two different files taken for one
// would leave the target as it was and report success. An identifier of 0 is no identity (some network and
// user-mode file systems give it to every file): then only one final path makes them one file. The identities are
// made up, on two real files.
TEST_F(FilesTest, SameFileComparesTheWholeIdentity) {
  WriteBytes(u"A.exe", "a");
  WriteBytes(u"B.exe", "b");
  const BYTE idX[16] = {1, 2, 3, 4, 5, 6, 7, 8, 9, 10, 11, 12, 13, 14, 15, 16};
  const BYTE idY[16] = {1, 2, 3, 4, 5, 6, 7, 8, 9, 10, 11, 12, 13, 14, 15, 17};
  const BYTE idZero[16] = {};
  const auto identity = [](bool has128, ULONGLONG volume, const BYTE (&id)[16], ULONGLONG index) {
    MadeUpIdentity made;
    made.Has128 = has128;
    made.Volume128 = volume;
    std::copy(std::begin(id), std::end(id), made.Id128);
    made.Volume = static_cast<DWORD>(volume);
    made.Index = index;
    return made;
  };
  const auto withFinalPath = [](MadeUpIdentity made, const std::wstring& path) {
    made.FinalPath = path;
    return made;
  };
  // Where the identifier is 0, the final paths (made up: a drive of a user-mode file system) decide.
  const MadeUpIdentity zero = identity(true, 7, idZero, 0);
  const std::wstring app = L"\\\\?\\S:\\Apps\\App.exe";
  const std::wstring other = L"\\\\?\\S:\\Apps\\Other.exe";
  struct Case {
    const char* What;
    MadeUpIdentity A;
    MadeUpIdentity B;
    bool Same;
  };
  const Case cases[] = {
      {"one identifier on one volume", identity(true, 7, idX, 5), identity(true, 7, idX, 6), true},
      {"one identifier on two volumes", identity(true, 7, idX, 5), identity(true, 8, idX, 5), false},
      {"ReFS: one 64-bit index, two identifiers", identity(true, 7, idX, 5), identity(true, 7, idY, 5), false},
      {"before Windows 8: one index on one volume", identity(false, 7, idX, 5), identity(false, 7, idY, 5), true},
      {"before Windows 8: one index on two volumes", identity(false, 7, idX, 5), identity(false, 8, idX, 5), false},
      {"before Windows 8: two indexes", identity(false, 7, idX, 5), identity(false, 7, idX, 6), false},
      {"only one of them has an identifier: the index tells", identity(true, 7, idX, 5), identity(false, 7, idY, 5),
       true},
      // Some network and user-mode file systems give every file the identifier 0: no identity at all.
      {"identifier 0 for both on one volume", identity(true, 7, idZero, 0), identity(true, 7, idZero, 0), false},
      {"before Windows 8: index 0 for both on one volume", identity(false, 7, idZero, 0),
       identity(false, 7, idZero, 0), false},
      {"identifier 0 and another", identity(true, 7, idZero, 0), identity(true, 7, idX, 0), false},
      {"identifier 0, one final path", withFinalPath(zero, app), withFinalPath(zero, app), true},
      {"identifier 0, two final paths", withFinalPath(zero, app), withFinalPath(zero, other), false},
      {"before Windows 8: index 0, one final path", withFinalPath(identity(false, 7, idZero, 0), app),
       withFinalPath(identity(false, 7, idZero, 0), app), true},
      {"identifier 0, final paths not told", withFinalPath(zero, L""), withFinalPath(zero, L""), false},
  };
  for (const Case& c : cases) {
    const MadeUpFileIdentities madeUp({{Wide(PathOf(u"A.exe")), c.A}, {Wide(PathOf(u"B.exe")), c.B}});
    EXPECT_EQ(platform_.SameFile(PathOf(u"A.exe"), PathOf(u"B.exe")), c.Same) << c.What;
    EXPECT_EQ(platform_.SameFile(PathOf(u"B.exe"), PathOf(u"A.exe")), c.Same) << c.What;
  }
}

// Without an identity, the final paths as the system gives them: one file under two spellings is one, two files
// are two, and so are two names of one file (a hard link), which costs only a swap of a complete copy.
TEST_F(FilesTest, SameFileWithoutIdentityGoesByTheFinalPath) {
  WriteBytes(u"App.exe", "same bytes");
  WriteBytes(u"Twin.exe", "same bytes");
  ASSERT_TRUE(CreateHardLinkW(Wide(PathOf(u"Hard.exe")).c_str(), Wide(PathOf(u"App.exe")).c_str(), nullptr));
  MadeUpIdentity none;
  none.Volume128 = 7;
  none.Volume = 7;
  const MadeUpFileIdentities madeUp({{Wide(PathOf(u"App.exe")), none}, {Wide(PathOf(u"Twin.exe")), none}});

  EXPECT_TRUE(platform_.SameFile(PathOf(u"App.exe"), PathOf(u"sub\\..\\APP.EXE")));
  EXPECT_FALSE(platform_.SameFile(PathOf(u"App.exe"), PathOf(u"Twin.exe")));
  EXPECT_FALSE(platform_.SameFile(PathOf(u"App.exe"), PathOf(u"Hard.exe")));
}

// A held file is still the same file: telling who it is needs no access to its content.
TEST_F(FilesTest, SameFileOfAFileHeldWithoutSharing) {
  WriteBytes(u"App.exe", "x");
  const ScopedHandle held(CreateFileW(Wide(PathOf(u"App.exe")).c_str(), GENERIC_READ | GENERIC_WRITE, 0, nullptr,
                                      OPEN_EXISTING, FILE_ATTRIBUTE_NORMAL, nullptr));
  ASSERT_TRUE(held.IsValid());

  EXPECT_TRUE(platform_.SameFile(PathOf(u"App.exe"), PathOf(u"app.exe")));
  EXPECT_EQ(platform_.ProbeFile(PathOf(u"App.exe")), win_error::Success);
}

// --- IsHardLinkOf --------------------------------------------------------------------------------------------------

TEST_F(FilesTest, IsHardLinkOfTellsOnlyASecondNameOfThatFile) {
  WriteBytes(u"App.exe", "old program");
  WriteBytes(u"Other.exe", "another program");
  WriteBytes(u"link.tmp", "");
  ASSERT_TRUE(CreateHardLinkW(Wide(PathOf(u"App.exe.tmp")).c_str(), Wide(PathOf(u"App.exe")).c_str(), nullptr));
  ASSERT_TRUE(CreateHardLinkW(Wide(PathOf(u"Other.exe.tmp")).c_str(), Wide(PathOf(u"Other.exe")).c_str(), nullptr));
  WriteBytes(u"Plain.exe", "one name");
  struct Case {
    std::u16string Name;
    std::u16string File;
    bool Link;
  };
  const Case cases[] = {
      {PathOf(u"App.exe.tmp"), PathOf(u"App.exe"), true},
      {PathOf(u"Other.exe.tmp"), PathOf(u"App.exe"), false},  // a second name of another file
      {PathOf(u"Plain.exe"), PathOf(u"Plain.exe"), false},    // one name only
      {PathOf(u"missing.tmp"), PathOf(u"App.exe"), false},
      {PathOf(u"App.exe.tmp"), PathOf(u"missing.exe"), false},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(platform_.IsHardLinkOf(c.Name, c.File), c.Link) << Wide(c.Name) << " of " << Wide(c.File);
  }
  // A symbolic link that leads to the file is no second name of it.
  const MadeUpSymbolicLinks links({{Wide(PathOf(u"link.tmp")), Wide(PathOf(u"App.exe"))}});
  EXPECT_FALSE(platform_.IsHardLinkOf(PathOf(u"link.tmp"), PathOf(u"App.exe")));
}

// --- StampOf -------------------------------------------------------------------------------------------------------

TEST_F(FilesTest, StampOfTellsAWrittenFileFromTheSameFile) {
  WriteBytes(u"new.exe", "version one");
  const auto first = platform_.StampOf(PathOf(u"new.exe"));
  ASSERT_TRUE(first.has_value());
  EXPECT_EQ(first->Size, 11u);
  EXPECT_EQ(platform_.StampOf(PathOf(u"new.exe")), first);

  // Rewritten with the same size: only the write time tells. Set it later explicitly, since the clock's
  // granularity could give the same time to two writes in a row.
  WriteBytes(u"new.exe", "version two");
  const ScopedHandle file(CreateFileW(Wide(PathOf(u"new.exe")).c_str(), FILE_WRITE_ATTRIBUTES, 0, nullptr,
                                      OPEN_EXISTING, 0, nullptr));
  ASSERT_TRUE(file.IsValid());
  FILETIME later{};
  later.dwLowDateTime = static_cast<DWORD>(first->LastWriteTime + 10'000'000);
  later.dwHighDateTime = static_cast<DWORD>((first->LastWriteTime + 10'000'000) >> 32);
  ASSERT_TRUE(SetFileTime(file.Get(), nullptr, nullptr, &later));
  const auto second = platform_.StampOf(PathOf(u"new.exe"));
  ASSERT_TRUE(second.has_value());
  EXPECT_EQ(second->Size, 11u);
  EXPECT_NE(second, first);

  EXPECT_FALSE(platform_.StampOf(PathOf(u"missing.exe")).has_value());
  MakeFolder(u"folder");
  EXPECT_FALSE(platform_.StampOf(PathOf(u"folder")).has_value());
}

TEST_F(FilesTest, StampOfAFileHeldWithoutSharing) {
  // The copy from a locked source is tried again; telling whether it changed must work while it is held.
  WriteBytes(u"new.exe", "new");
  const ScopedHandle held(CreateFileW(Wide(PathOf(u"new.exe")).c_str(), GENERIC_READ, 0, nullptr, OPEN_EXISTING,
                                      FILE_ATTRIBUTE_NORMAL, nullptr));
  ASSERT_TRUE(held.IsValid());
  const auto stamp = platform_.StampOf(PathOf(u"new.exe"));
  ASSERT_TRUE(stamp.has_value());
  EXPECT_EQ(stamp->Size, 3u);
}

// Who the file is counts in its stamp: another file of the same size and time put in its place (a copy keeps the
// time) is another version; the same file rewritten in place keeps its identity, and nothing tells the two apart.
TEST_F(FilesTest, StampOfTellsAnotherFileOfTheSameSizeAndTime) {
  WriteBytes(u"Quiven.lst", "[OR]bb\r\n");
  // Another file of the same size and last write time renamed over it.
  const auto stampNow = platform_.StampOf(PathOf(u"Quiven.lst"));
  ASSERT_TRUE(stampNow.has_value());
  WriteBytes(u"Other.lst", "[OR]cc\r\n");
  FILETIME time{static_cast<DWORD>(stampNow->LastWriteTime), static_cast<DWORD>(stampNow->LastWriteTime >> 32)};
  {
    const ScopedHandle other(CreateFileW(Wide(PathOf(u"Other.lst")).c_str(), FILE_WRITE_ATTRIBUTES, 0, nullptr,
                                         OPEN_EXISTING, 0, nullptr));
    ASSERT_TRUE(other.IsValid());
    ASSERT_TRUE(SetFileTime(other.Get(), nullptr, nullptr, &time));
  }
  ASSERT_TRUE(MoveFileExW(Wide(PathOf(u"Other.lst")).c_str(), Wide(PathOf(u"Quiven.lst")).c_str(),
                          MOVEFILE_REPLACE_EXISTING));
  const auto replaced = platform_.StampOf(PathOf(u"Quiven.lst"));
  ASSERT_TRUE(replaced.has_value());
  EXPECT_EQ(replaced->Size, stampNow->Size);
  EXPECT_EQ(replaced->LastWriteTime, stampNow->LastWriteTime);
  EXPECT_NE(replaced, stampNow);

  // The same file rewritten in place and given its old time back: nothing tells the two apart, and the stamps say so.
  WriteBytes(u"Quiven.lst", "[OR]dd\r\n");
  {
    const ScopedHandle same(CreateFileW(Wide(PathOf(u"Quiven.lst")).c_str(), FILE_WRITE_ATTRIBUTES, 0, nullptr,
                                        OPEN_EXISTING, 0, nullptr));
    ASSERT_TRUE(same.IsValid());
    ASSERT_TRUE(SetFileTime(same.Get(), nullptr, nullptr, &time));
  }
  EXPECT_EQ(platform_.StampOf(PathOf(u"Quiven.lst")), replaced);
}

}  // namespace
}  // namespace quiven::win32test
