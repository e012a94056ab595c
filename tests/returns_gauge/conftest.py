"""Fixtures of the measure engine's tests."""
import numpy as np
import pytest

from gauge_support import Log
from orbisk.mod.talvo.modules.kdcelery_utils.ReturnsGauge import ReturnsGauge


@pytest.fixture
def log():
    return Log()


@pytest.fixture
def gauge(log):
    g = ReturnsGauge()
    g.logger = log
    return g


@pytest.fixture
def rng():
    return np.random.default_rng(20240617)
