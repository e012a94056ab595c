"""From install to a user's own data: the product's wheel and the stand-ins'
distribution hold what they should, and the README's examples work with that
pair installed, run from outside the checkout against a data tree of their own."""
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
PRODUCT_PATHS = {CATALOGUE, "orbisk/py.typed"}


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


def run_installed(site, code, home, cwd, argv=None):
    """Runs `code` (or the command line `argv`) with only the installed pair and
    this environment's third-party libraries importable (no .pth of the
    development tree), from `cwd`; returns its standard output."""
    purelib = sysconfig.get_paths()["purelib"]
    env = dict(os.environ, HOME=str(home), PYTHONPATH=os.pathsep.join([site, purelib]), PYTHONNOUSERSITE="1")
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

