"""DeferredImport: import at first use, process-wide cache of resolved paths."""
import builtins
import importlib
import itertools
import json
import os.path
import sys

import pytest

from orbisk.mod.talvo.utils.deferred_import import DeferredImport

_names = itertools.count()


@pytest.fixture(autouse=True)
def fresh_cache(monkeypatch):
    """Each test starts with an empty table of resolved paths."""
    monkeypatch.setattr(DeferredImport, "IMPORTED_MODULE", {})
    return DeferredImport.IMPORTED_MODULE


@pytest.fixture
def imports(monkeypatch):
    """Counts the top-level imports that go through the built-in __import__."""
    seen = []
    real = builtins.__import__

    def counting(name, *args, **kwargs):
        seen.append(name)
        return real(name, *args, **kwargs)
    monkeypatch.setattr(builtins, "__import__", counting)
    return seen


@pytest.fixture
def package(tmp_path, monkeypatch):
    """A new package on sys.path, with a submodule its __init__ does not import."""
    name = "orbisk_probe_pkg_%d" % next(_names)
    root = tmp_path / name
    root.mkdir()
    (root / "__init__.py").write_text("")
    (root / "sub.py").write_text("VALUE = 41\n\ndef double(x, times=2):\n    return x * times\n")
    monkeypatch.syspath_prepend(str(tmp_path))
    yield name
    for key in [k for k in sys.modules if k == name or k.startswith(name + ".")]:
        del sys.modules[key]


def test_path_without_dot_is_the_top_level_module():
    assert DeferredImport("json").module is json


def test_calls_and_attribute_reads_go_to_the_resolved_object(fresh_cache):
    join = DeferredImport("os.path.join")
    assert join("a", "b") == os.path.join("a", "b")
    assert DeferredImport("json").dumps([1], indent=None) == "[1]"
    assert fresh_cache == {"os.path.join": os.path.join, "json": json}


def test_each_path_is_imported_and_walked_once(imports, fresh_cache):
    first, second = DeferredImport("json.decoder"), DeferredImport("json.decoder")
    resolved = first.module
    assert second.module is resolved and second.JSONDecodeError is resolved.JSONDecodeError
    assert imports == ["json"] and list(fresh_cache) == ["json.decoder"]


def test_module_path_is_stored_unchecked_and_reading_it_imports_nothing(imports):
    d = DeferredImport(module_path="no_such_module_anywhere.x")
    assert d.module_path == "no_such_module_anywhere.x" and imports == []


def test_submodule_resolves_only_once_something_imported_it(package, fresh_cache):
    d = DeferredImport(package + ".sub.VALUE")
    with pytest.raises(AttributeError, match="sub"):
        d.module
    assert fresh_cache == {}
    importlib.import_module(package + ".sub")
    assert d.module == 41
    assert DeferredImport(package + ".sub.double")(3, times=5) == 15


def test_failed_first_use_is_retried(tmp_path, monkeypatch, fresh_cache):
    name = "orbisk_probe_late_%d" % next(_names)
    monkeypatch.syspath_prepend(str(tmp_path))
    d = DeferredImport(name + ".VALUE")
    with pytest.raises(ImportError):
        d.module
    (tmp_path / (name + ".py")).write_text("VALUE = 'late'\n")
    importlib.invalidate_caches()
    try:
        assert d.module == "late" and fresh_cache == {name + ".VALUE": "late"}
    finally:
        sys.modules.pop(name, None)


def test_attribute_error_while_resolving_is_not_a_missing_attribute(package):
    lookups = []
    sub = importlib.import_module(package + ".sub")
    sub.__getattr__ = lambda name: lookups.append(name) or (_ for _ in ()).throw(AttributeError(name))
    d = DeferredImport(package + ".sub.missing")
    with pytest.raises(AttributeError, match="missing"):
        d.module
    assert lookups == ["missing"]  # walked once: no second resolution for the name "module"
    with pytest.raises(AttributeError, match="missing"):
        d.anything
    assert lookups == ["missing", "missing"]


@pytest.mark.parametrize("path, error", [("", ValueError), ("no_such_module_anywhere", ImportError)])
def test_unresolvable_paths_fail_at_first_use(path, error, fresh_cache):
    d = DeferredImport(path)
    with pytest.raises(error):
        d()
    assert fresh_cache == {}


def test_object_is_always_callable_and_delegates_only_attribute_lookup():
    d = DeferredImport("os.sep")
    assert callable(d)
    with pytest.raises(TypeError, match="not callable"):
        d()
    with pytest.raises(TypeError):
        len(d)
    with pytest.raises(AttributeError):
        DeferredImport("json").no_such_function


def test_assigned_attributes_hide_delegated_ones():
    d = DeferredImport("json")
    d.dumps = "mine"
    assert d.dumps == "mine" and d.loads is json.loads


def test_subclasses_share_the_one_table(fresh_cache):
    class Sub(DeferredImport):
        IMPORTED_MODULE = {}

    assert Sub("json").module is json
    assert Sub.IMPORTED_MODULE == {} and fresh_cache == {"json": json}


def test_constructor_takes_exactly_the_path():
    with pytest.raises(TypeError):
        DeferredImport()
    with pytest.raises(TypeError):
        DeferredImport("a", "b")
