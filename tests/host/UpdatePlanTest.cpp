// Reading the instruction file: path helpers, decoding, line splitting, classification.

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "engine/FileNames.h"
#include "engine/UpdatePlan.h"
#include "tests/host/FakePlatform.h"

namespace quiven {
namespace {

using test::FakePlatform;
using test::Narrow;

std::string Show(const UpdatePlan& plan) {
  return std::string("K=") + (plan.KillRunning ? "1" : "0") + " R=" + (plan.LaunchAfter ? "1" : "0") +
         " V=" + (plan.NotifyUser ? "1" : "0") + " OR=[" + Narrow(plan.SourcePath) + "] DE=[" +
         Narrow(plan.TargetPath) + "]";
}

UpdatePlan Plan(bool kill, bool launch, bool notify, std::u16string source = {}, std::u16string target = {}) {
  return UpdatePlan{.KillRunning = kill,
                    .LaunchAfter = launch,
                    .NotifyUser = notify,
                    .SourcePath = std::move(source),
                    .TargetPath = std::move(target)};
}

// --- Path helpers ------------------------------------------------------------------------------------------------

TEST(PathHelpers, InstructionFileLiesBesideTheExecutable) {
  EXPECT_EQ(InstructionFilePath(u"C:\\Program Files\\Quiven\\Quiven.exe"), u"C:\\Program Files\\Quiven\\Quiven.lst");
  EXPECT_EQ(InstructionFilePath(u"Quiven.exe"), u"Quiven.lst");
}

// --- Classification ----------------------------------------------------------------------------------------------

std::string Utf16Bytes(std::u16string_view text, bool bigEndian) {
  std::string bytes;
  for (const char16_t unit : text) {
    const char high = static_cast<char>(unit >> 8);
    const char low = static_cast<char>(unit & 0xFF);
    bytes += bigEndian ? std::string{high, low} : std::string{low, high};
  }
  return bytes;
}

// The lines as the piece-by-piece reader that Quiven runs takes them: a UTF-16 file (which holds any line as it
// stands), lines ended by CR LF, in pieces of `pieceSize` bytes.
UpdatePlan ReadInPieces(const std::vector<std::u16string>& lines, std::size_t pieceSize) {
  std::u16string text;
  for (const std::u16string& line : lines) text += line + u"\r\n";
  const std::string bytes = "\xFF\xFE" + Utf16Bytes(text, false);
  InstructionReader reader([](std::string_view, bool) {
    ADD_FAILURE() << "a file with a byte-order mark reached the ANSI decoder";
    return AnsiPiece{};
  });
  for (std::size_t at = 0; at < bytes.size(); at += pieceSize) {
    reader.Add(std::string_view(bytes).substr(at, pieceSize));
  }
  return reader.Finish();
}

// Each case of classification holds for both readers: the whole-text one (ClassifyLines) that states the rules,
// and the piece-by-piece one (InstructionReader) that Quiven runs, which keeps only the first units of a line and
// so has its own way of telling how long a line is and what stands where. Pieces of one byte split every
// character; the whole file in one piece splits none.
void ExpectBothReaders(const std::vector<std::u16string>& lines, const UpdatePlan& expected, const std::string& what) {
  const UpdatePlan whole = ClassifyLines(lines);
  EXPECT_EQ(whole, expected) << what << ", whole text: " << Show(whole);
  for (const std::size_t pieceSize : {std::size_t{1}, std::size_t{1} << 20}) {
    const UpdatePlan inPieces = ReadInPieces(lines, pieceSize);
    EXPECT_EQ(inPieces, expected) << what << ", in pieces of " << pieceSize << ": " << Show(inPieces);
  }
}

struct ClassifyCase {
  const char* What;
  std::vector<std::u16string> Lines;
  UpdatePlan Expected;
};

TEST(LineClassification, EveryLineFormInBothReaders) {
  const std::u16string longPath = u"C:\\" + std::u16string(260, u'd') + u"\\App.exe";
  const ClassifyCase cases[] = {
      {"empty file", {}, Plan(false, false, false)},
      {"blank lines", {u"", u"", u" "}, Plan(false, false, false)},
      {"flags, anything at position 1", {u"[K]", u"/R", u" V"}, Plan(true, true, true)},
      {"a flag needs only two characters", {u"xK"}, Plan(true, false, false)},
      {"text after a flag is ignored", {u"[V] whatever follows"}, Plan(false, false, true)},
      {"a one-character line is too short", {u"K", u"R", u"V"}, Plan(false, false, false)},
      {"flag at position 1 only", {u"K", u"KX", u"VX"}, Plan(false, false, false)},
      {"lower case marks nothing", {u"[k]", u"[r]", u"[v]", u"[or]C:\\a", u"[de]C:\\b"}, Plan(false, false, false)},
      {"mixed case marks nothing", {u"[Or]C:\\a", u"[oR]C:\\a", u"[De]C:\\b", u"[dE]C:\\b"}, Plan(false, false, false)},
      {"fullwidth K marks nothing", {u"[\uFF2B]"}, Plan(false, false, false)},
      {"paths, any character at positions 1 and 4",
       {u"(OR)C:\\new\\App.exe", u"xDExC:\\App.exe"},
       Plan(false, false, false, u"C:\\new\\App.exe", u"C:\\App.exe")},
      {"OR at position 1 is a launch flag", {u"ORC:\\new\\App.exe"}, Plan(false, true, false)},
      {"DE at position 1 is nothing", {u"DEC:\\App.exe"}, Plan(false, false, false)},
      {"a blank at position 5 is kept", {u"[OR] C:\\new\\App.exe"}, Plan(false, false, false, u" C:\\new\\App.exe")},
      {"the path is taken unchanged",
       {u"[DE]\"%TEMP%\\x y\\..\\App.exe\" "},
       Plan(false, false, false, {}, u"\"%TEMP%\\x y\\..\\App.exe\" ")},
      {"a path longer than 200 characters is whole",
       {u"[DE]" + longPath},
       Plan(false, false, false, {}, longPath)},
      {"a four-character path line gives an empty path", {u"[OR]C:\\a", u"[OR]"}, Plan(false, false, false)},
      {"a three-character path line gives an empty path", {u"[DE]C:\\a", u"[DE"}, Plan(false, false, false)},
      {"two characters are too short for a path line", {u"[OR]C:\\a", u"[O"}, Plan(false, false, false, u"C:\\a")},
      // What a line does not reach is not there, whatever the line before held at that position.
      {"a short line after a longer one",
       {u"[DE]C:\\b", u"xD", u"[OR]C:\\a", u"[O"},
       Plan(false, false, false, u"C:\\a", u"C:\\b")},
      {"the last path wins",
       {u"[OR]C:\\1", u"[DE]C:\\2", u"[OR]C:\\3", u"[DE]C:\\4"},
       Plan(false, false, false, u"C:\\3", u"C:\\4")},
      {"a flag once set stays set", {u"[K]", u"[k]", u"[K]"}, Plan(true, false, false)},
      {"other text is ignored",
       {u"; written by the setup", u"Version 2.1", u"[OR]C:\\a"},
       Plan(false, false, false, u"C:\\a")},
  };
  for (const ClassifyCase& c : cases) {
    ExpectBothReaders(c.Lines, c.Expected, c.What);
  }
}

TEST(LineClassification, FourLineExampleWithBracketsSlashesOrBlanks) {
  const UpdatePlan expected = Plan(true, false, true, u"C:\\Sys\\new\\App.exe", u"C:\\Sys\\App.exe");
  const std::u16string forms[][2] = {{u"[", u"]"}, {u"/", u"/"}, {u" ", u" "}};
  for (const auto& form : forms) {
    const std::u16string& open = form[0];
    const std::u16string& close = form[1];
    const std::vector<std::u16string> lines = {open + u"OR" + close + u"C:\\Sys\\new\\App.exe",
                                               open + u"DE" + close + u"C:\\Sys\\App.exe", open + u"K" + close,
                                               open + u"V" + close};
    ExpectBothReaders(lines, expected, "opening " + Narrow(open));
  }
}

// --- Paths longer than Windows opens ----------------------------------------------------------------------------

// Beyond the longest path Windows opens, a path names no file; what still counts is that it stays too long and
// its file name (the processes K ends). A small bound shows the cases; the real one shows it is the real one.
TEST(BoundedPath, KeepsTheStartAndTheFileNameOfAPathTooLongToOpen) {
  const std::u16string longName(300, u'n');
  struct Case {
    const char* What;
    std::u16string Path;
    std::size_t Bound;
    std::u16string Expected;
  };
  const Case cases[] = {
      {"as long as the bound: whole", u"C:\\a\\b.exe", 10, u"C:\\a\\b.exe"},
      {"one more: start and name", u"C:\\aa\\b.exe", 10, u"C:\\aa\\b.ex\\b.exe"},
      {"name after the bound", u"C:\\dir\\more\\App.exe", 8, u"C:\\dir\\m\\App.exe"},
      {"name after a colon", u"C:\\dir\\more:App.exe", 8, u"C:\\dir\\m\\App.exe"},
      {"ends in a separator: no name", u"C:\\dir\\more\\", 8, u"C:\\dir\\m\\"},
      {"no separator: the whole path is the name", u"abcdefghij", 4, u"abcd\\abcdefghij"},
      {"a name longer than any file's (255): cut one past that",
       u"C:\\" + longName,
       8,
       u"C:\\nnnnn\\" + longName.substr(0, 256)},
      {"empty", u"", 8, u""},
      {"the real bound, reached", std::u16string(LongestPath, u'x'), LongestPath, std::u16string(LongestPath, u'x')},
      {"the real bound, passed",
       u"C:\\" + std::u16string(LongestPath, u'x') + u"\\App.exe",
       LongestPath,
       u"C:\\" + std::u16string(LongestPath - 3, u'x') + u"\\App.exe"},
  };
  for (const Case& c : cases) {
    const std::u16string bounded = BoundedPath(c.Path, c.Bound);
    EXPECT_EQ(bounded, c.Expected) << c.What;
    if (c.Path.size() > c.Bound) {
      EXPECT_GT(bounded.size(), c.Bound) << c.What << ": a kept path must stay too long to open";
    }
  }
}

// --- Decoding ----------------------------------------------------------------------------------------------------

// Fails the test when called: a file with a byte-order mark must not reach the ANSI decoder.
std::u16string NoAnsi(std::string_view) {
  ADD_FAILURE() << "the ANSI decoder was used";
  return {};
}

TEST(DecodeInstructionText, ByteOrderMarkSelectsTheEncoding) {
  const std::u16string expected = u"[OR]C:\\Caf\u00e9\\\xD83D\xDE00.exe\r\n[K]";
  struct Case {
    const char* What;
    std::string Bytes;
  };
  const Case cases[] = {
      {"UTF-8", "\xEF\xBB\xBF[OR]C:\\Caf\xC3\xA9\\\xF0\x9F\x98\x80.exe\r\n[K]"},
      {"UTF-16 LE", "\xFF\xFE" + Utf16Bytes(expected, false)},
      {"UTF-16 BE", "\xFE\xFF" + Utf16Bytes(expected, true)},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(DecodeInstructionText(c.Bytes, NoAnsi), expected) << c.What;
  }
}

TEST(DecodeInstructionText, WithoutAMarkTheAnsiDecoderGetsEveryByte) {
  std::vector<std::string> seen;
  auto ansi = [&](std::string_view bytes) {
    seen.emplace_back(bytes);
    return std::u16string(u"decoded");
  };
  // The first two are only the start of a UTF-8 mark; the last is a lone FE, half a UTF-16 BE mark.
  const std::string inputs[] = {"[OR]C:\\Caf\xE9.exe", "\xEF\xBB", "\xEF\xBB[K]", "", "\xFE"};
  for (const std::string& bytes : inputs) {
    EXPECT_EQ(DecodeInstructionText(bytes, ansi), u"decoded");
  }
  EXPECT_THAT(seen, testing::ElementsAreArray(inputs));
}

TEST(DecodeInstructionText, MalformedUtf8BecomesReplacementCharacters) {
  struct Case {
    const char* What;
    std::string Bytes;
    std::u16string Expected;
  };
  const Case cases[] = {
      {"stray continuation byte", "a\x80z", u"a\uFFFDz"},
      {"invalid lead bytes", "\xC0\xC1\xF5\xFF", u"\uFFFD\uFFFD\uFFFD\uFFFD"},
      {"overlong slash", "a\xC0\xAF" "b", u"a\uFFFD\uFFFDb"},
      {"overlong three-byte form", "\xE0\x80\xAF", u"\uFFFD\uFFFD\uFFFD"},
      {"encoded surrogate", "\xED\xA0\x80", u"\uFFFD\uFFFD\uFFFD"},
      {"above U+10FFFF", "\xF4\x90\x80\x80", u"\uFFFD\uFFFD\uFFFD\uFFFD"},
      {"truncated at the end", "ok\xE2\x82", u"ok\uFFFD"},
      {"truncated before a line break keeps the break", "\xF0\x9F\x98\n[K]", u"\uFFFD\n[K]"},
      {"lead byte followed by ASCII", "\xC3[V]", u"\uFFFD[V]"},
      {"highest scalar value", "\xF4\x8F\xBF\xBF", u"\xDBFF\xDFFF"},
      {"last before the surrogates", "\xED\x9F\xBF", u"\uD7FF"},
      {"NUL is text", std::string("a\0b", 3), std::u16string(u"a\0b", 3)},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(DecodeInstructionText("\xEF\xBB\xBF" + c.Bytes, NoAnsi), c.Expected) << c.What;
  }
}

TEST(DecodeInstructionText, MalformedUtf16) {
  struct Case {
    const char* What;
    std::string Bytes;  // after the little-endian mark
    std::u16string Expected;
  };
  const Case cases[] = {
      {"odd trailing byte dropped", std::string("K\0x", 3), u"K"},
      {"lone high surrogate at the end", std::string("K\0\x3D\xD8", 4), u"K\uFFFD"},
      {"lone low surrogate", std::string("\x00\xDEK\0", 4), u"\uFFFDK"},
      {"high surrogate before a line break", std::string("\x3D\xD8\n\0", 4), u"\uFFFD\n"},
      {"two high surrogates then a low", std::string("\x3D\xD8\x3D\xD8\x00\xDE", 6), u"\uFFFD\xD83D\xDE00"},
      {"the mark alone", "", u""},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(DecodeInstructionText("\xFF\xFE" + c.Bytes, NoAnsi), c.Expected) << c.What;
  }
  EXPECT_EQ(DecodeInstructionText(std::string("\xFE\xFF\0K\xDE", 5), NoAnsi), u"K") << "big endian, odd length";
}

// Large input of the worst kind: every byte starts a sequence that the next one breaks. A decoder that looked
// back or rescanned would not finish within the test's time limit.
TEST(DecodeInstructionText, LargeMalformedInputDecodesInOnePass) {
  std::string bytes = "\xEF\xBB\xBF";
  for (int i = 0; i < 2'000'000; ++i) bytes += "\xF0\x9F\n\r";
  const std::u16string text = DecodeInstructionText(bytes, NoAnsi);
  ASSERT_EQ(text.size(), 6'000'000u);
  EXPECT_EQ(text.substr(0, 6), u"\uFFFD\n\r\uFFFD\n\r");
  EXPECT_EQ(SplitLines(text).size(), 4'000'000u);
}

// --- Lines -------------------------------------------------------------------------------------------------------

TEST(SplitLines, CrLfLfAndCrEachEndALine) {
  struct Case {
    std::u16string Text;
    std::vector<std::u16string> Lines;
  };
  const Case cases[] = {
      {u"", {}},
      {u"a", {u"a"}},
      {u"a\r\nb\nc\rd", {u"a", u"b", u"c", u"d"}},
      {u"a\r\n", {u"a"}},
      {u"\n", {u""}},
      {u"a\n\rb", {u"a", u"", u"b"}},
      {u"a\r\r\nb", {u"a", u"", u"b"}},
      {u"a\n\n\n", {u"a", u"", u""}},
      // No wrapping at any width: a path of 1000 characters stays one line.
      {std::u16string(1000, u'x') + u"\n", {std::u16string(1000, u'x')}},
      // Other separators Windows knows are not line ends here.
      {u"a\u2028b\fc\x0B" u"d\x85" u"e", {u"a\u2028b\fc\x0B" u"d\x85" u"e"}},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(SplitLines(c.Text), c.Lines) << Narrow(c.Text);
  }
}

// --- Reading the file --------------------------------------------------------------------------------------------

TEST(ReadUpdatePlan, ReadsTheFileBesideTheExecutable) {
  FakePlatform platform(u"D:\\Tools\\Upd\\Quiven.exe");
  platform.AddFile(u"D:\\Tools\\Upd\\Quiven.lst", "[OR]C:\\new\\App.exe\r\n[DE]C:\\App.exe\n[K]\r[R]\r\n");
  platform.AddFile(u"Quiven.lst", "[V]\r\n");  // the current folder is not looked at

  const ReadResult result = ReadUpdatePlan(platform);

  ASSERT_TRUE(result.Plan.has_value());
  EXPECT_EQ(*result.Plan, Plan(true, true, false, u"C:\\new\\App.exe", u"C:\\App.exe")) << Show(*result.Plan);
  EXPECT_EQ(result.Path, u"D:\\Tools\\Upd\\Quiven.lst");
  EXPECT_EQ(result.Error, win_error::Success);
  EXPECT_THAT(platform.Log(), testing::ElementsAre("ExecutablePath", "ReadFileInPieces D:\\Tools\\Upd\\Quiven.lst",
                                                   "DecodeAnsi"));
}

TEST(ReadUpdatePlan, AnsiFileGoesThroughThePlatformsDecoder) {
  FakePlatform platform;
  platform.AddFile(u"C:\\Quiven\\Quiven.lst", "[OR]C:\\Caf\xE9\\App.exe\r\n[DE]C:\\App.exe\r\n");
  const ReadResult result = ReadUpdatePlan(platform);
  ASSERT_TRUE(result.Plan.has_value());
  EXPECT_EQ(result.Plan->SourcePath, u"C:\\Caf\u00e9\\App.exe");
}

TEST(ReadUpdatePlan, UnreadableFileGivesNoPlan) {
  for (const WinError error : {win_error::FileNotFound, win_error::AccessDenied, win_error::SharingViolation}) {
    FakePlatform platform;
    if (error != win_error::FileNotFound) {  // present, but locked or forbidden
      platform.AddFile(u"C:\\Quiven\\Quiven.lst", "[K]\r\n");
      platform.Inject({test::Op::ReadFileInPieces, 1, 1, error});
    }

    const ReadResult result = ReadUpdatePlan(platform);

    EXPECT_FALSE(result.Plan.has_value()) << error;
    EXPECT_EQ(result.Error, error);
    EXPECT_EQ(result.Path, u"C:\\Quiven\\Quiven.lst");
  }
}

TEST(ReadUpdatePlan, EmptyFileGivesTheDefaults) {
  FakePlatform platform;
  platform.AddFile(u"C:\\Quiven\\Quiven.lst", "");
  const ReadResult result = ReadUpdatePlan(platform);
  ASSERT_TRUE(result.Plan.has_value());
  EXPECT_EQ(*result.Plan, UpdatePlan{});
}

TEST(ReadUpdatePlan, AReadThatFailsPartWayGivesNoPlan) {
  FakePlatform platform;
  platform.AddFile(u"C:\\Quiven\\Quiven.lst", "[OR]C:\\new\\App.exe\r\n[DE]C:\\App.exe\r\n[K]\r\n");
  platform.SetReadPieceSize(8);
  platform.FailReadingAfter(16, win_error::LockViolation);  // a disk error, or a lock on part of the file

  const ReadResult result = ReadUpdatePlan(platform);

  EXPECT_FALSE(result.Plan.has_value());
  EXPECT_EQ(result.Error, win_error::LockViolation);
}

// --- Reading in pieces -------------------------------------------------------------------------------------------

// The file arrives in pieces of any size, so a byte-order mark, a character of several bytes or units, a CR LF and
// a path may each straddle two reads; whatever the size, the plan is the same. Sizes 1 to 7 put a split at every
// place inside the short files; the largest takes each file in one piece.
TEST(ReadUpdatePlan, EveryPieceSizeGivesTheSamePlan) {
  struct Case {
    const char* What;
    std::string Bytes;
    UpdatePlan Expected;
  };
  const std::u16string cafe = u"C:\\Caf\u00e9\\\xD83D\xDE00.exe";
  const Case cases[] = {
      {"empty", "", UpdatePlan{}},
      {"one byte", "K", UpdatePlan{}},
      {"half a UTF-8 mark, read as ANSI", "\xEF\xBB", UpdatePlan{}},
      {"a third of a UTF-8 mark and a flag, read as ANSI", "\xEF" "K", Plan(true, false, false)},
      {"UTF-8 mark alone", "\xEF\xBB\xBF", UpdatePlan{}},
      {"UTF-8 mark, then characters of two, three and four bytes",
       "\xEF\xBB\xBF[OR]C:\\Caf\xC3\xA9\\\xF0\x9F\x98\x80.exe\r\n[DE]\xE2\x82\xAC\r\n[K]",
       Plan(true, false, false, cafe, u"\u20AC")},
      {"UTF-8 cut short before a line break and at the end",
       "\xEF\xBB\xBF[DE]a\xF0\x9F\x98\n[V]\xE2\x82",
       Plan(false, false, true, {}, u"a\uFFFD")},
      {"UTF-8 bad bytes where the flag would be", "\xEF\xBB\xBF" "x\x80K\r\n[R]", Plan(false, true, false)},
      {"UTF-16 LE mark, surrogate pair, odd length",
       "\xFF\xFE" + Utf16Bytes(u"[OR]" + cafe + u"\r\n[R]", false) + "x",
       Plan(false, true, false, cafe)},
      {"UTF-16 BE mark, CR LF and CR",
       "\xFE\xFF" + Utf16Bytes(u"[DE]" + cafe + u"\r[K]\r\n\r\n[V]", true),
       Plan(true, false, true, {}, cafe)},
      {"UTF-16 LE high surrogate that the file ends", "\xFF\xFE" + Utf16Bytes(u"[DE]a\xD83D", false),
       Plan(false, false, false, {}, u"a\uFFFD")},
      {"UTF-16 LE high surrogate before a line break",
       "\xFF\xFE" + Utf16Bytes(u"[DE]a\xD83D\n[OR]b", false),
       Plan(false, false, false, u"b", u"a\uFFFD")},
      {"ANSI, every line break, the last path wins",
       "[OR]C:\\Caf\xE9.exe\r\n[OR]C:\\2.exe\n\r[DE]C:\\x\r\r\n[K]\r",
       Plan(true, false, false, u"C:\\2.exe", u"C:\\x")},
      {"a path line of four units gives an empty path", "[OR]C:\\a\r\n[OR]\r\n", UpdatePlan{}},
  };
  for (const Case& c : cases) {
    for (const std::size_t pieceSize : {1U, 2U, 3U, 4U, 5U, 6U, 7U, 4096U}) {
      FakePlatform platform;
      platform.AddFile(u"C:\\Quiven\\Quiven.lst", c.Bytes);
      platform.SetReadPieceSize(pieceSize);
      const ReadResult result = ReadUpdatePlan(platform);
      ASSERT_TRUE(result.Plan.has_value()) << c.What;
      EXPECT_EQ(*result.Plan, c.Expected) << c.What << ", pieces of " << pieceSize << ": " << Show(*result.Plan);
    }
  }
}

// In a double-byte code page the byte after a lead byte belongs to the same character even where, alone, it
// would be a backslash or a line break; split between the two, it must still not be read alone.
TEST(ReadUpdatePlan, DoubleByteAnsiCharactersSplitBetweenReads) {
  const std::string bytes = "[DE]C:\\\x95\\x.exe\r\n[OR]C:\\\x95\n.exe\r\n[K]\x95";
  const UpdatePlan expected =
      Plan(true, false, false, u"C:\\\x950A.exe", u"C:\\\x955Cx.exe");
  for (const std::size_t pieceSize : {1U, 2U, 3U, 5U, 7U, 8U, 9U, 4096U}) {
    FakePlatform platform;
    platform.UseDoubleByteAnsi();
    platform.AddFile(u"C:\\Quiven\\Quiven.lst", bytes);
    platform.SetReadPieceSize(pieceSize);
    const ReadResult result = ReadUpdatePlan(platform);
    ASSERT_TRUE(result.Plan.has_value());
    EXPECT_EQ(*result.Plan, expected) << "pieces of " << pieceSize << ": " << Show(*result.Plan);
  }
}

// A single path line of a megabyte: the plan keeps what still counts of it (BoundedPath), with the file name
// that K ends, and the file can be as large as it likes without the paths growing with it.
TEST(ReadUpdatePlan, APathLineOfAMegabyteKeepsItsStartAndItsName) {
  const std::u16string folder = u"C:\\" + std::u16string(1 << 20, u'd');
  const std::string asBytes(folder.begin(), folder.end());
  FakePlatform platform;
  platform.AddFile(u"C:\\Quiven\\Quiven.lst",
                   "[OR]" + asBytes + "\\App.exe\r\n[DE]" + asBytes + "\r\n[OR]C:\\short\\App.exe\r\n[OR]" +
                       asBytes + "\\App.exe\r\n");
  platform.SetReadPieceSize(65536);

  const ReadResult result = ReadUpdatePlan(platform);

  ASSERT_TRUE(result.Plan.has_value());
  EXPECT_EQ(result.Plan->SourcePath, folder.substr(0, LongestPath) + u"\\App.exe");
  EXPECT_EQ(ExtractFileName(result.Plan->SourcePath), u"App.exe");
  EXPECT_EQ(result.Plan->TargetPath,
            folder.substr(0, LongestPath) + u"\\" + std::u16string(256, u'd'));
  EXPECT_GT(result.Plan->TargetPath.size(), LongestPath);
}

}  // namespace
}  // namespace quiven
