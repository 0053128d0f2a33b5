"""agent_mode_enabled: the starting context, the search up the chain, what is read, each failing step."""

import signal
import types

import click
import pytest

import sdk.cli.output as output
from conftest import module_entries
from paths import failing_read
from sdk.cli.output import agent_mode_enabled
from support import LINE, Boom


class Ctx:
    """A context that records which of its attributes are read."""

    def __init__(self, obj=None, parent=None, log=None):
        self._obj, self._parent = obj, parent
        self.log = log if log is not None else []

    @property
    def obj(self):
        self.log.append((id(self), "obj"))
        return self._obj

    @property
    def parent(self):
        self.log.append((id(self), "parent"))
        return self._parent


def chain(*objs):
    """Contexts from the root to the leaf, one per obj; returns the leaf."""
    ctx = None
    for obj in objs:
        ctx = Ctx(obj, ctx)
    return ctx


class FlagGet(dict):
    def get(self, key, default=None):
        return key == "AGENT_MODE"


class NeverGet(dict):
    def get(self, key, default=None):
        return None


@pytest.mark.parametrize(
    "objs, expected",
    [
        ([None], False),
        ([{"AGENT_MODE": True}], True),
        ([{"AGENT_MODE": "yes"}], True),
        ([{"AGENT_MODE": 1}], True),
        *[([{"AGENT_MODE": v}], False) for v in (False, 0, "", None, [])],
        ([{}], False),
        ([{"AGENT_MODE": True}, {"other": 1}], True),  # only on the root
        ([{}, {"AGENT_MODE": True}], True),  # only on the leaf
        ([{"AGENT_MODE": True}, {"AGENT_MODE": False}], True),  # a false level does not decide
        ([{"AGENT_MODE": True}, None, 5, "x"], True),
        ([types.MappingProxyType({"AGENT_MODE": True})], False),  # not a dict
        ([FlagGet()], True),  # an overridden get decides
        ([NeverGet(AGENT_MODE=True)], False),
    ],
)
def test_search_up_the_chain(implementation, objs, expected):
    assert implementation.agent_mode_enabled(chain(*objs)) is expected


def test_reads_obj_twice_for_a_dict_and_parent_only_when_undecided():
    log = []
    root = Ctx({"AGENT_MODE": True}, None, log)
    middle = Ctx(None, root, log)
    leaf = Ctx({}, middle, log)
    assert agent_mode_enabled(leaf) is True
    assert log == [
        (id(leaf), "obj"), (id(leaf), "obj"), (id(leaf), "parent"),
        (id(middle), "obj"), (id(middle), "parent"),
        (id(root), "obj"), (id(root), "obj"),
    ]


def test_get_is_called_with_the_one_key():
    calls = []

    class Recording(dict):
        def get(self, *args, **kwargs):
            calls.append((args, kwargs))
            return None

    agent_mode_enabled(Ctx(Recording()))
    assert calls == [(("AGENT_MODE",), {})]


def test_no_command_running():
    assert agent_mode_enabled() is False
    assert agent_mode_enabled(None) is False


def test_explicit_context_never_looks_up_click(restore_namespace):
    del restore_namespace["click"]
    assert agent_mode_enabled(chain({"AGENT_MODE": 1})) is True
    with pytest.raises(NameError, match="^name 'click' is not defined$") as info:
        agent_mode_enabled()
    assert module_entries(info.value) == [("sdk.cli.output.agent_mode_enabled", LINE.agent_mode_context)]


def test_current_context_comes_from_the_module_click(restore_namespace):
    calls = []

    def get_current_context(*args, **kwargs):
        calls.append((args, kwargs))
        return chain({"AGENT_MODE": True})

    restore_namespace["click"] = types.SimpleNamespace(get_current_context=get_current_context)
    assert agent_mode_enabled() is True
    assert calls == [((), {"silent": True})]


def test_real_click_chain():
    seen = {}

    @click.group()
    @click.option("--agent", is_flag=True)
    @click.pass_context
    def root(ctx, agent):
        ctx.obj = {"AGENT_MODE": agent}

    @root.group()
    def middle():
        pass

    @middle.command()
    @click.pass_context
    def leaf(ctx):
        seen["implicit"] = agent_mode_enabled()
        seen["explicit"] = agent_mode_enabled(ctx)
        seen["own_obj_only"] = agent_mode_enabled(click.Context(leaf, obj={}))

    root.main(["--agent", "middle", "leaf"], standalone_mode=False)
    assert seen == {"implicit": True, "explicit": True, "own_obj_only": False}
    root.main(["middle", "leaf"], standalone_mode=False)
    assert seen["implicit"] is False



class Raising:
    def __init__(self, attribute):
        self.attribute = attribute

    def __getattr__(self, name):
        raise Boom(name)


class FalseyFlag:
    def __bool__(self):
        raise Boom("truth")


class RaisingGet(dict):
    def get(self, key):
        raise Boom("get")


def raising_current_context(namespace):
    def fail(**kwargs):
        raise Boom("current")
    namespace["click"] = types.SimpleNamespace(get_current_context=fail)
    return None


@pytest.mark.parametrize(
    "make_ctx, exception, line",
    [
        (raising_current_context, Boom, LINE.agent_mode_context),
        (lambda ns: types.SimpleNamespace(parent=None), AttributeError, LINE.agent_mode_obj),
        (lambda ns: Raising("obj"), Boom, LINE.agent_mode_obj),
        (lambda ns: Ctx(RaisingGet()), Boom, LINE.agent_mode_flag),
        (lambda ns: Ctx({"AGENT_MODE": FalseyFlag()}), Boom, LINE.agent_mode_flag),
        (lambda ns: types.SimpleNamespace(obj=None), AttributeError, LINE.agent_mode_parent),
    ],
)
def test_failing_steps(restore_namespace, make_ctx, exception, line):
    ctx = make_ctx(restore_namespace)
    with pytest.raises(exception) as info:
        agent_mode_enabled(ctx)
    assert module_entries(info.value) == [("sdk.cli.output.agent_mode_enabled", line)]


class UnsettableError(AttributeError):
    def __setattr__(self, attribute, value):
        raise Boom(attribute)


@pytest.mark.parametrize(
    "ctx, read, named",
    [
        (types.SimpleNamespace(parent=None), "obj", ("obj", True)),
        (types.SimpleNamespace(obj=None), "parent", ("parent", True)),
        (failing_read("obj", parent=None), "obj", ("obj", True)),
        (failing_read("parent", obj=None), "parent", ("parent", True)),
        (failing_read("obj", lambda: AttributeError("x", name=None, obj=None), parent=None), "obj", (None, False)),
        (failing_read("obj", lambda: AttributeError("x", name="other"), parent=None), "obj", ("other", False)),
    ],
    ids=["obj missing", "parent missing", "obj read fails", "parent read fails", "named None", "named already"],
)
def test_a_failed_read_names_the_attribute_and_object_as_python_does(ctx, read, named):
    with pytest.raises(AttributeError) as python:
        getattr(ctx, read)
    with pytest.raises(AttributeError) as info:
        agent_mode_enabled(ctx)
    expected = (named[0], ctx if named[1] else None)
    assert str(info.value) == str(python.value)
    assert (info.value.name, info.value.obj) == (python.value.name, python.value.obj) == expected


def test_an_error_that_cannot_be_named_is_replaced_as_python_replaces_it():
    ctx = failing_read("obj", UnsettableError, parent=None)
    with pytest.raises(Boom) as python:
        ctx.obj
    with pytest.raises(Boom) as info:
        agent_mode_enabled(ctx)
    assert str(info.value) == str(python.value) == "name"


def test_a_looping_chain_can_be_interrupted():
    # No Python code runs while the chain is followed: only the module's own
    # signal check lets the handler in.
    loop = types.SimpleNamespace(obj={})
    loop.parent = loop

    def interrupt(signum, frame):
        raise Boom("interrupted")

    previous = signal.signal(signal.SIGALRM, interrupt)
    signal.setitimer(signal.ITIMER_REAL, 0.05)
    try:
        with pytest.raises(Boom) as info:
            agent_mode_enabled(loop)
    finally:
        signal.setitimer(signal.ITIMER_REAL, 0)
        signal.signal(signal.SIGALRM, previous)
    assert module_entries(info.value) == [("sdk.cli.output.agent_mode_enabled", LINE.agent_mode_parent)]


def test_a_class_changed_after_use_is_read_as_it_is_now():
    class Plain:
        def __init__(self, obj):
            self.__dict__["_obj"] = obj
            self.parent = None

    ctx = Plain({"AGENT_MODE": True})
    ctx.obj = ctx._obj
    assert agent_mode_enabled(ctx) is True  # a plain attribute: one read serves
    reads = []
    del ctx.obj

    def obj(self):
        reads.append(1)
        return self._obj if len(reads) == 1 else {}

    Plain.obj = property(obj)  # the second read now sees another mapping
    assert agent_mode_enabled(ctx) is False
    assert len(reads) == 2


class FlippingKey(str):
    """A key equal to "obj" whose comparison, made by every read of ctx.obj, counts the reads and,
    from the second on, stores `after` under itself."""

    def __new__(cls, after):
        key = super().__new__(cls, "obj")
        key.reads, key.after, key.owner = 0, after, None
        return key

    __hash__ = str.__hash__

    def __eq__(self, other):
        self.reads += 1
        if self.reads >= 2:
            self.owner[self] = self.after  # found by identity: no comparison, no recursion
        return str.__eq__(self, other)


@pytest.mark.parametrize(
    "first, after, expected, reads",
    [
        ({}, {"AGENT_MODE": True}, True, 2),  # the second read decides
        ({"AGENT_MODE": True}, {}, False, 2),
        (None, {"AGENT_MODE": True}, False, 1),  # not a dict: read once
    ],
)
def test_obj_in_a_plain_instance_dict_is_read_twice_all_the_same(implementation, first, after, expected, reads):
    # A plain class (no property, generic attribute access), whose instance
    # dict holds obj under a str subclass key: each read runs the key's __eq__.
    class Plain:
        pass

    ctx = Plain()
    ctx.parent = None
    key = FlippingKey(after)
    key.owner = vars(ctx)
    vars(ctx)[key] = first
    assert implementation.agent_mode_enabled(ctx) is expected
    assert key.reads == reads
