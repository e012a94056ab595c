# Made by tools/make_stubs.py from the module's own tables; do not edit.
from typing import Any
from pellix.utils.i18n import gettext as gettext

def plot_result(result_dict, show_windows=True, savefile=None): ...
