/*
 * Splits paths at the last separator found from the end; folder and name share one search, so
 * joined they give back the whole path.
 */
#include "engine/FileNames.h"

namespace quiven {

namespace {

std::u16string_view::size_type LastSeparator(std::u16string_view path) { return path.find_last_of(u"\\:"); }

}  // namespace

// Must accept the same units as LastSeparator: streamed paths are cut with this test, whole ones
// with ExtractFileName, and both must yield the same name.
bool IsSeparator(char16_t unit) { return unit == u'\\' || unit == u':'; }

std::u16string ExtractFilePath(std::u16string_view path) {
  const auto separator = LastSeparator(path);
  return separator == std::u16string_view::npos ? std::u16string() : std::u16string(path.substr(0, separator + 1));
}

std::u16string ExtractFileName(std::u16string_view path) {
  const auto separator = LastSeparator(path);
  return std::u16string(separator == std::u16string_view::npos ? path : path.substr(separator + 1));
}

std::size_t NameStart(std::u16string_view path) {
  const auto separator = path.find_last_of(u"\\/:");
  // For "C:\a/b.exe" this gives 5, the start of "b.exe", where ExtractFileName gives "a/b.exe".
  return separator == std::u16string_view::npos ? 0 : separator + 1;
}

std::u16string UpperCase(std::u16string_view text) {
  std::u16string out(text);
  for (char16_t& unit : out) {
    // Changes units in place, so the length and every offset stay valid.
    if (unit >= u'a' && unit <= u'z') unit = static_cast<char16_t>(unit - (u'a' - u'A'));
  }
  return out;
}

}  // namespace quiven
