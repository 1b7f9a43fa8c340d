#!/usr/bin/env python3
"""Checks what a built Quiven.exe carries, from outside: the kind of executable, the DLLs it needs, and the
manifest, version record and icon that the resource compiler was asked to embed. A link or resource step that
silently drops one of them (MinGW ignores a .manifest given as a source; a non-static link needs libstdc++ DLLs
that no Windows machine has) is only seen here.

usage: inspect_exe.py --machine x86|x64 --version 1.0.0.0 Quiven.exe
"""

import argparse
import pathlib
import struct
import sys
import xml.etree.ElementTree as ElementTree

import pefile

MACHINES = {
    "x86": (pefile.MACHINE_TYPE["IMAGE_FILE_MACHINE_I386"], pefile.OPTIONAL_HEADER_MAGIC_PE, "PE32 i386"),
    "x64": (pefile.MACHINE_TYPE["IMAGE_FILE_MACHINE_AMD64"], pefile.OPTIONAL_HEADER_MAGIC_PE_PLUS, "PE32+ x86-64"),
}

# DLLs that every Windows from Vista on has in System32. Anything else (libstdc++-6, libgcc_s_*, libwinpthread-1)
# would have to travel with the executable, and the program would not start without it.
SYSTEM_DLLS = {
    "kernel32.dll", "user32.dll", "gdi32.dll", "shell32.dll", "ole32.dll", "oleaut32.dll", "advapi32.dll",
    "comctl32.dll", "comdlg32.dll", "shlwapi.dll", "msvcrt.dll", "ntdll.dll", "version.dll", "uxtheme.dll",
}

# Functions of those DLLs that Windows Vista, the oldest system the manifest names, does not have: importing any
# of them stops the loader from starting the program there at all. Such a function must be looked up at run time.
# Not every later function, but those a program like this one reaches for: the DLL search of KB2533623 (missing
# from Vista and from an unpatched Windows 7), the DPI functions of Windows 8.1 and 10, and the kernel and file
# functions that Windows 7 and 8 added and that runtimes pick up.
NEWER_THAN_VISTA = {
    "kernel32.dll": {
        "SetDefaultDllDirectories", "AddDllDirectory", "RemoveDllDirectory",
        "GetSystemTimePreciseAsFileTime", "CreateFile2", "CopyFile2", "GetCurrentThreadStackLimits",
        "SetThreadDescription", "GetThreadDescription", "WaitOnAddress", "WakeByAddressSingle", "WakeByAddressAll",
        "InitializeSynchronizationBarrier", "EnterSynchronizationBarrier", "GetFileInformationByName",
        "TryAcquireSRWLockExclusive", "TryAcquireSRWLockShared", "GetActiveProcessorCount",
        "GetLogicalProcessorInformationEx", "PowerCreateRequest",
        "GetProcessMitigationPolicy", "SetProcessMitigationPolicy", "GetOverlappedResultEx",
        "CreateRemoteThreadEx", "GetFirmwareType", "PrefetchVirtualMemory",
    },
    "user32.dll": {
        "GetDpiForWindow", "GetDpiForSystem", "GetSystemMetricsForDpi", "AdjustWindowRectExForDpi",
        "SetThreadDpiAwarenessContext", "GetThreadDpiAwarenessContext", "SetProcessDpiAwarenessContext",
        "EnableNonClientDpiScaling", "GetWindowDpiAwarenessContext", "AreDpiAwarenessContextsEqual",
        "SystemParametersInfoForDpi", "LogicalToPhysicalPointForPerMonitorDPI", "GetPointerType",
        "ChangeWindowMessageFilterEx", "RegisterTouchWindow", "GetDisplayConfigBufferSizes",
    },
    "shcore.dll": {"GetDpiForMonitor", "SetProcessDpiAwareness", "GetProcessDpiAwareness", "GetScaleFactorForMonitor"},
    "shell32.dll": {"SHGetKnownFolderIDList", "SetCurrentProcessExplicitAppUserModelID"},
}

RT_ICON = pefile.RESOURCE_TYPE["RT_ICON"]
RT_GROUP_ICON = pefile.RESOURCE_TYPE["RT_GROUP_ICON"]
RT_MANIFEST = pefile.RESOURCE_TYPE["RT_MANIFEST"]
CREATEPROCESS_MANIFEST_RESOURCE_ID = 1

SUPPORTED_OS = {
    "{e2011457-1546-43c5-a5fe-008deee3d3f0}": "Windows Vista",
    "{35138b9a-5d96-4fbd-8e2d-a2440225f93a}": "Windows 7",
    "{4a2f28e3-53b9-4441-ba9c-d69d4a4a6e38}": "Windows 8",
    "{1f676c76-80e1-4239-95bb-83d0f6d0da78}": "Windows 8.1",
    "{8e0f7a12-bfb3-4fe8-b9a5-48fd50a15a9a}": "Windows 10",
}

ICON_SIZES = [16, 24, 32, 48, 256]

# The licence the executable names in its version record; its copyright line must be the one in LICENSE.
LICENSE_FILE = pathlib.Path(__file__).resolve().parents[2] / "LICENSE"
LICENSE_NAME = "MIT License"


class Checks:
    def __init__(self):
        self.failures = []
        self.passed = 0

    def expect(self, condition, what):
        if condition:
            self.passed += 1
        else:
            self.failures.append(what)


def resources(pe, type_id):
    """{name or id: data} of one resource type, first language of each."""
    found = {}
    if not hasattr(pe, "DIRECTORY_ENTRY_RESOURCE"):
        return found
    for type_entry in pe.DIRECTORY_ENTRY_RESOURCE.entries:
        if type_entry.id != type_id:
            continue
        for name_entry in type_entry.directory.entries:
            key = name_entry.id if name_entry.id is not None else str(name_entry.name)
            language = name_entry.directory.entries[0]
            found[key] = pe.get_data(language.data.struct.OffsetToData, language.data.struct.Size)
    return found


def check_kind(pe, machine, checks):
    expected_machine, expected_magic, label = MACHINES[machine]
    checks.expect(pe.FILE_HEADER.Machine == expected_machine and pe.OPTIONAL_HEADER.Magic == expected_magic,
                  f"not a {label} executable (machine {pe.FILE_HEADER.Machine:#x}, magic "
                  f"{pe.OPTIONAL_HEADER.Magic:#x})")
    checks.expect(pe.OPTIONAL_HEADER.Subsystem == pefile.SUBSYSTEM_TYPE["IMAGE_SUBSYSTEM_WINDOWS_GUI"],
                  f"subsystem {pe.OPTIONAL_HEADER.Subsystem} instead of the Windows GUI (a console would open)")


def check_imports(pe, checks):
    imported = sorted(entry.dll.decode().lower() for entry in getattr(pe, "DIRECTORY_ENTRY_IMPORT", []))
    foreign = [dll for dll in imported if dll not in SYSTEM_DLLS]
    checks.expect(imported and not foreign, f"imports DLLs that are not Windows' own: {foreign} (all: {imported})")
    checks.expect(not hasattr(pe, "DIRECTORY_ENTRY_DELAY_IMPORT"), "has delay-loaded imports")
    newer = sorted(
        f"{entry.dll.decode()}!{function.name.decode()}"
        for entry in getattr(pe, "DIRECTORY_ENTRY_IMPORT", [])
        for function in entry.imports
        if function.name and function.name.decode() in NEWER_THAN_VISTA.get(entry.dll.decode().lower(), ())
    )
    checks.expect(not newer, f"imports functions that Windows Vista lacks, so it would not start there: {newer}")
    # The loader also refuses a program whose header asks for a later system than the one it runs on.
    wanted = (pe.OPTIONAL_HEADER.MajorSubsystemVersion, pe.OPTIONAL_HEADER.MinorSubsystemVersion)
    checks.expect(wanted <= (6, 0), f"its header asks for Windows {wanted[0]}.{wanted[1]}, later than Vista (6.0)")


def local(tag):
    return tag.rsplit("}", 1)[-1]


def check_manifest(pe, checks):
    manifests = resources(pe, RT_MANIFEST)
    checks.expect(CREATEPROCESS_MANIFEST_RESOURCE_ID in manifests, "no application manifest (RT_MANIFEST #1)")
    if CREATEPROCESS_MANIFEST_RESOURCE_ID not in manifests:
        return
    root = ElementTree.fromstring(manifests[CREATEPROCESS_MANIFEST_RESOURCE_ID])
    elements = {}
    for element in root.iter():
        elements.setdefault(local(element.tag), []).append(element)

    def text_of(name):
        return [(element.text or "").strip() for element in elements.get(name, [])]

    levels = [(e.get("level"), e.get("uiAccess")) for e in elements.get("requestedExecutionLevel", [])]
    checks.expect(levels == [("asInvoker", "false")], f"execution level {levels}, wanted asInvoker without uiAccess")
    checks.expect(text_of("dpiAware") == ["True/PM"], f"dpiAware {text_of('dpiAware')}")
    checks.expect(text_of("dpiAwareness") == ["PerMonitorV2, PerMonitor"], f"dpiAwareness {text_of('dpiAwareness')}")
    checks.expect(text_of("longPathAware") == ["true"], f"longPathAware {text_of('longPathAware')}")
    controls = [e for e in elements.get("assemblyIdentity", [])
                if e.get("name") == "Microsoft.Windows.Common-Controls"]
    checks.expect(len(controls) == 1 and controls[0].get("version") == "6.0.0.0"
                  and controls[0].get("publicKeyToken") == "6595b64144ccf1df",
                  "no dependency on the Common Controls 6.0.0.0")
    listed = {e.get("Id", "").lower() for e in elements.get("supportedOS", [])}
    missing = [name for guid, name in SUPPORTED_OS.items() if guid not in listed]
    checks.expect(not missing, f"supportedOS lacks {missing}")


def check_kit_manifest(pe, checks):
    """A program of the test kit: the user's own rights and long paths, as Quiven.exe has them."""
    manifests = resources(pe, RT_MANIFEST)
    checks.expect(CREATEPROCESS_MANIFEST_RESOURCE_ID in manifests, "no application manifest (RT_MANIFEST #1)")
    if CREATEPROCESS_MANIFEST_RESOURCE_ID not in manifests:
        return
    root = ElementTree.fromstring(manifests[CREATEPROCESS_MANIFEST_RESOURCE_ID])
    levels = [(e.get("level"), e.get("uiAccess")) for e in root.iter() if local(e.tag) == "requestedExecutionLevel"]
    checks.expect(levels == [("asInvoker", "false")], f"execution level {levels}, wanted asInvoker without uiAccess")
    long_paths = [(e.text or "").strip() for e in root.iter() if local(e.tag) == "longPathAware"]
    checks.expect(long_paths == ["true"], f"longPathAware {long_paths}")


def check_version(pe, version, checks):
    fixed = pe.VS_FIXEDFILEINFO[0] if getattr(pe, "VS_FIXEDFILEINFO", None) else None
    checks.expect(fixed is not None, "no version record")
    if fixed is None:
        return
    numbers = [int(part) for part in version.split(".")]
    packed = ((numbers[0] << 16 | numbers[1]), (numbers[2] << 16 | numbers[3]))
    checks.expect((fixed.FileVersionMS, fixed.FileVersionLS) == packed, "FILEVERSION numbers differ")
    checks.expect((fixed.ProductVersionMS, fixed.ProductVersionLS) == packed, "PRODUCTVERSION numbers differ")

    tables = {}
    translations = []
    for file_info in pe.FileInfo[0]:
        if file_info.Key == b"StringFileInfo":
            for table in file_info.StringTable:
                tables[table.LangID.decode().upper()] = {k.decode(): v.decode() for k, v in table.entries.items()}
        elif file_info.Key == b"VarFileInfo":
            for var in file_info.Var:
                translations.extend(var.entry.values())
    strings = tables.get("040904E4")
    checks.expect(strings is not None, f"no string block 040904E4 (blocks: {sorted(tables)})")
    if strings is not None:
        expected = {"FileDescription": "Quiven", "ProductName": "Quiven", "FileVersion": version,
                    "ProductVersion": version}
        copyright_lines = [line.strip() for line in LICENSE_FILE.read_text(encoding="utf-8").splitlines()
                           if line.startswith("Copyright")]
        checks.expect(len(copyright_lines) == 1, f"{LICENSE_FILE} has {len(copyright_lines)} copyright lines")
        if len(copyright_lines) == 1:
            expected["LegalCopyright"] = f"{copyright_lines[0]}. {LICENSE_NAME}."
        for key, value in expected.items():
            checks.expect(strings.get(key) == value, f"{key} is {strings.get(key)!r}, wanted {value!r}")
    # pefile gives each pair as text: "0x0409 0x04e4".
    pairs = [tuple(int(number, 16) for number in str(t).split()) for t in translations]
    checks.expect(pairs == [(0x0409, 1252)], f"Translation is {translations}, wanted 0x0409, 1252")


def check_icon(pe, checks):
    groups = resources(pe, RT_GROUP_ICON)
    icons = resources(pe, RT_ICON)
    checks.expect(bool(groups), "no icon")
    if not groups:
        return
    # The first group is the executable's icon.
    group = groups[sorted(groups, key=lambda key: (isinstance(key, str), key))[0]]
    _, _, count = struct.unpack_from("<HHH", group, 0)
    sizes = []
    for index in range(count):
        width, height, _, _, _, bits, _, icon_id = struct.unpack_from("<BBBBHHIH", group, 6 + 14 * index)
        size = width or 256
        sizes.append(size)
        checks.expect(width == height and bits == 32, f"icon image {index} is {width}x{height}, {bits} bits")
        data = icons.get(icon_id)
        checks.expect(data is not None, f"icon image {size} missing (RT_ICON #{icon_id})")
        if data is None:
            continue
        # The 256 image as a bitmap would be 256 KiB, as big as the rest of the program: it must be a PNG.
        checks.expect(size != 256 or data.startswith(b"\x89PNG\r\n\x1a\n"), "icon image 256 is not a PNG")
        if data.startswith(b"\x89PNG\r\n\x1a\n"):
            png_width, png_height, png_depth, png_color = struct.unpack_from(">IIBB", data, 16)
            checks.expect((png_width, png_height, png_depth, png_color) == (size, size, 8, 6),
                          f"icon image {size} is a PNG of {png_width}x{png_height}, depth {png_depth}, "
                          f"colour type {png_color}, wanted 8-bit RGBA")
        else:
            _, bmp_width, bmp_height, _, bmp_bits = struct.unpack_from("<IiiHH", data, 0)
            checks.expect((bmp_width, bmp_height // 2, bmp_bits) == (size, size, 32),
                          f"icon image {size} is a bitmap of {bmp_width}x{bmp_height // 2}, {bmp_bits} bits")
    checks.expect(sorted(sizes) == ICON_SIZES, f"icon sizes {sorted(sizes)}, wanted {ICON_SIZES}")


def main():
    parser = argparse.ArgumentParser()
    parser.add_argument("--machine", choices=sorted(MACHINES), required=True)
    parser.add_argument("--version")
    # The test kit's programs: each must start wherever Quiven does (the build and the imports are checked), and each
    # program carries the kit's manifest.
    parser.add_argument("--starts-where-quiven-does", action="store_true")
    parser.add_argument("executable", nargs="+")
    arguments = parser.parse_args()
    if not arguments.starts_where_quiven_does and (len(arguments.executable) != 1 or not arguments.version):
        parser.error("Quiven.exe is checked alone, with --version")

    failed = 0
    for executable in arguments.executable:
        pe = pefile.PE(executable)
        checks = Checks()
        if arguments.starts_where_quiven_does:
            expected_machine = MACHINES[arguments.machine][0]
            checks.expect(pe.FILE_HEADER.Machine == expected_machine,
                          f"built for machine {pe.FILE_HEADER.Machine:#x}, not {arguments.machine}")
            check_imports(pe, checks)
            if pe.is_exe():
                check_kit_manifest(pe, checks)
        else:
            check_kind(pe, arguments.machine, checks)
            check_imports(pe, checks)
            check_manifest(pe, checks)
            check_version(pe, arguments.version, checks)
            check_icon(pe, checks)
        for failure in checks.failures:
            print(f"FAIL: {executable}: {failure}")
        print(f"{executable}: {checks.passed} checks passed, {len(checks.failures)} failed")
        failed += len(checks.failures)
    return 1 if failed else 0


if __name__ == "__main__":
    sys.exit(main())
