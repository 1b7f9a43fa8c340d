#pragma once
// Decoding of multi-byte text (the ANSI code page) into UTF-16. Kept apart from Win32Platform so that the
// splitting of very large inputs can be tried with small pieces.

#include <cstddef>
#include <string>
#include <string_view>

namespace quiven::win32 {

// MultiByteToWideChar counts in int; a larger input is decoded in pieces of at most `maxPiece` bytes
// (at least 4), each ending on a character boundary of `codePage` so that no character is split in two.
std::u16string DecodeMultiByte(unsigned codePage, std::string_view bytes, std::size_t maxPiece);

}  // namespace quiven::win32
