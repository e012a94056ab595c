"""The sample data tree (tools/make_sample_data.py), written once per test session,
and a fresh single data source over it for each test."""
import importlib.util
import os
import shutil

import pytest

from orbisk.mod.stock.data import rapid_source
from orbisk.mod.stock.data.rapid_source import RapidSource
from orbisk.mod.talvo import setting
from orbisk.mod.talvo.utils.tlbcolz import TlBcolz

TOOLS = os.path.join(os.path.dirname(os.path.dirname(os.path.abspath(__file__))), "tools")


def load_generator():
    spec = importlib.util.spec_from_file_location("make_sample_data_source",
                                                  os.path.join(TOOLS, "make_sample_data.py"))
    module = importlib.util.module_from_spec(spec)
    spec.loader.exec_module(module)
    return module


@pytest.fixture(scope="session")
def generator():
    return load_generator()


@pytest.fixture(scope="session")
def sample_root(tmp_path_factory, generator):
    """The data root of a sample tree; tests only read it."""
    root = tmp_path_factory.mktemp("sample")
    generator.make_sample_data(str(root))
    return root


@pytest.fixture(scope="module")
def sample_home(tmp_path_factory, sample_root):
    """A home whose data root is a copy of the sample tree, for child interpreters
    that import every module (some open the data source when they are imported,
    and what they are made to do may write into the tree)."""
    home = tmp_path_factory.mktemp("sample-home")
    shutil.copytree(str(sample_root), str(home / ".pellix"), symlinks=True)
    return home


def fresh_source(monkeypatch, root, *args, **kwargs):
    """The single data source made anew over the tree at `root`."""
    monkeypatch.setattr(setting, "INFO_PATH", os.path.join(str(root), "pellix"))
    monkeypatch.setattr(TlBcolz, "CACHE_PATH", os.path.join(str(root), "tldata"))
    monkeypatch.setattr(TlBcolz, "_instance", {})
    if "_instance" in vars(RapidSource):
        del RapidSource._instance
    return RapidSource(*args, **kwargs)


@pytest.fixture
def source(monkeypatch, sample_root):
    made = fresh_source(monkeypatch, sample_root)
    yield made
    if "_instance" in vars(RapidSource):
        del RapidSource._instance


__all__ = ["generator", "sample_root", "source", "fresh_source", "rapid_source"]
