"""Localisation of user messages: the shipped catalogue, gettext and set_locale."""
import gettext as std_gettext
import io
import logging
import os
import string
import subprocess

import pytest
from babel.messages import mofile, pofile

from orbisk.mod.stock.utils import i18n
from orbisk.mod.stock.utils.i18n import Localization, gettext

ROOT = os.path.dirname(os.path.dirname(os.path.abspath(__file__)))
CATALOGUE = os.path.join(os.path.dirname(i18n.__file__), "translations", "zh_Hans_CN", "LC_MESSAGES")
ABANDON = "[abandon] {} is no longer valid."
MISSING = "id_or_symbols {} does not exist"


def fields(text):
    return [f for _, f, _, _ in string.Formatter().parse(text) if f is not None]


@pytest.fixture
def debug_log(caplog):
    caplog.set_level(logging.DEBUG, logger="pellix.system_log")
    return lambda: [r for r in caplog.records if r.name == "pellix.system_log" and r.levelno == logging.DEBUG]


@pytest.fixture
def spy_translation(monkeypatch):
    """Replaces the module's `translation` and records its keyword arguments."""
    calls = []

    def translation(**kwargs):
        calls.append(kwargs)
        return std_gettext.NullTranslations()
    monkeypatch.setattr(i18n, "translation", translation)
    return calls


def babel_mo(po_path, mo_path):
    with open(po_path, "rb") as f:
        catalog = pofile.read_po(f)
    with open(mo_path, "wb") as f:
        mofile.write_mo(f, catalog)
    return catalog


def compile_with_tool(po_path, mo_path):
    """The catalogue compiled as the build compiles it: GNU gettext's msgfmt with
    its checks writes aside, and only a catalogue that passed takes its place."""
    aside = str(mo_path) + ".new"
    proc = subprocess.run(["msgfmt", "--check", "-o", aside, str(po_path)], capture_output=True, text=True)
    if proc.returncode == 0:
        os.replace(aside, mo_path)
    elif os.path.exists(aside):
        os.remove(aside)
    return proc


def load_mo(path):
    with open(path, "rb") as f:
        return std_gettext.GNUTranslations(f)


# --- the shipped catalogue -------------------------------------------------------

@pytest.mark.parametrize("message_id, arg, expected", [
    (ABANDON, "equity_holding.sold_value", "[已弃用] equity_holding.sold_value 已不再有效。"),
    (MISSING, "000001.XSHE", "标的 000001.XSHE 不存在"),
])
def test_gettext_gives_chinese_text_that_callers_format(message_id, arg, expected):
    text = gettext(message_id)
    assert text != message_id and fields(text) == fields(message_id) == [""]
    assert text.format(arg) == expected


@pytest.mark.parametrize("message_id", ["no such message", "找不到 ‘IF’ 品种的信息", "seq 3 不合法"])
def test_gettext_returns_ids_the_catalogue_lacks_unchanged(message_id):
    assert gettext(message_id) == message_id


def test_built_catalogue_matches_what_babel_compiles(tmp_path):
    po = os.path.join(CATALOGUE, "messages.po")
    catalog = babel_mo(po, tmp_path / "babel.mo")
    ours, theirs = load_mo(os.path.join(CATALOGUE, "messages.mo")), load_mo(tmp_path / "babel.mo")
    ids = [m.id for m in catalog if m.id]
    assert sorted(ids) == sorted([ABANDON, MISSING])
    for message_id in ids:
        assert ours.gettext(message_id) == theirs.gettext(message_id) == catalog[message_id].string
    assert ours.info()["content-type"] == "text/plain; charset=UTF-8"
    assert ours.charset().lower() == theirs.charset().lower() == "utf-8"


def test_shipped_po_passes_gnu_msgfmt_format_checks(tmp_path):
    po = os.path.join(CATALOGUE, "messages.po")
    # --check verifies the {} fields of the python-brace-format entries.
    subprocess.run(["msgfmt", "--check", "-o", str(tmp_path / "gnu.mo"), po], check=True)
    gnu, ours = load_mo(tmp_path / "gnu.mo"), load_mo(os.path.join(CATALOGUE, "messages.mo"))
    for message_id in (ABANDON, MISSING):
        assert gnu.gettext(message_id) == ours.gettext(message_id) != message_id


# --- the build's catalogue compiler (GNU msgfmt) against babel ---------------------

TRICKY_PO = r'''# comment
msgid ""
msgstr ""
"Content-Type: text/plain; charset=UTF-8\n"
"Plural-Forms: nplurals=2; plural=(n != 1);\n"

#: somewhere.py:1
msgid "Hello"
msgstr "你好"

msgid ""
"multi "
"line"
msgstr "多"
"行"

msgid "quote \" tab \t newline \n backslash \\"
msgstr "引号 \" 制表 \t 换行 \n 反斜 \\"

msgctxt "menu"
msgid "Open"
msgstr "打开菜单"

msgid "Open"
msgstr "打开"

msgid "{} file"
msgid_plural "{} files"
msgstr[0] "{} 个文件"
msgstr[1] "{} 个文件们"

#, fuzzy
msgid "Fuzzy"
msgstr "模糊"

msgid "Untranslated"
msgstr ""

#~ msgid "Obsolete"
#~ msgstr "过时"
'''

LOOKUPS = [
    ("gettext", ("Hello",), "你好"),
    ("gettext", ("multi line",), "多行"),
    ("gettext", ("quote \" tab \t newline \n backslash \\",), "引号 \" 制表 \t 换行 \n 反斜 \\"),
    ("pgettext", ("menu", "Open"), "打开菜单"),
    ("gettext", ("Open",), "打开"),
    ("ngettext", ("{} file", "{} files", 1), "{} 个文件"),
    ("ngettext", ("{} file", "{} files", 5), "{} 个文件们"),
    ("gettext", ("Fuzzy",), "Fuzzy"),
    ("gettext", ("Untranslated",), "Untranslated"),
    ("gettext", ("Obsolete",), "Obsolete"),
]


def test_catalogue_compiler_agrees_with_babel(tmp_path):
    po = tmp_path / "tricky.po"
    po.write_text(TRICKY_PO, encoding="utf-8")
    assert compile_with_tool(po, tmp_path / "ours.mo").returncode == 0
    babel_mo(po, tmp_path / "babel.mo")
    ours, theirs = load_mo(tmp_path / "ours.mo"), load_mo(tmp_path / "babel.mo")
    for method, args, expected in LOOKUPS:
        assert getattr(ours, method)(*args) == getattr(theirs, method)(*args) == expected, (method, args)
    umask = os.umask(0)
    os.umask(umask)
    assert os.stat(tmp_path / "ours.mo").st_mode & 0o777 == 0o666 & ~umask  # an ordinary file, installable


BAD_HEADER = 'msgid ""\nmsgstr ""\n"Content-Type: text/plain; charset=UTF-8\\n"\n\n'


@pytest.mark.parametrize("po_text, complaint", [
    ('#, python-brace-format\nmsgid "a {code} b"\nmsgstr "甲 乙"\n', "argument 'code' doesn't exist in 'msgstr'"),
    ('#, python-format\nmsgid "a %s b"\nmsgstr "甲 乙"\n', "number of format specifications"),
    ('msgid "a"\nmsgstr "x" "y\n', "end-of-line within string"),
    ('msgid "a"\n', "missing 'msgstr' section"),
    ('msgid "a"\nmsgstr "x"\nmsgid "a"\nmsgstr "y"\n', "duplicate message definition"),
])
def test_catalogue_compiler_refuses_bad_catalogues_without_writing(tmp_path, po_text, complaint):
    po, mo = tmp_path / "bad.po", tmp_path / "bad.mo"
    po.write_text(BAD_HEADER + po_text, encoding="utf-8")
    proc = compile_with_tool(po, mo)
    assert proc.returncode == 1 and complaint in proc.stderr
    assert not mo.exists() and os.listdir(tmp_path) == ["bad.po"]


# --- gettext without a catalogue ----------------------------------------------------

def test_without_catalogue_ids_come_back_and_each_call_logs_once(tmp_path, monkeypatch, debug_log):
    monkeypatch.setattr(i18n, "__file__", str(tmp_path / "i18n.so"))
    assert gettext(MISSING) == MISSING
    assert gettext(MISSING).format("X") == "id_or_symbols X does not exist"
    records = debug_log()
    assert len(records) == 2
    assert all(isinstance(r.msg, FileNotFoundError) for r in records)
    assert "messages" in records[0].getMessage()
    assert type(i18n.localization.trans) is std_gettext.NullTranslations


def test_gettext_uses_the_module_attribute_localization_at_each_call(monkeypatch):
    class Recorder:
        trans = None

        def set_locale(self, locales, trans_dir=None):
            self.locales = locales
            self.trans = std_gettext.NullTranslations()

    recorder = Recorder()
    monkeypatch.setattr(i18n, "localization", recorder)
    assert gettext(ABANDON) == ABANDON
    assert recorder.locales == ["cn"]


def test_gettext_takes_exactly_one_positional_argument():
    with pytest.raises(TypeError):
        gettext(message=ABANDON)
    with pytest.raises(TypeError):
        gettext(ABANDON, ABANDON)


def test_a_locale_chosen_by_hand_lasts_until_the_next_gettext():
    i18n.localization.set_locale(["en"])
    assert type(i18n.localization.trans) is std_gettext.NullTranslations
    assert gettext(ABANDON) != ABANDON
    assert isinstance(i18n.localization.trans, std_gettext.GNUTranslations)


# --- set_locale ---------------------------------------------------------------------

@pytest.mark.parametrize("first", ["en_US", "EN-gb", None, "en_cn", "english"])
def test_set_locale_english_or_none_is_identity_without_files_or_logs(first, spy_translation, debug_log):
    loc = Localization(trans=object())
    assert loc.set_locale([first, "zh_CN"]) is None
    assert type(loc.trans) is std_gettext.NullTranslations
    assert spy_translation == [] and debug_log() == []


@pytest.mark.parametrize("locales, languages", [
    (["zh_CN", "fr", "de"], ["zh_Hans_CN"]),
    (["cn"], ["zh_Hans_CN"]),
    (["ZH-CN"], ["zh_Hans_CN"]),
    (["fr", "de"], ["fr", "de"]),
    (("zh_TW", "fr"), ("zh_TW", "fr")),
])
def test_set_locale_asks_gettext_for_the_language_list(locales, languages, spy_translation):
    Localization().set_locale(locales)
    assert spy_translation == [{
        "domain": "messages",
        "localedir": os.path.join(os.path.dirname(os.path.abspath(i18n.__file__)), "translations"),
        "languages": languages,
    }]
    assert spy_translation[0]["languages"] is locales or languages == ["zh_Hans_CN"]


def test_set_locale_without_catalogue_for_the_languages_logs_and_is_identity(debug_log):
    loc = Localization()
    loc.set_locale(["fr", "de"])
    assert type(loc.trans) is std_gettext.NullTranslations
    assert len(debug_log()) == 1


def test_set_locale_reads_the_catalogue_of_another_directory(tmp_path):
    po = tmp_path / "messages.po"
    po.write_text('msgid ""\nmsgstr "Content-Type: text/plain; charset=UTF-8\\n"\n\n'
                  'msgid "[abandon] {} is no longer valid."\nmsgstr "另一个目录 {}"\n', encoding="utf-8")
    target = tmp_path / "cat" / "zh_Hans_CN" / "LC_MESSAGES"
    target.mkdir(parents=True)
    babel_mo(po, target / "messages.mo")
    loc = Localization()
    loc.set_locale(["cn"], trans_dir=str(tmp_path / "cat"))
    assert loc.trans.gettext(ABANDON) == "另一个目录 {}"
    loc.set_locale(["cn"])
    assert loc.trans.gettext(ABANDON) == gettext(ABANDON) != "另一个目录 {}"


@pytest.mark.parametrize("raised, caught", [
    (OSError("disk gone"), True),
    (ValueError("bad catalogue"), True),
    (KeyboardInterrupt(), False),
])
def test_set_locale_guards_ordinary_errors_only(raised, caught, monkeypatch, debug_log):
    def translation(**kwargs):
        raise raised
    monkeypatch.setattr(i18n, "translation", translation)
    before = object()
    loc = Localization(trans=before)
    if caught:
        loc.set_locale(["cn"])
        assert type(loc.trans) is std_gettext.NullTranslations
        assert [r.msg for r in debug_log()] == [raised]
    else:
        with pytest.raises(KeyboardInterrupt):
            loc.set_locale(["cn"])
        assert loc.trans is before and debug_log() == []


@pytest.mark.parametrize("locales, error", [([], IndexError), ([5], AttributeError), (None, TypeError)])
def test_set_locale_with_unusable_locales_raises_and_keeps_trans(locales, error):
    before = object()
    loc = Localization(trans=before)
    with pytest.raises(error):
        loc.set_locale(locales)
    assert loc.trans is before


# --- Localization -------------------------------------------------------------------

def test_localization_keeps_any_translations_object_that_is_not_none():
    falsy = std_gettext.NullTranslations()
    falsy.__class__ = type("Falsy", (std_gettext.NullTranslations,), {"__bool__": lambda self: False})
    assert not falsy and Localization(trans=falsy).trans is falsy
    assert Localization(falsy).trans is falsy


@pytest.mark.parametrize("make", [lambda: Localization(), lambda: Localization(None), lambda: Localization(trans=None)])
def test_localization_starts_with_the_identity_translation(make):
    assert type(make().trans) is std_gettext.NullTranslations


def test_module_body_creates_one_localization_without_reading_a_catalogue(run_fresh, tmp_path):
    got = run_fresh("""
        import gettext, json
        from orbisk.mod.stock.utils import i18n
        print(json.dumps([type(i18n.localization.trans).__name__, type(i18n.localization).__name__,
                          len(gettext._translations)]))
    """, tmp_path)
    assert got == ["NullTranslations", "Localization", 0]


def test_set_locale_refuses_a_catalogue_that_is_no_regular_file(tmp_path, debug_log):
    # gettext would block on a FIFO in place of the catalogue; it is refused instead.
    import os
    target = tmp_path / "cat" / "zh_Hans_CN" / "LC_MESSAGES"
    target.mkdir(parents=True)
    os.mkfifo(target / "messages.mo")
    loc = Localization()
    loc.set_locale(["cn"], trans_dir=str(tmp_path / "cat"))
    assert type(loc.trans) is std_gettext.NullTranslations
    assert len(debug_log()) == 1
