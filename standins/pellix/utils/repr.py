"""Stand-in for the engine's record text helpers (platform)."""


def properties(inst):
    """The plain view of an object's properties: name -> value."""
    result = {}
    for cls in type(inst).__mro__:
        for name, attr in vars(cls).items():
            if isinstance(attr, property) and not name.startswith("_") and name not in result:
                try:
                    result[name] = getattr(inst, name)
                except Exception:  # a property that cannot be read is left out of the view
                    pass
    return result


def property_repr(inst):
    fields = ", ".join("%s=%r" % kv for kv in sorted(properties(inst).items()))
    return "%s(%s)" % (type(inst).__name__, fields)
