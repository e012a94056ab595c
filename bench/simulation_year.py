"""A daily run over 2020 of the sample tree (two stocks and the ETF, a few orders a
week), configured by the simulation service and run by the engine stand-in.

Prints the time per trading day and, from a cProfile profile of the same run, the
shares of its time: the engine stand-in, the system's compiled modules (their own
time: what cProfile charges to their functions and methods, including library code
they call from C without a Python frame), and what they call (bcolz, pandas and
NumPy, the package's pure-Python stand-ins), with the share under the data source's
`get_bar`, which opens the bar dataset at each read. Two rows time the service's
configuration and the snapshot's position rows beside plain-Python renderings."""
import cProfile
import gc
import os
import pstats
import shutil
import sys
import tempfile
import time

HERE = os.path.dirname(os.path.abspath(__file__))

from _source_tree import generator  # noqa: E402
from _timing import fmt, interleaved, row  # noqa: E402

STRATEGY = """
def handle_bar(context, bar_dict):
    weekday = context.now.weekday()
    if weekday == 0:
        order_shares("000001.XSHE", 200)
        order_shares("510050.XSHG", 5000)
    elif weekday == 2:
        order_shares("600000.XSHG", 300)
    elif weekday == 4:
        for order_book_id in ("000001.XSHE", "510050.XSHG"):
            held = context.portfolio.positions.get(order_book_id)
            if held is not None and held.sellable >= 100:
                order_shares(order_book_id, -(held.sellable // 200) * 100)
"""


def open_tree(root):
    from orbisk.mod.talvo import setting
    from orbisk.mod.talvo.utils.tlbcolz import TlBcolz

    generator().make_sample_data(root)
    setting.INFO_PATH = os.path.join(root, "pellix")
    TlBcolz.CACHE_PATH = os.path.join(root, "tldata")
    TlBcolz._instance = {}


def config_of(service, store=None):
    base = {"frequency": service.map_frequncy["DAILY"], "start_date": "2020-01-01", "end_date": "2020-12-31"}
    config = {"base": base}
    if store is not None:
        base["persist"] = True
        config["mod"] = {"bench_persist": {"enabled": True, "path": store}}
    return service.gen_mod_config(config, "stock", 1000000.0, source_code=STRATEGY)


def category(key, compiled_names):
    filename, _, name = key
    if filename == "~":
        if "orbisk." in name or name in compiled_names:
            return "system modules (compiled, own time)"
        return "other"
    if "/bcolz/" in filename or filename.startswith("bcolz/"):
        return "bcolz"
    if "/pandas/" in filename or filename.startswith("pandas/") or "/numpy/" in filename:
        return "pandas and NumPy"
    # The stand-ins are installed: every Python file of these packages is one.
    if os.sep + "pellix" + os.sep in filename:
        return "engine stand-in"
    if os.sep + "orbisk" + os.sep in filename:
        return "package stand-ins"
    if filename == "strategy.py":
        return "strategy"
    return "other"


def compiled_labels():
    """cProfile's labels of the callables of the loaded compiled system modules."""
    names = set()
    for module_name, module in list(sys.modules.items()):
        path = getattr(module, "__file__", None) or ""
        if not module_name.startswith("orbisk.") or not path.endswith(".so"):
            continue
        for attr, value in vars(module).items():
            names.add("<built-in method %s>" % attr)
            if isinstance(value, type) and value.__module__ == module_name:
                for member in vars(value):
                    names.add("<built-in method %s>" % member)
                    names.add("<method '%s' of '%s' objects>" % (member, value.__name__))
    return names


def main():
    root = tempfile.mkdtemp(prefix="simulation-year-")
    try:
        open_tree(root)
        from _py_simulation import KdPaper as PyKdPaper
        from _py_simulation import SimulateService as PySimulateService
        from orbisk.mod.talvo.modules.kdcelery_utils.kdpaper import KdPaper
        from orbisk.mod.talvo.simulate import SimulateService
        from pellix import main as engine
        from pellix import mod as engine_mods
        from pellix.environment import Environment
        from pellix.interface import AbstractMod
        from pellix.utils.disk_persist_provider import DiskPersistProvider

        class BenchPersist(AbstractMod):
            def start_up(self, env, mod_config):
                env.set_persist_provider(DiskPersistProvider(mod_config.path))

            def tear_down(self, code, exception=None):
                pass
        engine_mods.MOD_TABLE["bench_persist"] = BenchPersist

        service = SimulateService("STOCK", "DAILY", None, None)
        env = engine.run(config_of(service), source_code=STRATEGY)  # warms the caches of the process
        days = len(env.data_source.get_trading_calendar().to_series()["2020"])
        expected = (env.portfolio.total_value, sorted(env.portfolio.positions))
        runs = []
        for _ in range(3):
            t0 = time.perf_counter()
            env = engine.run(config_of(service), source_code=STRATEGY)
            runs.append(time.perf_counter() - t0)
            assert (env.portfolio.total_value, sorted(env.portfolio.positions)) == expected
        per_day = sorted(runs)[1] / days
        held = len(env.portfolio.positions)

        profile = cProfile.Profile()
        gc.collect()
        profile.enable()
        engine.run(config_of(service), source_code=STRATEGY)
        profile.disable()
        stats = pstats.Stats(profile).stats
        labels = compiled_labels()
        shares = {}
        total = 0.0
        get_bar = 0.0
        for key, (_, _, own, cumulative, _) in stats.items():
            shares[category(key, labels)] = shares.get(category(key, labels), 0.0) + own
            total += own
            if key[0] == "~" and key[2] == "<built-in method get_bar>":
                get_bar += cumulative
        print("time per trading day: %s (%d trading days of 2020, median of 3 runs; %d positions at the end)"
              % (fmt(per_day), days, held))
        for name in ("system modules (compiled, own time)", "engine stand-in", "bcolz", "pandas and NumPy",
                     "package stand-ins", "strategy", "other"):
            row("share of the profiled run: %s" % name, shares.get(name, 0.0) / days, total / days)
        row("share of the profiled run under the data source's get_bar (cumulative)", get_bar / days,
            total / days)
        print("shares from cProfile (deterministic; a compiled function's own time includes library code it "
              "calls from C); target for the system modules' share: <= 0.5")

        # The service's configuration, and the snapshot's rows, beside plain Python.
        py_service = PySimulateService("STOCK", "DAILY", None, None)
        assert config_of(service) == config_of(py_service)

        def ours():
            return config_of(SimulateService("STOCK", "DAILY", None, None))

        def theirs():
            return config_of(PySimulateService("STOCK", "DAILY", None, None))
        a, b = interleaved([ours, theirs], repeat=7, number=200)
        row("SimulateService(...) and gen_mod_config (vs plain Python)", a, b)

        store = os.path.join(root, "persist")
        engine.run(config_of(service, store), source_code=STRATEGY)
        paper, py_paper = KdPaper("STOCK", "DAILY", "bench", 1000000.0, store), \
            PyKdPaper("STOCK", "DAILY", "bench", 1000000.0, store)
        paper.portfolio
        py_paper.portfolio
        strip = [{k: v for k, v in r.items() if k != "position_date"} for r in paper.positions]
        assert strip == [{k: v for k, v in r.items() if k != "position_date"} for r in py_paper.positions]
        a, b = interleaved([lambda: paper.positions, lambda: py_paper.positions], repeat=9, number=30)
        row("KdPaper.positions of a reopened run (vs plain Python)", a, b)
        del paper, py_paper
        Environment.del_instance()
    finally:
        shutil.rmtree(root, ignore_errors=True)


if __name__ == "__main__":
    main()
