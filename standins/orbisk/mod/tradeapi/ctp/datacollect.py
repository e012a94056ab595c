"""Stand-in for the package's CTP terminal-information collector (platform).

Keeps only what the system calls: `get_system_info()` returns the collected
terminal description as bytes; here a fixed record, since the real collector
reads the machine through the broker's native library.
"""

SYSTEM_INFO = b"\x01orbisk-terminal\x00os=linux;cpu=x86_64;disk=0000-0000"


def get_system_info():
    return SYSTEM_INFO
