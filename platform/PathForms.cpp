#include "platform/PathForms.h"

namespace quiven {

namespace {

bool IsDriveLetter(char16_t unit) { return (unit >= u'A' && unit <= u'Z') || (unit >= u'a' && unit <= u'z'); }

}  // namespace

std::u16string ExtendedLengthPath(std::u16string_view fullPath) {
  // Already literal ("\\?\"), a device ("\\.\"), or the object manager's own form ("\??\"): never touched.
  if (fullPath.starts_with(u"\\\\?\\") || fullPath.starts_with(u"\\\\.\\") || fullPath.starts_with(u"\\??\\")) {
    return std::u16string(fullPath);
  }
  // "C:\...": a drive and its root.
  if (fullPath.size() >= 3 && IsDriveLetter(fullPath[0]) && fullPath[1] == u':' && fullPath[2] == u'\\') {
    return u"\\\\?\\" + std::u16string(fullPath);
  }
  // "\\server\share\...": a network share; "\\" followed by a separator names no server.
  if (fullPath.size() >= 3 && fullPath.starts_with(u"\\\\") && fullPath[2] != u'\\') {
    return u"\\\\?\\UNC\\" + std::u16string(fullPath.substr(2));
  }
  return std::u16string(fullPath);
}

std::u16string DriveRootOf(std::u16string_view fullPath) {
  for (const std::u16string_view literal : {u"\\\\?\\", u"\\??\\"}) {
    if (fullPath.starts_with(literal)) {
      fullPath.remove_prefix(literal.size());
      break;
    }
  }
  if (fullPath.size() >= 3 && IsDriveLetter(fullPath[0]) && fullPath[1] == u':' && fullPath[2] == u'\\') {
    return std::u16string(fullPath.substr(0, 3));
  }
  return {};
}

}  // namespace quiven
