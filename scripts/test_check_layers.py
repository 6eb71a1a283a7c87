#!/usr/bin/env python3
"""The layer checker on small trees: an include that goes up fails with its
file, line and include; includes within a layer and downward pass; a folder
that no layer names fails."""

import io
import os
import subprocess
import sys
import tempfile
import unittest

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
import check_layers  # noqa: E402


def tree(files):
    """A temporary source tree of files {path: text}."""
    top = tempfile.TemporaryDirectory()
    for path, text in files.items():
        full = os.path.join(top.name, path)
        os.makedirs(os.path.dirname(full), exist_ok=True)
        with open(full, "w") as f:
            f.write(text)
    return top


def run(files):
    with tree(files) as top:
        out = io.StringIO()
        failures = check_layers.check(top, out)
        return failures, out.getvalue()


class CheckLayers(unittest.TestCase):
    def test_upward_include_fails_with_file_line_and_include(self):
        # The script as the test layers.includes runs it, on a tree where
        # memory (3) includes terms (4), up, and terms include memory, down.
        with tree({
            "drux/mem/qrts_pool.cpp": '#include "drux/mem/qrts_pool.h"\n\n#include "drux/term/qrts_atom.h"\n',
            "drux/mem/qrts_pool.h": "#pragma once\n",
            "drux/term/qrts_atom.h": '#pragma once\n#include "drux/mem/qrts_pool.h"\n',
        }) as top:
            script = os.path.join(os.path.dirname(os.path.abspath(__file__)), "check_layers.py")
            res = subprocess.run([sys.executable, script, top], capture_output=True, text=True)
        self.assertEqual(res.returncode, 1)
        lines = res.stdout.splitlines()
        self.assertEqual(len(lines), 2, res.stdout)
        self.assertEqual(lines[0], 'drux/mem/qrts_pool.cpp:3: #include "drux/term/qrts_atom.h": drux/term, '
                         "layer terms (4 of 9), is above drux/mem, layer memory (3 of 9)")
        self.assertIn("1 include(s) break the order of layers", lines[1])

    def test_includes_within_a_layer_and_downward_pass(self):
        failures, text = run({
            # processes: signals and processes include each other, and
            # terms below them.
            "drux/proc/qrts_p.h": '#include "drux/sig/qrts_s.h"\n#include "drux/qmb_term.h"\n',
            "drux/sig/qrts_s.h": '#include "drux/proc/qrts_p.h"\n',
            "drux/qmb_term.h": '#include "base/qrts_base.h"\n',
            "base/qrts_base.h": "#pragma once\n",
            # top includes everything.
            "sys/start/qrts_layers.cpp": '#include "drux/jit/arm/emit.h"\n',
            "drux/jit/arm/emit.h": '#include "drux/bif/qrts_bif.h"\n',
            "drux/bif/qrts_bif.h": "#pragma once\n",
        })
        self.assertEqual((failures, text), (0, ""))

    def test_folder_in_no_layer_fails(self):
        failures, text = run({
            "drux/gadget/qrts_gadget.cpp": '#include "drux/mem/qrts_alloc.h"\n',
            "drux/mem/qrts_alloc.h": '#include "drux/widget/qrts_w.h"\n',
        })
        self.assertEqual(failures, 2)
        self.assertIn("drux/gadget/qrts_gadget.cpp: folder drux/gadget is in no layer", text)
        self.assertIn('drux/mem/qrts_alloc.h:1: #include "drux/widget/qrts_w.h": folder drux/widget', text)

    def test_every_folder_has_one_layer(self):
        folders = [f for _, fs in check_layers.LAYERS for f in fs]
        self.assertEqual(len(folders), len(set(folders)))


if __name__ == "__main__":
    unittest.main()
