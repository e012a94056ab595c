"""Stand-in for the engine's dictionary helpers (platform)."""


def deep_update(from_dict, to_dict):
    """Merges `from_dict` into `to_dict` in place, nested dictionaries key by key;
    `to_dict` keeps its other keys and the source wins on plain values. Dictionaries
    taken over from the source are copied (their leaf values are not), so a later
    merge into the target never writes into the source."""
    for key, value in from_dict.items():
        held = to_dict.get(key)
        if isinstance(value, dict) and isinstance(held, dict):
            deep_update(value, held)
        elif isinstance(value, dict):
            to_dict[key] = _copy_dicts(value)
        else:
            to_dict[key] = value


def _copy_dicts(value):
    return {k: _copy_dicts(v) if isinstance(v, dict) else v for k, v in value.items()}
