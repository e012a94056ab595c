"""Stand-in for the engine's run entry `main` (platform).

`main.run(config, source_code=...)` runs one engine session; calling `main` itself
does the same. The session starts the configured mods, sets `base.trading_calendar`
(the session's trading days), sets the clocks to the start date and publishes
POST_SYSTEM_INIT, runs the strategy's source code with the strategy API (the
engine's and what the mods published), restores the persisted portfolio and
broker in resume mode, steps through every trading day from `base.start_date` to
`base.end_date` (daily: the day's bar; minute: the stock session's minutes within
the two moments; PRE_BEFORE_TRADING and BEFORE_TRADING at the first), matches
orders at the close of their bar, settles each day whose close the session
reaches (every day of a daily run; a day left unsettled is settled before the
next day trades), publishes the line profiler's result when
`extra.enable_profiler` is on, and persists its state on a normal end. A failed
session stores nothing and raises its failure."""
import datetime
import sys
import types

from pellix.const import EXECUTION_PHASE, EXIT_CODE
from pellix.environment import Environment
from pellix.events import EVENT, Event
from pellix.execution_context import ExecutionContext
from pellix.utils.exception import patch_user_exc

# Minutes of the stock sessions at which minute bars close: 09:31-11:30, 13:01-15:00.
SESSIONS = ((9 * 60 + 31, 11 * 60 + 30), (13 * 60 + 1, 15 * 60))
DAY_CLOSE = datetime.time(15, 0)
USER_FUNCTIONS = ("init", "before_trading", "handle_bar", "after_trading")


class StrategyContext(object):
    """The `context` handed to the strategy's functions; strategies keep their own
    attributes on it."""

    @property
    def portfolio(self):
        return Environment.get_instance().portfolio

    @property
    def stock_account(self):
        return self.portfolio.stock_account

    @property
    def now(self):
        return Environment.get_instance().calendar_dt


def _bar_times(day, frequency, start, end):
    if frequency == "1d":
        return [datetime.datetime.combine(day, DAY_CLOSE)]
    times = []
    midnight = datetime.datetime.combine(day, datetime.time())
    for first, last in SESSIONS:
        for minute in range(first, last + 1):
            t = midnight + datetime.timedelta(minutes=minute)
            if start <= t <= end:
                times.append(t)
    return times


def _closes_day(day, frequency, end):
    """Whether the session reaches the close of `day`: a daily bar is the whole day;
    in minute runs when `end` lies at or after the close (a plain date as end stands
    for that whole day)."""
    if frequency == "1d" or end.date() > day:
        return True
    return end.time() == datetime.time() or end.time() >= DAY_CLOSE


class _Session(object):
    def __init__(self, env, source_code):
        self.env = env
        self.config = env.config
        self.source_code = source_code
        self.context = StrategyContext()
        self.functions = {}
        self.scope = {}

    def _user(self, name, phase, *args):
        func = self.functions.get(name)
        if func is None:
            return
        previous = ExecutionContext.phase()
        ExecutionContext.set_phase(phase)
        try:
            func(*args)
        except Exception as exc:
            raise patch_user_exc(exc)
        finally:
            ExecutionContext.set_phase(previous)

    def _publish(self, event_type, **fields):
        self.env.event_bus.publish_event(Event(event_type, **fields))

    def _positions(self):
        return list(self.env.portfolio.positions.values())

    def _check(self):
        env, base = self.env, self.config.base
        if env.broker is None or env.data_proxy is None or env.portfolio is None:
            raise RuntimeError("no mod of this run opened an account: enable stock_paper or fund_paper")
        if base.frequency not in ("1d", "1m"):
            raise ValueError("this engine runs daily (1d) and minute (1m) bars, not %r" % (base.frequency,))
        if base.start_date is None or base.end_date is None:
            raise ValueError("base.start_date and base.end_date are required")
        if base.start_date > base.end_date:
            raise ValueError("base.start_date %s is after base.end_date %s" % (base.start_date, base.end_date))
        if (base.persist or base.resume_mode) and env.persist_provider is None:
            raise RuntimeError("persist and resume_mode need a persist provider; no mod installed one")

    def _load_strategy(self):
        from pellix.api import API_TABLE
        import pellix.api.api_base  # noqa: F401  publishes the basic API

        scope = dict(API_TABLE)
        scope.update(self.env.api_table)
        scope["__name__"] = "__strategy__"
        code = compile(self.source_code, "strategy.py", "exec")
        previous = ExecutionContext.phase()
        ExecutionContext.set_phase(EXECUTION_PHASE.GLOBAL)
        try:
            exec(code, scope)
        except Exception as exc:
            raise patch_user_exc(exc)
        finally:
            ExecutionContext.set_phase(previous)
        self.functions = {name: scope[name] for name in USER_FUNCTIONS if callable(scope.get(name))}
        self.scope = scope

    def _start_profiler(self):
        """With `extra.enable_profiler` on (the strategy may have turned it on while
        it loaded or in init), times the user functions and the strategy functions
        named in `extra.profiler_functions` from here on."""
        extra = self.config.extra
        if not extra.get("enable_profiler"):
            return None
        from pellix.utils.profiler import LineProfiler

        profiler = self.env.profile_deco = LineProfiler()
        for name in list(self.functions):
            self.functions[name] = profiler.wrap(self.functions[name])
        for entry in extra.get("profiler_functions") or ():
            name = entry if isinstance(entry, str) else getattr(entry, "__name__", None)
            if name not in USER_FUNCTIONS and callable(self.scope.get(name)):
                self.scope[name] = profiler.wrap(self.scope[name])
        return profiler

    def _resume(self):
        """Restores the persisted portfolio and broker; True when a portfolio was."""
        provider, env = self.env.persist_provider, self.env
        state = provider.load("portfolio")
        if state is not None:
            env.portfolio.set_state(state)
        broker_state = provider.load("broker")
        if broker_state is not None:
            env.broker.set_state(broker_state)
        return state is not None

    def _settle_owed(self, day):
        """Settles the day a previous session left unsettled, before `day` trades."""
        portfolio = self.env.portfolio
        if portfolio.unsettled_date is None or portfolio.unsettled_date >= day:
            return
        self.env.broker.cancel_open_orders("Order %(order_id)s cancelled at the day end")
        for account in portfolio.accounts.values():
            account.apply_settlement()
        portfolio.unsettled_date = None

    def _settle(self):
        env = self.env
        self._user("after_trading", EXECUTION_PHASE.AFTER_TRADING, self.context)
        env.broker.cancel_open_orders("Order %(order_id)s cancelled at the day end")
        event = Event(EVENT.SETTLEMENT)
        for position in self._positions():
            position.update_last_price(event)
        env.event_bus.publish_event(event)
        for account in env.portfolio.accounts.values():
            account.apply_settlement()
        env.portfolio.unsettled_date = None
        self._publish(EVENT.POST_SETTLEMENT)

    def _trading_calendar(self):
        """The trading days from the start date to the end date."""
        base = self.config.base
        calendar = self.env.data_source.get_trading_calendar()
        first = calendar.searchsorted(datetime.datetime.combine(base.start_date.date(), datetime.time()))
        last = calendar.searchsorted(datetime.datetime.combine(base.end_date.date(), datetime.time()), "right")
        return calendar[first:last]

    def run(self):
        env, base = self.env, self.config.base
        self._check()
        from pellix.model.bar import BarMap

        bar_map = BarMap(env.data_proxy, base.frequency)
        env.set_bar_dict(bar_map)
        base.trading_calendar = self._trading_calendar()
        # Before the first bar the clocks stand at the start date.
        env.calendar_dt = env.trading_dt = base.start_date
        self._publish(EVENT.POST_SYSTEM_INIT)
        self._load_strategy()
        restored = self._resume() if base.resume_mode else False
        env.universe[:] = list(env.portfolio.positions)
        if not restored or self.config.extra.force_run_init_when_pt_resume:
            self._user("init", EXECUTION_PHASE.ON_INIT, self.context)
            self._publish(EVENT.POST_USER_INIT)
        profiler = self._start_profiler()
        for day in [d.date() for d in base.trading_calendar]:
            times = _bar_times(day, base.frequency, base.start_date, base.end_date)
            if not times:
                continue
            self._settle_owed(day)
            for i, dt in enumerate(times):
                env.calendar_dt = env.trading_dt = dt
                bar_map.update_dt(dt)
                if i == 0:
                    self._publish(EVENT.PRE_BEFORE_TRADING)
                    self._publish(EVENT.BEFORE_TRADING)
                    self._user("before_trading", EXECUTION_PHASE.BEFORE_TRADING, self.context)
                event = Event(EVENT.BAR, bar_dict=bar_map)
                for position in self._positions():
                    position.update_last_price(event)
                env.event_bus.publish_event(event)
                self._user("handle_bar", EXECUTION_PHASE.ON_BAR, self.context, bar_map)
                env.broker.match()
            env.portfolio.unsettled_date = day
            if _closes_day(day, base.frequency, base.end_date):
                self._settle()
        if profiler is not None:
            self._publish(EVENT.ON_LINE_PROFILER_RESULT)
        if base.persist:
            states = {"portfolio": env.portfolio.get_state(), "broker": env.broker.get_state()}
            for key, state in states.items():
                env.persist_provider.store(key, state)


def run(config, source_code=None):
    """Runs one engine session of `config` (a configuration object of `parse_config`,
    or a dictionary) and returns its environment, which stays the current one."""
    from pellix.mod import ModHandler
    from pellix.utils.config import RunConfig, parse_config

    if not isinstance(config, RunConfig):
        config = parse_config(config)
    if source_code is None:
        source_code = config.base.source_code
    if not isinstance(source_code, str):
        raise TypeError("the strategy's source code is text, got %r" % (type(source_code).__name__,))
    env = Environment(config)
    handler = ModHandler()
    handler.set_env(env)
    try:
        handler.start_up()
        _Session(env, source_code).run()
    except BaseException as exc:
        code = EXIT_CODE.EXIT_USER_ERROR if getattr(exc, "__user_exc__", False) else EXIT_CODE.EXIT_INTERNAL_ERROR
        try:
            handler.tear_down(code, exc)
        except Exception:
            from pellix.utils.logger import system_log
            system_log.exception("a mod failed to tear down after a failed run")
        raise
    handler.tear_down(EXIT_CODE.EXIT_SUCCESS, None)
    return env


class _RunEntry(types.ModuleType):
    def __call__(self, *args, **kwargs):
        return self.run(*args, **kwargs)


sys.modules[__name__].__class__ = _RunEntry
