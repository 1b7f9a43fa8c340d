#pragma once
// The instruction file "Quiven.lst" and the plan read from it.

#include <functional>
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

// The text up to and including the last '\' or ':' (empty when neither occurs).
std::u16string ExtractFilePath(std::u16string_view path);
// The text after the last '\' or ':' (the whole text when neither occurs).
std::u16string ExtractFileName(std::u16string_view path);
// ASCII letters a to z made upper case; every other code unit unchanged.
std::u16string UpperCase(std::u16string_view text);

// The instruction file's full path: the executable's folder followed by InstructionFileName.
std::u16string InstructionFilePath(std::u16string_view executablePath);

// Decodes the instruction file's bytes: a UTF-8, UTF-16 LE or UTF-16 BE byte-order mark selects that encoding,
// otherwise `decodeAnsi` is used. Invalid sequences become U+FFFD; an odd trailing byte of UTF-16 is dropped.
std::u16string DecodeInstructionText(std::string_view bytes,
                                     const std::function<std::u16string(std::string_view)>& decodeAnsi);
// Splits text into lines at CR LF, LF or CR. A final line break does not start another line.
std::vector<std::u16string> SplitLines(std::u16string_view text);
// Classifies the lines by their characters at fixed positions (1-based): K, R, V at position 2 set the flags;
// OR or DE at positions 2-3 give the source or target path, the whole rest of the line from position 5.
// Case-sensitive; positions 1 and 4 are never looked at; the last path line of each kind wins.
UpdatePlan ClassifyLines(const std::vector<std::u16string>& lines);

struct ReadResult {
  std::optional<UpdatePlan> Plan;  // absent when the file could not be read
  std::u16string Path;             // the instruction file's full path
  WinError Error = win_error::Success;
};

// Reads the instruction file beside the running executable into a plan.
ReadResult ReadUpdatePlan(Platform& platform);

}  // namespace quiven
