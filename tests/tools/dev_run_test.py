#!/usr/bin/env python3
"""`./dev run` builds the program and its page only, says what it does, then starts VESK.

Runs a copy of `dev` in a scratch folder, as if inside the build environment, with `cmake`
replaced by a script that records its arguments and the program by one that records that it
started. Exits 1 with the reason when something is wrong.
"""
import os
import pathlib
import shutil
import subprocess
import sys
import tempfile


def main() -> int:
    source = pathlib.Path(sys.argv[1])
    with tempfile.TemporaryDirectory() as scratch:
        top = pathlib.Path(scratch) / "tree"
        (top / "build").mkdir(parents=True)
        shutil.copy(source / "dev", top / "dev")
        shutil.copytree(source / "tools", top / "tools")
        (top / "build" / "build.ninja").write_text("")  # configured already
        bin_dir = pathlib.Path(scratch) / "bin"
        bin_dir.mkdir()
        calls = pathlib.Path(scratch) / "cmake-calls"
        started = pathlib.Path(scratch) / "started"
        (bin_dir / "cmake").write_text(f'#!/bin/sh\necho "$*" >>"{calls}"\n')
        (top / "build" / "vesk").write_text(f'#!/bin/sh\necho started >"{started}"\n')
        for f in (bin_dir / "cmake", top / "build" / "vesk"):
            f.chmod(0o755)
        env = dict(os.environ, PATH=f"{bin_dir}:{os.environ['PATH']}", VESK_IN_ROOT="1", DISPLAY=":0")
        env.pop("WAYLAND_DISPLAY", None)
        run = subprocess.run([str(top / "dev"), "run"], env=env, capture_output=True, text=True, timeout=60)
        problems = []
        if run.returncode != 0:
            problems.append(f"./dev run ended with {run.returncode}")
        builds = calls.read_text().splitlines() if calls.exists() else []
        if len(builds) != 1 or not builds[0].startswith("--build ") or not builds[0].endswith(" --target vesk"):
            problems.append(f"cmake was asked for {builds}, not one build of the target vesk alone")
        if "building VESK and its page" not in run.stderr:
            problems.append("it did not say that it builds VESK")
        if "starting VESK" not in run.stderr:
            problems.append("it did not say that it starts VESK")
        if not started.exists():
            problems.append("the program was not started")
        for p in problems:
            print(p)
        if problems:
            print("standard error:\n" + run.stderr)
        return 1 if problems else 0


if __name__ == "__main__":
    sys.exit(main())
