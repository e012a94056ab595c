"""Fundamentals query text: comparisons and column operations give text, a query
renders as one line; values never break out of their quotes."""
import ast
import datetime
import decimal
import fractions
import pickle

import pytest

from orbisk.mod.talvo.research.normal_query import fundq_tables
from orbisk.mod.talvo.research.normal_query.fundq_tables import StrModel, StrModelAttr, StrQuery

valuation, balance = fundq_tables.valuation, fundq_tables.balance
v = valuation

TABLES = ["bonus", "valuation", "balance", "cashflow", "income", "profit_report", "profit_forecast", "operating",
          "debtrepay", "profit", "growth", "cashflow_sq", "income_sq", "profit_sq", "growth_sq", "asharevalue",
          "ashareoperate", "asharedebt", "ashareprofit"]


def test_the_nineteen_tables_and_star_import():
    assert fundq_tables.__all__ == TABLES
    for name in TABLES:
        table = getattr(fundq_tables, name)
        assert type(table) is StrModel and table.name == name and str(table) == name
    scope = {}
    exec("from orbisk.mod.talvo.research.normal_query.fundq_tables import *", scope)
    assert sorted(k for k in scope if k != "__builtins__") == sorted(TABLES)


@pytest.mark.parametrize("expression, expected", [
    (lambda: v.c > 10, "valuation.c>10"),
    (lambda: 10 < v.c, "valuation.c>10"),
    (lambda: v.c == 1.5, "valuation.c==1.5"),
    (lambda: v.c != None, "valuation.c!=None"),  # noqa: E711
    (lambda: v.c == True, "valuation.c==True"),  # noqa: E712
    (lambda: v.c <= 0, "valuation.c<=0"),
    (lambda: 0 >= v.c, "valuation.c<=0"),
    (lambda: v.c >= -2, "valuation.c>=-2"),
    (lambda: v.c < 3, "valuation.c<3"),
    (lambda: v.c == "x", "valuation.c=='x'"),
    (lambda: v.c.in_(["a", "b"]), "valuation.c.in_(['a', 'b'])"),
    (lambda: v.c.in_(("a",)), "valuation.c.in_(['a'])"),
    (lambda: v.c.in_([]), "valuation.c.in_([])"),
    (lambda: v.c.in_(range(3)), "valuation.c.in_([0, 1, 2])"),
    (lambda: v.c.in_([1, (2, "x")]), "valuation.c.in_([1, [2, 'x']])"),
    (lambda: v.c.in_(x for x in "ab"), "valuation.c.in_(['a', 'b'])"),
    (lambda: v.c == b"ab", "valuation.c==[97, 98]"),
    (lambda: v.c == {"k": 1}, "valuation.c==['k']"),
    (lambda: v.c > datetime.date(2020, 1, 1), "valuation.c>'2020-01-01'"),
    (lambda: v.c > v.d, "valuation.c>'valuation.d'"),
    (lambda: v.c == balance, "valuation.c=='balance'"),
    (lambda: v.c == decimal.Decimal("1.25"), "valuation.c==1.25"),
    (lambda: v.c == fractions.Fraction(1, 3), "valuation.c==1/3"),
    (lambda: v.c.is_(None), "valuation.c.is_(None)"),
    (lambda: v.c.any_([1]), "valuation.c.any_([1])"),
    (lambda: v.c.all_("t"), "valuation.c.all_('t')"),
    (lambda: v.c.label("pe"), "valuation.c.label('pe')"),
    (lambda: v.c.asc(), "valuation.c.asc()"),
    (lambda: balance.d.desc(), "balance.d.desc()"),
    (lambda: str(v.c), "valuation.c"),
    (lambda: str(v), "valuation"),
    (lambda: str(v._c), "valuation._c"),
    (lambda: StrModelAttr(1, 2) == 3, "1.2==3"),
])
def test_expressions_give_text(expression, expected):
    got = expression()
    assert type(got) is str and got == expected


@pytest.mark.parametrize("query, expected", [
    (lambda: StrQuery(), "query().filter()"),
    (lambda: StrQuery(v.c), "query(valuation.c).filter()"),
    (lambda: StrQuery(v.c, balance).filter(v.c > 1).filter(balance.d < 2),
     "query(valuation.c, balance).filter(valuation.c>1, balance.d<2)"),
    (lambda: StrQuery(v.c, "raw text").filter(v.c > 1, balance.d < 2),
     "query(valuation.c, raw text).filter(valuation.c>1, balance.d<2)"),
    (lambda: StrQuery(v.c).order_by(v.c.desc(), balance.d.asc()),
     "query(valuation.c).filter().order_by(valuation.c.desc(),balance.d.asc())"),
    (lambda: StrQuery(v.c).order_by(), "query(valuation.c).filter().order_by()"),
    (lambda: StrQuery(v.c).limit(0), "query(valuation.c).filter().limit(0)"),
    (lambda: StrQuery(v.c).offset(20).limit(10).order_by(v.c.asc()),
     "query(valuation.c).filter().order_by(valuation.c.asc()).limit(10).offset(20)"),
    (lambda: StrQuery(v.c).offset(limit=20), "query(valuation.c).filter().offset(20)"),
    (lambda: StrQuery(v.c).limit(limit=5).limit(10).limit(None), "query(valuation.c).filter()"),
    (lambda: StrQuery(v.c).limit(""), "query(valuation.c).filter().limit()"),
])
def test_queries_render(query, expected):
    q = query()
    assert str(q) == expected == str(q)


def test_chain_returns_the_query_itself_and_accumulates():
    q = StrQuery(v.c)
    assert q.filter(v.c > 1) is q and q.order_by() is q and q.limit(1) is q and q.offset(2) is q
    q.filter()
    q.filter(v.d < 2, v.e == 3)
    assert q.filters == ["valuation.c>1", "valuation.d<2", "valuation.e==3"]
    assert (q.fields, q._order, q._limit, q._offset) == ((v.c,)[0:0] + (q.fields[0],), (), 1, 2)
    assert str(q.fields[0]) == "valuation.c"


HOSTILE = ["it's", "back\\slash", "both \\' end", "\\", "'", "'); import os; ('", "tab\tand \"dq\"",
           "unicode 中文 \u2028", "x' + __import__('os').getcwd() + '"]


@pytest.mark.parametrize("value", HOSTILE)
def test_text_values_stay_inside_their_quotes(value):
    text = v.c == value
    prefix = "valuation.c=="
    assert text.startswith(prefix)
    literal = text[len(prefix):]
    # One string literal, read back without evaluating anything.
    assert ast.literal_eval(literal) == value
    assert isinstance(ast.parse(literal, mode="eval").body, ast.Constant)
    listed = v.c.in_([value, value])
    assert ast.literal_eval(listed[len("valuation.c.in_("):-1]) == [value, value]


def test_a_line_break_keeps_the_text_unreadable_as_code():
    # Only backslashes and quotes are escaped: a raw line break leaves a literal
    # that no parser accepts, so nothing after it can run as code.
    text = v.c == "line\n') or ('1"
    assert text == "valuation.c=='line\n\\') or (\\'1'"
    with pytest.raises(SyntaxError):
        ast.parse(text[len("valuation.c=="):], mode="eval")


def test_subclassed_text_and_odd_objects():
    class Code(str):
        def __str__(self):
            return "shown"

    class Odd:
        def __str__(self):
            return "o'dd"

    assert (v.c == Code("raw")) == "valuation.c=='shown'"
    assert v.c.in_([Code("raw")]) == "valuation.c.in_(['shown'])"
    assert (v.c == Odd()) == "valuation.c=='o\\'dd'"


def test_encode_is_looked_up_on_the_column():
    class Upper(StrModelAttr):
        def _encode(self, o, top=1):
            return str(o).upper() if top else o

    col = Upper("t", "k")
    assert (col == "ab") == "t.k==AB" and col.in_(["ab"]) == "t.k.in_(['AB'])"
    assert col._encode("x", 0) == "x"
    assert StrModelAttr("t", "k")._encode("it's") == "'it\\'s'"
    assert StrModelAttr("t", "k")._encode("it's", top=0) == "it's"
    assert StrModelAttr("t", "k")._encode([["a"]], "") == [["a"]]


def test_class_behaviour():
    assert StrModelAttr.__bases__ == StrModel.__bases__ == StrQuery.__bases__ == (object,)
    assert [k for k in vars(StrModelAttr) if k not in ("__module__", "__doc__", "__dict__", "__weakref__",
                                                       "__hash__")] == [
        "__init__", "_encode", "__str__", "__eq__", "__ne__", "__lt__", "__gt__", "__le__", "__ge__", "in_", "is_",
        "any_", "all_", "label", "asc", "desc"]
    col = v.c
    with pytest.raises(TypeError, match="unhashable"):
        hash(col)
    assert vars(col) == {"name": "valuation", "key": "c"}
    assert v.c is not v.c and hasattr(v, "anything") and v.name == "valuation"
    assert v.__class__ is StrModel and isinstance(v.__dict__, dict)
    assert repr(col).startswith("<orbisk.mod.talvo.research.normal_query.fundq_tables.StrModelAttr object at")
    assert bool(v.c > 1) is True
    col.extra = 1
    copy = pickle.loads(pickle.dumps(col))
    assert type(copy) is StrModelAttr and vars(copy) == vars(col)


@pytest.mark.parametrize("call", [
    lambda: v.c.asc(1),
    lambda: v.c.in_(),
    lambda: v.c.label(obj=1, extra=2),
    lambda: StrQuery(x=1),
    lambda: StrQuery().filter(a=1),
    lambda: StrQuery().order_by(key=1),
    lambda: StrQuery().limit(),
    lambda: StrQuery().offset(offset=1),
    lambda: StrModelAttr("a"),
    lambda: StrModel(),
])
def test_argument_errors(call):
    with pytest.raises(TypeError):
        call()


def test_keywords_where_parameters_are_named():
    assert StrModelAttr(name="t", key="k").label(obj="x") == "t.k.label('x')"
    assert StrModel(name="t").k.asc() == "t.k.asc()"
    assert str(StrQuery().limit(limit=3)) == "query().filter().limit(3)"


@pytest.mark.parametrize("query, position, found", [
    (lambda: StrQuery(v.c).order_by(v.c), 0, "StrModelAttr"),
    (lambda: StrQuery(v.c).order_by(v.c.asc(), 3), 1, "int"),
    (lambda: StrQuery(v.c).filter(v.c > 1, None), 1, "NoneType"),
])
def test_render_errors_name_position_and_type(query, position, found):
    q = query()
    with pytest.raises(TypeError, match=r"sequence item %d: expected str instance, %s found" % (position, found)):
        str(q)


def test_errors_while_encoding_propagate():
    class Bad:
        def __str__(self):
            raise ValueError("no text")

    def broken():
        yield 1
        raise KeyError("gen")

    with pytest.raises(ValueError, match="no text"):
        v.c == Bad()
    with pytest.raises(KeyError, match="gen"):
        v.c.in_(broken())
    with pytest.raises(TypeError):
        str(StrQuery(v.c).limit((1, 2)))


def test_a_table_made_bare_fails_cleanly():
    bare = StrModel.__new__(StrModel)
    with pytest.raises(RecursionError):
        bare.anything
