#pragma once
// The instruction file "Quiven.lst" and the plan read from it.

#include <cstddef>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "platform/Platform.h"

namespace quiven {

inline constexpr std::u16string_view InstructionFileName = u"Quiven.lst";

struct UpdatePlan {
  bool KillRunning = false;
  bool LaunchAfter = false;
  bool NotifyUser = false;
  std::u16string SourcePath;
  std::u16string TargetPath;

  friend bool operator==(const UpdatePlan&, const UpdatePlan&) = default;
};

// The instruction file's full path: the executable's folder followed by InstructionFileName.
std::u16string InstructionFilePath(std::u16string_view executablePath);

// The instruction file is read as it streams, in memory that does not grow with the file: a damaged disk or a
// caller's bug may leave one of any size. The functions on whole texts below give the same results and serve as
// the plain statement of the rules that the streaming reader is checked against.

// Decodes the instruction file's bytes: a UTF-8, UTF-16 LE or UTF-16 BE byte-order mark selects that encoding,
// otherwise `decodeAnsi` is used. Invalid sequences become U+FFFD; an odd trailing byte of UTF-16 is dropped.
std::u16string DecodeInstructionText(std::string_view bytes,
                                     const std::function<std::u16string(std::string_view)>& decodeAnsi);
// Splits text into lines at CR LF, LF or CR. A final line break does not start another line.
std::vector<std::u16string> SplitLines(std::u16string_view text);
// The form in which a plan keeps a path read from the file: the path itself when Windows could open one so long
// (at most `longestPath` units). A longer one names no file, so it is kept as its first `longestPath` units, a
// backslash and its file name, which is all that still counts: the result is longer than any path Windows opens,
// and its file name is the path's own (cut to 256 units, one more than any file's name has, when longer).
std::u16string BoundedPath(std::u16string_view path, std::size_t longestPath = LongestPath);
// Classifies the lines by their characters at fixed positions (1-based): K, R, V at position 2 set the flags;
// OR or DE at positions 2-3 give the source or target path, the whole rest of the line from position 5 (in its
// BoundedPath form). Case-sensitive; positions 1 and 4 are never looked at; the last path line of each kind wins.
UpdatePlan ClassifyLines(const std::vector<std::u16string>& lines, std::size_t longestPath = LongestPath);

// Decodes the bytes of an instruction file and classifies its lines as they come, in pieces split anywhere:
// a byte-order mark, a character or a line break may straddle two pieces. The plan is exactly that of
// ClassifyLines(SplitLines(DecodeInstructionText(all bytes))). It holds a few bytes of a split character, the
// first four characters of the current line, and the paths, each at most `longestPath` units and a file name.
class InstructionReader {
 public:
  // Decodes ANSI text as Platform::DecodeAnsi does.
  using AnsiDecoder = std::function<AnsiPiece(std::string_view bytes, bool last)>;

  explicit InstructionReader(AnsiDecoder decodeAnsi, std::size_t longestPath = LongestPath);
  ~InstructionReader();
  InstructionReader(const InstructionReader&) = delete;
  InstructionReader& operator=(const InstructionReader&) = delete;

  // The next bytes of the file.
  void Add(std::string_view bytes);
  // The plan, once every byte has been added.
  UpdatePlan Finish();

 private:
  class State;
  std::unique_ptr<State> state_;
};

struct ReadResult {
  std::optional<UpdatePlan> Plan;  // absent when the file could not be read
  std::u16string Path;             // the instruction file's full path
  WinError Error = win_error::Success;
  // What the file held as it was read: the run removes it at the end only while it still holds exactly that.
  std::optional<ContentDigest> Digest;
};

// Reads the instruction file beside the running executable into a plan.
ReadResult ReadUpdatePlan(Platform& platform);

}  // namespace quiven
