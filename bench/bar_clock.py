"""DateTime construction and replace beside a plain-Python rendering."""
from _py_bar_clock import DateTime as PyDateTime
from _timing import interleaved, row
from orbisk.mod.stock.utils.bar_clock import DateTime

LOOP = 1000


def main():
    ours_value = DateTime(2021, 1, 4, 9, 31, bar_name="open_bar")
    py_value = PyDateTime(2021, 1, 4, 9, 31, bar_name="open_bar")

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

    ours, plain = interleaved([make(DateTime), make(PyDateTime)], repeat=15, number=5)
    row("DateTime(..., bar_name=...)", ours / LOOP, plain / LOOP)
    ours, plain = interleaved([replace(ours_value), replace(py_value)], repeat=15, number=5)
    row("DateTime.replace(hour=...)", ours / LOOP, plain / LOOP)


if __name__ == "__main__":
    main()
