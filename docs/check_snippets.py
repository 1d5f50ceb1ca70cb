#!/usr/bin/env python3
"""Checks that every C++ block of the README is compiled code.

Each ```cpp block of README.md must be, line for line, one region of the
snippet sources: the lines between two "// [name]" lines (the markers of
Doxygen's \\snippet), taken out of the indentation the region has there.

  docs/check_snippets.py README.md SOURCE...
"""
import re
import sys

MARKER = re.compile(r"^\s*// \[([^\]]+)\]\s*$")


def dedent(lines):
    """The lines without the indentation they all share."""
    width = min((len(l) - len(l.lstrip(" ")) for l in lines if l.strip()), default=0)
    return [l[width:] for l in lines]


def regions(path):
    """The regions of a source file, by name."""
    out, open_regions = {}, {}
    with open(path, encoding="utf-8") as f:
        for line in f.read().split("\n"):
            m = MARKER.match(line)
            if m:
                name = m.group(1)
                if name in open_regions:
                    out[name] = dedent(open_regions.pop(name))
                else:
                    open_regions[name] = []
                continue
            for body in open_regions.values():
                body.append(line)
    if open_regions:
        sys.exit(f"{path}: region(s) not closed: {', '.join(open_regions)}")
    return out


def readme_blocks(path):
    """The ```cpp blocks of a Markdown file, with their first line numbers."""
    blocks, current, start = [], None, 0
    with open(path, encoding="utf-8") as f:
        for n, line in enumerate(f.read().split("\n"), 1):
            if current is None and line.strip() == "```cpp":
                current, start = [], n + 1
            elif current is not None and line.strip() == "```":
                blocks.append((start, dedent(current)))
                current = None
            elif current is not None:
                current.append(line)
    return blocks


def main():
    readme, sources = sys.argv[1], sys.argv[2:]
    known = [body for s in sources for body in regions(s).values()]
    missing = [start for start, block in readme_blocks(readme) if block not in known]
    for start in missing:
        print(f"{readme}:{start}: this C++ block is no region of {' '.join(sources)}")
    sys.exit(1 if missing else 0)


if __name__ == "__main__":
    main()
