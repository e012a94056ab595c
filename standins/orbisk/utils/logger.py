"""Stand-in for the package's loggers (platform); not the engine's loggers of the same names."""
import logging

system_log = logging.getLogger("orbisk.system_log")
user_log = logging.getLogger("orbisk.user_log")

# `warn` of the package's user log is an ordinary level, not the deprecated alias.
user_log.warn = user_log.warning
