#!/usr/bin/env python3
"""check_doc_classes.py <doc.md> [root]: every class a document names exists in the tree.

A bare identifier in backticks (`QZMediaCapture`) or the part before `::` (`TRVVideoManager::start`)
is a class name; it must be declared `class Name` or `struct Name` (not only forward-declared) in a
header outside tests/ and build/. Other backticked text (paths, calls with parentheses) is left alone.
"""
import pathlib
import re
import sys

CODE = re.compile(r"`([^`\n]+)`")
NAME = re.compile(r"^([A-Za-z_]\w*)(?:::\w+)?$")
DECLARATION = re.compile(r"\b(?:class|struct)\s+(?:\[\[[^\]]*\]\]\s*)?([A-Za-z_]\w*)\b(?!\s*;)")


def declared_classes(root):
    names = set()
    tops = [d for d in root.iterdir() if d.is_dir() and d.name not in {"tests", "build"} and not d.name.startswith(".")]
    for header in (h for top in tops for h in top.rglob("*.h")):
        names.update(DECLARATION.findall(header.read_text(errors="replace")))
    return names


def main():
    doc = pathlib.Path(sys.argv[1])
    root = pathlib.Path(sys.argv[2] if len(sys.argv) > 2 else pathlib.Path(__file__).resolve().parent.parent)
    classes = declared_classes(root)
    missing = []
    for number, line in enumerate(doc.read_text().splitlines(), 1):
        for code in CODE.findall(line):
            m = NAME.match(code)
            if m and m.group(1) not in classes:
                missing.append(f"{doc.name}:{number}: {m.group(1)} is not a class in the tree")
    for m in missing:
        print(m, file=sys.stderr)
    if missing:
        return 1
    print(f"check_doc_classes: every class {doc.name} names exists")
    return 0


if __name__ == "__main__":
    sys.exit(main())
