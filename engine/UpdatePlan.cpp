#include "engine/UpdatePlan.h"

#include <algorithm>
#include <array>
#include <cstddef>
#include <cstdint>
#include <optional>
#include <utility>

#include "engine/FileNames.h"

namespace quiven {

namespace {

constexpr char16_t ReplacementCharacter = u'\xFFFD';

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
// Decodes from the start of `bytes` into `out` and returns how many bytes it took: all of them, except that
// without `last` a sequence cut short by the end of `bytes` is left for the next piece, which may complete it.
std::size_t DecodeUtf8(std::string_view bytes, bool last, std::u16string& out) {
  const std::size_t size = bytes.size();
  std::size_t i = 0;
  while (i < size) {
    const std::size_t start = i;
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
        if (!last) return start;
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
  return size;
}

bool IsHighSurrogate(char16_t unit) { return unit >= 0xD800 && unit <= 0xDBFF; }
bool IsLowSurrogate(char16_t unit) { return unit >= 0xDC00 && unit <= 0xDFFF; }

// Decodes from the start of `bytes` into `out` and returns how many bytes it took. An odd trailing byte is half
// a unit: left for the next piece, or dropped when `last`. So is a high surrogate at the end, whose partner
// may start the next piece.
std::size_t DecodeUtf16(std::string_view bytes, bool bigEndian, bool last, std::u16string& out) {
  const std::size_t count = bytes.size() / 2;
  auto unitAt = [&](std::size_t index) {
    const auto first = static_cast<unsigned char>(bytes[2 * index]);
    const auto second = static_cast<unsigned char>(bytes[2 * index + 1]);
    return bigEndian ? static_cast<char16_t>((first << 8) | second) : static_cast<char16_t>((second << 8) | first);
  };
  for (std::size_t i = 0; i < count; ++i) {
    const char16_t unit = unitAt(i);
    if (IsHighSurrogate(unit) && i + 1 == count && !last) return 2 * i;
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
  return last ? bytes.size() : 2 * count;
}

enum class Encoding { Utf8, Utf16Le, Utf16Be, Ansi };

struct DetectedEncoding {
  Encoding Kind;
  std::size_t MarkLength;
};

// The longest byte-order mark: the start of the file that decides its encoding.
constexpr std::size_t LongestMark = 3;

// The mark decides, as the caller's editor wrote it; the mark itself is not text. UTF-8's mark is tested first,
// and a UTF-32 LE mark (FF FE 00 00) reads as UTF-16 LE, as Windows' own text loaders do. `start` is the file's
// first LongestMark bytes, or the whole of a shorter file.
DetectedEncoding DetectEncoding(std::string_view start) {
  auto startsWith = [&](std::string_view mark) { return start.substr(0, mark.size()) == mark; };
  if (startsWith("\xEF\xBB\xBF")) return {Encoding::Utf8, 3};
  if (startsWith("\xFF\xFE")) return {Encoding::Utf16Le, 2};
  if (startsWith("\xFE\xFF")) return {Encoding::Utf16Be, 2};
  return {Encoding::Ansi, 0};
}

// Calls `onLine` for each line of `text` without copying it.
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

// A path may stand in the file at any length, but beyond the longest one Windows opens only its file name
// still counts (BoundedPath). What is kept of it is thus a file name's length over that, however long the line.
constexpr std::size_t KeptNameLength = LongestFileName + 1;

// Takes a path in pieces and gives its BoundedPath form, holding no more than that form. Its buffers are kept
// from one path to the next: a large file may hold millions of path lines.
class BoundedPathBuilder {
 public:
  explicit BoundedPathBuilder(std::size_t longestPath) : longestPath_(longestPath) {}

  void Append(std::u16string_view units) {
    if (!tooLong_) {
      const std::size_t room = longestPath_ - head_.size();
      if (units.size() <= room) {
        head_.append(units);
        return;
      }
      head_.append(units.substr(0, room));
      tooLong_ = true;
      // From here on only the file name counts; it may have begun in what is kept already.
      AppendToName(head_);
      units.remove_prefix(room);
    }
    AppendToName(units);
  }

  // Gives the path to `path`, and starts afresh for the next one.
  void MoveTo(std::u16string& path) {
    path.assign(head_);
    if (tooLong_) {
      path += u'\\';
      path += name_;
    }
    Clear();
  }

  void Clear() {
    head_.clear();
    name_.clear();
    tooLong_ = false;
  }

 private:
  void AppendToName(std::u16string_view units) {
    std::size_t nameStart = units.size();
    while (nameStart > 0 && !IsSeparator(units[nameStart - 1])) --nameStart;
    if (nameStart > 0) name_.clear();
    const std::u16string_view name = units.substr(nameStart);
    name_.append(name.substr(0, KeptNameLength - std::min(name_.size(), KeptNameLength)));
  }

  std::size_t longestPath_;
  std::u16string head_;  // the first longestPath units
  std::u16string name_;  // once the path is too long: the first KeptNameLength units after its last separator
  bool tooLong_ = false;
};

// Positions are 1-based in the file format; position 2 is the second unit of a line. Each test stands alone, so
// one line may match more than one of them. The path is the whole rest of the line from position 5: an earlier
// build cut it at 200 characters and so named another file when a path was longer.
//
// Takes the lines in pieces as they are decoded. A line's kind shows in its first three units, so only its first
// four are kept; the rest is kept only for a path line, in its bounded form.
class StreamingClassifier {
 public:
  explicit StreamingClassifier(std::size_t longestPath) : path_(longestPath) {}

  // More of the current line.
  void Append(std::u16string_view units) {
    while (startLength_ < start_.size() && !units.empty()) {
      start_[startLength_++] = units.front();
      units.remove_prefix(1);
    }
    if (!units.empty() && IsPathLine()) path_.Append(units);
  }

  void EndLine() {
    if (At(2, u'K')) plan_.KillRunning = true;
    if (At(2, u'R')) plan_.LaunchAfter = true;
    if (At(2, u'O') && At(3, u'R')) path_.MoveTo(plan_.SourcePath);
    if (At(2, u'D') && At(3, u'E')) path_.MoveTo(plan_.TargetPath);
    if (At(2, u'V')) plan_.NotifyUser = true;
    path_.Clear();
    startLength_ = 0;
  }

  UpdatePlan Finish() && { return std::move(plan_); }

 private:
  // A line too short for a position fails the test of it.
  bool At(std::size_t position, char16_t expected) const {
    return startLength_ >= position && start_[position - 1] == expected;
  }

  bool IsPathLine() const { return (At(2, u'O') && At(3, u'R')) || (At(2, u'D') && At(3, u'E')); }

  UpdatePlan plan_;
  std::array<char16_t, 4> start_{};
  std::size_t startLength_ = 0;
  BoundedPathBuilder path_;
};

}  // namespace

std::u16string InstructionFilePath(std::u16string_view executablePath) {
  return ExtractFilePath(executablePath) + std::u16string(InstructionFileName);
}

std::u16string DecodeInstructionText(std::string_view bytes,
                                     const std::function<std::u16string(std::string_view)>& decodeAnsi) {
  const DetectedEncoding encoding = DetectEncoding(bytes.substr(0, LongestMark));
  const std::string_view text = bytes.substr(encoding.MarkLength);
  std::u16string out;
  switch (encoding.Kind) {
    case Encoding::Utf8:
      out.reserve(text.size());
      DecodeUtf8(text, true, out);
      return out;
    case Encoding::Utf16Le:
    case Encoding::Utf16Be:
      out.reserve(text.size() / 2);
      DecodeUtf16(text, encoding.Kind == Encoding::Utf16Be, true, out);
      return out;
    case Encoding::Ansi:
      break;
  }
  return decodeAnsi(text);
}

std::vector<std::u16string> SplitLines(std::u16string_view text) {
  std::vector<std::u16string> lines;
  ForEachLine(text, [&](std::u16string_view line) { lines.emplace_back(line); });
  return lines;
}

std::u16string BoundedPath(std::u16string_view path, std::size_t longestPath) {
  if (path.size() <= longestPath) return std::u16string(path);
  std::u16string name = ExtractFileName(path);
  if (name.size() > KeptNameLength) name.resize(KeptNameLength);
  return std::u16string(path.substr(0, longestPath)) + u'\\' + name;
}

UpdatePlan ClassifyLines(const std::vector<std::u16string>& lines, std::size_t longestPath) {
  UpdatePlan plan;
  // Views into the lines, copied once at the end: only the last path of each kind counts.
  std::u16string_view source;
  std::u16string_view target;
  for (const std::u16string_view line : lines) {
    auto at = [&](std::size_t position, char16_t expected) {
      return line.size() >= position && line[position - 1] == expected;
    };
    const std::u16string_view rest = line.size() > 4 ? line.substr(4) : std::u16string_view();
    if (at(2, u'K')) plan.KillRunning = true;
    if (at(2, u'R')) plan.LaunchAfter = true;
    if (at(2, u'O') && at(3, u'R')) source = rest;
    if (at(2, u'D') && at(3, u'E')) target = rest;
    if (at(2, u'V')) plan.NotifyUser = true;
  }
  plan.SourcePath = BoundedPath(source, longestPath);
  plan.TargetPath = BoundedPath(target, longestPath);
  return plan;
}

// Bytes are decoded as they come; what ends a piece without ending a character (or, at the very start, without
// showing yet whether a byte-order mark begins the file) waits in `pending_` for the next piece.
class InstructionReader::State {
 public:
  State(AnsiDecoder decodeAnsi, std::size_t longestPath)
      : decodeAnsi_(std::move(decodeAnsi)), lines_(longestPath) {}

  void Add(std::string_view bytes) {
    if (!encoding_) {
      pending_.append(bytes);
      if (pending_.size() < LongestMark) return;
      Detect();
      bytes = {};
    }
    Decode(bytes, false);
  }

  UpdatePlan Finish() {
    if (!encoding_) Detect();
    Decode({}, true);
    lines_.EndLine();  // a last line without a line break; after one, an empty line that changes nothing
    return std::move(lines_).Finish();
  }

 private:
  void Detect() {
    const DetectedEncoding detected = DetectEncoding(std::string_view(pending_).substr(0, LongestMark));
    encoding_ = detected.Kind;
    pending_.erase(0, detected.MarkLength);
  }

  void Decode(std::string_view bytes, bool last) {
    std::string_view input = bytes;
    if (!pending_.empty()) {
      pending_.append(bytes);
      input = pending_;
    }
    text_.clear();
    std::size_t used = input.size();
    switch (*encoding_) {
      case Encoding::Utf8:
        used = DecodeUtf8(input, last, text_);
        break;
      case Encoding::Utf16Le:
      case Encoding::Utf16Be:
        used = DecodeUtf16(input, *encoding_ == Encoding::Utf16Be, last, text_);
        break;
      case Encoding::Ansi:
        if (!input.empty()) {
          AnsiPiece piece = decodeAnsi_(input, last);
          text_ = std::move(piece.Text);
          used = std::min(piece.Used, input.size());
        }
        break;
    }
    if (pending_.empty()) {
      pending_.assign(input.substr(used));
    } else {
      pending_.erase(0, used);
    }
    SplitIntoLines(text_);
  }

  // CR LF, LF and CR each end a line. Each CR and each LF is taken as the end of one here: between the two of a
  // CR LF that makes an empty line, which marks nothing, so the plan is the same, and no CR that ends one piece
  // needs to wait for the next.
  void SplitIntoLines(std::u16string_view text) {
    for (;;) {
      std::size_t end = 0;
      while (end < text.size() && text[end] != u'\r' && text[end] != u'\n') ++end;
      lines_.Append(text.substr(0, end));
      if (end == text.size()) return;
      lines_.EndLine();
      text.remove_prefix(end + 1);
    }
  }

  AnsiDecoder decodeAnsi_;
  std::optional<Encoding> encoding_;
  std::string pending_;
  std::u16string text_;  // the text of the current piece, its buffer kept for the next
  StreamingClassifier lines_;
};

InstructionReader::InstructionReader(AnsiDecoder decodeAnsi, std::size_t longestPath)
    : state_(std::make_unique<State>(std::move(decodeAnsi), longestPath)) {}

InstructionReader::~InstructionReader() = default;

void InstructionReader::Add(std::string_view bytes) { state_->Add(bytes); }

UpdatePlan InstructionReader::Finish() { return state_->Finish(); }

ReadResult ReadUpdatePlan(Platform& platform) {
  ReadResult result;
  result.Path = InstructionFilePath(platform.ExecutablePath());
  InstructionReader reader([&](std::string_view bytes, bool last) { return platform.DecodeAnsi(bytes, last); });
  ContentDigester digester;
  result.Error = platform.ReadFileInPieces(result.Path, [&](std::string_view piece) {
    digester.Add(piece);
    reader.Add(piece);
  });
  if (result.Error == win_error::Success) {
    result.Plan = reader.Finish();
    result.Digest = digester.Result();
  }
  return result;
}

}  // namespace quiven
