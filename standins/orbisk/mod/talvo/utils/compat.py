"""Stand-in for the package's pandas compatibility helpers (platform); keeps only
what the system calls: a small panel built from a mapping of frames."""
import pandas as pd


class pd_Panel(object):
    """Three axes of frames: `items` (each a frame), `major_axis` (rows) and
    `minor_axis` (columns)."""

    def __init__(self, frames):
        self._frames = dict(frames)

    @classmethod
    def from_dict(cls, data, orient="items"):
        """`orient="minor"`: the frames' columns become the items, each a frame of
        times x keys of `data`; `orient="items"`: the keys are the items."""
        if orient == "items":
            return cls(data)
        if orient != "minor":
            raise ValueError("orient must be 'items' or 'minor', not %r" % (orient,))
        fields = []
        for frame in data.values():
            for name in frame.columns:
                if name not in fields:
                    fields.append(name)
        out = {}
        for name in fields:
            out[name] = pd.DataFrame({key: frame[name] for key, frame in data.items() if name in frame.columns})
        return cls(out)

    @property
    def items(self):
        return list(self._frames)

    @property
    def major_axis(self):
        index = None
        for frame in self._frames.values():
            index = frame.index if index is None else index.union(frame.index)
        return index if index is not None else pd.Index([])

    @property
    def minor_axis(self):
        cols = []
        for frame in self._frames.values():
            cols.extend(c for c in frame.columns if c not in cols)
        return cols

    def __getitem__(self, item):
        return self._frames[item]

    def __contains__(self, item):
        return item in self._frames

    def __len__(self):
        return len(self._frames)

    def __repr__(self):
        return "pd_Panel(items=%r)" % (self.items,)
