#!/usr/bin/env python3
"""Checks that every project include goes down the floors, never up or sideways.

Floors, lowest first: core; overlay; platform; the features (postprocess, then dictation,
then models; service on its own); app. A folder may include its own files and those of the
folders listed for it below. Tests and benchmarks may include anything. Prints each
offending include and exits 1 when there is one.

Also checks that no project header is named like a Windows system header (compared without
case, as Windows does): a build with a project folder on its include path would take the
project's file for the system's.
"""
import pathlib
import re
import sys

ALLOWED = {
    "core": set(),
    "overlay": {"core"},
    "platform": {"core", "overlay"},
    "postprocess": {"core"},
    "dictation": {"core", "postprocess"},
    "models": {"core", "postprocess", "dictation"},
    "service": {"core"},
    "app": {"core", "overlay", "platform", "postprocess", "dictation", "models", "service"},
}

WINDOWS_HEADERS = {
    "windows.h", "windef.h", "winbase.h", "winuser.h", "wingdi.h", "winnt.h", "winerror.h",
    "winsock2.h", "ws2tcpip.h", "shellapi.h", "shlobj.h", "objbase.h", "commctrl.h",
    "dwmapi.h", "mmsystem.h", "process.h", "io.h", "direct.h", "tchar.h", "intrin.h",
}

INCLUDE = re.compile(r'^\s*#\s*include\s+"([^"/]+)/[^"]+"', re.M)


def main() -> int:
    top = pathlib.Path(sys.argv[1] if len(sys.argv) > 1 else ".")
    bad = []
    for folder, allowed in ALLOWED.items():
        for path in sorted((top / folder).rglob("*")):
            if path.suffix not in {".h", ".cpp", ".mm"}:
                continue
            for target in INCLUDE.findall(path.read_text(encoding="utf-8", errors="replace")):
                if target != folder and target not in allowed and target in ALLOWED:
                    bad.append(f"{path.relative_to(top)} includes {target}/")
    for line in bad:
        print(line)
    print(f"{len(bad)} includes against the floors")
    clashes = [
        str(path.relative_to(top))
        for folder in ALLOWED
        for path in sorted((top / folder).rglob("*.h"))
        if path.name.lower() in WINDOWS_HEADERS
    ]
    for name in clashes:
        print(f"{name} has the name of a Windows system header")
    return 1 if bad or clashes else 0


if __name__ == "__main__":
    sys.exit(main())
