#!/usr/bin/env python3
"""The engine's include graph: each stage folder includes only itself and the stages
below it, no two parts (a .h with its .cpp) include each other round a circle, and
nothing below the entry points reads the process-wide record.

    layers_check.py ENGINE_DIR STAGE...    (stages lowest first)
"""
import os
import re
import sys

INCLUDE = re.compile(r'^\s*#\s*include\s+"([^"]+)"', re.M)


def main():
    engine, stages = sys.argv[1], sys.argv[2:]
    rank = {stage: i for i, stage in enumerate(stages)}
    where = {}  # file name -> stage
    files = []
    for stage in stages:
        folder = os.path.join(engine, stage)
        for name in sorted(os.listdir(folder)):
            if name.endswith((".h", ".cpp")):
                if name in where:
                    print(f"{stage}/{name}: the name is also in {where[name]}/")
                    return 1
                where[name] = stage
                files.append((stage, name))
    for name in os.listdir(engine):
        if name.endswith((".h", ".cpp")):
            print(f"{name}: every engine file belongs to a stage folder")
            return 1

    faults = []
    graph = {}  # part ("stage/name" without extension) -> parts it includes
    for stage, name in files:
        with open(os.path.join(engine, stage, name), encoding="utf-8") as f:
            text = f.read()
        part = f"{stage}/{os.path.splitext(name)[0]}"
        edges = graph.setdefault(part, set())
        for included in INCLUDE.findall(text):
            target = where.get(os.path.basename(included))
            if target is None:
                continue  # a header from outside the engine
            if rank[target] > rank[stage]:
                faults.append(f"{stage}/{name} includes {target}/{included}: a lower stage reaches up")
            other = f"{target}/{os.path.splitext(os.path.basename(included))[0]}"
            if other != part:
                edges.add(other)
        if not name.startswith("segmenter.") and re.search(r"\bsegmenter_state\b", text):
            faults.append(f"{stage}/{name} reads segmenter_state: only the entry points (segmenter.cpp) may")

    # Circles between parts, found by depth-first search.
    state = {}
    path = []

    def visit(part):
        state[part] = 1
        path.append(part)
        for other in sorted(graph.get(part, ())):
            if state.get(other) == 1:
                faults.append("circle: " + " -> ".join(path[path.index(other):] + [other]))
            elif other not in state:
                visit(other)
        path.pop()
        state[part] = 2

    for part in sorted(graph):
        if part not in state:
            visit(part)

    for fault in faults:
        print(fault)
    if not faults:
        print(f"{len(files)} files in {len(stages)} stages: no include reaches up, no circle")
    return 1 if faults else 0


if __name__ == "__main__":
    sys.exit(main())
