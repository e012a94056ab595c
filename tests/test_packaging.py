"""From install to a user's own data: the product's wheel and the stand-ins'
distribution hold what they should, and the README's examples work with that
pair installed, run from outside the checkout against a data tree of their own."""
import datetime
import email.parser
import gettext
import glob
import json
import os
import re
import subprocess
import sys
import sysconfig
import zipfile

import pytest

from test_compiled_classes import compiled_modules

TESTS = os.path.dirname(os.path.abspath(__file__))
ROOT = os.path.dirname(TESTS)
SRC = os.path.join(ROOT, "src")
CATALOGUE = "orbisk/mod/stock/utils/translations/zh_Hans_CN/LC_MESSAGES/messages.mo"

# What the product wheel may hold besides its .dist-info: paths ending so, and
# these paths exactly.
PRODUCT_ENDINGS = (".so", "/__init__.py", ".pyi")
RUN_AS_PROGRAM = "orbisk/mod/liverun/__main__.py"   # `python -m orbisk.mod.liverun`
PRODUCT_PATHS = {CATALOGUE, "orbisk/py.typed", RUN_AS_PROGRAM}


def build_wheel(source, out):
    """`pip wheel` of `source` into `out`, offline, with this environment's build
    tools.  The product builds in a folder of the tests' own that stays between
    runs (build/wheel-test-<tag>): a `pip install .` in its own isolated
    environment reconfigures its folder, which would make every next run here a
    full build."""
    env = dict(os.environ)
    # The compiler CMake picks for the development build: the compiler cache,
    # which keys on the compiler's name, then serves both builds.
    env.setdefault("CXX", "c++")
    proc = subprocess.run([sys.executable, "-m", "pip", "wheel", source, "--no-deps", "--no-build-isolation",
                           "--no-index", "--disable-pip-version-check", "-q", "-w", str(out),
                           "--config-settings=build-dir=build/wheel-test-{wheel_tag}"],
                          cwd=ROOT, env=env, capture_output=True, text=True, timeout=3600)
    assert proc.returncode == 0, "pip wheel %s failed:\n%s\n%s" % (source, proc.stdout[-4000:], proc.stderr[-4000:])
    [wheel] = glob.glob(os.path.join(str(out), "*.whl"))
    return wheel


@pytest.fixture(scope="session")
def product_wheel(tmp_path_factory):
    return build_wheel(ROOT, tmp_path_factory.mktemp("product-wheel"))


@pytest.fixture(scope="session")
def standins_wheel(tmp_path_factory):
    return build_wheel(os.path.join(ROOT, "standins"), tmp_path_factory.mktemp("standins-wheel"))


def contents(wheel):
    """(files outside .dist-info, METADATA as a message)."""
    with zipfile.ZipFile(wheel) as z:
        names = z.namelist()
        [meta] = [n for n in names if n.endswith(".dist-info/METADATA")]
        metadata = email.parser.Parser().parsestr(z.read(meta).decode("utf-8"))
    return [n for n in names if ".dist-info/" not in n], metadata


def test_product_wheel_holds_modules_package_files_and_catalogue_only(product_wheel):
    files, metadata = contents(product_wheel)
    assert metadata["Name"] == "orbisk"
    strays = [n for n in files if not (n.startswith("orbisk/") and (n.endswith(PRODUCT_ENDINGS) or n in PRODUCT_PATHS))]
    assert strays == []
    built = {n.split(".")[0].replace("/", ".") for n in files if n.endswith(".so")}
    assert built == set(compiled_modules())
    tag = sysconfig.get_config_var("EXT_SUFFIX")
    assert all(n.endswith(tag) for n in files if n.endswith(".so"))
    package_files = {os.path.relpath(p, SRC).replace(os.sep, "/")
                     for p in glob.glob(os.path.join(SRC, "orbisk", "**", "__init__.py"), recursive=True)}
    assert {n for n in files if n.endswith("/__init__.py")} == package_files
    # Every module's package is a package of the wheel, and every module has its stub.
    for name in built:
        assert name.rsplit(".", 1)[0].replace(".", "/") + "/__init__.py" in package_files, name
    assert {n[:-4].replace("/", ".") for n in files if n.endswith(".pyi")} == built
    assert "orbisk/py.typed" in files
    # Every package that runs as a program carries what it runs.
    mains = {os.path.relpath(p, SRC).replace(os.sep, "/")
             for p in glob.glob(os.path.join(SRC, "orbisk", "**", "__main__.py"), recursive=True)}
    assert mains == {RUN_AS_PROGRAM} and mains <= set(files)


def test_product_catalogue_is_the_compiled_po(product_wheel):
    """gettext reads the shipped catalogue as Babel reads its source."""
    from babel.messages.pofile import read_po

    po_path = os.path.join(SRC, CATALOGUE[:-3].replace("/", os.sep) + ".po")
    with open(po_path, "rb") as f:
        source = read_po(f)
    with zipfile.ZipFile(product_wheel) as z, z.open(CATALOGUE) as f:
        shipped = gettext.GNUTranslations(f)
    translated = [m for m in source if m.id and m.string]
    assert translated
    for message in translated:
        assert shipped.gettext(message.id) == message.string, message.id


def test_standins_are_a_distribution_of_their_own(product_wheel, standins_wheel):
    files, metadata = contents(standins_wheel)
    assert metadata["Name"] == "orbisk-platform-standins"
    assert "stand-in" in metadata["Summary"].lower() and "not the platform" in metadata["Summary"]
    assert all(n.endswith(".py") for n in files)
    assert "pellix/__init__.py" in files and "orbisk/mod/stock/model.py" in files
    product_files, _ = contents(product_wheel)
    # Installed together, neither overwrites a file of the other.
    assert set(files).isdisjoint(product_files)
    assert not any(n.startswith("pellix") for n in product_files)


@pytest.fixture(scope="session")
def installed_pair(product_wheel, standins_wheel, tmp_path_factory):
    """Both wheels installed into a folder of their own."""
    site = tmp_path_factory.mktemp("site-packages")
    proc = subprocess.run([sys.executable, "-m", "pip", "install", "--no-deps", "--no-index",
                           "--disable-pip-version-check", "-q", "--target", str(site), product_wheel, standins_wheel],
                          capture_output=True, text=True, timeout=300)
    assert proc.returncode == 0, proc.stderr
    return str(site)


def run_installed(site, code, home, cwd, argv=None, libraries=None, env=None):
    """Runs `code` (or the command line `argv`) with only the installed pair and
    this environment's third-party libraries (or the folder `libraries`)
    importable (no .pth of the development tree), from `cwd`, with `env` added
    to the environment; returns its standard output."""
    purelib = libraries or sysconfig.get_paths()["purelib"]
    env = dict(os.environ, HOME=str(home), PYTHONPATH=os.pathsep.join([site, purelib]), PYTHONNOUSERSITE="1",
               **(env or {}))
    proc = subprocess.run([sys.executable, "-S"] + (argv or ["-c", code]), cwd=str(cwd), env=env,
                          capture_output=True, text=True, timeout=600)
    assert proc.returncode == 0, "child failed:\n%s\n%s" % (proc.stdout[-3000:], proc.stderr[-5000:])
    return proc.stdout


# Printed last by a child: where every loaded module of the two packages came from.
LOADED_FROM = """
import json as _json, sys as _sys
print(_json.dumps(sorted({getattr(m, "__file__", None) or "" for n, m in list(_sys.modules.items())
                          if n.split(".")[0] in ("orbisk", "pellix")})))
"""


def readme_section(title):
    with open(os.path.join(ROOT, "README.md"), encoding="utf-8") as f:
        text = f.read()
    start = text.index("\n## %s\n" % title)
    end = text.find("\n## ", start + 1)
    return text[start:end if end >= 0 else len(text)]


def blocks(section, language):
    return re.findall(r"```%s\n(.*?)```" % language, section, re.S)


@pytest.fixture(scope="session")
def readme_tree(installed_pair, tmp_path_factory):
    """A home whose ~/.pellix/config.yml is the README's, pointing at a data root
    written by the README's command; (home, data root, outside folder)."""
    section = readme_section("Your data")
    base = tmp_path_factory.mktemp("readme")
    home, data, outside = base / "home", base / "data", base / "elsewhere"
    for folder in (home / ".pellix", outside):
        folder.mkdir(parents=True)
    [config] = blocks(section, "yaml")
    placeholder = "/srv/orbisk-data"
    assert placeholder in config
    (home / ".pellix" / "config.yml").write_text(config.replace(placeholder, str(data)))

    [commands] = blocks(section, "sh")
    [generate] = [line for line in commands.splitlines() if "make_sample_data.py" in line]
    argv = generate.replace(placeholder, str(data)).replace("/path/to/orbisk", ROOT).split()
    assert argv[0].endswith("/bin/python")
    # This environment's interpreter stands for the one of the README's venv.
    run_installed(installed_pair, None, home, outside, argv=argv[1:])
    assert os.path.isdir(data / "pellix" / "stock" / "trading_dates.bcolz")
    assert os.path.isdir(data / "tldata" / "daily")
    return home, data, outside


def loaded_files(output):
    return json.loads(output.strip().splitlines()[-1])


def test_installed_pair_imports_every_module_from_its_own_folder(installed_pair, readme_tree):
    home, _, outside = readme_tree
    code = "import importlib\nfor name in %r:\n    importlib.import_module(name)\n" % compiled_modules()
    files = loaded_files(run_installed(installed_pair, code + LOADED_FROM, home, outside))
    assert len([f for f in files if f.endswith(".so")]) == len(compiled_modules())
    assert all(f.startswith(installed_pair + os.sep) for f in files)


def test_readme_research_call_reads_the_configured_tree(installed_pair, readme_tree):
    home, data, outside = readme_tree
    research, _ = blocks(readme_section("Your data"), "python")
    output = run_installed(installed_pair, research + LOADED_FROM, home, outside)
    assert "2021-01-04" in output and "2021-01-08" in output
    assert "rb2105.XSGE" in output
    assert all(f.startswith(installed_pair + os.sep) for f in loaded_files(output))
    # The tree is the configured one: nothing looked for it under the home's root.
    assert not os.path.exists(home / ".pellix" / "pellix") and not os.path.exists(home / ".pellix" / "tldata")


# The real-time run follows the wall clock through today's window: the example
# runs on a virtual clock set to a trading day of the sample tree.
VIRTUAL_DAY = """
import sys
from types import SimpleNamespace
sys.path.insert(0, %r)
from liverun_clock import Clock, virtual_pd
from orbisk.mod.liverun import liverun
clock = Clock("2020-03-02 09:20:00")
liverun.pd = virtual_pd(clock)
liverun.time = SimpleNamespace(sleep=clock.sleep)
""" % TESTS


def test_readme_real_time_run_trades_through_the_broker(installed_pair, readme_tree):
    home, _, outside = readme_tree
    _, realtime = blocks(readme_section("Your data"), "python")
    tail = "print(json.dumps([clock.now.isoformat(), service.persist_path]))\n"
    output = run_installed(installed_pair, VIRTUAL_DAY + realtime + "import json\n" + tail, home, outside)
    lines = output.strip().splitlines()
    orders = [line for line in lines if line.startswith("order ")]
    assert len(orders) == 1 and orders[0].startswith("order 000001.XSHE 500 ")
    assert 99000 < float(lines[-2]) < 101000
    end, persist_path = json.loads(lines[-1])
    assert end == "2020-03-02T15:31:00"
    assert persist_path == str(home / ".pellix" / "users" / "my_user" / "persist" / "my_strategy")
    with open(os.path.join(persist_path, "trade_logs")) as f:
        [fill] = [json.loads(line) for line in f]
    assert (fill["asset_code"], fill["trade_amount"], fill["operation_type"]) == ("000001.XSHE", 500, "BUY")



# ---------------------------------------------------------------------------
# `python -m orbisk.mod.liverun`, as the README runs it.

def zone_reading(hour):
    """A POSIX time zone whose clock reads `hour` o'clock now."""
    shift = (hour - datetime.datetime.now(datetime.timezone.utc).hour) % 24
    if shift > 14:
        shift -= 24
    return "ORB%+d" % -shift   # POSIX offsets count west of Greenwich


def test_package_runs_as_a_program_from_the_installed_pair(installed_pair, readme_tree):
    """Started in the evening (by the machine's local clock), after the day's
    window, the sample run starts no session and returns at once with the
    snapshot's value: the sample's capital."""
    home, _, outside = readme_tree
    output = run_installed(installed_pair, None, home, outside, argv=["-m", "orbisk.mod.liverun"],
                           env={"TZ": zone_reading(20)})
    assert [float(word) for word in output.split()] == [10000.0]
    assert os.path.isdir(home / ".pellix" / "users" / "liverun_sample" / "persist" / "测试策略")


# ---------------------------------------------------------------------------
# The product without the platform: its own modules import, and every module that
# needs a piece of the platform says which piece and where it comes from.

# The modules that need nothing of the platform, as the README lists them.
WITHOUT_PLATFORM = [
    "orbisk.mod.liverun.order_relay",
    "orbisk.mod.liverun.statistics",
    "orbisk.mod.stock.utils.bar_clock",
    "orbisk.mod.stock.utils.event_registry",
    "orbisk.mod.talvo.research.normal_query.fundq_tables",
    "orbisk.mod.talvo.setting",
    "orbisk.mod.talvo.utils.cleanse",
    "orbisk.mod.talvo.utils.deferred_import",
    "orbisk.mod.talvo.utils.tlrpc",
    "orbisk.mod.tradeapi.sdk.common.broker_enums",
    "orbisk.mod.tradeapi.sdk.protogen.ledger_pb2",
    "orbisk.mod.tradeapi.sdk.protogen.signon_pb2",
]

IMPORT_EACH = """
import importlib, json, sys
outcomes = {}
def attempt(key, action):
    try:
        action()
        outcomes[key] = None
    except Exception as e:
        outcomes[key] = [type(e).__name__, getattr(e, "name", None), str(e)]
for name in sys.argv[1:]:
    attempt(name, lambda: importlib.import_module(name))
# Names the packages take from the platform on first use, and a platform error
# that a module imported alone raises only when it is met.
attempt("orbisk.mod.liverun.load_mod", lambda: importlib.import_module("orbisk.mod.liverun").load_mod)
attempt("orbisk.mod.stock.utils.update_invalid_nan",
        lambda: importlib.import_module("orbisk.mod.stock.utils").update_invalid_nan)
attempt("orbisk.mod.stock.utils.nothing", lambda: importlib.import_module("orbisk.mod.stock.utils").nothing)
attempt("tl_api.nothing", lambda: importlib.import_module("orbisk.mod.talvo.utils.tlrpc").tl_api.nothing)
print(json.dumps(outcomes))
"""


@pytest.fixture(scope="session")
def product_alone(product_wheel, tmp_path_factory):
    """(the product's wheel installed into a folder of its own, a folder of this
    environment's third-party libraries without the stand-ins and the development
    tree): what a user without the platform has."""
    site = tmp_path_factory.mktemp("product-alone")
    proc = subprocess.run([sys.executable, "-m", "pip", "install", "--no-deps", "--no-index",
                           "--disable-pip-version-check", "-q", "--target", str(site), product_wheel],
                          capture_output=True, text=True, timeout=300)
    assert proc.returncode == 0, proc.stderr
    purelib = sysconfig.get_paths()["purelib"]
    libraries = tmp_path_factory.mktemp("libraries")
    for entry in os.listdir(purelib):
        if entry.split("-")[0].split(".")[0] in ("pellix", "orbisk", "orbisk_platform_standins") or entry.endswith(".pth"):
            continue
        os.symlink(os.path.join(purelib, entry), libraries / entry)
    return str(site), str(libraries)


def platform_modules():
    """{system module: the platform modules it names in its ties, and those of the
    system modules it uses, all the way down}, from the map of MODULES.md."""
    with open(os.path.join(SRC, "pybridge", "MODULES.md"), encoding="utf-8") as f:
        rows = [line.split("|")[1:5] for line in f if line.startswith("| `orbisk.")]
    def names(cell):
        return re.findall(r"`([^`]+)`", cell)
    uses = {names(r[0])[0]: (names(r[1]), names(r[2])) for r in rows}

    def needed(module, seen):
        system, platform = uses[module]
        out = set(platform)
        for other in system:
            if other not in seen:
                seen.add(other)
                out |= needed(other, seen)
        return out
    return {module: needed(module, {module}) for module in uses}


def test_product_alone_imports_its_own_modules_and_names_each_missing_piece(product_alone, tmp_path):
    site, libraries = product_alone
    modules = compiled_modules()
    outcomes = json.loads(run_installed(site, IMPORT_EACH, tmp_path, tmp_path, argv=["-c", IMPORT_EACH] + modules,
                                        libraries=libraries).strip().splitlines()[-1])
    imported = sorted(name for name in modules if outcomes[name] is None)
    assert imported == WITHOUT_PLATFORM
    needs = platform_modules()
    for name in set(modules) - set(WITHOUT_PLATFORM):
        kind, missing, text = outcomes[name]
        assert kind == "ModuleNotFoundError", (name, text)
        # The piece is one the module's ties (or those of a module it uses) name, or its package.
        assert any(piece == missing or piece.startswith(missing + ".") for piece in needs[name]), (name, missing)
        assert text.startswith("No module named %r: " % missing), text
        assert "belongs to the orbisk platform" in text and "orbisk-platform-standins, which stands in for it" in text
    for key, missing in [("orbisk.mod.liverun.load_mod", "orbisk.mod.liverun._platform"),
                         ("orbisk.mod.stock.utils.update_invalid_nan", "orbisk.mod.stock.utils._platform"),
                         ("tl_api.nothing", "orbisk.utils")]:
        kind, name, text = outcomes[key]
        assert (kind, name) == ("ModuleNotFoundError", missing), outcomes[key]
        assert "orbisk-platform-standins, which stands in for it" in text
    assert outcomes["orbisk.mod.stock.utils.nothing"][0] == "AttributeError"
    # The README lists the same modules.
    section = readme_section("Installing the product")
    listing = section[section.index("Without the platform"):section.index("Every other")]
    listed = set(re.findall(r"`(orbisk\.mod\.[\w.]+)`", listing))
    assert listed == set(WITHOUT_PLATFORM)
