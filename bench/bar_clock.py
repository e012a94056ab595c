"""DateTime construction, replace and a pickle round trip beside the same class
written in Python (bench/_py_bar_clock.py); both sides' results are checked
equal (value, class, bar name) first."""
import pickle

from _py_bar_clock import DateTime as PyDateTime
from _timing import interleaved, row
from orbisk.mod.stock.utils.bar_clock import DateTime

LOOP = 1000


def same(ours, theirs):
    return (ours == theirs and type(ours).__name__ == type(theirs).__name__ and ours.bar_name == theirs.bar_name
            and ours.tzinfo == theirs.tzinfo and ours.fold == theirs.fold)


def main():
    ours_value = DateTime(2021, 1, 4, 9, 31, bar_name="open_bar")
    py_value = PyDateTime(2021, 1, 4, 9, 31, bar_name="open_bar")
    assert same(ours_value, py_value)
    assert same(ours_value.replace(hour=10), py_value.replace(hour=10))
    assert same(pickle.loads(pickle.dumps(ours_value)), pickle.loads(pickle.dumps(py_value)))

    def make(cls):
        def run():
            for _ in range(LOOP):
                cls(2021, 1, 4, 9, 31, bar_name="open_bar")
        return run

    def replace(value):
        def run():
            for _ in range(LOOP):
                value.replace(hour=10)
        return run

    def round_trip(value):
        def run():
            for _ in range(LOOP):
                pickle.loads(pickle.dumps(value))
        return run

    ours, plain = interleaved([make(DateTime), make(PyDateTime)], repeat=15, number=5)
    row("DateTime(..., bar_name=...) (vs a Python subclass)", ours / LOOP, plain / LOOP)
    ours, plain = interleaved([replace(ours_value), replace(py_value)], repeat=15, number=5)
    row("DateTime.replace(hour=...) (vs a Python subclass)", ours / LOOP, plain / LOOP)
    ours, plain = interleaved([round_trip(ours_value), round_trip(py_value)], repeat=15, number=2)
    row("DateTime pickle round trip (vs a Python subclass)", ours / LOOP, plain / LOOP)


if __name__ == "__main__":
    main()
