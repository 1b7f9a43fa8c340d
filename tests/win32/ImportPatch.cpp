#include "tests/win32/ImportPatch.h"

#include <cstring>
#include <mutex>
#include <set>
#include <stdexcept>
#include <string>

#include "platform/win32/ScopedHandle.h"

namespace quiven::win32test {

namespace {

struct MadeUpAnswers {
  std::mutex Lock;
  std::set<std::string> Names;  // the functions a made-up answer stands for now
};

MadeUpAnswers& TheMadeUpAnswers() {
  static MadeUpAnswers answers;
  return answers;
}

}  // namespace

std::vector<ImportEntry*> ImportEntriesOf(const char* name) {
  auto* const base = reinterpret_cast<unsigned char*>(GetModuleHandleW(nullptr));
  const auto& dos = *reinterpret_cast<const IMAGE_DOS_HEADER*>(base);
  const auto& headers = *reinterpret_cast<const IMAGE_NT_HEADERS*>(base + dos.e_lfanew);
  const IMAGE_DATA_DIRECTORY& imports = headers.OptionalHeader.DataDirectory[IMAGE_DIRECTORY_ENTRY_IMPORT];
  std::vector<ImportEntry*> entries;
  if (imports.VirtualAddress == 0) return entries;
  for (auto* dll = reinterpret_cast<const IMAGE_IMPORT_DESCRIPTOR*>(base + imports.VirtualAddress); dll->Name != 0;
       ++dll) {
    // The names are in the lookup table; the loader overwrites only the address table beside it.
    if (dll->OriginalFirstThunk == 0) continue;
    const auto* lookup = reinterpret_cast<const IMAGE_THUNK_DATA*>(base + dll->OriginalFirstThunk);
    auto* address = reinterpret_cast<IMAGE_THUNK_DATA*>(base + dll->FirstThunk);
    for (; lookup->u1.AddressOfData != 0; ++lookup, ++address) {
      if (IMAGE_SNAP_BY_ORDINAL(lookup->u1.Ordinal)) continue;
      const auto& byName = *reinterpret_cast<const IMAGE_IMPORT_BY_NAME*>(base + lookup->u1.AddressOfData);
      if (std::strcmp(reinterpret_cast<const char*>(byName.Name), name) == 0) entries.push_back(&address->u1.Function);
    }
  }
  return entries;
}

void Overwrite(ImportEntry* entry, ImportEntry value) {
  // The loader may have made the table's page read-only once it was filled.
  DWORD protection = 0;
  if (!VirtualProtect(entry, sizeof *entry, PAGE_READWRITE, &protection)) {
    throw std::runtime_error("cannot make an import entry writable, error " + std::to_string(GetLastError()));
  }
  *entry = value;
  VirtualProtect(entry, sizeof *entry, protection, &protection);
}

void ClaimMadeUpAnswer(const char* name) {
  MadeUpAnswers& answers = TheMadeUpAnswers();
  const std::lock_guard<std::mutex> lock(answers.Lock);
  if (!answers.Names.insert(name).second) {
    throw std::logic_error(std::string("two made-up answers for ") + name + " cannot stand together");
  }
}

void ReleaseMadeUpAnswer(const char* name) {
  MadeUpAnswers& answers = TheMadeUpAnswers();
  const std::lock_guard<std::mutex> lock(answers.Lock);
  answers.Names.erase(name);
}

std::optional<FileId> KernelFileIdOf(HANDLE file) {
  static auto* const get = KernelFunction<decltype(::GetFileInformationByHandle)>("GetFileInformationByHandle");
  BY_HANDLE_FILE_INFORMATION info{};
  if (get == nullptr || !get(file, &info)) return std::nullopt;
  return FileId{info.dwVolumeSerialNumber, info.nFileIndexHigh, info.nFileIndexLow};
}

std::optional<FileId> KernelFileIdOf(LPCWSTR path, DWORD flags) {
  static auto* const open = KernelFunction<decltype(::CreateFileW)>("CreateFileW");
  if (path == nullptr || open == nullptr) return std::nullopt;
  const ScopedHandle file(open(path, 0, FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE, nullptr,
                               OPEN_EXISTING, FILE_FLAG_BACKUP_SEMANTICS | flags, nullptr));
  return file.IsValid() ? KernelFileIdOf(file.Get()) : std::nullopt;
}

}  // namespace quiven::win32test
