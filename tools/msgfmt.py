#!/usr/bin/env python3
"""Compiles a gettext .po catalogue into the binary .mo that gettext reads.

    python3 tools/msgfmt.py -o messages.mo messages.po

Needs only the standard library, so the build works wherever python3 does.
Understands comments, flags, msgctxt, plural forms, multi-line strings and C
escapes.  Like GNU msgfmt it leaves out fuzzy and untranslated entries, and
(like `msgfmt --check-format`) refuses a python-brace-format translation whose
{} fields differ from its id's.
"""
import argparse
import os
import re
import string
import struct
import sys
import tempfile

_ESCAPES = {"n": "\n", "t": "\t", "r": "\r", "a": "\a", "b": "\b", "f": "\f", "v": "\v",
            "\\": "\\", '"': '"', "'": "'", "?": "?"}


class PoError(Exception):
    pass


def _unquote(text, where):
    text = text.strip()
    if len(text) < 2 or text[0] != '"' or text[-1] != '"':
        raise PoError("%s: expected a quoted string" % where)
    body, out, i = text[1:-1], [], 0
    while i < len(body):
        ch = body[i]
        if ch == '"':
            raise PoError("%s: unescaped quote" % where)
        if ch != "\\":
            out.append(ch)
            i += 1
            continue
        if i + 1 >= len(body):
            raise PoError("%s: string ends with a backslash" % where)
        nxt = body[i + 1]
        if nxt in _ESCAPES:
            out.append(_ESCAPES[nxt])
            i += 2
        elif nxt in "01234567":
            m = re.match(r"[0-7]{1,3}", body[i + 1:])
            out.append(chr(int(m.group(0), 8)))
            i += 1 + len(m.group(0))
        elif nxt == "x":
            m = re.match(r"[0-9a-fA-F]+", body[i + 2:])
            if not m:
                raise PoError("%s: bad \\x escape" % where)
            out.append(chr(int(m.group(0), 16)))
            i += 2 + len(m.group(0))
        else:
            raise PoError("%s: unknown escape \\%s" % (where, nxt))
    return "".join(out)


def _charset(raw):
    m = re.search(rb"charset=([A-Za-z0-9_.:-]+)", raw)
    return m.group(1).decode("ascii") if m else "utf-8"


def parse(raw, name="<po>"):
    """The entries of a catalogue: a list of dicts with ctxt, id, plural, strs, flags."""
    text = raw.decode(_charset(raw))
    entries, entry, field = [], None, None

    def finish():
        if entry is not None and "id" in entry:
            if not entry["strs"]:
                raise PoError("%s: msgid %r has no msgstr" % (name, entry["id"]))
            entries.append(entry)

    def fresh():
        return {"ctxt": None, "id": None, "plural": None, "strs": {}, "flags": set()}

    pending_flags = set()
    for lineno, line in enumerate(text.splitlines(), 1):
        where = "%s:%d" % (name, lineno)
        line = line.strip()
        if not line:
            continue
        if line.startswith("#"):
            if line.startswith("#,"):
                pending_flags |= {f.strip() for f in line[2:].split(",") if f.strip()}
            continue  # translator, extracted, reference and obsolete (#~) lines
        keyword, _, rest = line.partition(" ")
        if line.startswith('"'):
            if field is None:
                raise PoError("%s: string outside an entry" % where)
            kind, index = field
            value = _unquote(line, where)
            if kind == "strs":
                entry["strs"][index] += value
            else:
                entry[kind] += value
            continue
        if keyword == "msgctxt" or (keyword == "msgid" and (entry is None or entry["strs"])):
            finish()
            entry = fresh()
            entry["flags"], pending_flags = pending_flags, set()
        if entry is None:
            raise PoError("%s: %s before msgid" % (where, keyword))
        if keyword == "msgctxt":
            entry["ctxt"], field = _unquote(rest, where), ("ctxt", None)
        elif keyword == "msgid":
            if entry["id"] is not None:
                raise PoError("%s: second msgid in one entry" % where)
            entry["id"], field = _unquote(rest, where), ("id", None)
        elif keyword == "msgid_plural":
            entry["plural"], field = _unquote(rest, where), ("plural", None)
        elif keyword == "msgstr":
            if entry["id"] is None:
                raise PoError("%s: msgstr before msgid" % where)
            entry["strs"][0], field = _unquote(rest, where), ("strs", 0)
        elif re.fullmatch(r"msgstr\[\d+\]", keyword):
            index = int(keyword[7:-1])
            entry["strs"][index], field = _unquote(rest, where), ("strs", index)
        else:
            raise PoError("%s: unknown keyword %r" % (where, keyword))
    finish()
    return entries


def _fields(text):
    try:
        return sorted(f for _, f, _, _ in string.Formatter().parse(text) if f is not None)
    except ValueError as exc:
        raise PoError("bad format string %r: %s" % (text, exc)) from None


def catalogue(entries):
    """Maps key text to translation text, as the .mo will hold them."""
    messages = {}
    for e in entries:
        header = e["id"] == "" and e["ctxt"] is None
        strs = [e["strs"][i] for i in sorted(e["strs"])]
        if not header and ("fuzzy" in e["flags"] or not all(strs)):
            continue  # not (fully) translated
        if "python-brace-format" in e["flags"]:
            for s in strs:
                if _fields(s) != _fields(e["id"]):
                    raise PoError("translation %r does not keep the fields of %r" % (s, e["id"]))
        key = e["id"] if e["plural"] is None else e["id"] + "\0" + e["plural"]
        if e["ctxt"] is not None:
            key = e["ctxt"] + "\x04" + key
        if key in messages:
            raise PoError("duplicate message %r" % key)
        messages[key] = "\0".join(strs)
    return messages


def mo_bytes(messages, encoding="utf-8"):
    keys = sorted(messages, key=lambda k: k.encode(encoding))
    ids = b"".join(k.encode(encoding) + b"\0" for k in keys)
    strs = b"".join(messages[k].encode(encoding) + b"\0" for k in keys)
    count = len(keys)
    ids_start = 7 * 4 + 16 * count
    strs_start = ids_start + len(ids)
    table, offset = [], 0
    for k in keys:
        length = len(k.encode(encoding))
        table += [length, ids_start + offset]
        offset += length + 1
    offset = 0
    for k in keys:
        length = len(messages[k].encode(encoding))
        table += [length, strs_start + offset]
        offset += length + 1
    header = struct.pack("<7I", 0x950412DE, 0, count, 7 * 4, 7 * 4 + 8 * count, 0, 0)
    return header + struct.pack("<%dI" % len(table), *table) + ids + strs


def compile_po(source, target):
    with open(source, "rb") as f:
        raw = f.read()
    data = mo_bytes(catalogue(parse(raw, source)), _charset(raw))
    folder = os.path.dirname(os.path.abspath(target))
    os.makedirs(folder, exist_ok=True)
    # Written beside the target and renamed: a reader never sees half a file.
    fd, tmp = tempfile.mkstemp(dir=folder, suffix=".tmp")
    try:
        with os.fdopen(fd, "wb") as f:
            f.write(data)
        umask = os.umask(0)
        os.umask(umask)
        os.chmod(tmp, 0o666 & ~umask)
        os.replace(tmp, target)
    except BaseException:
        os.unlink(tmp)
        raise


def main(argv=None):
    parser = argparse.ArgumentParser(description="Compile a .po catalogue into a .mo file.")
    parser.add_argument("-o", "--output", required=True, help="the .mo file to write")
    parser.add_argument("source", help="the .po file")
    args = parser.parse_args(argv)
    try:
        compile_po(args.source, args.output)
    except (PoError, UnicodeDecodeError) as exc:
        print("msgfmt: %s" % exc, file=sys.stderr)
        return 1
    return 0


if __name__ == "__main__":
    sys.exit(main())
