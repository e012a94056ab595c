"""Stand-in for the engine's plug-in interface (platform)."""


class AbstractMod(object):
    """An engine plug-in: `start_up` once per run, `tear_down` at its end."""

    def start_up(self, env, mod_config):
        raise NotImplementedError

    def tear_down(self, code, exception=None):
        raise NotImplementedError
