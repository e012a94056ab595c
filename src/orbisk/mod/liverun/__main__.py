"""`python -m orbisk.mod.liverun`: the sample strategy run live for today's
minutes (blocks until the day's window has ended), then its total asset value."""
from orbisk.mod.liverun.liverun import run_sample_strategy

if __name__ == "__main__":
    run_sample_strategy()
