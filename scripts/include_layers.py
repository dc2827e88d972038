#!/usr/bin/env python3
"""Checks the folder-level include graph of desktop/src: lists includes that run back up the
layers and groups of folders that include each other (directly or through others). Exit code 1
when there is either."""
import os
import re
import sys

ROOT = os.path.join(os.path.dirname(os.path.abspath(__file__)), "..", "desktop", "src")
# Top to bottom; folders on one line may include each other's files only one way.
LAYERS = [["app"], ["browse", "session", "jobs", "settings"],
          ["command", "diag", "update", "frontend", "text", "platform", "config"]]
RANK = {f: i for i, layer in enumerate(LAYERS) for f in layer}
INCLUDE = re.compile(r'^\s*#\s*include\s+"([a-z_]+)/[^"]+"', re.M)


def edges():
    found = {}
    for folder in sorted(os.listdir(ROOT)):
        base = os.path.join(ROOT, folder)
        if not os.path.isdir(base):
            continue
        for dirpath, _, files in os.walk(base):
            for name in files:
                path = os.path.join(dirpath, name)
                with open(path, encoding="utf-8") as f:
                    for target in INCLUDE.findall(f.read()):
                        if target != folder and target in RANK:
                            found.setdefault((folder, target), []).append(os.path.relpath(path, ROOT))
    return found


def cycles(found):
    """Folder groups that reach each other through includes (strongly connected, Tarjan)."""
    graph = {}
    for src, dst in found:
        graph.setdefault(src, set()).add(dst)
        graph.setdefault(dst, set())
    index, low, stack, on_stack, groups = {}, {}, [], set(), []

    def visit(v):
        index[v] = low[v] = len(index)
        stack.append(v)
        on_stack.add(v)
        for w in sorted(graph[v]):
            if w not in index:
                visit(w)
                low[v] = min(low[v], low[w])
            elif w in on_stack:
                low[v] = min(low[v], index[w])
        if low[v] == index[v]:
            group = []
            while True:
                w = stack.pop()
                on_stack.discard(w)
                group.append(w)
                if w == v:
                    break
            if len(group) > 1:
                groups.append(sorted(group))

    for v in sorted(graph):
        if v not in index:
            visit(v)
    return groups


def main():
    found = edges()
    faults = 0
    for (src, dst), files in sorted(found.items()):
        if RANK.get(src, len(LAYERS)) > RANK[dst]:
            faults += 1
            print(f"up: {src} -> {dst} ({', '.join(sorted(set(files)))})")
    for cycle in cycles(found):
        faults += 1
        print("cycle: " + " -> ".join(cycle + cycle[:1]))
    if faults == 0:
        print("folder includes form layers without cycles")
    return 1 if faults else 0


if __name__ == "__main__":
    sys.exit(main())
