"""Engine sessions over the sample tree: the data source over it, a throw-away users'
root, and two small test mods the engine finds in its mod table (`persist_here`
installs a disk persist provider over its `path`; `listen` records the events of
the session). The run output publisher of a session redirects the engine's user
loggers for good; each test gets them back as they were."""
import os
from types import SimpleNamespace

import bcolz
import pandas as pd
import pytest

from orbisk.mod.talvo.utils import paths
from orbisk.mod.talvo.utils.tlbcolz import TlBcolz
from pellix import mod as engine_mods
from pellix.const import EXECUTION_PHASE
from pellix.environment import Environment
from pellix.events import EVENT
from pellix.execution_context import ExecutionContext
from pellix.interface import AbstractMod
from pellix.utils import logger as engine_loggers
from pellix.utils.disk_persist_provider import DiskPersistProvider
from sample_source import generator, sample_root, source  # noqa: F401


class PersistHere(AbstractMod):
    def start_up(self, env, mod_config):
        env.set_persist_provider(DiskPersistProvider(mod_config.path))

    def tear_down(self, code, exception=None):
        pass


class Listen(AbstractMod):
    """Records (event name, calendar time) of every event and the tear-down call."""
    seen = []

    def start_up(self, env, mod_config):
        self.env = env
        for event_type in EVENT:
            env.event_bus.add_listener(event_type, self._record)

    def _record(self, event):
        Listen.seen.append((event.event_type.name, self.env.calendar_dt, event))

    def tear_down(self, code, exception=None):
        Listen.seen.append(("TEAR_DOWN", code, exception))


@pytest.fixture
def engine_tree(monkeypatch, source, sample_root, tmp_path):  # noqa: F811
    """The sample tree's data source, users under tmp_path, the test mods."""
    monkeypatch.setattr(paths, "USER_ROOT", str(tmp_path / "users"))
    monkeypatch.setitem(engine_mods.MOD_TABLE, "persist_here", PersistHere)
    monkeypatch.setitem(engine_mods.MOD_TABLE, "listen", Listen)
    monkeypatch.setattr(Listen, "seen", [])
    for logger in (engine_loggers.user_log, engine_loggers.user_system_log):
        for level in ("info", "warn", "error"):
            monkeypatch.setattr(logger, level, getattr(logger, level))
    yield SimpleNamespace(root=sample_root, source=source, tmp=tmp_path)
    Environment._env = None
    ExecutionContext.set_phase(EXECUTION_PHASE.GLOBAL)


def stock_config(start, end, capital=100000.0, frequency="1d", persist_path=None, listen=False, **base):
    """A run configuration of the stock paper account, as the simulation service
    builds it, plus the test mods asked for."""
    mods = {"talvo": {"enabled": True, "daily_collect_trade": False}, "stock_paper": {"enabled": True}}
    if persist_path is not None:
        mods["persist_here"] = {"enabled": True, "path": str(persist_path)}
    if listen:
        mods["listen"] = {"enabled": True}
    return {"base": dict({"start_date": start, "end_date": end, "frequency": frequency,
                          "accounts": {"stock": capital}}, **base), "mod": mods}


def daily_bars(root, order_book_id, dataset="daily"):
    """The stored daily bars of an instrument, read with bcolz itself: a frame by day."""
    fields = TlBcolz(dataset).fields
    rows = bcolz.open(os.path.join(str(root), "tldata", dataset, order_book_id), mode="r")[:]
    frame = pd.DataFrame(rows, columns=fields)
    frame.index = pd.to_datetime(frame.pop("trade_date").astype("int64"))
    return frame


__all__ = ["engine_tree", "stock_config", "daily_bars", "Listen", "PersistHere",
           "generator", "sample_root", "source"]
