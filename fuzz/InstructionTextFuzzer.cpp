// Feeds arbitrary bytes through the whole reading of the instruction file: decoding, line splitting and the
// classification of the lines into a plan. Besides the sanitizers, each stage is checked against a small
// independent reading of the same rules, so a wrong answer is a finding just like a crash. The program reads the
// file as it streams; that reading, with the bytes split into pieces in many ways, must give exactly the plan of
// the whole text.

#include <algorithm>
#include <chrono>
#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "engine/FileNames.h"
#include "engine/UpdatePlan.h"

namespace {

// The machine's ANSI code page stands in as Latin-1: one byte, one UTF-16 unit of the same value.
std::u16string DecodeLatin1(std::string_view bytes) {
  std::u16string text;
  text.reserve(bytes.size());
  for (const char byte : bytes) {
    text.push_back(static_cast<char16_t>(static_cast<unsigned char>(byte)));
  }
  return text;
}

// A double-byte code page in the manner of Shift-JIS: a byte from 0x81 on leads, and the byte after it belongs
// to the same character whatever it is alone. A lead byte that the text ends becomes U+FFFD.
std::u16string DecodeDoubleByte(std::string_view bytes) {
  std::u16string text;
  for (std::size_t i = 0; i < bytes.size(); ++i) {
    const auto byte = static_cast<unsigned char>(bytes[i]);
    if (byte < 0x81) {
      text.push_back(byte);
    } else if (i + 1 < bytes.size()) {
      text.push_back(static_cast<char16_t>(byte << 8 | static_cast<unsigned char>(bytes[++i])));
    } else {
      text.push_back(u'\xFFFD');
    }
  }
  return text;
}

[[noreturn]] void Fail(const char* what) {
  std::fprintf(stderr, "instruction text fuzzer: %s\n", what);
  std::abort();
}

void Check(bool condition, const char* what) {
  if (!condition) {
    Fail(what);
  }
}

bool StartsWith(std::string_view bytes, std::string_view mark) {
  return bytes.substr(0, mark.size()) == mark;
}

// UTF-16 units, two bytes each, in the order the mark gave; an odd last byte has no unit, and a surrogate
// without its partner becomes U+FFFD.
std::u16string Utf16Units(std::string_view bytes, bool bigEndian) {
  std::u16string units;
  for (std::size_t i = 0; i + 1 < bytes.size(); i += 2) {
    const auto first = static_cast<unsigned char>(bytes[i]);
    const auto second = static_cast<unsigned char>(bytes[i + 1]);
    units.push_back(bigEndian ? static_cast<char16_t>(first << 8 | second)
                              : static_cast<char16_t>(second << 8 | first));
  }
  std::u16string text;
  for (std::size_t i = 0; i < units.size(); ++i) {
    const bool high = units[i] >= 0xD800 && units[i] <= 0xDBFF;
    const bool low = units[i] >= 0xDC00 && units[i] <= 0xDFFF;
    if (high && i + 1 < units.size() && units[i + 1] >= 0xDC00 && units[i + 1] <= 0xDFFF) {
      text.push_back(units[i]);
      text.push_back(units[++i]);
    } else {
      text.push_back(high || low ? u'\xFFFD' : units[i]);
    }
  }
  return text;
}

// Strict UTF-8 (no overlong forms, no surrogates, nothing above U+10FFFF), as UTF-16; false at the first
// invalid sequence.
bool StrictUtf8(std::string_view bytes, std::u16string& text) {
  std::size_t i = 0;
  while (i < bytes.size()) {
    const auto lead = static_cast<unsigned char>(bytes[i]);
    // Length, the bits of the lead byte and the least value that needs this length.
    std::size_t length = 4;
    char32_t point = lead & 0x07u;
    char32_t least = 0x10000;
    if (lead < 0x80) {
      length = 1;
      point = lead;
      least = 0;
    } else if (lead >= 0xC2 && lead <= 0xDF) {
      length = 2;
      point = lead & 0x1Fu;
      least = 0x80;
    } else if (lead >= 0xE0 && lead <= 0xEF) {
      length = 3;
      point = lead & 0x0Fu;
      least = 0x800;
    } else if (lead < 0xF0 || lead > 0xF4) {
      return false;
    }
    if (i + length > bytes.size()) {
      return false;
    }
    for (std::size_t k = 1; k < length; ++k) {
      const auto next = static_cast<unsigned char>(bytes[i + k]);
      if ((next & 0xC0u) != 0x80u) {
        return false;
      }
      point = point << 6 | (next & 0x3Fu);
    }
    if (point < least || point > 0x10FFFF || (point >= 0xD800 && point <= 0xDFFF)) {
      return false;
    }
    if (point >= 0x10000) {
      text.push_back(static_cast<char16_t>(0xD800 + ((point - 0x10000) >> 10)));
      text.push_back(static_cast<char16_t>(0xDC00 + ((point - 0x10000) & 0x3FFu)));
    } else {
      text.push_back(static_cast<char16_t>(point));
    }
    i += length;
  }
  return true;
}

bool WellFormedUtf16(std::u16string_view text) {
  for (std::size_t i = 0; i < text.size(); ++i) {
    if (text[i] >= 0xD800 && text[i] <= 0xDBFF) {
      if (i + 1 == text.size() || text[i + 1] < 0xDC00 || text[i + 1] > 0xDFFF) {
        return false;
      }
      ++i;
    } else if (text[i] >= 0xDC00 && text[i] <= 0xDFFF) {
      return false;
    }
  }
  return true;
}

void CheckDecoding(std::string_view bytes, const std::u16string& text) {
  if (StartsWith(bytes, "\xEF\xBB\xBF")) {
    // Whatever the bytes, decoded UTF-8 is well-formed UTF-16: invalid input becomes U+FFFD, never a lone
    // surrogate that a Windows call would take apart differently.
    Check(WellFormedUtf16(text), "UTF-8 decoded into ill-formed UTF-16");
    // A bad sequence never swallows a line break: that would merge two lines and hide one of them.
    const std::string_view rest = bytes.substr(3);
    for (const char breakByte : {'\r', '\n'}) {
      Check(std::count(rest.begin(), rest.end(), breakByte) ==
                std::count(text.begin(), text.end(), static_cast<char16_t>(breakByte)),
            "a line break lost or made up while decoding UTF-8");
    }
    std::u16string expected;
    if (StrictUtf8(rest, expected)) {
      Check(text == expected, "valid UTF-8 decoded wrongly");
    }
  } else if (StartsWith(bytes, "\xFF\xFE")) {
    Check(text == Utf16Units(bytes.substr(2), false), "UTF-16 LE decoded wrongly");
  } else if (StartsWith(bytes, "\xFE\xFF")) {
    Check(text == Utf16Units(bytes.substr(2), true), "UTF-16 BE decoded wrongly");
  } else {
    Check(text == DecodeLatin1(bytes), "text without a mark not given to the ANSI decoder unchanged");
  }
}

// CR LF, LF and CR each end a line; text after the last break is one more line.
std::vector<std::u16string> ReferenceLines(std::u16string_view text) {
  std::vector<std::u16string> lines;
  std::u16string current;
  for (std::size_t i = 0; i < text.size(); ++i) {
    if (text[i] == u'\r' || text[i] == u'\n') {
      lines.push_back(current);
      current.clear();
      if (text[i] == u'\r' && i + 1 < text.size() && text[i + 1] == u'\n') {
        ++i;
      }
    } else {
      current.push_back(text[i]);
    }
  }
  if (!current.empty()) {
    lines.push_back(current);
  }
  return lines;
}

// Beyond `longestPath` units a path names no file: its first `longestPath` units, a backslash and its file name
// (the text after the last backslash or colon, cut to 256 units) are kept.
std::u16string ReferenceBoundedPath(const std::u16string& path, std::size_t longestPath) {
  if (path.size() <= longestPath) {
    return path;
  }
  std::size_t nameStart = path.size();
  while (nameStart > 0 && path[nameStart - 1] != u'\\' && path[nameStart - 1] != u':') {
    --nameStart;
  }
  return path.substr(0, longestPath) + u'\\' + path.substr(nameStart, 256);
}

quiven::UpdatePlan ReferencePlan(const std::vector<std::u16string>& lines, std::size_t longestPath) {
  quiven::UpdatePlan plan;
  for (const std::u16string& line : lines) {
    const std::u16string_view view(line);
    // The whole rest of the line from position 5: a path cut short would name another file.
    const auto pathFrom = [&] {
      return ReferenceBoundedPath(view.size() > 4 ? std::u16string(view.substr(4)) : std::u16string(), longestPath);
    };
    if (view.size() >= 2 && view[1] == u'K') plan.KillRunning = true;
    if (view.size() >= 2 && view[1] == u'R') plan.LaunchAfter = true;
    if (view.size() >= 3 && view.substr(1, 2) == u"OR") plan.SourcePath = pathFrom();
    if (view.size() >= 3 && view.substr(1, 2) == u"DE") plan.TargetPath = pathFrom();
    if (view.size() >= 2 && view[1] == u'V') plan.NotifyUser = true;
  }
  return plan;
}

// The sizes of the pieces in which one reading hands the bytes over: a fixed size, or sizes that vary along the
// file, taken from the file's own bytes so that the fuzzer steers where the splits fall too.
struct Splitting {
  std::size_t Fixed = 0;  // 0: varying
  std::string_view Steering;
};

std::vector<std::string_view> Split(std::string_view bytes, const Splitting& splitting) {
  std::vector<std::string_view> pieces;
  std::size_t at = 0;
  for (std::size_t n = 0; at < bytes.size(); ++n) {
    const std::size_t size =
        splitting.Fixed != 0 ? splitting.Fixed
                             : 1 + static_cast<unsigned char>(splitting.Steering[n % splitting.Steering.size()]) % 23;
    pieces.push_back(bytes.substr(at, size));
    at += size;
  }
  return pieces;
}

// An ANSI decoder for pieces, after the platform's contract: the longest start that ends between two characters
// (with `last`, everything), and how many bytes that was.
quiven::AnsiPiece DecodeAnsiPiece(std::string_view bytes, bool last, bool doubleByte) {
  if (!doubleByte) {
    return {DecodeLatin1(bytes), bytes.size()};
  }
  std::size_t used = 0;
  while (used < bytes.size()) {
    const std::size_t length = static_cast<unsigned char>(bytes[used]) >= 0x81 ? 2 : 1;
    if (used + length > bytes.size()) {
      break;
    }
    used += length;
  }
  if (last) {
    used = bytes.size();
  }
  return {DecodeDoubleByte(bytes.substr(0, used)), used};
}

// The streaming reader, fed piece by piece.
quiven::UpdatePlan ReadInPieces(std::string_view bytes, const Splitting& splitting, bool doubleByte,
                                std::size_t longestPath) {
  quiven::InstructionReader reader(
      [doubleByte](std::string_view piece, bool last) { return DecodeAnsiPiece(piece, last, doubleByte); },
      longestPath);
  for (const std::string_view piece : Split(bytes, splitting)) {
    // A piece of its own, freed after the call: a reader that kept a view of it would read freed memory.
    const std::string copy(piece);
    reader.Add(copy);
  }
  return reader.Finish();
}

// The program reads the file through ReadUpdatePlan; this platform hands it the fuzzer's bytes as the instruction
// file, in pieces, so that road is checked too. Nothing else is called.
class BytesOnlyPlatform final : public quiven::Platform {
 public:
  BytesOnlyPlatform(std::string_view bytes, const Splitting& splitting) : bytes_(bytes), splitting_(splitting) {}

  std::u16string ExecutablePath() override { return u"C:\\Programs\\Quiven.exe"; }
  quiven::WinError ReadFileInPieces(const std::u16string& path, const quiven::PieceReceiver& receive) override {
    Check(path == u"C:\\Programs\\Quiven.lst", "the instruction file looked for in the wrong place");
    for (const std::string_view piece : Split(bytes_, splitting_)) {
      const std::string copy(piece);
      receive(copy);
    }
    return quiven::win_error::Success;
  }
  quiven::AnsiPiece DecodeAnsi(std::string_view bytes, bool last) override {
    return DecodeAnsiPiece(bytes, last, false);
  }

  std::vector<quiven::ProcessEntry> ListProcesses() override { Fail("ListProcesses while reading"); }
  std::uint32_t CurrentProcessId() override { Fail("CurrentProcessId while reading"); }
  std::optional<std::uint32_t> CurrentSessionId() override { Fail("CurrentSessionId while reading"); }
  std::optional<std::u16string> ImagePathOf(const quiven::ProcessEntry&) override {
    Fail("ImagePathOf while reading");
  }
  std::vector<quiven::WinError> EndProcesses(std::span<const quiven::ProcessEntry>,
                                             std::chrono::milliseconds) override {
    Fail("EndProcesses while reading");
  }
  std::u16string FullPath(const std::u16string&) override { Fail("FullPath while reading"); }
  quiven::WinError ProbeFile(const std::u16string&) override { Fail("ProbeFile while reading"); }
  bool IsReadOnly(const std::u16string&) override { Fail("IsReadOnly while reading"); }
  quiven::WinError CanReplace(const std::u16string&) override { Fail("CanReplace while reading"); }
  bool IsPlainFileWithOneName(const std::u16string&) override { Fail("IsPlainFileWithOneName while reading"); }
  bool IsHardLinkOf(const std::u16string&, const std::u16string&) override { Fail("IsHardLinkOf while reading"); }
  bool SameFile(const std::u16string&, const std::u16string&) override { Fail("SameFile while reading"); }
  bool SameContents(const std::u16string&, const std::u16string&) override { Fail("SameContents while reading"); }
  quiven::CopyResult CopyToNewFile(const std::u16string&, const std::u16string&) override {
    Fail("CopyToNewFile while reading");
  }
  quiven::WinError MoveReplacing(const std::u16string&, const std::u16string&) override {
    Fail("MoveReplacing while reading");
  }
  quiven::WinError RemoveFile(const std::u16string&) override { Fail("RemoveFile while reading"); }
  quiven::WinError MakeHardLink(const std::u16string&, const std::u16string&) override {
    Fail("MakeHardLink while reading");
  }
  quiven::RemovalResult RemoveFileIfItHolds(const std::u16string&, const quiven::ContentDigest&) override {
    Fail("RemoveFileIfItHolds while reading");
  }
  quiven::WinError ClearReadOnly(const std::u16string&) override { Fail("ClearReadOnly while reading"); }
  std::optional<quiven::FileStamp> StampOf(const std::u16string&) override { Fail("StampOf while reading"); }
  bool IsOnLocalDrive(const std::u16string&) override { Fail("IsOnLocalDrive while reading"); }
  std::vector<std::u16string> FilesIn(const std::u16string&) override { Fail("FilesIn while reading"); }
  std::chrono::milliseconds Now() override { Fail("Now while reading"); }
  void Pause(std::chrono::milliseconds) override { Fail("Pause while reading"); }
  bool CanShowBoxes() override { Fail("CanShowBoxes while reading"); }
  void ShowNotice(const std::u16string&) override { Fail("ShowNotice while reading"); }
  quiven::WinError OpenWithShell(const std::u16string&) override { Fail("OpenWithShell while reading"); }
  std::u16string ErrorText(quiven::WinError) override { Fail("ErrorText while reading"); }

 private:
  std::string_view bytes_;
  Splitting splitting_;
};

// The path helpers that pick the source's name (the image name of the processes to end) and the folder of a
// path: the two parts always make the whole, the name holds no separator, and upper-casing touches a to z only.
void CheckPathHelpers(std::u16string_view path) {
  const std::u16string folder = quiven::ExtractFilePath(path);
  const std::u16string name = quiven::ExtractFileName(path);
  Check(folder + name == path, "folder and name do not make the path");
  Check(name.find_first_of(u"\\:") == std::u16string::npos, "a file name that holds a separator");
  Check(folder.empty() || folder.back() == u'\\' || folder.back() == u':',
        "a folder that does not end in a separator");
  const std::u16string upper = quiven::UpperCase(path);
  Check(upper.size() == path.size(), "upper-casing changed the length");
  for (std::size_t i = 0; i < path.size(); ++i) {
    const char16_t expected =
        path[i] >= u'a' && path[i] <= u'z' ? static_cast<char16_t>(path[i] - u'a' + u'A') : path[i];
    Check(upper[i] == expected, "upper-casing changed more than a to z");
  }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const std::string_view bytes(reinterpret_cast<const char*>(data), size);

  const std::u16string text = quiven::DecodeInstructionText(bytes, DecodeLatin1);
  CheckDecoding(bytes, text);

  const std::vector<std::u16string> lines = quiven::SplitLines(text);
  Check(lines == ReferenceLines(text), "lines split differently from CR LF / LF / CR");

  const quiven::UpdatePlan plan = quiven::ClassifyLines(lines);
  Check(plan == ReferencePlan(lines, quiven::LongestPath), "lines classified differently from their fixed positions");
  CheckPathHelpers(plan.SourcePath);
  CheckPathHelpers(plan.TargetPath);

  // A bound small enough for the fuzzer's inputs to pass it, so that the kept form of a path too long to open
  // is checked too, split anywhere like the rest.
  constexpr std::size_t SmallBound = 6;
  const quiven::UpdatePlan smallBoundPlan = ReferencePlan(lines, SmallBound);
  Check(quiven::ClassifyLines(lines, SmallBound) == smallBoundPlan, "a path too long to open kept wrongly");

  const std::vector<std::u16string> doubleByteLines =
      quiven::SplitLines(quiven::DecodeInstructionText(bytes, DecodeDoubleByte));
  const quiven::UpdatePlan doubleBytePlan = ReferencePlan(doubleByteLines, quiven::LongestPath);

  // Piece sizes that the bytes themselves steer put the splits where the fuzzer finds something new. (Every
  // place of a split in the short files that matter is tried by the host tests.)
  const Splitting steered{0, bytes.empty() ? std::string_view("\x05") : bytes};
  BytesOnlyPlatform platform(bytes, steered);
  const quiven::ReadResult read = quiven::ReadUpdatePlan(platform);
  Check(read.Error == quiven::win_error::Success && read.Plan.has_value(), "readable bytes reported unreadable");
  Check(*read.Plan == plan, "the file read in pieces and the whole text give different plans");
  Check(ReadInPieces(bytes, steered, true, quiven::LongestPath) == doubleBytePlan,
        "double-byte ANSI read in pieces differs from the whole text");
  Check(ReadInPieces(bytes, steered, false, SmallBound) == smallBoundPlan,
        "a path too long to open kept differently when read in pieces");
  return 0;
}
