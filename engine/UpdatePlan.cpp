#include "engine/UpdatePlan.h"

#include <cstddef>
#include <cstdint>
#include <utility>

namespace quiven {

namespace {

constexpr char16_t ReplacementCharacter = u'\xFFFD';

std::u16string_view::size_type LastSeparator(std::u16string_view path) {
  // Both separators count: "C:App.exe" names App.exe on drive C just as "C:\App.exe" does.
  return path.find_last_of(u"\\:");
}

// Appends a scalar value that the UTF-8 decoder has already checked (never a surrogate, never above U+10FFFF).
void AppendCodePoint(std::u16string& out, std::uint32_t codePoint) {
  if (codePoint < 0x10000) {
    out.push_back(static_cast<char16_t>(codePoint));
    return;
  }
  const std::uint32_t offset = codePoint - 0x10000;
  out.push_back(static_cast<char16_t>(0xD800 + (offset >> 10)));
  out.push_back(static_cast<char16_t>(0xDC00 + (offset & 0x3FF)));
}

// One U+FFFD per maximal invalid subpart (the practice Unicode recommends and browsers follow): a decoder that
// swallowed the bytes after a bad lead could hide a line break and merge two lines of the instruction file.
std::u16string DecodeUtf8(std::string_view bytes) {
  std::u16string out;
  out.reserve(bytes.size());
  const std::size_t size = bytes.size();
  std::size_t i = 0;
  while (i < size) {
    const auto lead = static_cast<unsigned char>(bytes[i]);
    ++i;
    if (lead < 0x80) {
      out.push_back(lead);
      continue;
    }
    int trailing = 0;
    std::uint32_t codePoint = 0;
    // The range allowed for the first continuation byte shuts out overlong forms, surrogates and values above
    // U+10FFFF without decoding them first.
    unsigned char low = 0x80;
    unsigned char high = 0xBF;
    if (lead >= 0xC2 && lead <= 0xDF) {
      trailing = 1;
      codePoint = lead & 0x1Fu;
    } else if (lead >= 0xE0 && lead <= 0xEF) {
      trailing = 2;
      codePoint = lead & 0x0Fu;
      if (lead == 0xE0) low = 0xA0;
      if (lead == 0xED) high = 0x9F;
    } else if (lead >= 0xF0 && lead <= 0xF4) {
      trailing = 3;
      codePoint = lead & 0x07u;
      if (lead == 0xF0) low = 0x90;
      if (lead == 0xF4) high = 0x8F;
    } else {
      out.push_back(ReplacementCharacter);
      continue;
    }
    bool complete = true;
    for (int k = 0; k < trailing; ++k) {
      if (i >= size) {
        complete = false;
        break;
      }
      const auto next = static_cast<unsigned char>(bytes[i]);
      if (next < low || next > high) {
        complete = false;  // the offending byte starts the next sequence
        break;
      }
      low = 0x80;
      high = 0xBF;
      codePoint = (codePoint << 6) | (next & 0x3Fu);
      ++i;
    }
    if (complete) {
      AppendCodePoint(out, codePoint);
    } else {
      out.push_back(ReplacementCharacter);
    }
  }
  return out;
}

bool IsHighSurrogate(char16_t unit) { return unit >= 0xD800 && unit <= 0xDBFF; }
bool IsLowSurrogate(char16_t unit) { return unit >= 0xDC00 && unit <= 0xDFFF; }

std::u16string DecodeUtf16(std::string_view bytes, bool bigEndian) {
  const std::size_t count = bytes.size() / 2;  // an odd trailing byte is half a unit: dropped
  auto unitAt = [&](std::size_t index) {
    const auto first = static_cast<unsigned char>(bytes[2 * index]);
    const auto second = static_cast<unsigned char>(bytes[2 * index + 1]);
    return bigEndian ? static_cast<char16_t>((first << 8) | second) : static_cast<char16_t>((second << 8) | first);
  };
  std::u16string out;
  out.reserve(count);
  for (std::size_t i = 0; i < count; ++i) {
    const char16_t unit = unitAt(i);
    if (IsHighSurrogate(unit) && i + 1 < count && IsLowSurrogate(unitAt(i + 1))) {
      out.push_back(unit);
      out.push_back(unitAt(i + 1));
      ++i;
    } else if (IsHighSurrogate(unit) || IsLowSurrogate(unit)) {
      out.push_back(ReplacementCharacter);
    } else {
      out.push_back(unit);
    }
  }
  return out;
}

bool StartsWith(std::string_view bytes, std::string_view mark) { return bytes.substr(0, mark.size()) == mark; }

// Calls `onLine` for each line of `text` without copying it: the instruction file may be large, and only a
// handful of its lines matter.
template <typename OnLine>
void ForEachLine(std::u16string_view text, OnLine&& onLine) {
  std::size_t start = 0;
  std::size_t i = 0;
  while (i < text.size()) {
    const char16_t unit = text[i];
    if (unit != u'\r' && unit != u'\n') {
      ++i;
      continue;
    }
    onLine(text.substr(start, i - start));
    const bool crLf = unit == u'\r' && i + 1 < text.size() && text[i + 1] == u'\n';
    i += crLf ? 2u : 1u;
    start = i;
  }
  if (start < text.size()) {
    onLine(text.substr(start));
  }
}

// Positions are 1-based in the file format; `line[1]` is position 2. Each test stands alone, so one line may
// match more than one of them. The path is the whole rest of the line from position 5: an earlier build cut it
// at 200 characters and so named another file when a path was longer. Paths are kept as views into the text
// and copied once at the end, since a large file may repeat a path line many times and only the last counts.
class LineClassifier {
 public:
  void Apply(std::u16string_view line) {
    auto at = [&](std::size_t position, char16_t expected) {
      return line.size() >= position && line[position - 1] == expected;
    };
    auto rest = [&] { return line.size() > 4 ? line.substr(4) : std::u16string_view(); };
    if (at(2, u'K')) plan_.KillRunning = true;
    if (at(2, u'R')) plan_.LaunchAfter = true;
    if (at(2, u'O') && at(3, u'R')) source_ = rest();
    if (at(2, u'D') && at(3, u'E')) target_ = rest();
    if (at(2, u'V')) plan_.NotifyUser = true;
  }

  UpdatePlan Finish() && {
    plan_.SourcePath = source_;
    plan_.TargetPath = target_;
    return std::move(plan_);
  }

 private:
  UpdatePlan plan_;
  std::u16string_view source_;
  std::u16string_view target_;
};

}  // namespace

std::u16string ExtractFilePath(std::u16string_view path) {
  const auto separator = LastSeparator(path);
  return separator == std::u16string_view::npos ? std::u16string() : std::u16string(path.substr(0, separator + 1));
}

std::u16string ExtractFileName(std::u16string_view path) {
  const auto separator = LastSeparator(path);
  return std::u16string(separator == std::u16string_view::npos ? path : path.substr(separator + 1));
}

std::u16string UpperCase(std::u16string_view text) {
  std::u16string out(text);
  for (char16_t& unit : out) {
    if (unit >= u'a' && unit <= u'z') unit = static_cast<char16_t>(unit - (u'a' - u'A'));
  }
  return out;
}

std::u16string InstructionFilePath(std::u16string_view executablePath) {
  return ExtractFilePath(executablePath) + std::u16string(InstructionFileName);
}

std::u16string DecodeInstructionText(std::string_view bytes,
                                     const std::function<std::u16string(std::string_view)>& decodeAnsi) {
  // The mark decides, as the caller's editor wrote it; the mark itself is not text. UTF-8's mark is tested
  // first, and a UTF-32 LE mark (FF FE 00 00) reads as UTF-16 LE, as Windows' own text loaders do.
  if (StartsWith(bytes, "\xEF\xBB\xBF")) return DecodeUtf8(bytes.substr(3));
  if (StartsWith(bytes, "\xFF\xFE")) return DecodeUtf16(bytes.substr(2), false);
  if (StartsWith(bytes, "\xFE\xFF")) return DecodeUtf16(bytes.substr(2), true);
  return decodeAnsi(bytes);
}

std::vector<std::u16string> SplitLines(std::u16string_view text) {
  std::vector<std::u16string> lines;
  ForEachLine(text, [&](std::u16string_view line) { lines.emplace_back(line); });
  return lines;
}

UpdatePlan ClassifyLines(const std::vector<std::u16string>& lines) {
  LineClassifier classifier;
  for (const auto& line : lines) classifier.Apply(line);
  return std::move(classifier).Finish();
}

ReadResult ReadUpdatePlan(Platform& platform) {
  ReadResult result;
  result.Path = InstructionFilePath(platform.ExecutablePath());
  FileContent content = platform.ReadWholeFile(result.Path);
  if (content.Error != win_error::Success) {
    result.Error = content.Error;
    return result;
  }
  const std::u16string text =
      DecodeInstructionText(content.Bytes, [&](std::string_view bytes) { return platform.DecodeAnsi(bytes); });
  LineClassifier classifier;
  ForEachLine(text, [&](std::u16string_view line) { classifier.Apply(line); });
  result.Plan = std::move(classifier).Finish();
  return result;
}

}  // namespace quiven
