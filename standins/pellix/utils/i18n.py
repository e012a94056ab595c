"""Stand-in for the engine's localisation module (platform).

Keeps only what the system calls: `gettext`, which gives back the text it is
given (the engine's catalogues are not part of this package)."""


def gettext(message):
    return message
