// Text from the system (ANSI decoding, error texts), the executable's own path, the notice box and the shell.

#include <windows.h>
#include <shellapi.h>

#include <algorithm>
#include <atomic>
#include <climits>
#include <chrono>
#include <optional>
#include <thread>

#include "platform/win32/AnsiText.h"
#include "tests/support/WhereItRuns.h"
#include "tests/win32/Win32TestSupport.h"
#include "tests/win32/WindowsCallLog.h"

namespace quiven::win32test {
namespace {

using namespace std::chrono_literals;

TEST(AnsiTextTest, DecodesThroughTheSystemCodePage) {
  ASSERT_EQ(GetACP(), 1252U) << "the cases below are written for Windows-1252";
  Win32Platform platform;
  struct Case {
    std::string_view Bytes;
    std::u16string_view Text;
  };
  const Case cases[] = {
      {"", u""},
      {"C:\\Sys\\App.exe", u"C:\\Sys\\App.exe"},
      {"\xE9", u"\u00E9"},
      {"\x80", u"\u20AC"},  // where 1252 differs from Latin-1
      {"[OR]C:\\Im\xE9veis\\App.exe", u"[OR]C:\\Im\u00E9veis\\App.exe"},
      {std::string_view("a\0b", 3), std::u16string_view(u"a\0b", 3)},
  };
  for (const Case& c : cases) {
    const AnsiPiece decoded = platform.DecodeAnsi(c.Bytes, true);
    EXPECT_EQ(decoded.Text, c.Text) << c.Bytes;
    EXPECT_EQ(decoded.Used, c.Bytes.size()) << c.Bytes;
  }
}

// Inputs beyond what one call of the API takes are decoded in pieces; a piece must never end inside a
// character. Small pieces stand in for the 2 GB ones.
TEST(AnsiTextTest, PiecesNeverSplitACharacter) {
  struct Case {
    unsigned CodePage;
    std::string Bytes;
  };
  const Case cases[] = {
      // UTF-8: two-, three- and four-byte characters.
      {65001, "a\xC3\xA9" "b\xE2\x82\xAC\xF0\x9F\x98\x80" "c\xC3\xA9\xE2\x82\xAC"},
      // Shift-JIS: lead bytes, and trail bytes that look like ASCII ('\\' is 0x5C) or like lead bytes (0x95).
      {932, "a\x82\xA0\x95\x5C" "b\x95\x95\x82\xA0\x95\x5C\\c"},
  };
  for (const Case& c : cases) {
    if (!IsValidCodePage(c.CodePage)) {
      continue;
    }
    const std::u16string whole = win32::DecodeMultiByte(c.CodePage, c.Bytes, c.Bytes.size());
    ASSERT_FALSE(whole.empty());
    ASSERT_EQ(whole.find(u'\uFFFD'), std::u16string::npos) << "code page " << c.CodePage;
    for (std::size_t piece = 4; piece < c.Bytes.size(); ++piece) {
      EXPECT_EQ(win32::DecodeMultiByte(c.CodePage, c.Bytes, piece), whole)
          << "code page " << c.CodePage << ", pieces of " << piece;
    }
  }
}

// Text that comes in pieces split anywhere: each piece decodes up to its last complete character and leaves the
// rest for the next, and the pieces together give exactly the text of the whole.
TEST(AnsiTextTest, TextInPiecesSplitAnywhereDecodesAsTheWhole) {
  struct Case {
    unsigned CodePage;
    std::string Bytes;
  };
  const Case cases[] = {
      {1252, "[OR]C:\\Im\xE9veis\x80\\App.exe\r\n"},
      // UTF-8 (a system may use it as its ANSI code page): characters of two, three and four bytes, and
      // invalid sequences, among them one cut short by a line break.
      {65001, "a\xC3\xA9" "b\xE2\x82\xAC\xF0\x9F\x98\x80" "c\xE2\x82\n\x80\xBF\xF0\x9F\x98"},
      // Shift-JIS: trail bytes that look like ASCII ('\\' is 0x5C) or like lead bytes (0x95), and a lead byte
      // that the text ends.
      {932, "a\x82\xA0\x95\x5C" "b\x95\x95\x82\xA0\x95\x5C\\c\x95"},
  };
  for (const Case& c : cases) {
    if (!IsValidCodePage(c.CodePage)) {
      continue;
    }
    const std::u16string whole = win32::DecodeMultiByte(c.CodePage, c.Bytes, c.Bytes.size());
    for (std::size_t split = 0; split <= c.Bytes.size(); ++split) {
      const std::string_view first = std::string_view(c.Bytes).substr(0, split);
      const std::size_t used = win32::CompleteCharacters(c.CodePage, first);
      ASSERT_LE(used, split);
      EXPECT_LE(split - used, 3U) << "more than a character's first bytes left over";
      const std::u16string pieces = win32::DecodeMultiByte(c.CodePage, first.substr(0, used), INT_MAX) +
                                    win32::DecodeMultiByte(c.CodePage, c.Bytes.substr(used), INT_MAX);
      EXPECT_EQ(pieces, whole) << "code page " << c.CodePage << ", split after " << split;
    }
  }
}

// The instruction file, read in pieces (of 64 KiB), in a double-byte code page: a piece that ends with a lead byte
// leaves it for the next piece, where its trail byte is. Read alone, each would be a character of its own, and
// the trail byte 0x5C a backslash in the middle of a path. Every test program here runs in code page 1252, whose
// characters are one byte each, so the code pages are named. Lead bytes stand at every odd offset of the file, so
// any piece of even length ends with one.
using AnsiFileTest = TempFolderTest;

TEST_F(AnsiFileTest, ACharacterSplitBetweenTwoReadsDecodesAsOne) {
  // A path line of many characters 0x95 0x5C (Shift-JIS U+8868, GBK U+6A5C) after a start of odd length.
  constexpr std::size_t kCharacters = 3 * 32768;
  std::string bytes = "[DE]C:\\";
  for (std::size_t i = 0; i < kCharacters; ++i) bytes += "\x95\x5C";
  bytes += "\r\n";
  WriteBytes(u"Quiven.lst", bytes);
  for (const unsigned codePage : {932U, 936U}) {
    ASSERT_TRUE(IsValidCodePage(codePage)) << codePage;
    const std::u16string whole = win32::DecodeMultiByte(codePage, bytes, INT_MAX);
    ASSERT_EQ(whole.size(), 7 + kCharacters + 2) << codePage;
    ASSERT_EQ(whole.find(u'\\', 7), std::u16string::npos) << codePage << ": each pair is one character";

    std::string pending;
    std::u16string text;
    std::size_t endingInALead = 0;
    const WinError read = platform_.ReadFileInPieces(PathOf(u"Quiven.lst"), [&](std::string_view piece) {
      if (piece.back() == '\x95') ++endingInALead;
      pending += piece;
      const AnsiPiece decoded = win32::DecodePiece(codePage, pending, false);
      text += decoded.Text;
      pending.erase(0, decoded.Used);
    });
    text += win32::DecodePiece(codePage, pending, true).Text;

    ASSERT_EQ(read, win_error::Success);
    ASSERT_GT(endingInALead, 0U) << "no piece ended inside a character, so nothing here was split";
    const auto differ = std::mismatch(text.begin(), text.end(), whole.begin(), whole.end());
    EXPECT_TRUE(differ.first == text.end() && differ.second == whole.end())
        << "code page " << codePage << ": the text differs from that of the whole file at unit "
        << (differ.first - text.begin()) << " of " << text.size() << " (" << whole.size() << " in the whole)";
  }
}

TEST(ErrorTextTest, OneLineWithoutTrailingBreakOrBlank) {
  Win32Platform platform;
  for (const WinError error : {win_error::FileNotFound, win_error::AccessDenied, win_error::SharingViolation}) {
    const std::u16string text = platform.ErrorText(error);
    EXPECT_FALSE(text.empty()) << error;
    EXPECT_EQ(text.find_first_of(u"\r\n"), std::u16string::npos) << error;
    EXPECT_NE(text.back(), u' ') << error;
  }
  // Not a Windows error at all (the customer bit is set): no system text, still something to show.
  EXPECT_EQ(platform.ErrorText(0x20000001U), u"Error 536870913");
}

TEST(ExecutablePathTest, NamesThisProgram) {
  Win32Platform platform;
  const std::u16string path = platform.ExecutablePath();
  ASSERT_GT(path.size(), 20U);
  EXPECT_EQ(path.substr(path.size() - 19), u"\\platform_tests.exe");
  EXPECT_EQ(platform.ProbeFile(path), win_error::Success);
}

// Finds the message box of this process, records its caption and text and presses OK.
class NoticeWatcher {
 public:
  NoticeWatcher() : thread_([this] { Watch(); }) {}
  ~NoticeWatcher() { Join(); }
  NoticeWatcher(const NoticeWatcher&) = delete;
  NoticeWatcher& operator=(const NoticeWatcher&) = delete;

  void Join() {
    if (thread_.joinable()) {
      thread_.join();
    }
  }

  bool Found = false;
  std::wstring Caption;
  std::wstring Text;

 private:
  static BOOL CALLBACK Check(HWND window, LPARAM found) {
    DWORD processId = 0;
    GetWindowThreadProcessId(window, &processId);
    wchar_t className[16] = {};
    GetClassNameW(window, className, 16);
    if (processId != GetCurrentProcessId() || std::wstring_view(className) != L"#32770" ||
        !IsWindowVisible(window)) {
      return TRUE;
    }
    *reinterpret_cast<HWND*>(found) = window;
    return FALSE;
  }

  void Watch() {
    const auto deadline = std::chrono::steady_clock::now() + 30s;
    HWND box = nullptr;
    while (box == nullptr && std::chrono::steady_clock::now() < deadline) {
      EnumWindows(Check, reinterpret_cast<LPARAM>(&box));
      if (box == nullptr) {
        std::this_thread::sleep_for(20ms);
      }
    }
    if (box == nullptr) {
      return;
    }
    wchar_t buffer[1024] = {};
    GetWindowTextW(box, buffer, 1024);
    Caption = buffer;
    GetDlgItemTextW(box, 0xFFFF, buffer, 1024);
    Text = buffer;
    Found = true;
    SendMessageW(GetDlgItem(box, IDOK), BM_CLICK, 0, 0);
  }

  std::thread thread_;
};

// The notice comes to the front and stays above other windows: the program has just been ended, and a box behind
// the user's windows would go unseen. It is task-modal, with OK alone. Which window is in front is the window
// manager's business (there is none under the tests), so the box's kind is read from the call log.
TEST(NoticeTest, ShowsTheTextUnderTheApplicationsTitleInFrontAndReturnsOnOk) {
  Win32Platform platform;
  const std::u16string text = u"Vamos fazer um update do App.exe ... ele ser\u00E1 reiniciado...";
  NoticeWatcher watcher;

  WindowsCallLog log;
  platform.ShowNotice(text);  // returns only once OK has been pressed
  const std::vector<WindowsCall> calls = log.Stop();

  watcher.Join();
  ASSERT_TRUE(watcher.Found);
  EXPECT_EQ(watcher.Caption, L"platform_tests");
  EXPECT_EQ(watcher.Text, Wide(text));
  std::vector<UINT> boxes;
  for (const WindowsCall& call : calls) {
    if (call.What == WindowsCall::Function::MessageBoxW) boxes.push_back(call.Flags);
  }
  ASSERT_EQ(boxes.size(), 1U);
  constexpr UINT kInFront = MB_SETFOREGROUND | MB_TOPMOST;
  EXPECT_EQ(boxes[0] & kInFront, kInFront) << "type " << boxes[0];
  EXPECT_EQ(boxes[0] & MB_MODEMASK, static_cast<UINT>(MB_TASKMODAL)) << "type " << boxes[0];
  EXPECT_EQ(boxes[0] & MB_TYPEMASK, static_cast<UINT>(MB_OK)) << "type " << boxes[0];
}

using ShellTest = TempFolderTest;

TEST_F(ShellTest, OpensAProgram) {
  const std::u16string program = PlaceStandIn(2, u"KxShellOpen.exe");

  ASSERT_EQ(platform_.OpenWithShell(program), win_error::Success);

  const std::vector<std::string> starts = WaitForStarts(program, 1);
  ASSERT_EQ(starts.size(), 1U);
  ASSERT_EQ(starts[0].substr(0, 2), "2 ");
  const std::uint32_t id = static_cast<std::uint32_t>(std::stoul(starts[0].substr(2)));
  const std::uint32_t ids[] = {id};
  EXPECT_THAT(platform_.EndProcesses(Listed(ids), 10s), ::testing::ElementsAre(win_error::Success));
}

TEST_F(ShellTest, AMissingFileIsAnError) {
  EXPECT_EQ(platform_.OpenWithShell(PathOf(u"Missing.exe")), win_error::FileNotFound);
}

// How the start is asked for, which Wine cannot show the effect of: on Windows the shell may put a prompt before
// the start (elevation, the warning for a downloaded file) or an error box of its own. No box of its own
// (FLAG_NO_UI), handed over before the call returns (NOASYNC: the updater ends right after), and no process
// handle asked for, that would have to be closed; "open", shown normally, no parameters, no folder of its own.
TEST_F(ShellTest, AsksTheShellForAStartWithoutBoxesOfItsOwn) {
  ShellLaunchLog log;
  const std::u16string program = PathOf(u"App.exe");

  ASSERT_EQ(platform_.OpenWithShell(program), win_error::Success);

  const std::vector<ShellLaunch> launches = log.Launches();
  ASSERT_EQ(launches.size(), 1U);
  EXPECT_EQ(launches[0].Mask, static_cast<ULONG>(SEE_MASK_NOASYNC | SEE_MASK_FLAG_NO_UI));
  EXPECT_EQ(launches[0].Verb, L"open");
  EXPECT_EQ(launches[0].File, Wide(program));
  EXPECT_FALSE(launches[0].HasParameters);
  EXPECT_FALSE(launches[0].HasDirectory);
  EXPECT_EQ(launches[0].Show, SW_SHOWNORMAL);
}

// Whether anyone can see a box: the flags of the process's window station, as Windows gives them to a service or
// a task that runs whether the user is logged on or not (not visible), and as a user's desktop (visible). Under
// the test runner's Wine desktop the real answer is a visible station; on Windows, what the machine the kit runs on
// says (a kit run by a service is told that no one sees it). Made up: a box can be answered only where someone sees
// it, in a visible window station, in a session other than 0 (since Windows Vista no user sees session 0, though
// an interactive service's window station there is marked visible). Where the window station cannot be asked, the
// run takes it as seen, as for a program a user started.
TEST(WindowStationTest, BoxesAreSeenOnlyInAVisibleWindowStationOutsideSessionZero) {
  Win32Platform platform;
  if (testsupport::UnderWine()) {
    EXPECT_TRUE(platform.CanShowBoxes());
  } else {
    EXPECT_EQ(platform.CanShowBoxes(), testsupport::WindowStationIsVisible());
  }
  struct Case {
    const char* What;
    std::optional<DWORD> Flags;
    DWORD Session;
    bool Seen;
  };
  const Case cases[] = {
      {"the user's desktop", WSF_VISIBLE, 1, true},
      {"a window station of a service or a hidden task", 0, 1, false},
      {"the window station cannot be asked", std::nullopt, 1, true},
      {"an interactive service in session 0, marked visible", WSF_VISIBLE, 0, false},
      {"session 0, the window station cannot be asked", std::nullopt, 0, false},
  };
  for (const Case& c : cases) {
    const MadeUpWindowStationFlags station(c.Flags);
    const MadeUpSessions session({{GetCurrentProcessId(), c.Session}});
    EXPECT_EQ(platform.CanShowBoxes(), c.Seen) << c.What;
  }
}

}  // namespace
}  // namespace quiven::win32test
