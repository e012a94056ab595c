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


def log_tofile(logger, filename):
    """Copies the lines of `logger` from info level up into the file `filename`
    (appended, UTF-8)."""
    if logger.level == logging.NOTSET:
        logger.setLevel(logging.INFO)
    handler = logging.FileHandler(filename, encoding="utf-8")
    handler.setFormatter(logging.Formatter("%(asctime)s %(levelname)s %(message)s"))
    logger.addHandler(handler)
    return True
