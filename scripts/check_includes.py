#!/usr/bin/env python3
"""check_includes.py [root]: fails on an include that climbs back against the folder graph.

Dependencies point one way: system code -> TRVBasicModuleFramework -> Platform. Inside the system
code the folders are layered too (LAYERS, lowest first); a file may include its own folder and the
folders of lower layers only. A folder holding code that no layer names is an error as well, so a
new folder is placed on purpose. Tests, benchmarks and the application sit above everything and are
not checked.
"""
import pathlib
import re
import sys

# Lowest first; folders on one line share a layer and may not include each other. A sub-folder
# listed here is its own node (the longest listed prefix of a path names its node).
LAYERS = [
    ["Platform"],
    ["TRVBasicModuleFramework", "ImageGraph"],
    ["QZMacro", "QZCommon/BaseUtil", "SEIgenerator", "liveQos"],
    ["QZCommon/DataStore"],
    ["LiveStreaming", "TRVAVCoder", "Audio", "Video"],
    ["QZCommon"],
    ["TRVCoder", "QZBusiness"],
    ["QZUpdateStaticts", "QZLog"],
    ["QZMediaCapture"],
]
RANK = {node: rank for rank, nodes in enumerate(LAYERS) for node in nodes}
NOT_CHECKED = {"tests", "bench", "apps", "build", "cmake", "scripts", "docs"}
SOURCE = {".h", ".hpp", ".c", ".cc", ".cpp", ".mm"}
INCLUDE = re.compile(r'^\s*#\s*include\s*"([^"]+)"')


def node_of(path):
    parts = path.split("/")
    for n in range(len(parts), 0, -1):
        prefix = "/".join(parts[:n])
        if prefix in RANK:
            return prefix
    return None


def check(root):
    problems = []
    tops = [d for d in root.iterdir() if d.is_dir() and d.name not in NOT_CHECKED and not d.name.startswith(".")]
    for f in sorted(f for top in tops for f in top.rglob("*")):
        rel = f.relative_to(root)
        if f.suffix not in SOURCE or not f.is_file():
            continue
        src = node_of(rel.as_posix())
        if src is None:
            problems.append(f"{rel}: folder {rel.parts[0]} has no place in the folder graph")
            continue
        for number, line in enumerate(f.read_text(errors="replace").splitlines(), 1):
            m = INCLUDE.match(line)
            if not m:
                continue
            dst = node_of(m.group(1))
            if dst is None or dst == src:
                continue
            if RANK[dst] >= RANK[src]:
                problems.append(f"{rel}:{number}: {src} includes {m.group(1)} ({dst} is not below it)")
    return problems


def main():
    root = pathlib.Path(sys.argv[1] if len(sys.argv) > 1 else pathlib.Path(__file__).resolve().parent.parent)
    problems = check(root)
    for p in problems:
        print(p, file=sys.stderr)
    if problems:
        print(f"check_includes: {len(problems)} include(s) against the folder graph", file=sys.stderr)
        return 1
    print("check_includes: the folder graph is one-way")
    return 0


if __name__ == "__main__":
    sys.exit(main())
