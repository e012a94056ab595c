# Made by tools/make_stubs.py from the module's own tables; do not edit.
from typing import Any
import numpy as np
import pandas as pd
import sys as sys

def factor_clean(df, clean_ty): ...
