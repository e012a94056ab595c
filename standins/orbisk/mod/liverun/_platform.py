"""Stand-in for the package's real-time plug-in factory (platform): the engine
starts the plug-in of a run whose configuration enables `mod.liverun` through
`load_mod()`."""


def load_mod():
    from orbisk.mod.liverun.mod import LiverunTradeMod

    return LiverunTradeMod()
