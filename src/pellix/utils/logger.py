"""Stand-in for the engine's loggers (platform)."""
import logging


def _logger(name):
    log = logging.getLogger("pellix." + name)
    log.warn = log.warning
    return log


system_log = _logger("system_log")
user_system_log = _logger("user_system_log")
basic_system_log = _logger("basic_system_log")
user_normal_log = _logger("user_normal_log")
user_log = _logger("user_log")
