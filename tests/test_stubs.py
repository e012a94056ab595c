"""The .pyi stubs shipped beside the modules are what the built modules show
of themselves now (tools/make_stubs.py, `make stubs`), and each one is valid
Python that names only what it defines or imports."""
import ast
import builtins
import os
import subprocess
import sys

from sample_source import generator, sample_home, sample_root  # noqa: F401
from test_compiled_classes import SRC, compiled_modules

import pytest

TOOLS = os.path.join(os.path.dirname(SRC), "tools")


def test_stubs_are_what_the_modules_show(sample_home, tmp_path):
    out = subprocess.run([sys.executable, os.path.join(TOOLS, "make_stubs.py"), "--check"], capture_output=True,
                         text=True, timeout=600, cwd=str(tmp_path), env=dict(os.environ, HOME=str(sample_home)))
    assert out.returncode == 0, out.stdout + out.stderr[-3000:]


@pytest.mark.parametrize("module", compiled_modules())
def test_a_stub_names_only_what_it_defines_or_imports(module):
    path = os.path.join(SRC, *module.split(".")) + ".pyi"
    tree = ast.parse(open(path, encoding="utf-8").read(), path)
    known = set(dir(builtins))
    for node in ast.walk(tree):
        if isinstance(node, (ast.ClassDef, ast.FunctionDef)):
            known.add(node.name)
        elif isinstance(node, ast.AnnAssign) and isinstance(node.target, ast.Name):
            known.add(node.target.id)
        elif isinstance(node, ast.Import):
            known |= {(a.asname or a.name).split(".")[0] for a in node.names}
        elif isinstance(node, ast.ImportFrom):
            known |= {a.asname or a.name for a in node.names}
    used = {n.id for n in ast.walk(tree) if isinstance(n, ast.Name) and isinstance(n.ctx, ast.Load)}
    assert used <= known, sorted(used - known)
