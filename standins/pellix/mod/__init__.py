"""Stand-in for the engine's plug-in handling (platform).

A run starts the mods that its configuration's `mod` section enables, by priority
(lower first; 100 unless the mod's section sets `priority`), and tears them down in
the reverse order. A mod is found in `MOD_TABLE` (name -> factory taking no
argument), else as `load_mod()` of the package `orbisk.mod.<name>`."""
import importlib

from pellix.mod.builtin import PaperMod, TalvoMod

DEFAULT_PRIORITY = 100

MOD_TABLE = {
    "talvo": TalvoMod,
    "stock_paper": PaperMod,
    "fund_paper": PaperMod,
}


def _load(name):
    factory = MOD_TABLE.get(name)
    if factory is not None:
        return factory()
    package = "orbisk.mod." + name
    try:
        module = importlib.import_module(package)
    except ModuleNotFoundError as exc:
        if exc.name is not None and package.startswith(exc.name):
            raise RuntimeError("unknown mod %r: not built into the engine and no package %s"
                               % (name, package)) from exc
        raise
    load_mod = getattr(module, "load_mod", None)
    if load_mod is None:
        raise RuntimeError("unknown mod %r: the package %s has no load_mod()" % (name, package))
    return load_mod()


class ModHandler(object):
    def __init__(self):
        self._env = None
        self._mods = []
        self._started = []

    def set_env(self, env):
        """Finds every enabled mod of the environment's configuration; an unknown
        one fails here, before any mod starts."""
        self._env = env
        enabled = []
        for position, (name, mod_config) in enumerate(env.config.mod.items()):
            if not mod_config.get("enabled", False):
                continue
            priority = mod_config.get("priority", DEFAULT_PRIORITY)
            enabled.append((priority, position, name, mod_config))
        enabled.sort(key=lambda item: (item[0], item[1]))
        self._mods = [(name, mod_config, _load(name)) for _, _, name, mod_config in enabled]

    @property
    def mod_names(self):
        return [name for name, _, _ in self._mods]

    def start_up(self):
        self._started = []
        for name, mod_config, mod in self._mods:
            mod.start_up(self._env, mod_config)
            self._started.append((name, mod))

    def tear_down(self, code, exception=None):
        """Tears down the started mods in reverse order; the first failure is raised
        after every mod had its turn."""
        failure = None
        for _, mod in reversed(self._started):
            try:
                mod.tear_down(code, exception)
            except Exception as exc:  # every mod still gets torn down
                if failure is None:
                    failure = exc
        self._started = []
        if failure is not None:
            raise failure
