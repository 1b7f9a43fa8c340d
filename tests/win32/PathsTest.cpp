// Paths as Windows reads them: the full path it resolves, and the file operations reaching the same files
// whatever the written form ('/', trailing dots and blanks, relative, extended-length) and however long.

#include <algorithm>
#include <filesystem>
#include <functional>
#include <optional>
#include <utility>
#include <string>
#include <vector>

#include "platform/ContentDigest.h"
#include "tests/win32/Win32TestSupport.h"
#include "tests/support/WhereItRuns.h"
#include "tests/win32/WindowsCallLog.h"

namespace quiven::win32test {
namespace {

// The bytes of a file as the platform reads them; empty when it cannot.
std::string ReadThrough(Platform& platform, const std::u16string& path) {
  std::string bytes;
  const WinError error = platform.ReadFileInPieces(path, [&](std::string_view piece) { bytes += piece; });
  return error == win_error::Success ? bytes : std::string();
}

class PathsTest : public TempFolderTest {
 protected:
  // The short (8.3) form the system gives an existing path.
  static std::u16string ShortForm(const std::u16string& path) {
    std::wstring shortPath(GetShortPathNameW(Wide(path).c_str(), nullptr, 0), L'\0');
    shortPath.resize(GetShortPathNameW(Wide(path).c_str(), shortPath.data(), static_cast<DWORD>(shortPath.size())));
    return U16(shortPath);
  }

  // The folder's path written with '/' in place of every '\'.
  std::u16string Slashed(std::u16string_view name) const {
    std::u16string path = PathOf(name);
    for (char16_t& unit : path) {
      if (unit == u'\\') unit = u'/';
    }
    return path;
  }
};

// Runs the test's body with the folder as the current folder, and puts the old one back.
class CurrentFolder {
 public:
  explicit CurrentFolder(const std::u16string& folder) {
    const DWORD length = GetCurrentDirectoryW(0, nullptr);
    previous_.resize(length);
    previous_.resize(GetCurrentDirectoryW(length, previous_.data()));
    set_ = SetCurrentDirectoryW(Wide(folder).c_str()) != FALSE;
  }
  ~CurrentFolder() { SetCurrentDirectoryW(previous_.c_str()); }
  CurrentFolder(const CurrentFolder&) = delete;
  CurrentFolder& operator=(const CurrentFolder&) = delete;
  bool IsSet() const { return set_; }

 private:
  std::wstring previous_;
  bool set_ = false;
};

TEST_F(PathsTest, FullPathIsThePathWindowsResolves) {
  const CurrentFolder current(Folder());
  ASSERT_TRUE(current.IsSet());
  struct Case {
    std::u16string Written;
    std::u16string Full;
  };
  const std::u16string app = PathOf(u"App.exe");
  const Case cases[] = {
      {app, app},
      {Slashed(u"App.exe"), app},
      {PathOf(u"App.exe. "), app},
      {PathOf(u"App.exe..."), app},
      {PathOf(u"App.exe   "), app},
      {PathOf(u"sub\\..\\App.exe"), app},
      {PathOf(u".\\App.exe"), app},
      {u"App.exe", app},
      {u"sub/App.exe. ", PathOf(u"sub\\App.exe")},
      // Blanks and dots inside the name are the name's own.
      {PathOf(u"App .exe"), PathOf(u"App .exe")},
      // A literal path is taken as it stands.
      {u"\\\\?\\" + PathOf(u"sub\\..\\App.exe. "), u"\\\\?\\" + PathOf(u"sub\\..\\App.exe. ")},
      // So is the object manager's own form, which the file calls take too (resolved, it would name nothing).
      {u"\\??\\" + PathOf(u"App.exe"), u"\\??\\" + PathOf(u"App.exe")},
      {u"", u""},
      {PathOf(u"App.exe") + u'\0' + u".bak", u""},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(platform_.FullPath(c.Written), c.Full) << ::testing::PrintToString(Wide(c.Written));
  }
}

// A path written with short (8.3) names gives the file's long name, the one its running copies carry and the user
// knows; Windows resolves short names only when it opens a file. Wine makes short names up on demand, as NTFS
// keeps them where they are enabled. A path that names nothing keeps its parts as written.
TEST_F(PathsTest, FullPathGivesTheLongNamesOfAnExistingFile) {
  const CurrentFolder current(Folder());
  ASSERT_TRUE(current.IsSet());
  MakeFolder(u"Long Folder Name");
  WriteBytes(u"Long Folder Name\\Application.exe", "x");
  const std::u16string app = PathOf(u"Long Folder Name\\Application.exe");
  const std::u16string shortApp = ShortForm(app);
  const std::u16string shortFolder = ShortForm(PathOf(u"Long Folder Name"));
  if (shortApp.find(u'~') == std::u16string::npos && !testsupport::UnderWine()) {
    GTEST_SKIP() << "this volume keeps no short (8.3) names (fsutil 8dot3name): no path can be written with them";
  }
  ASSERT_NE(shortApp.find(u'~'), std::u16string::npos) << Wide(shortApp);
  ASSERT_NE(shortFolder.find(u'~'), std::u16string::npos) << Wide(shortFolder);
  const std::u16string shortFolderName = shortFolder.substr(shortFolder.find_last_of(u'\\') + 1);
  const std::u16string shortName = shortApp.substr(shortApp.find_last_of(u'\\') + 1);
  struct Case {
    std::u16string Written;
    std::u16string Full;
  };
  const Case cases[] = {
      {shortApp, app},
      {PathOf(shortFolderName + u"\\" + shortName), app},
      {PathOf(shortFolderName + u"/" + shortName + u". "), app},
      {shortFolderName + u"\\" + shortName, app},  // in the current folder
      {PathOf(u"Long Folder Name\\" + shortName), app},
      {PathOf(shortFolderName + u"\\Missing.exe"), PathOf(shortFolderName + u"\\Missing.exe")},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(platform_.FullPath(c.Written), c.Full) << ::testing::PrintToString(Wide(c.Written));
  }
}

// Beyond the old limit of 260 characters, and in the literal form, only the literal form reaches the file on
// Windows; Wine's GetLongPathNameW hands a literal path back as it came, so the call log answers as Windows does.
TEST_F(PathsTest, FullPathGivesTheLongNamesBeyondTheOldLimit) {
  std::u16string folder = Folder();
  for (const char16_t part : {u'd', u'e'}) {
    folder += std::u16string(100, part) + u"\\";
    ASSERT_TRUE(CreateDirectoryW(Wide(u"\\\\?\\" + folder).c_str(), nullptr)) << GetLastError();
  }
  ASSERT_TRUE(CreateDirectoryW(Wide(u"\\\\?\\" + folder + u"Long Folder Name").c_str(), nullptr));
  const std::u16string app = folder + u"Long Folder Name\\Application.exe";
  ScopedHandle made(CreateFileW(Wide(u"\\\\?\\" + app).c_str(), GENERIC_WRITE, 0, nullptr, CREATE_NEW,
                                FILE_ATTRIBUTE_NORMAL, nullptr));
  ASSERT_TRUE(made.IsValid());
  ASSERT_GT(app.size(), 260u);
  // The short names of the last two parts, in the long folder: still beyond the limit.
  const std::u16string shortApp = ShortForm(app);
  const std::size_t nameStart = shortApp.find_last_of(u'\\');
  const std::size_t folderStart = shortApp.find_last_of(u'\\', nameStart - 1);
  const std::u16string written = folder + shortApp.substr(folderStart + 1);
  if (written.find(u"~") == std::u16string::npos && !testsupport::UnderWine()) {
    GTEST_SKIP() << "this volume keeps no short (8.3) names (fsutil 8dot3name): no path can be written with them";
  }
  ASSERT_NE(written.find(u"~"), std::u16string::npos) << Wide(written);
  ASSERT_GT(written.size(), 260u);
  struct Case {
    std::u16string Written;
    std::u16string Full;
  };
  const Case cases[] = {
      {written, app},
      {u"\\\\?\\" + written, u"\\\\?\\" + app},
  };
  for (const Case& c : cases) {
    WindowsCallLog log;
    log.AnswerLiteralLongPathNames();
    EXPECT_EQ(platform_.FullPath(c.Written), c.Full) << ::testing::PrintToString(Wide(c.Written));
    const std::vector<WindowsCall> calls = log.Stop();
    ASSERT_FALSE(calls.empty());
    EXPECT_EQ(calls[0].Paths, std::vector<std::wstring>{L"\\\\?\\" + Wide(written)});
  }

  // Gone again through the literal form, for the folder's removal.
  made.Close();
  DeleteFileW(Wide(u"\\\\?\\" + app).c_str());
  RemoveDirectoryW(Wide(u"\\\\?\\" + folder + u"Long Folder Name").c_str());
  RemoveDirectoryW(Wide(u"\\\\?\\" + folder).c_str());
  RemoveDirectoryW(Wide(u"\\\\?\\" + folder.substr(0, folder.size() - 101)).c_str());
}

// Every file operation reaches the file that the written path names, however it is written.
TEST_F(PathsTest, FileOperationsReachTheFileWindowsResolves) {
  const CurrentFolder current(Folder());
  ASSERT_TRUE(current.IsSet());
  WriteBytes(u"new.exe", "new");
  WriteBytes(u"App.exe", "old");
  const std::u16string forms[] = {Slashed(u"App.exe"), PathOf(u"App.exe. "), u"App.exe", u"sub\\..\\App.exe",
                                   u"\\\\?\\" + PathOf(u"App.exe"), u"\\??\\" + PathOf(u"App.exe")};
  MakeFolder(u"sub");
  for (const std::u16string& written : forms) {
    const std::string what = ::testing::PrintToString(Wide(written));
    EXPECT_EQ(platform_.ProbeFile(written), win_error::Success) << what;
    EXPECT_FALSE(platform_.IsReadOnly(written)) << what;
    EXPECT_TRUE(platform_.SameFile(written, PathOf(u"App.exe"))) << what;
    EXPECT_EQ(ReadThrough(platform_, written), "old") << what;
  }

  // A copy, a swap and a removal, each through another form.
  ASSERT_EQ(platform_.CopyToNewFile(Slashed(u"new.exe. "), u"App.exe.tmp").Error, win_error::Success);
  EXPECT_EQ(ReadBytes(u"App.exe.tmp"), "new");
  ASSERT_EQ(platform_.MoveReplacing(Slashed(u"App.exe.tmp"), PathOf(u"App.exe. ")), win_error::Success);
  EXPECT_EQ(ReadBytes(u"App.exe"), "new");
  EXPECT_FALSE(Exists(u"App.exe.tmp"));
  EXPECT_EQ(platform_.RemoveFile(u"sub/../new.exe.."), win_error::Success);
  EXPECT_FALSE(Exists(u"new.exe"));
  ASSERT_EQ(platform_.CopyToNewFile(u"\\??\\" + PathOf(u"App.exe"), u"\\??\\" + PathOf(u"Copy.exe")).Error,
            win_error::Success);
  EXPECT_EQ(ReadBytes(u"Copy.exe"), "new");
  EXPECT_EQ(platform_.RemoveFile(u"\\\\?\\" + PathOf(u"App.exe")), win_error::Success);
  EXPECT_FALSE(Exists(u"App.exe"));
}

// --- ProbeFile ---------------------------------------------------------------------------------------------------

// Whether a file is there, with the reason where none is: the run tells a missing source (nothing to copy) from a
// folder and from a question that said nothing of the file. A symbolic link counts as what it leads to; Wine makes
// no links that Windows programs see as such, so they answer as Windows' do, through the import table.
TEST_F(PathsTest, ProbeFileSaysWhyNoFileIsThere) {
  WriteBytes(u"App.exe", "x");
  MakeFolder(u"folder");
  WriteBytes(u"to-file.exe", "");
  WriteBytes(u"to-folder.exe", "");
  WriteBytes(u"dangling.exe", "");
  const MadeUpSymbolicLinks links({{Wide(PathOf(u"to-file.exe")), Wide(PathOf(u"App.exe"))},
                                   {Wide(PathOf(u"to-folder.exe")), Wide(PathOf(u"folder"))},
                                   {Wide(PathOf(u"dangling.exe")), Wide(PathOf(u"missing.exe"))}});
  struct Case {
    std::u16string Path;
    WinError Expected;
  };
  const Case cases[] = {
      {PathOf(u"App.exe"), win_error::Success},
      {PathOf(u"folder"), win_error::Directory},
      {PathOf(u"missing.exe"), win_error::FileNotFound},
      {PathOf(u"no-such-folder\\App.exe"), win_error::PathNotFound},
      {PathOf(u"to-file.exe"), win_error::Success},
      {PathOf(u"to-folder.exe"), win_error::Directory},
      {PathOf(u"dangling.exe"), win_error::FileNotFound},
  };
  for (const Case& c : cases) {
    const std::string what = ::testing::PrintToString(Wide(c.Path));
    EXPECT_EQ(platform_.ProbeFile(c.Path), c.Expected) << what;
    EXPECT_EQ(platform_.ProbeFile(c.Path) == win_error::Success, c.Expected == win_error::Success) << what;
  }
}

// A source on a share that does not answer for a moment (the server is busy, the connection dropped, a laptop is
// waking up) is not a missing source: the network's error is passed on, so that the run waits for it rather than
// take the update for one without a new file. No test machine has such a share: the answer is made up.
TEST_F(PathsTest, ProbeFilePassesTheNetworksErrorsOn) {
  WriteBytes(u"there.exe", "x");
  struct Case {
    std::u16string Path;
    DWORD Error;
  };
  const Case cases[] = {
      {PathOf(u"bad-net-path.exe"), ERROR_BAD_NETPATH},
      {PathOf(u"there.exe"), ERROR_NETNAME_DELETED},  // a file there, behind a connection that dropped
      {PathOf(u"timeout.exe"), ERROR_SEM_TIMEOUT},
      {PathOf(u"no-network.exe"), ERROR_NO_NETWORK},
  };
  for (const Case& c : cases) {
    const MadeUpAttributeErrors unreachable({{Wide(c.Path), c.Error}});
    EXPECT_EQ(platform_.ProbeFile(c.Path), c.Error) << c.Error;
    EXPECT_NE(platform_.ProbeFile(c.Path), win_error::Success) << c.Error;
  }
  EXPECT_EQ(platform_.ProbeFile(PathOf(u"there.exe")), win_error::Success);
}

// Leftovers of dead updaters are cleared only where this machine's process list tells who is at work: on its
// own drives, however the path is written; never on a network share, nor where the drive cannot be told.
TEST_F(PathsTest, IsOnLocalDriveOnlyForThisMachinesDrives) {
  const CurrentFolder current(Folder());
  ASSERT_TRUE(current.IsSet());
  wchar_t windows[MAX_PATH] = {};
  ASSERT_GT(GetWindowsDirectoryW(windows, MAX_PATH), 0u);
  // A drive letter that names no drive here.
  std::u16string noDrive;
  for (char16_t letter = u'Y'; letter >= u'D' && noDrive.empty(); --letter) {
    const std::u16string root = std::u16string(1, letter) + u":\\";
    if (GetDriveTypeW(Wide(root).c_str()) == DRIVE_NO_ROOT_DIR) noDrive = root + u"App.exe";
  }
  ASSERT_FALSE(noDrive.empty());
  struct Case {
    std::u16string Path;
    bool Local;
  };
  const Case cases[] = {
      {PathOf(u"App.exe"), true},
      {U16(windows) + u"\\App.exe", true},
      {Slashed(u"App.exe"), true},
      {u"App.exe", true},  // in the current folder
      {u"\\\\?\\" + PathOf(u"App.exe"), true},
      {u"\\??\\" + PathOf(u"App.exe"), true},
      {u"\\\\server\\share\\App.exe", false},
      {u"//server/share/App.exe", false},
      {u"\\\\?\\UNC\\server\\share\\App.exe", false},
      {noDrive, false},
      {u"\\\\.\\NUL", false},
      {u"", false},
      {PathOf(u"App.exe") + u'\0' + u".bak", false},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(platform_.IsOnLocalDrive(c.Path), c.Local) << ::testing::PrintToString(Wide(c.Path));
  }
}

// A folder reached through a directory link (a junction, a symbolic link) that leads to a share is another
// machine's as much as this one's, whatever drive letter it is written under: the folder counts as the system
// reaches it, its final path. Wine makes no such link (its CreateSymbolicLinkW makes nothing, and it knows no
// shares), so real folders give, through the test program's import table, the final paths Windows gives of linked
// ones. A folder that cannot be opened (missing) or named (a volume without a drive letter) goes by its path.
// A file in a drive's root lies in that root, never in the drive's current folder ("X:" alone), which may be the
// linked one: with the linked folder current, "X:App.exe" lies in it, and "X:\App.exe" in the root.
TEST_F(PathsTest, IsOnLocalDriveGoesByTheFolderAsReached) {
  wchar_t windows[MAX_PATH] = {};
  ASSERT_GT(GetWindowsDirectoryW(windows, MAX_PATH), 0u);
  std::wstring noDrive;
  for (wchar_t letter = L'Y'; letter >= L'D' && noDrive.empty(); --letter) {
    const std::wstring root = std::wstring(1, letter) + L":\\";
    if (GetDriveTypeW(root.c_str()) == DRIVE_NO_ROOT_DIR) noDrive = L"\\\\?\\" + root + L"Apps";
  }
  ASSERT_FALSE(noDrive.empty());
  struct Case {
    const char* What;
    std::optional<std::wstring> FinalPath;  // made up; none: as the system says
    bool Local;
  };
  const Case cases[] = {
      {"a link to a share", L"\\\\?\\UNC\\server\\share\\Apps", false},
      {"a link to a share's root", L"\\\\?\\UNC\\server\\share", false},
      {"a link to a folder of a drive letter that names no drive here", noDrive, false},
      {"a link to a folder of this machine's drive", L"\\\\?\\" + std::wstring(windows), true},
      // GetFinalPathNameByHandleW fails with 5 where a part of the way may not be read, and over some shares; so
      // for a volume without a drive letter. The drive letter written would call a linked share local.
      {"a folder whose way the system will not name: it cannot be told", L"", false},
      {"a folder as the system reaches it", std::nullopt, true},
  };
  MakeFolder(u"linked");
  const std::u16string drive = Folder().substr(0, 2);
  ASSERT_EQ(drive[1], u':') << ::testing::PrintToString(Wide(Folder()));
  const CurrentFolder current(PathOf(u"linked"));
  ASSERT_TRUE(current.IsSet());
  for (const Case& c : cases) {
    std::vector<std::pair<std::wstring, MadeUpIdentity>> folders;
    if (c.FinalPath) {
      MadeUpIdentity reached;
      reached.MadeUpNumbers = false;
      reached.FinalPath = c.FinalPath;
      folders.emplace_back(Wide(PathOf(u"linked")), reached);
    }
    const MadeUpFileIdentities madeUp(folders);
    EXPECT_EQ(platform_.IsOnLocalDrive(PathOf(u"linked\\App.exe")), c.Local) << c.What;
    EXPECT_EQ(platform_.IsOnLocalDrive(PathOf(u"linked\\missing\\App.exe")), true) << c.What;
    EXPECT_EQ(platform_.IsOnLocalDrive(drive + u"App.exe"), c.Local) << c.What;
    EXPECT_EQ(platform_.IsOnLocalDrive(drive + u"\\App.exe"), true) << c.What;
  }
}

// Which drives are this machine's, by their kind: a network drive is not (another machine's updater may be at work
// there), a removable one, a CD and a fixed disk are. Each kind on a drive of that kind that the machine has: under
// ctest the Wine runner declares a letter of each kind in the prefix, each a folder of the build, and Wine answers
// for it as Windows does for such a drive; elsewhere the machine's own drives, where one of the kind takes a folder
// (a CD or a removable drive needs writable media in it). A kind the machine lacks is skipped, with the reason. A
// folder on the drive, so that whatever the platform opens to classify a path is there.
struct DriveKind {
  const char* Name;
  UINT Kind;
  bool Local;
};

// Named in test names and messages by its kind alone.
void PrintTo(const DriveKind& kind, std::ostream* out) { *out << kind.Name << " drive"; }

class DriveKindTest : public TempFolderTest, public ::testing::WithParamInterface<DriveKind> {};

TEST_P(DriveKindTest, IsOnLocalDriveByTheKindOfDrive) {
  const DriveKind& c = GetParam();
  // Tests run two at a time, and the two builds have drives of their own.
  const std::wstring name = L"qvp-" + std::to_wstring(GetCurrentProcessId()) + L"-kinds";
  std::wstring folder;
  std::string refused;
  for (const std::wstring& drive : testsupport::DrivesOfKind(c.Kind)) {
    const std::wstring candidate = drive + L"\\" + name;
    std::filesystem::remove_all(candidate + L"\\");
    if (CreateDirectoryW(candidate.c_str(), nullptr)) {
      folder = candidate;
      break;
    }
    refused += " " + testsupport::Utf8(drive) + " (error " + std::to_string(GetLastError()) + ")";
  }
  if (folder.empty()) {
    if (testsupport::WineFixturesPromised()) {
      FAIL() << "the Wine runner declared no " << c.Name << " drive that takes a folder" << refused
             << " (a wineserver started before it did? wine-run --stop, then run again)";
    }
    if (refused.empty()) GTEST_SKIP() << "this machine has no " << c.Name << " drive";
    GTEST_SKIP() << "no " << c.Name << " drive here takes a folder:" << refused;
  }
  // At the root of one of the machine's drives: removed however the test ends.
  struct RemovedAtTheEnd {
    std::wstring Folder;
    ~RemovedAtTheEnd() {
      std::error_code error;
      std::filesystem::remove_all(Folder + L"\\", error);
    }
  } const removed{folder};
  ASSERT_TRUE(ScopedHandle(CreateFileW((folder + L"\\App.exe").c_str(), GENERIC_WRITE, 0, nullptr, CREATE_NEW,
                                       FILE_ATTRIBUTE_NORMAL, nullptr))
                  .IsValid());
  std::u16string slashed = U16(folder) + u"/App.exe";
  std::replace(slashed.begin(), slashed.end(), u'\\', u'/');
  for (const std::u16string& path : {U16(folder) + u"\\App.exe", slashed, u"\\\\?\\" + U16(folder) + u"\\App.exe",
                                     U16(folder) + u"\\Missing.exe"}) {
    EXPECT_EQ(platform_.IsOnLocalDrive(path), c.Local) << ::testing::PrintToString(Wide(path));
  }
}

INSTANTIATE_TEST_SUITE_P(PathsTest, DriveKindTest,
                         ::testing::Values(DriveKind{"network", DRIVE_REMOTE, false},
                                           DriveKind{"removable", DRIVE_REMOVABLE, true},
                                           DriveKind{"CD", DRIVE_CDROM, true},
                                           DriveKind{"fixed", DRIVE_FIXED, true}),
                         [](const ::testing::TestParamInfo<DriveKind>& kind) {
                           return std::string(kind.param.Name == std::string("CD") ? "cd" : kind.param.Name);
                         });

// A device stays a device: nothing of it is a file.
TEST_F(PathsTest, DevicesAreNoFiles) {
  for (const std::u16string& device : {std::u16string(u"NUL"), std::u16string(u"\\\\.\\NUL")}) {
    EXPECT_NE(platform_.ProbeFile(device), win_error::Success) << ::testing::PrintToString(Wide(device));
    EXPECT_FALSE(platform_.IsReadOnly(device)) << ::testing::PrintToString(Wide(device));
  }
}

// A target in a folder that brings its path near or past the old limit of 260 characters, and its temporary copy
// beyond it: every operation of a replacement works on the paths as written, without the literal prefix.
TEST_F(PathsTest, PathsBeyondTheOldLimitAreReached) {
  // Made through the literal form, which Windows takes whatever the limit.
  std::u16string folder = Folder();
  for (const char16_t part : {u'd', u'e'}) {
    folder += std::u16string(100, part) + u"\\";
    ASSERT_TRUE(CreateDirectoryW(Wide(u"\\\\?\\" + folder).c_str(), nullptr)) << GetLastError();
  }
  const std::u16string target = folder + u"App.exe";
  const std::u16string temporary = target + u".4294967295-7.quiven-tmp";
  ASSERT_GE(target.size(), 240u);
  ASSERT_GT(temporary.size(), 260u);
  WriteBytes(u"new.exe", "new");

  ASSERT_EQ(platform_.CopyToNewFile(PathOf(u"new.exe"), target).Error, win_error::Success);
  EXPECT_EQ(platform_.ProbeFile(target), win_error::Success);
  ASSERT_EQ(platform_.CopyToNewFile(PathOf(u"new.exe"), temporary).Error, win_error::Success);
  EXPECT_EQ(ReadThrough(platform_, temporary), "new");
  EXPECT_FALSE(platform_.SameFile(temporary, target));
  EXPECT_EQ(platform_.MoveReplacing(temporary, target), win_error::Success);
  EXPECT_NE(platform_.ProbeFile(temporary), win_error::Success);
  EXPECT_TRUE(platform_.SameFile(target, u"\\\\?\\" + target));
  // The same file through its literal form, as another program would reach it.
  EXPECT_NE(GetFileAttributesW(Wide(u"\\\\?\\" + target).c_str()), INVALID_FILE_ATTRIBUTES);
  EXPECT_EQ(platform_.RemoveFile(target), win_error::Success);
  EXPECT_EQ(GetFileAttributesW(Wide(u"\\\\?\\" + target).c_str()), INVALID_FILE_ATTRIBUTES);

  // Gone again through the literal form, for the folder's removal.
  RemoveDirectoryW(Wide(u"\\\\?\\" + folder).c_str());
  RemoveDirectoryW(Wide(u"\\\\?\\" + folder.substr(0, folder.size() - 101)).c_str());
}

// Wine reaches a path beyond the old limit in any form, so the test above passes whatever the calls are handed;
// Windows reaches it only in the extended-length form. So each file operation, with its path written in any of
// the forms a caller may use, must hand every file call it makes that form (what calls it makes is its own
// business). The operations run in turn on what the ones before left; the read-only source has the copy's
// attributes set, and the copy that fails removes what it may have left.
TEST_F(PathsTest, FileCallsAreHandedTheExtendedLengthFormOnly) {
  const CurrentFolder current(Folder());
  ASSERT_TRUE(current.IsSet());
  MakeFolder(u"sub");
  WriteBytes(u"App.exe", "old");
  WriteBytes(u"new.exe", "new");
  MakeReadOnly(u"new.exe");
  struct Case {
    const char* What;
    std::function<void()> Operation;
  };
  const Case cases[] = {
      {"ReadFileInPieces", [&] { EXPECT_EQ(ReadThrough(platform_, u"App.exe"), "old"); }},
      {"ProbeFile with slashes", [&] { EXPECT_EQ(platform_.ProbeFile(Slashed(u"App.exe")), win_error::Success); }},
      {"IsReadOnly", [&] { EXPECT_TRUE(platform_.IsReadOnly(u"sub\\..\\new.exe")); }},
      {"SameFile", [&] { EXPECT_TRUE(platform_.SameFile(u"App.exe", PathOf(u"App.exe. "))); }},
      {"StampOf", [&] { EXPECT_TRUE(platform_.StampOf(u"new.exe").has_value()); }},
      {"ProbeFile", [&] { EXPECT_EQ(platform_.ProbeFile(u"sub\\..\\App.exe"), win_error::Success); }},
      {"CanReplace", [&] { EXPECT_EQ(platform_.CanReplace(Slashed(u"App.exe")), win_error::Success); }},
      {"IsPlainFileWithOneName", [&] { EXPECT_TRUE(platform_.IsPlainFileWithOneName(u"App.exe")); }},
      {"SameContents", [&] { EXPECT_TRUE(platform_.SameContents(u"App.exe", PathOf(u"App.exe. "))); }},
      {"FilesIn", [&] { EXPECT_THAT(platform_.FilesIn(u"sub/"), ::testing::IsEmpty()); }},
      {"CopyToNewFile",
       [&] { EXPECT_EQ(platform_.CopyToNewFile(u"new.exe", Slashed(u"App.tmp")).Error, win_error::Success); }},
      {"CopyToNewFile into a missing folder",
       [&] { EXPECT_EQ(platform_.CopyToNewFile(u"App.exe", u"missing\\App.tmp").Error, win_error::PathNotFound); }},
      {"MoveReplacing",
       [&] { EXPECT_EQ(platform_.MoveReplacing(u"App.tmp", PathOf(u"App.exe.")), win_error::Success); }},
      {"ClearReadOnly", [&] { EXPECT_EQ(platform_.ClearReadOnly(u"sub/../new.exe"), win_error::Success); }},
      {"RemoveFile", [&] { EXPECT_EQ(platform_.RemoveFile(u"new.exe"), win_error::Success); }},
      {"RemoveFileIfItHolds",
       [&] {
         EXPECT_EQ(platform_.RemoveFileIfItHolds(Slashed(u"App.exe"), DigestOf("new")).What,
                   RemovalResult::Kind::Removed);
       }},
  };
  for (const Case& c : cases) {
    WindowsCallLog log;
    c.Operation();
    const std::vector<WindowsCall> calls = log.Stop();
    std::size_t paths = 0;
    for (const WindowsCall& call : calls) {
      for (const std::wstring& path : call.Paths) {
        ++paths;
        EXPECT_TRUE(path.starts_with(L"\\\\?\\")) << c.What << " handed a file call " << path;
      }
    }
    EXPECT_GT(paths, 0u) << c.What << " made no file call that was recorded";
  }
}

}  // namespace
}  // namespace quiven::win32test
