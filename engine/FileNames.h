#pragma once
// The names of files in paths: where a file name begins, the folder and the name of a path, and names compared
// the way Windows compares them. The reader, staging and the run all need them, and must agree.

#include <cstddef>
#include <string>
#include <string_view>

namespace quiven {

// The longest file name (one part of a path) that Windows' file systems hold, in UTF-16 units; a process's image
// name is one.
inline constexpr std::size_t LongestFileName = 255;

// '\' and ':' end a folder: "C:App.exe" names App.exe on drive C just as "C:\App.exe" does. This is how the
// string routines that callers of Quiven know split a path, and so the paths of the instruction file are read:
// a '/' there is part of the name.
bool IsSeparator(char16_t unit);

// The text up to and including the last '\' or ':' (empty when neither occurs).
std::u16string ExtractFilePath(std::u16string_view path);
// The text after the last '\' or ':' (the whole text when neither occurs).
std::u16string ExtractFileName(std::u16string_view path);

// Where the file name begins in a path as Windows opens it, which reads '/' as '\' too: after the last '\',
// '/' or ':' (0 when none occurs). The folder of a file that Quiven touches is what comes before.
std::size_t NameStart(std::u16string_view path);

// ASCII letters a to z made upper case; every other code unit unchanged. Two names that are equal in this form
// are one name to Windows' file systems as Quiven compares them (and to its process list).
std::u16string UpperCase(std::u16string_view text);

}  // namespace quiven
