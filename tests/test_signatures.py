"""What help(), notebooks and editors show of every compiled function, method and
class: inspect.signature finds its parameters and defaults, and they are the
ones its argument binder takes (probed by calls the binder refuses before any
work is done), while __doc__ stays the documentation alone."""
import json
import os
import subprocess
import sys

import pytest

from sample_source import generator, sample_home, sample_root  # noqa: F401
from test_compiled_classes import compiled_modules

TESTS = os.path.dirname(os.path.abspath(__file__))

PROBE = r'''
import importlib, inspect, json, sys, types
import socket

# What binds the class, not an instance, when read through the class: a compiled
# class method is a classmethod_descriptor rather than a classmethod.
CLASS_LEVEL = (staticmethod, classmethod, types.ClassMethodDescriptorType)


def refuse(*args, **kwargs):
    raise OSError("the probe reaches no network")


socket.socket.connect = socket.socket.connect_ex = refuse
socket.getaddrinfo = socket.create_connection = refuse


def public(module):
    """(qualified name, callable, owner class or None) of what the module defines."""
    for name, obj in sorted(vars(module).items()):
        if name.startswith("_") or getattr(obj, "__module__", None) != module.__name__ or not callable(obj):
            continue
        yield name, obj, None
        if isinstance(obj, type):
            for attr, member in sorted(vars(obj).items()):
                if attr.startswith("_"):
                    continue
                if isinstance(member, CLASS_LEVEL) or (
                        callable(member) and not isinstance(member, type)):
                    yield name + "." + attr, getattr(obj, attr), obj


class Sentinel(object):
    def __repr__(self):
        return "<sentinel>"


def refusal(fn, *args, **kwargs):
    try:
        fn(*args, **kwargs)
    except TypeError as e:
        return str(e)
    except Exception as e:  # noqa: BLE001  (a failure past the binder)
        return "%s: %s" % (type(e).__name__, e)
    return None


def probe(qual, fn, owner):
    """Problems with fn's signature, as texts."""
    try:
        sig = inspect.signature(fn)
    except (ValueError, TypeError) as e:
        return ["no signature: %s" % e]
    problems = []
    doc = getattr(fn, "__doc__", None) or ""
    if doc.lstrip().startswith(qual.rsplit(".", 1)[-1] + "(") and "\n--\n" in doc:
        problems.append("__doc__ keeps its signature line")
    params = list(sig.parameters.values())
    kinds = inspect.Parameter
    counted = 0  # parameters the binder counts besides those probed (a def's own self)
    if isinstance(fn, type):
        return problems  # constructors: their __init__ is probed where the kit binds it
    if not isinstance(fn, type) and hasattr(fn, "__wrapped__"):
        # A decorator's wrapper shows the function it wraps (functools.wraps), and
        # what it does first (a call-rate limit, say) is no binder: probe the function.
        fn = inspect.unwrap(fn)
    if owner is not None and not isinstance(vars(owner).get(qual.rsplit(".", 1)[-1]), CLASS_LEVEL):
        # A method read through the class takes the instance first: bind one made
        # by __new__ alone, so the binder runs before any record is reached.
        try:
            instance = owner.__new__(owner)
        except Exception:  # noqa: BLE001
            return problems
        # A function bound as a def counts its self among its positional arguments,
        # as the interpreter does; a method descriptor's self is no parameter.
        counted = 1 if params and params[0].kind == kinds.POSITIONAL_OR_KEYWORD else 0
        params = params[1:]
        call = lambda *a, **k: fn(instance, *a, **k)  # noqa: E731
    else:
        call = fn
    var_positional = any(p.kind == kinds.VAR_POSITIONAL for p in params)
    var_keyword = any(p.kind == kinds.VAR_KEYWORD for p in params)
    positional = [p for p in params if p.kind in (kinds.POSITIONAL_ONLY, kinds.POSITIONAL_OR_KEYWORD)]
    by_name = [p.name for p in params if p.kind in (kinds.POSITIONAL_OR_KEYWORD, kinds.KEYWORD_ONLY)]
    if not var_positional:
        text = refusal(call, *[Sentinel()] * (len(positional) + 1))
        if text is None or ("positional argument" not in text and "incompatible" not in text):
            problems.append("more positional arguments than %d: %s" % (len(positional), text))
        elif "takes" in text and "takes %d positional" % (len(positional) + counted) not in text:
            problems.append("binder counts otherwise: %s" % text)
    if not var_keyword:
        given = dict((name, Sentinel()) for name in by_name)
        given["__bogus__"] = 1
        text = refusal(call, **given)
        if text is None or ("'__bogus__'" not in text and "incompatible" not in text):
            problems.append("names %s not all taken by the binder: %s" % (by_name, text))
    required = [p for p in positional if p.default is p.empty]
    if required and not var_positional and not var_keyword:
        text = refusal(call)
        if text is None or ("missing" not in text and "incompatible" not in text):
            problems.append("required %s not required by the binder: %s" % (required[0].name, text))
        elif "missing" in text and repr(required[0].name) not in text:
            problems.append("binder requires another first: %s" % text)
    return problems


report = {}
for name in sys.argv[1:]:
    module = importlib.import_module(name)
    for qual, fn, owner in public(module):
        problems = probe(qual, fn, owner)
        if problems:
            report[name + "." + qual] = problems
print(json.dumps(report))
'''


def assert_probe_finds_nothing(probe, home, cwd):
    """Runs `probe` over every compiled module in a child interpreter (with the
    sample tree under `home`); the problems it prints, by name, must be none."""
    out = subprocess.run([sys.executable, "-c", probe] + compiled_modules(), capture_output=True, text=True,
                         timeout=600, cwd=str(cwd), env=dict(os.environ, HOME=str(home)))
    assert out.returncode == 0, out.stderr[-3000:]
    report = json.loads(out.stdout.strip().splitlines()[-1])
    assert report == {}, json.dumps(report, indent=1, ensure_ascii=False)


def test_every_public_callable_shows_the_parameters_its_binder_takes(sample_home, tmp_path):
    assert_probe_finds_nothing(PROBE, sample_home, tmp_path)
