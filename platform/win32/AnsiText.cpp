#include "platform/win32/AnsiText.h"

#include <windows.h>

#include <algorithm>
#include <climits>

namespace quiven::win32 {
namespace {

static_assert(sizeof(wchar_t) == sizeof(char16_t), "UTF-16 buffers are handed to the API as wchar_t");

bool IsUtf8Continuation(char byte) {
  return (static_cast<unsigned char>(byte) & 0xC0U) == 0x80U;
}

// The length of the longest prefix of `bytes`, at most `limit`, that ends between two characters.
std::size_t PieceLength(unsigned codePage, std::string_view bytes, std::size_t limit) {
  if (bytes.size() <= limit) {
    return bytes.size();
  }
  if (codePage == CP_UTF8) {
    // A UTF-8 character has at most three continuation bytes; step back over them.
    std::size_t end = limit;
    while (end > limit - 3 && IsUtf8Continuation(bytes[end])) {
      --end;
    }
    return end;
  }
  CPINFO info{};
  if (GetCPInfo(codePage, &info) && info.MaxCharSize == 1) {
    return limit;
  }
  // In double-byte code pages a trail byte can look like a lead byte, so a boundary can only be found by
  // walking from a known one.
  std::size_t end = 0;
  while (end < limit) {
    const std::size_t step = IsDBCSLeadByteEx(codePage, static_cast<BYTE>(bytes[end])) ? 2 : 1;
    if (end + step > limit) {
      break;
    }
    end += step;
  }
  return end;
}

void AppendDecoded(unsigned codePage, std::string_view piece, std::u16string& out) {
  const int inLength = static_cast<int>(piece.size());
  const int needed = MultiByteToWideChar(codePage, 0, piece.data(), inLength, nullptr, 0);
  if (needed <= 0) {
    return;
  }
  const std::size_t start = out.size();
  out.resize(start + static_cast<std::size_t>(needed));
  // wchar_t and char16_t are both UTF-16 code units on Windows; the API writes straight into the string.
  const int written = MultiByteToWideChar(codePage, 0, piece.data(), inLength,
                                          reinterpret_cast<wchar_t*>(out.data() + start), needed);
  out.resize(start + static_cast<std::size_t>(std::max(written, 0)));
}

}  // namespace

std::size_t CompleteCharacters(unsigned codePage, std::string_view bytes) {
  const std::size_t size = bytes.size();
  if (codePage == CP_UTF8) {
    // The last byte that is no continuation byte, at most three back, and the length its sequence announces.
    std::size_t continuations = 0;
    while (continuations < 3 && continuations < size && IsUtf8Continuation(bytes[size - 1 - continuations])) {
      ++continuations;
    }
    if (continuations == size) {
      return size;  // continuation bytes without a lead: each is a character of its own (U+FFFD)
    }
    const auto lead = static_cast<unsigned char>(bytes[size - 1 - continuations]);
    const std::size_t length = lead >= 0xF0 ? 4 : lead >= 0xE0 ? 3 : lead >= 0xC0 ? 2 : 1;
    return length > continuations + 1 ? size - 1 - continuations : size;
  }
  CPINFO info{};
  if (GetCPInfo(codePage, &info) && info.MaxCharSize == 1) {
    return size;
  }
  // A byte that cannot lead ends a character (alone or as a trail), so a boundary follows it; the lead-range
  // bytes after it pair up as lead and trail. An odd one out at the end is a lead whose trail is still to come.
  std::size_t leads = 0;
  while (leads < size && IsDBCSLeadByteEx(codePage, static_cast<BYTE>(bytes[size - 1 - leads]))) {
    ++leads;
  }
  return leads % 2 == 1 ? size - 1 : size;
}

std::u16string DecodeMultiByte(unsigned codePage, std::string_view bytes, std::size_t maxPiece) {
  const std::size_t limit = std::clamp<std::size_t>(maxPiece, 4, INT_MAX);
  std::u16string out;
  while (!bytes.empty()) {
    std::size_t length = PieceLength(codePage, bytes, limit);
    if (length == 0) {
      length = std::min(bytes.size(), limit);  // cannot happen for a sane code page; never loop for ever
    }
    AppendDecoded(codePage, bytes.substr(0, length), out);
    bytes.remove_prefix(length);
  }
  return out;
}

AnsiPiece DecodePiece(unsigned codePage, std::string_view bytes, bool last) {
  const std::size_t used = last ? bytes.size() : CompleteCharacters(codePage, bytes);
  return {DecodeMultiByte(codePage, bytes.substr(0, used), INT_MAX), used};
}

}  // namespace quiven::win32
