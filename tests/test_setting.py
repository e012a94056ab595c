import functools
import os

import pytest
import yaml

from orbisk.mod.talvo import setting
from together import run_together

PATHS = """
import json
from orbisk.mod.talvo import setting as s
print(json.dumps({k: getattr(s, k) for k in
      ("USER_PATH", "ROOT_PATH", "CONF_PATH", "INFO_PATH", "DATA_PATH")} | {"path": s.confile.path}))
"""


def write_conf(home, text):
    root = home / ".pellix"
    root.mkdir(exist_ok=True)
    (root / "config.yml").write_text(text, encoding="utf-8")


def test_paths_without_root_directory_create_nothing(run_fresh, tmp_path):
    home = tmp_path / "h"
    home.mkdir()
    got = run_fresh(PATHS, home)
    h = str(home)
    assert got == {
        "USER_PATH": h,
        "ROOT_PATH": h + "/.pellix",
        "CONF_PATH": h + "/.pellix/config.yml",
        "INFO_PATH": h + "/.pellix/pellix",
        "DATA_PATH": h + "/.pellix/tldata",
        "path": h + "/.pellix/config.yml",
    }
    assert os.listdir(home) == []


@pytest.mark.parametrize("data_root, info, data", [
    ("/srv/market", "/srv/market/pellix", "/srv/market/tldata"),
    ("/srv/market/", "/srv/market/pellix", "/srv/market/tldata"),
    ("~/d", "~/d/pellix", "~/d/tldata"),
    ("rel/d", "rel/d/pellix", "rel/d/tldata"),
])
def test_data_path_moves_data_directories_only(run_fresh, tmp_path, data_root, info, data):
    write_conf(tmp_path, yaml.safe_dump({"data": {"path": data_root}}))
    got = run_fresh(PATHS, tmp_path)
    assert (got["INFO_PATH"], got["DATA_PATH"]) == (info, data)
    assert got["ROOT_PATH"] == str(tmp_path / ".pellix")
    assert got["path"] == got["CONF_PATH"] == str(tmp_path / ".pellix" / "config.yml")


@pytest.mark.parametrize("text", ["", "# only a comment\n", "data:\n", "data:\n  path:\n"])
def test_null_documents_and_levels_read_as_unset(run_fresh, tmp_path, text):
    write_conf(tmp_path, text)
    got = run_fresh(PATHS, tmp_path)
    assert got["DATA_PATH"] == str(tmp_path / ".pellix" / "tldata")


@pytest.mark.parametrize("text", ["data: 5\n", "- a\n- b\n", "data:\n  path: 3\n", "a: [unclosed\n"])
def test_malformed_file_fails_the_import(tmp_path, run_fresh, text):
    write_conf(tmp_path, text)
    with pytest.raises(AssertionError, match="Error"):
        run_fresh(PATHS, tmp_path)


def test_yaml_file_cannot_build_objects(run_fresh, tmp_path):
    write_conf(tmp_path, "data: !!python/object/apply:os.system ['touch pwned']\n")
    with pytest.raises(AssertionError, match="ConstructorError"):
        run_fresh(PATHS, tmp_path)
    assert not (tmp_path / "pwned").exists()


@pytest.fixture
def conf(tmp_path, monkeypatch):
    """confile pointed at a fresh root directory, cache emptied."""
    root = tmp_path / "root"
    root.mkdir()
    monkeypatch.setattr(setting.confile, "path", str(root / "config.yml"))
    monkeypatch.setattr(setting.confile, "conf", None)
    return setting.confile


@pytest.mark.parametrize("doc", [{}, {"b": 1}, {"a": {"x": 1}}, {"a": {"b": {"x": 1}}}])
def test_get_absent_levels_give_default(conf, doc):
    conf.conf = doc
    assert conf.get("a.b.c", 5) == 5


def test_get_present_null_and_plain_keys(conf):
    conf.conf = {"a": {"b": {"c": None}}, "top": [1, 2], "": {"": 7}}
    assert conf.get("a.b.c", 5) is None
    assert conf.get("top") == [1, 2]
    assert conf.get(".", 0) == 7
    assert conf.get(key="missing", default="d") == "d"


@pytest.mark.parametrize("doc", [{"a": "text"}, {"a": 3}, {"a": [1]}, {"a": True}])
def test_get_through_non_mapping_is_attribute_error(conf, doc):
    conf.conf = doc
    with pytest.raises(AttributeError):
        conf.get("a.b")


def test_load_caches_until_forced(conf):
    path = conf.path
    with open(path, "w") as f:
        f.write("k: 1\n")
    first = conf.load()
    assert first == {"k": 1} and conf.load() is first and conf.load(False) is first
    with open(path, "w") as f:
        f.write("k: 2\n")
    assert conf.get("k") == 1
    assert conf.load(force=True) == {"k": 2} and conf.get("k") == 2


def test_set_creates_file_and_returns_whole_mapping(conf):
    got = conf.set("data.path", "/d")
    assert got == {"data": {"path": "/d"}} and got is conf.conf
    with open(conf.path, encoding="utf-8") as f:
        assert yaml.safe_load(f) == {"data": {"path": "/d"}}
    assert setting.DATA_PATH.endswith("/.pellix/tldata")


def test_set_levels_replace_and_keep_hand_edits(conf):
    conf.set("a.b.c", 1)
    assert conf.conf == {"a": {"b": {"c": 1}}}
    with open(conf.path, "a", encoding="utf-8") as f:
        f.write("hand: 写入\n")
    conf.set("data", 1)
    with open(conf.path, encoding="utf-8") as f:
        assert yaml.safe_load(f) == {"a": {"b": {"c": 1}}, "hand": "写入", "data": 1}


@pytest.mark.parametrize("doc", ["a: text\n", "a: 3\n", "a: [1]\n"])
def test_set_through_non_mapping_is_type_error_and_writes_nothing(conf, doc):
    with open(conf.path, "w") as f:
        f.write(doc)
    with pytest.raises(TypeError):
        conf.set("a.b", 1)
    with open(conf.path) as f:
        assert f.read() == doc
    assert conf.conf == yaml.safe_load(doc)


def test_set_refuses_non_plain_value_before_any_change(conf):
    conf.set("k", 1)
    with pytest.raises(yaml.representer.RepresenterError):
        conf.set("k", object())
    assert conf.conf == {"k": 1}
    with open(conf.path) as f:
        assert yaml.safe_load(f) == {"k": 1}


def test_set_without_root_directory(conf, tmp_path, monkeypatch):
    monkeypatch.setattr(conf, "path", str(tmp_path / "absent" / "config.yml"))
    with pytest.raises(FileNotFoundError):
        conf.set("x.y", 2)
    assert conf.get("x.y") == 2
    assert not (tmp_path / "absent").exists()


def test_set_keeps_file_mode_and_leaves_no_temporary(conf, tmp_path):
    conf.set("a", 1)
    os.chmod(conf.path, 0o600)
    conf.set("b", 2)
    assert os.stat(conf.path).st_mode & 0o777 == 0o600
    # the writers' lock file stays beside the file; no temporary is left
    assert sorted(os.listdir(tmp_path / "root")) == ["config.yml", "config.yml.lock"]


SET_MANY = """
import sys
from orbisk.mod.talvo import setting
setting.confile.path = sys.argv[1]
for i in range(int(sys.argv[3])):
    setting.confile.set("%s.k%d" % (sys.argv[2], i), i)
"""


def test_concurrent_processes_and_threads_lose_no_key(conf):
    import subprocess
    import sys
    n = 40
    procs = [subprocess.Popen([sys.executable, "-c", SET_MANY, conf.path, "p%d" % p, str(n)])
             for p in range(4)]

    def writer(t):
        for i in range(n):
            conf.set("t%d.k%d" % (t, i), i)
    run_together(*[functools.partial(writer, t) for t in range(8)])
    assert [p.wait(timeout=120) for p in procs] == [0] * 4
    with open(conf.path, encoding="utf-8") as f:
        stored = yaml.safe_load(f)
    assert sorted(stored) == sorted(["p%d" % p for p in range(4)] + ["t%d" % t for t in range(8)])
    assert all(stored[group] == {"k%d" % i: i for i in range(n)} for group in stored)


@pytest.mark.parametrize("kind", ["fifo", "too-large"])
def test_config_file_must_be_a_small_regular_file(conf, kind):
    # A FIFO would block the reader forever; an endless file would never finish.
    if kind == "fifo":
        os.mkfifo(conf.path)
    else:
        with open(conf.path, "wb") as f:
            f.truncate(17 << 20)
    with pytest.raises(OSError):
        conf.load(force=True)


@pytest.mark.parametrize("content, error, says", [
    (b"data: /srv/x\n", "AttributeError",
     'cannot read the key "data.path": "data" holds str \'/srv/x\', not a mapping; write "path:" indented under "data:"'),
    (b"- a\n- b\n", "AttributeError",
     'cannot read the key "data.path": the file holds list [\'a\', \'b\'], not a mapping of keys'),
    (b"data:\n  path: 12\n", "TypeError", 'the key "data.path" must be text (the folder of the data tree), not int 12'),
    (b"data:\n  path: [/a, /b]\n", "TypeError", "not list ['/a', '/b']"),
    (b"data:\n  path: \xff\n", "UnicodeDecodeError", "invalid start byte (in {file})"),
])
def test_a_mistake_in_the_file_names_the_file_and_the_key(tmp_path, run_fresh, content, error, says):
    root = tmp_path / ".pellix"
    root.mkdir()
    (root / "config.yml").write_bytes(content)
    with pytest.raises(AssertionError) as failed:
        run_fresh(PATHS, tmp_path)
    last = str(failed.value).strip().splitlines()[-1]
    file = str(root / "config.yml")
    assert last.startswith(error + ": ") and says.format(file=file) in last
    assert file in last


def test_a_syntax_error_names_the_file_where_it_is(tmp_path, run_fresh):
    write_conf(tmp_path, "data:\n  path: [/srv/x\n")
    with pytest.raises(AssertionError) as failed:
        run_fresh(PATHS, tmp_path)
    text = str(failed.value)
    assert "yaml.parser.ParserError" in text and "<unicode string>" not in text
    assert 'in "%s", line 2' % (tmp_path / ".pellix" / "config.yml") in text


@pytest.mark.parametrize("doc, key, says", [
    ({"a": "text"}, "a.b", '"a" holds str \'text\', not a mapping; write "b:" indented under "a:"'),
    ({"a": {"b": 3}}, "a.b.c", '"a.b" holds int 3, not a mapping; write "c:" indented under "b:"'),
    ({"a": {"b": "x" * 100}}, "a.b.c",
     '"a.b" holds str \'%s..., not a mapping; write "c:" indented under "b:"' % ("x" * 56)),
    ([1, 2], "a", "the file holds list [1, 2], not a mapping of keys"),
])
def test_get_through_non_mapping_says_which_key_stops_where(conf, doc, key, says):
    conf.conf = doc
    with pytest.raises(AttributeError) as failed:
        conf.get(key)
    assert str(failed.value) == '%s: cannot read the key "%s": %s' % (conf.path, key, says)


@pytest.mark.parametrize("text, key, says", [
    ("a: text\n", "a.b", '"a" holds str \'text\', not a mapping'),
    ("a:\n  b: [1]\n", "a.b.c", '"a.b" holds list [1], not a mapping'),
    ("- 1\n", "k", "the file holds list [1], not a mapping of keys"),
])
def test_set_through_non_mapping_says_which_key_stops_where(conf, text, key, says):
    with open(conf.path, "w") as f:
        f.write(text)
    with pytest.raises(TypeError) as failed:
        conf.set(key, 1)
    assert str(failed.value) == '%s: cannot set the key "%s": %s' % (conf.path, key, says)
    with open(conf.path) as f:
        assert f.read() == text
