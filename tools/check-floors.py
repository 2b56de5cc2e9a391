#!/usr/bin/env python3
"""Checks that every project include goes down the floors, never up or sideways.

Floors, lowest first: core; overlay; platform; the features (postprocess, then dictation,
then models; service on its own); app. A folder may include its own files and those of the
folders listed for it below. Tests and benchmarks may include anything. Prints each
offending include and exits 1 when there is one.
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
    return 1 if bad else 0


if __name__ == "__main__":
    sys.exit(main())
