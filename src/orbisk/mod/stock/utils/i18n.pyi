# Made by tools/make_stubs.py from the module's own tables; do not edit.
from typing import Any
from gettext import NullTranslations as NullTranslations
from gettext import translation as translation
from pellix.utils.logger import system_log as system_log
from pellix.utils.py2 import to_utf8 as to_utf8
import os as os


class Localization:
    def __init__(self, trans=None) -> None: ...
    def set_locale(self, locales, trans_dir=None): ...
def gettext(message, /): ...
localization: Localization
