"""Stand-in for the engine's text helpers (platform)."""


def to_utf8(text):
    if isinstance(text, bytes):
        return text.decode("utf-8")
    return text
