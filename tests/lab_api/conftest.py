"""The research module over a fresh data source on the shared sample tree, and
scripted stand-ins for the research price functions."""
import os

import numpy as np
import pandas as pd
import pytest

from orbisk.mod.stock.data.data_proxy import DataProxy
from orbisk.mod.stock.data.rapid_source import RapidSource
from orbisk.mod.talvo.utils.tlbcolz import TlBcolz
from pellix.environment import Environment
from sample_source import fresh_source, generator, sample_root  # noqa: F401


def _drop_source():
    if "_instance" in vars(RapidSource):
        del RapidSource._instance


@pytest.fixture
def lab(monkeypatch, sample_root):
    """The research module, its data proxy over a fresh data source on the sample tree."""
    source = fresh_source(monkeypatch, sample_root)
    import orbisk.mod.stock.lab_api as lab_api

    monkeypatch.setattr(lab_api, "data_proxy", DataProxy(source))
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
