"""The sample data tree, the research module over a fresh data source on it, and
scripted stand-ins for the research price functions."""
import importlib.util
import os

import numpy as np
import pandas as pd
import pytest

from orbisk.mod.stock.data.data_proxy import DataProxy
from orbisk.mod.stock.data.rapid_source import RapidSource
from orbisk.mod.talvo import setting
from orbisk.mod.talvo.utils.tlbcolz import TlBcolz
from pellix.environment import Environment

ROOT = os.path.dirname(os.path.dirname(os.path.dirname(os.path.abspath(__file__))))


def load_generator():
    spec = importlib.util.spec_from_file_location("make_sample_data_lab",
                                                  os.path.join(ROOT, "tools", "make_sample_data.py"))
    module = importlib.util.module_from_spec(spec)
    spec.loader.exec_module(module)
    return module


@pytest.fixture(scope="session")
def generator():
    return load_generator()


@pytest.fixture(scope="session")
def sample_root(tmp_path_factory, generator):
    root = tmp_path_factory.mktemp("lab-sample")
    generator.make_sample_data(str(root))
    return root


def _drop_source():
    if "_instance" in vars(RapidSource):
        del RapidSource._instance


@pytest.fixture
def lab(monkeypatch, sample_root):
    """The research module, its data proxy over a fresh data source on the sample tree."""
    monkeypatch.setattr(setting, "INFO_PATH", os.path.join(str(sample_root), "pellix"))
    monkeypatch.setattr(TlBcolz, "CACHE_PATH", os.path.join(str(sample_root), "tldata"))
    monkeypatch.setattr(TlBcolz, "_instance", {})
    _drop_source()
    import orbisk.mod.stock.lab_api as lab_api

    monkeypatch.setattr(lab_api, "data_proxy", DataProxy(RapidSource()))
    monkeypatch.setattr(Environment, "_env", None)
    yield lab_api
    _drop_source()


@pytest.fixture
def stored(sample_root):
    """Stored rows of a dataset, read with the real bcolz: a frame indexed by bar time."""
    import bcolz

    def read(dataset, order_book_id):
        rows = np.asarray(bcolz.open(os.path.join(str(sample_root), "tldata", dataset, order_book_id))[:])
        fields = TlBcolz.name_config[dataset]["fields"]
        frame = pd.DataFrame(rows, columns=fields)
        frame.index = pd.DatetimeIndex(frame[fields[0]].astype("int64").astype("datetime64[ns]"))
        return frame

    return read
