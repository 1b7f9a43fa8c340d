#pragma once
// Decoding of multi-byte text (the ANSI code page) into UTF-16. Kept apart from Win32Platform so that the
// splitting of very large inputs can be tried with small pieces.

#include <cstddef>
#include <string>
#include <string_view>

#include "platform/Platform.h"

namespace quiven::win32 {

// MultiByteToWideChar counts in int; a larger input is decoded in pieces of at most `maxPiece` bytes
// (at least 4), each ending on a character boundary of `codePage` so that no character is split in two.
std::u16string DecodeMultiByte(unsigned codePage, std::string_view bytes, std::size_t maxPiece);

// The length of the longest start of `bytes` that ends between two characters of `codePage`, for text of which
// more may follow: all of `bytes` unless they end with the first bytes of a character. `bytes` must begin at
// the start of a character. Code pages of one byte, of up to two (lead and trail) and UTF-8 are known; the ANSI
// code page of Windows is always one of them.
std::size_t CompleteCharacters(unsigned codePage, std::string_view bytes);

// Platform::DecodeAnsi in `codePage`: the longest start of `bytes` that ends between two characters, decoded, and
// how many bytes that was; the rest waits for the piece that completes it. With `last`, every byte is decoded.
AnsiPiece DecodePiece(unsigned codePage, std::string_view bytes, bool last);

}  // namespace quiven::win32
