#!/usr/bin/env python3
"""Checks the folder-level dependency graphs of desktop/src and core/src: lists dependencies that
run back up the layers and groups of folders that depend on each other (directly or through
others). A folder depends on another when one of its files includes a file of the other, or
declares something in the other's namespace (a forward declaration). Exit code 1 when there is
either."""
import os
import re
import sys

HERE = os.path.dirname(os.path.abspath(__file__))
# Each tree: its folder, the namespace its folders' namespaces live in, and its layers, top to
# bottom; folders on one line may depend on each other only one way.
TREES = [
    ("desktop/src", "varnel_app",
     [["app"], ["browse", "session", "jobs", "settings"],
      ["command", "diag", "update", "frontend", "text", "platform", "config"]]),
    ("core/src", "varnel_core",
     [["connect", "ops"], ["sftp", "ftp", "s3"], ["transport", "net"], ["lib"]]),
]
INCLUDE = re.compile(r'^\s*#\s*include\s+"([a-z0-9_]+)/[^"]+"', re.M)


def namespace_pattern(root_ns):
    return re.compile(r'^\s*namespace\s+' + root_ns + r'::([a-z0-9_]+)\b', re.M)


def edges(root, root_ns, rank):
    found = {}
    namespace = namespace_pattern(root_ns)
    for folder in sorted(os.listdir(root)):
        base = os.path.join(root, folder)
        if not os.path.isdir(base):
            continue
        for dirpath, _, files in os.walk(base):
            for name in files:
                path = os.path.join(dirpath, name)
                with open(path, encoding="utf-8") as f:
                    text = f.read()
                for target in INCLUDE.findall(text) + namespace.findall(text):
                    if target != folder and target in rank:
                        found.setdefault((folder, target), []).append(os.path.relpath(path, root))
    return found


def cycles(found):
    """Folder groups that reach each other (strongly connected, Tarjan)."""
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


def check(tree, root_ns, layers):
    root = os.path.join(HERE, "..", tree)
    rank = {f: i for i, layer in enumerate(layers) for f in layer}
    faults = 0
    for folder in sorted(os.listdir(root)):
        if os.path.isdir(os.path.join(root, folder)) and folder not in rank:
            faults += 1
            print(f"{tree}: {folder} is in no layer")
    found = edges(root, root_ns, rank)
    for (src, dst), files in sorted(found.items()):
        if rank.get(src, len(layers)) > rank[dst]:
            faults += 1
            print(f"{tree}: up: {src} -> {dst} ({', '.join(sorted(set(files)))})")
    for cycle in cycles(found):
        faults += 1
        print(f"{tree}: cycle: " + " -> ".join(cycle + cycle[:1]))
    return faults


def main():
    faults = sum(check(*t) for t in TREES)
    if faults == 0:
        print("folder dependencies form layers without cycles")
    return 1 if faults else 0


if __name__ == "__main__":
    sys.exit(main())
