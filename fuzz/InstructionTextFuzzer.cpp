// Feeds arbitrary bytes through the whole reading of the instruction file: decoding, line splitting and the
// classification of the lines into a plan. Besides the sanitizers, each stage is checked against a small
// independent reading of the same rules, so a wrong answer is a finding just like a crash.

#include <algorithm>
#include <chrono>
#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <span>
#include <string>
#include <string_view>
#include <vector>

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

quiven::UpdatePlan ReferencePlan(const std::vector<std::u16string>& lines) {
  quiven::UpdatePlan plan;
  for (const std::u16string& line : lines) {
    const std::u16string_view view(line);
    // The whole rest of the line from position 5: a path cut short would name another file.
    const auto pathFrom = [&view] { return view.size() > 4 ? std::u16string(view.substr(4)) : std::u16string(); };
    if (view.size() >= 2 && view[1] == u'K') plan.KillRunning = true;
    if (view.size() >= 2 && view[1] == u'R') plan.LaunchAfter = true;
    if (view.size() >= 3 && view.substr(1, 2) == u"OR") plan.SourcePath = pathFrom();
    if (view.size() >= 3 && view.substr(1, 2) == u"DE") plan.TargetPath = pathFrom();
    if (view.size() >= 2 && view[1] == u'V') plan.NotifyUser = true;
  }
  return plan;
}

// The program reads the file through ReadUpdatePlan, which walks the lines without SplitLines; this platform
// hands it the fuzzer's bytes as the instruction file so that path is checked too. Nothing else is called.
class BytesOnlyPlatform final : public quiven::Platform {
 public:
  explicit BytesOnlyPlatform(std::string_view bytes) : bytes_(bytes) {}

  std::u16string ExecutablePath() override { return u"C:\\Programs\\Quiven.exe"; }
  quiven::FileContent ReadWholeFile(const std::u16string& path) override {
    Check(path == u"C:\\Programs\\Quiven.lst", "the instruction file looked for in the wrong place");
    return {std::string(bytes_), quiven::win_error::Success};
  }
  std::u16string DecodeAnsi(std::string_view bytes) override { return DecodeLatin1(bytes); }

  std::vector<quiven::ProcessEntry> ListProcesses() override { Fail("ListProcesses while reading"); }
  std::uint32_t CurrentProcessId() override { Fail("CurrentProcessId while reading"); }
  std::vector<quiven::WinError> EndProcesses(std::span<const std::uint32_t>, std::chrono::milliseconds) override {
    Fail("EndProcesses while reading");
  }
  std::u16string FullPath(const std::u16string&) override { Fail("FullPath while reading"); }
  bool FileExists(const std::u16string&) override { Fail("FileExists while reading"); }
  bool IsReadOnly(const std::u16string&) override { Fail("IsReadOnly while reading"); }
  bool SameFile(const std::u16string&, const std::u16string&) override { Fail("SameFile while reading"); }
  quiven::WinError CopyToNewFile(const std::u16string&, const std::u16string&) override {
    Fail("CopyToNewFile while reading");
  }
  quiven::WinError MoveReplacing(const std::u16string&, const std::u16string&) override {
    Fail("MoveReplacing while reading");
  }
  quiven::WinError RemoveFile(const std::u16string&) override { Fail("RemoveFile while reading"); }
  std::chrono::milliseconds Now() override { Fail("Now while reading"); }
  void Pause(std::chrono::milliseconds) override { Fail("Pause while reading"); }
  void ShowNotice(const std::u16string&) override { Fail("ShowNotice while reading"); }
  quiven::WinError OpenWithShell(const std::u16string&) override { Fail("OpenWithShell while reading"); }
  std::u16string ErrorText(quiven::WinError) override { Fail("ErrorText while reading"); }

 private:
  std::string_view bytes_;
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
  Check(plan == ReferencePlan(lines), "lines classified differently from their fixed positions");
  CheckPathHelpers(plan.SourcePath);
  CheckPathHelpers(plan.TargetPath);

  BytesOnlyPlatform platform(bytes);
  const quiven::ReadResult read = quiven::ReadUpdatePlan(platform);
  Check(read.Error == quiven::win_error::Success && read.Plan.has_value(), "readable bytes reported unreadable");
  Check(*read.Plan == plan, "ReadUpdatePlan and SplitLines + ClassifyLines disagree");
  return 0;
}
