#!/usr/bin/env python3
"""Holds the includes of src/ to the link graph CMake knows.

Reads the target map the configure step writes (target|type|source dir|sources|links) and checks:
- every `#include "F/..."` where F is a folder of src/ comes from a file of folder F itself or of a
  target that links (directly or not) a library whose sources are in F; a library's headers are
  checked against what the libraries of their folder link;
- the folders' libraries link no cycle: a folder never links, through others, back to itself.
Prints each breach and exits 1 if there is one.
"""
import pathlib
import re
import sys

INCLUDE = re.compile(r'^\s*#\s*include\s+"([A-Za-z0-9_]+)/', re.M)


def read_targets(path):
    targets = {}
    for line in pathlib.Path(path).read_text().splitlines():
        if not line:
            continue
        name, kind, folder, sources, links = line.split("|")
        targets[name] = {
            "kind": kind,
            "dir": pathlib.Path(folder),
            "sources": [s for s in sources.split(";") if s],
            "links": [l for l in links.split(";") if l],
        }
    return targets


def component_of(path, src):
    """The folder of src/ a path lies in, or None outside src/."""
    try:
        return path.resolve().relative_to(src).parts[0]
    except (ValueError, IndexError):
        return None


def closure(targets, name):
    seen, todo = set(), list(targets[name]["links"])
    while todo:
        link = todo.pop()
        if link in seen or link not in targets:
            continue
        seen.add(link)
        todo.extend(targets[link]["links"])
    return seen


def main(map_file, root):
    root = pathlib.Path(root).resolve()
    src = root / "src"
    folders = {p.name for p in src.iterdir() if p.is_dir()}
    targets = read_targets(map_file)
    libraries = {n: t for n, t in targets.items() if t["kind"].endswith("LIBRARY")}
    breaches = []

    def folder_of(name):
        """A target's folder: where its CMakeLists is, or else where its sources are."""
        target = targets[name]
        folder = component_of(target["dir"], src)
        if folder is None and target["sources"]:
            folder = component_of(pathlib.Path(target["sources"][0]), src)
        return folder

    def reachable(name):
        return {folder_of(l) for l in closure(targets, name) if l in libraries} | {folder_of(name)}

    def check(file, allowed, who):
        for folder in INCLUDE.findall(file.read_text(errors="replace")):
            if folder in folders and folder not in allowed:
                breaches.append(f"{file.relative_to(root)} ({who}) includes {folder}/ but links nothing of it")

    headers_allowed = {}
    for name, target in targets.items():
        folder = component_of(target["dir"], src)
        if folder is None:
            continue
        allowed = reachable(name)
        for source in target["sources"]:
            path = pathlib.Path(source)
            path = path if path.is_absolute() else target["dir"] / path
            if path.suffix in (".cpp", ".h") and path.exists() and component_of(path, src) == folder:
                check(path, allowed, name)
        if name in libraries and target["dir"] == src / folder:
            headers_allowed.setdefault(folder, set()).update(allowed)
    for folder, allowed in headers_allowed.items():
        for header in sorted((src / folder).glob("*.h")):
            check(header, allowed, f"a header of {folder}/")

    # Folder-level link graph of the libraries: no cycles.
    edges = {}
    for name, target in libraries.items():
        folder = folder_of(name)
        if folder is None:
            continue
        for link in target["links"]:
            if link in libraries:
                other = folder_of(link)
                if other and other != folder:
                    edges.setdefault(folder, set()).add(other)
    state = {}

    def visit(folder, path):
        state[folder] = "open"
        for other in sorted(edges.get(folder, ())):
            if state.get(other) == "open":
                breaches.append("libraries link in a circle: " + " -> ".join(path + [folder, other]))
            elif other not in state:
                visit(other, path + [folder])
        state[folder] = "done"

    for folder in sorted(edges):
        if folder not in state:
            visit(folder, [])

    for breach in breaches:
        print(breach)
    print(f"{len(breaches)} breaches over {len(targets)} targets")
    return 1 if breaches else 0


if __name__ == "__main__":
    sys.exit(main(sys.argv[1], sys.argv[2]))
