#pragma once
// The forms in which a path is handed to Windows' file calls. Portable: the rules are Windows', the code is not.

#include <string>
#include <string_view>

namespace quiven {

// The extended-length form of a full path as Windows resolves it (GetFullPathNameW): "C:\Apps\App.exe" becomes
// "\\?\C:\Apps\App.exe" and "\\server\share\App.exe" becomes "\\?\UNC\server\share\App.exe". In that form
// Windows takes the path literally and the old limit of 260 characters does not apply, so a target near the
// limit and the longer name of its temporary copy can both be reached. A path already in a literal or device form
// ("\\?\", "\\.\", "\??\") and anything that is not a full drive or network path is returned as it stands.
std::u16string ExtendedLengthPath(std::u16string_view fullPath);

// The root of the drive ("C:\") that a full path lies on, in whichever form Windows' file calls take it ("C:\...",
// "\\?\C:\...", "\??\C:\..."). Empty for a network path ("\\server\share\...", "\\?\UNC\...") and for anything
// that names no drive letter (a device, a volume by its GUID).
std::u16string DriveRootOf(std::u16string_view fullPath);

}  // namespace quiven
