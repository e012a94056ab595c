# Made by tools/make_stubs.py from the module's own tables; do not edit.
from typing import Any
from cachetools import LRUCache as LRUCache
from copy import copy as copy
from functools import wraps as wraps
from weakref import WeakKeyDictionary as WeakKeyDictionary
import cachetools
import logging
import time


class ActiveDescriptor:
    def __init__(self) -> None: ...
GLOBAL_CACHE: cachetools.LRUCache

class activedictval:
    def __init__(self, func) -> None: ...

class classlazyval(lazyval):
    def __init__(self, get) -> None: ...

class classttllazyval(ttllazyval):
    def __init__(self, ttl=None) -> None: ...
def copy_val(func): ...
def global_cache(f): ...

class lazy_property:
    def __init__(self, func) -> None: ...

class lazyval:
    def __init__(self, get) -> None: ...
def retry(except_check=None, tries=1, delay=1, backoff=1, logger=None): ...
def retry_on_result(except_result, except_return=None, tries=1, delay=1, backoff=1, logger=None): ...
system_log: logging.Logger

class ttllazyval(lazyval):
    def __init__(self, ttl=None) -> None: ...
