#!/usr/bin/env python3
"""Checks the layering of the tree against its table (tov/layers.txt).

Every '#include "..."' of the library's and the programs' sources and headers is mapped
to the layer of the including file and the layer of the header; an include of a layer
that the including layer may not use (one above it or beside it, or a private header of
a library layer included by a program) is reported as FILE:LINE. The CMake libraries of
the layers build only their layer's files and link only to the layers they use. With --readme, the layer table in the
README must be the one this script prints with --readme-table.

  check_layers.py ROOT [--table tov/layers.txt] [--readme README.md]
  check_layers.py ROOT --readme-table
"""

import argparse
import fnmatch
import os
import re
import sys

SOURCE_SUFFIXES = (".c", ".cpp", ".h", ".def", ".inc")
INCLUDE = re.compile(r'^\s*#\s*include\s*"([^"]+)"')
LINK = re.compile(r"target_link_libraries\(\s*(\S+)([^)]*)\)", re.S)
LIBRARY = re.compile(r"add_library\(\s*(\S+)([^)]*)\)", re.S)
README_BEGIN = "<!-- layer table: generated from tov/layers.txt by tests/layers/check_layers.py --readme-table -->"
README_END = "<!-- end of layer table -->"


class Layer:
    def __init__(self, name, target, kind, files, uses, public, line):
        self.name, self.target, self.kind = name, target, kind
        self.files, self.uses, self.public, self.line = files, uses, public, line


def split_list(text):
    return [] if text == "-" else text.split(",")


def read_table(path):
    layers, problems = [], []
    with open(path, encoding="utf-8") as f:
        for number, raw in enumerate(f, 1):
            text = raw.split("#", 1)[0].split()
            if not text:
                continue
            if len(text) != 6 or text[2] not in ("library", "program"):
                problems.append(f"{path}:{number}: a row needs: layer target kind files uses public")
                continue
            name, target, kind, files, uses, public = text
            layers.append(Layer(name, split_list(target), kind, split_list(files),
                                split_list(uses), split_list(public), number))
    names = [layer.name for layer in layers]
    for layer in layers:
        below = names[: names.index(layer.name)]
        for used in layer.uses:
            if used not in below:
                problems.append(f"{path}:{layer.line}: layer {layer.name} uses {used}, "
                                "which is no layer listed before it")
    return layers, problems


def matches(pattern, path):
    # "*" stays within one folder.
    return fnmatch.fnmatchcase(path, pattern) and path.count("/") == pattern.count("/")


def layer_of(layers, path):
    best, best_length = None, -1
    for layer in layers:
        for pattern in layer.files:
            if matches(pattern, path) and len(pattern) > best_length:
                best, best_length = layer, len(pattern)
    return best


def is_public(layer, header):
    return any(matches(pattern, header) for pattern in layer.public)


def source_files(root, layers):
    tops = sorted({pattern.split("/", 1)[0] for layer in layers for pattern in layer.files})
    for top in tops:
        for folder, dirs, files in os.walk(os.path.join(root, top)):
            dirs.sort()
            for name in sorted(files):
                if name.endswith(SOURCE_SUFFIXES):
                    yield os.path.relpath(os.path.join(folder, name), root).replace(os.sep, "/")


def reaches(by_name, layer):
    """The names of the layers `layer` uses, directly or through others."""
    seen, todo = set(), list(layer.uses)
    while todo:
        name = todo.pop()
        if name not in seen and name in by_name:
            seen.add(name)
            todo += by_name[name].uses
    return seen


def check_includes(root, layers):
    by_name = {layer.name: layer for layer in layers}
    problems = []
    for path in source_files(root, layers):
        own = layer_of(layers, path)
        if own is None:
            problems.append(f"{path}:1: the file belongs to no layer of the table")
            continue
        with open(os.path.join(root, path), encoding="utf-8", errors="replace") as f:
            for number, line in enumerate(f, 1):
                found = INCLUDE.match(line)
                if not found:
                    continue
                header = found.group(1)
                other = layer_of(layers, header)
                if other is None or other is own:
                    continue
                where = f'{path}:{number}: layer {own.name} includes "{header}" of layer {other.name}'
                if other.name not in own.uses:
                    above = own.name in reaches(by_name, other)
                    problems.append(f"{where}, which is {'above' if above else 'beside'} it")
                elif own.kind == "program" and by_name[other.name].kind == "library" and \
                        not is_public(other, header):
                    problems.append(f"{where}, which is no public header of that layer")
    return problems


def check_links(root, layers):
    by_target = {target: layer for layer in layers for target in layer.target}
    problems = []
    for folder, dirs, files in os.walk(root):
        dirs[:] = sorted(d for d in dirs if not d.startswith(".") and d != "build")
        if "CMakeLists.txt" not in files:
            continue
        path = os.path.join(folder, "CMakeLists.txt")
        with open(path, encoding="utf-8") as f:
            text = f.read()
        for found in LINK.finditer(text):
            own = by_target.get(found.group(1))
            if own is None or own.kind != "library":
                continue
            number = text.count("\n", 0, found.start()) + 1
            for word in re.findall(r"[A-Za-z0-9_:]+", found.group(2)):
                other = by_target.get(word)
                if other is not None and other is not own and other.name not in own.uses:
                    rel = os.path.relpath(path, root)
                    problems.append(f"{rel}:{number}: library {found.group(1)} links {word}, "
                                    f"of layer {other.name}, which layer {own.name} may not use")
        # The sources of a layer's library are its layer's files.
        for found in LIBRARY.finditer(text):
            own = by_target.get(found.group(1))
            if own is None or own.kind != "library":
                continue
            number = text.count("\n", 0, found.start()) + 1
            for word in found.group(2).split():
                if not word.endswith(SOURCE_SUFFIXES):
                    continue
                source = os.path.normpath(os.path.join(os.path.relpath(folder, root), word))
                source = source.replace(os.sep, "/")
                other = layer_of(layers, source)
                if other is not own:
                    rel = os.path.relpath(path, root)
                    problems.append(f"{rel}:{number}: library {found.group(1)} builds {source}, "
                                    f"a file of layer {other.name if other else 'none'}")
    return problems


def readme_table(layers):
    def cell(items):
        return ", ".join(f"`{item}`" for item in items) if items else "-"
    rows = [README_BEGIN,
            "| Layer | Library | Kind | Files | May include | Public headers |",
            "| --- | --- | --- | --- | --- | --- |"]
    for layer in layers:
        rows.append(f"| {layer.name} | {cell(layer.target)} | {layer.kind} | {cell(layer.files)} | "
                    f"{cell(layer.uses)} | {cell(layer.public)} |")
    rows.append(README_END)
    return "\n".join(rows) + "\n"


def check_readme(root, readme, layers):
    path = os.path.join(root, readme)
    with open(path, encoding="utf-8") as f:
        text = f.read()
    if readme_table(layers) not in text:
        return [f"{readme}:1: the layer table does not match tov/layers.txt "
                "(print it with tests/layers/check_layers.py ROOT --readme-table)"]
    return []


def main():
    parser = argparse.ArgumentParser()
    parser.add_argument("root")
    parser.add_argument("--table", default="tov/layers.txt")
    parser.add_argument("--readme")
    parser.add_argument("--readme-table", action="store_true")
    args = parser.parse_args()
    layers, problems = read_table(os.path.join(args.root, args.table))
    if args.readme_table:
        sys.stdout.write(readme_table(layers))
        return 0
    problems += check_includes(args.root, layers)
    problems += check_links(args.root, layers)
    if args.readme:
        problems += check_readme(args.root, args.readme, layers)
    for problem in problems:
        print(problem)
    return 1 if problems else 0


if __name__ == "__main__":
    sys.exit(main())
