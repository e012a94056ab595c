"""Importing a system module loads no heavy data library it does not use at import."""
import subprocess
import sys

import pytest

MODULES = [
    "orbisk.mod.talvo.modules.kdcelery_utils.tradingday_util",
    "orbisk.mod.stock.order",
    "orbisk.mod.stock.trade",
    "orbisk.mod.stock.position_model.equity_holding",
    "orbisk.mod.stock.decider.commission",
    "orbisk.mod.stock.decider.tax",
    "orbisk.mod.talvo.setting",
    "orbisk.mod.talvo.utils.deco_utils",
    "orbisk.mod.talvo.utils.deferred_import",
    "orbisk.mod.stock.utils.i18n",
    "orbisk.mod.stock.utils.event_registry",
    "orbisk.mod.talvo.research.normal_query.fundq_tables",
]


@pytest.mark.parametrize("module", MODULES)
def test_import_loads_no_pandas_or_bcolz(module):
    code = "import sys, %s; print(sorted(m for m in ('pandas', 'bcolz') if m in sys.modules))" % module
    out = subprocess.run([sys.executable, "-c", code], capture_output=True, text=True, check=True)
    assert out.stdout.strip() == "[]"


# Modules whose work needs them load them at the first call, not at import.
LAZY = {
    "orbisk.mod.analyser.plot": ("pandas", "bcolz", "numpy", "matplotlib"),
}


@pytest.mark.parametrize("module, heavy", sorted(LAZY.items()))
def test_import_loads_none_of_the_libraries_its_calls_load(module, heavy):
    code = "import sys, %s; print(sorted(m for m in %r if m in sys.modules))" % (module, heavy)
    out = subprocess.run([sys.executable, "-c", code], capture_output=True, text=True, check=True)
    assert out.stdout.strip() == "[]"
