"""EventRegistry: named event functions kept as static methods of the class."""
import functools

import pytest

from orbisk.mod.stock.utils.event_registry import EventRegistry


@pytest.fixture
def registry():
    """A fresh subclass, so registrations do not outlive the test."""
    return type("Registry", (EventRegistry,), {})


def on_trade(event):
    return ("trade", event)


def on_bar(event):
    return ("bar", event)


def test_register_without_name_uses_the_function_name(registry):
    returned = registry.register()(on_trade)
    assert returned is on_trade and registry.on_trade is on_trade
    assert isinstance(registry.__dict__["on_trade"], staticmethod)
    assert registry.on_trade(1) == registry().on_trade(1) == ("trade", 1)


def test_decorator_syntax_leaves_the_plain_function(registry):
    @registry.register("settle")
    def on_settlement(event):
        return event

    assert registry.settle is on_settlement and on_settlement(2) == 2
    assert not hasattr(registry, "on_settlement")


@pytest.mark.parametrize("name", [None, ""])
def test_false_names_fall_back_to_the_function_name(registry, name):
    registry.register(name)(on_bar)
    assert getattr(registry, "on_bar") is on_bar


def test_registrations_replace_and_repeat(registry):
    registry.register("a")(on_trade)
    registry.register("b")(on_trade)
    assert registry.a is registry.b is on_trade
    registry.register("a")(on_bar)
    assert registry.a is on_bar


@pytest.mark.parametrize("name, expected", [
    (None, {"on_trade": on_trade, "on_bar": on_bar}),
    ("one", {"one": on_bar}),
])
def test_one_decorator_applied_to_several_functions(registry, name, expected):
    decorator = registry.register(name)
    decorator(on_trade)
    decorator(on_bar)
    registered = {k for k in vars(registry) if not k.startswith("__")}
    assert registered == set(expected)
    assert all(getattr(registry, k) is v for k, v in expected.items())


def test_register_used_bare_registers_nothing(registry):
    @registry.register
    def on_open(event):
        pass

    assert callable(on_open) and on_open.__name__ == "_wrapper"
    assert not hasattr(registry, "on_open")


def test_unregistered_names_are_missing_attributes(registry):
    with pytest.raises(AttributeError):
        registry.never_registered
    with pytest.raises(AttributeError):
        getattr(registry, "never_registered")


def test_subclass_registrations_stay_on_the_subclass(registry):
    name = "orbisk_test_base_event"
    EventRegistry.register(name)(on_trade)
    try:
        registry.register("only_sub")(on_bar)
        assert getattr(registry, name) is on_trade
        assert not hasattr(EventRegistry, "only_sub")
    finally:
        delattr(EventRegistry, name)


def test_registering_under_register_replaces_the_operation(registry):
    registry.register("register")(on_trade)
    assert registry.register is on_trade
    assert EventRegistry.register is not on_trade


@pytest.mark.parametrize("name, func, error", [
    (5, on_trade, TypeError),
    (None, functools.partial(on_trade), AttributeError),
])
def test_failed_registration_registers_nothing(registry, name, func, error):
    before = dict(vars(registry))
    with pytest.raises(error):
        registry.register(name)(func)
    assert dict(vars(registry)) == before
