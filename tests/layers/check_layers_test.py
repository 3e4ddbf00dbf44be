#!/usr/bin/env python3
"""Tests of the layering check: planted includes that go up, sideways or past a
program's public headers are caught and named by file and line; a copy of the real tree
with one planted upward include fails; a README whose table differs fails.

  check_layers_test.py ROOT
"""

import os
import shutil
import subprocess
import sys
import tempfile
import unittest

ROOT = None
CHECKER = os.path.join(os.path.dirname(os.path.abspath(__file__)), "check_layers.py")


def run_checker(root, *extra):
    result = subprocess.run([sys.executable, CHECKER, root, *extra], capture_output=True,
                            text=True)
    return result.returncode, result.stdout


def write(root, path, text):
    full = os.path.join(root, path)
    os.makedirs(os.path.dirname(full), exist_ok=True)
    with open(full, "w", encoding="utf-8") as f:
        f.write(text)


# A small tree under the real table: one clean file per layer.
CLEAN_TREE = {
    "support/alloc.h": "#pragma once\n",
    "demangle/demangle.h": '#pragma once\n#include "support/alloc.h"\n',
    "tov/tov.h": '#pragma once\n#include "tov/types.h"\n',
    "tov/types.h": "#pragma once\n",
    "tov/cursor.h": "#pragma once\n",
    "tov/opncls.cpp": '#include "tov/tov.h"\n#include "demangle/demangle.h"\n',
    "tov/elf/elf-tov.h": '#pragma once\n#include "tov/cursor.h"\n',
    "tov/elf/elf-public.h": '#pragma once\n#include "tov/types.h"\n',
    "tov/elf/elf.cpp": '#include "tov/elf/elf-tov.h"\n',
    "tov/dwarf/dwarf2.h": '#pragma once\n#include "tov/elf/elf-tov.h"\n',
    "tov/dwarf/dwarf2.cpp": '#include "tov/dwarf/dwarf2.h"\n',
    "tov/arm/elf32-arm.h": '#pragma once\n#include "tov/elf/elf-tov.h"\n',
    "tov/arm/elf32-arm.cpp": '#include "tov/arm/elf32-arm.h"\n',
    "tov/umbrella.cpp": '#include "tov/arm/elf32-arm.h"\n#include "tov/dwarf/dwarf2.h"\n',
    "tools/zecomm/zecomm.h": '#pragma once\n#include "tov/tov.h"\n',
    "tools/vantor/vantor.h": "#pragma once\n",
    "tools/vantor/run.cpp": ('#include "tools/vantor/vantor.h"\n#include "tools/zecomm/zecomm.h"\n'
                             '#include "tov/elf/elf-public.h"\n#include "tov/tov.h"\n'),
    "tools/size/size.cpp": '#include "tools/zecomm/zecomm.h"\n',
}

# Planted includes: file, line to add at the end (its line number is then known), and
# the text the report must hold.
PLANTED = [
    ("core reaching ELF internals", "tov/opncls.cpp", '#include "tov/elf/elf-tov.h"',
     'tov/opncls.cpp:3: layer core includes "tov/elf/elf-tov.h" of layer elf, which is above it'),
    ("ELF reaching DWARF", "tov/elf/elf.cpp", '#include "tov/dwarf/dwarf2.h"',
     'tov/elf/elf.cpp:2: layer elf includes "tov/dwarf/dwarf2.h" of layer dwarf, which is above it'),
    ("a header going up", "tov/elf/elf-tov.h", '#include "tov/arm/elf32-arm.h"',
     'tov/elf/elf-tov.h:3: layer elf includes "tov/arm/elf32-arm.h" of layer arm, which is above it'),
    ("DWARF beside ARM", "tov/dwarf/dwarf2.cpp", '#include "tov/arm/elf32-arm.h"',
     'tov/dwarf/dwarf2.cpp:2: layer dwarf includes "tov/arm/elf32-arm.h" of layer arm, which is beside it'),
    ("support reaching the core", "support/alloc.h", '#include "tov/types.h"',
     'support/alloc.h:2: layer support includes "tov/types.h" of layer core, which is above it'),
    ("a program including ELF internals", "tools/vantor/run.cpp", '#include "tov/elf/elf-tov.h"',
     'tools/vantor/run.cpp:5: layer vantor includes "tov/elf/elf-tov.h" of layer elf, which is no public header of that layer'),
    ("a program including a core internal", "tools/size/size.cpp", '#include "tov/cursor.h"',
     'tools/size/size.cpp:2: layer size includes "tov/cursor.h" of layer core, which is no public header of that layer'),
    ("a program including another program", "tools/size/size.cpp", '#include "tools/vantor/vantor.h"',
     'tools/size/size.cpp:2: layer size includes "tools/vantor/vantor.h" of layer vantor, which is beside it'),
    ("the shared tool code including a program", "tools/zecomm/zecomm.h", '#include "tools/vantor/vantor.h"',
     'tools/zecomm/zecomm.h:3: layer zecomm includes "tools/vantor/vantor.h" of layer vantor, which is above it'),
]


class LayerCheck(unittest.TestCase):
    def make_tree(self):
        root = tempfile.mkdtemp(prefix="layers-")
        self.addCleanup(shutil.rmtree, root)
        os.makedirs(os.path.join(root, "tov"))
        shutil.copy(os.path.join(ROOT, "tov", "layers.txt"), os.path.join(root, "tov"))
        for path, text in CLEAN_TREE.items():
            write(root, path, text)
        return root

    def test_clean_tree_passes(self):
        code, out = run_checker(self.make_tree())
        self.assertEqual((code, out), (0, ""))

    def test_planted_includes_are_named(self):
        for name, path, line, report in PLANTED:
            with self.subTest(name):
                root = self.make_tree()
                write(root, path, CLEAN_TREE[path] + line + "\n")
                code, out = run_checker(root)
                self.assertEqual(code, 1)
                self.assertEqual(out.strip(), report)

    def test_a_file_outside_every_layer_fails(self):
        root = self.make_tree()
        write(root, "tov/newpart/thing.cpp", '#include "tov/tov.h"\n')
        code, out = run_checker(root)
        self.assertEqual(code, 1)
        self.assertIn("tov/newpart/thing.cpp:1: the file belongs to no layer", out)

    def test_a_library_linking_upwards_fails(self):
        root = self.make_tree()
        write(root, "tov/elf/CMakeLists.txt",
              "add_library(tov_elf STATIC elf.cpp)\n\ntarget_link_libraries(tov_elf PUBLIC tov_core tov_dwarf)\n")
        code, out = run_checker(root)
        self.assertEqual(code, 1)
        self.assertIn("tov/elf/CMakeLists.txt:3: library tov_elf links tov_dwarf", out)

    def test_a_library_building_another_layers_file_fails(self):
        root = self.make_tree()
        write(root, "tov/CMakeLists.txt",
              "add_library(tov_core STATIC\n  opncls.cpp\n  elf/elf.cpp)\n")
        code, out = run_checker(root)
        self.assertEqual(code, 1)
        self.assertEqual(out.strip(), "tov/CMakeLists.txt:1: library tov_core builds "
                                      "tov/elf/elf.cpp, a file of layer elf")

    def test_the_real_tree_with_a_planted_upward_include_fails(self):
        root = tempfile.mkdtemp(prefix="layers-copy-")
        self.addCleanup(shutil.rmtree, root)
        for top in ("support", "demangle", "tov", "tools"):
            shutil.copytree(os.path.join(ROOT, top), os.path.join(root, top))
        self.assertEqual(run_checker(root), (0, ""))
        path = os.path.join(root, "tov", "compress.cpp")
        with open(path, encoding="utf-8") as f:
            lines = f.read().split("\n")
        at = next(i for i, line in enumerate(lines) if line.startswith('#include "tov/'))
        lines.insert(at, '#include "tov/elf/elf-tov.h"')
        with open(path, "w", encoding="utf-8") as f:
            f.write("\n".join(lines))
        code, out = run_checker(root)
        self.assertEqual(code, 1)
        self.assertEqual(out.strip(), f'tov/compress.cpp:{at + 1}: layer core includes '
                                      '"tov/elf/elf-tov.h" of layer elf, which is above it')

    def test_readme_table_must_match_the_data(self):
        root = self.make_tree()
        code, table = run_checker(root, "--readme-table")
        self.assertEqual(code, 0)
        write(root, "README.md", "# x\n\n## Layout\n\n" + table + "\nmore\n")
        self.assertEqual(run_checker(root, "--readme", "README.md"), (0, ""))
        write(root, "README.md", "# x\n\n## Layout\n\n" +
              table.replace("| dwarf | `tov_dwarf` | library | `tov/dwarf/*` | `support`, `demangle`, `core`, `elf` |",
                            "| dwarf | `tov_dwarf` | library | `tov/dwarf/*` | `support`, `demangle`, `core`, `elf`, `arm` |") + "\n")
        code, out = run_checker(root, "--readme", "README.md")
        self.assertEqual(code, 1)
        self.assertIn("README.md:1: the layer table does not match tov/layers.txt", out)

    def test_a_table_using_a_later_layer_is_refused(self):
        root = self.make_tree()
        path = os.path.join(root, "tov", "layers.txt")
        with open(path, encoding="utf-8") as f:
            text = f.read()
        text = text.replace("core      tov_core       library  tov/*                support,demangle ",
                            "core      tov_core       library  tov/*                support,demangle,elf ")
        with open(path, "w", encoding="utf-8") as f:
            f.write(text)
        code, out = run_checker(root)
        self.assertEqual(code, 1)
        self.assertIn("layer core uses elf, which is no layer listed before it", out)


if __name__ == "__main__":
    ROOT = sys.argv.pop(1)
    unittest.main()
