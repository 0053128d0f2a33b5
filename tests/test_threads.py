"""Several threads through every path at once, switching as often as the interpreter allows."""

import contextlib
import os
import json
import random
import sys
import threading
import warnings

import pytest
from rich.console import Console

import sdk.cli.console
import sdk.cli.output as output
import sdk.cli.public_output as public_output
from paths import PATHS, divert_and_close, stream

THREADS = 6
ROUNDS = int(os.environ.get("THREAD_ROUNDS", "20"))

# Paths whose state is the stream alone, which the test makes per thread.
SHARED = [p for p in PATHS if p.thread_safe and not p.heavy and p.setup in (contextlib.nullcontext, stream)]


class ThreadStream:
    """What each thread emitted, kept apart."""

    def __init__(self):
        self.local = threading.local()
        self.all = []

    def __call__(self):
        if not hasattr(self.local, "texts"):
            self.local.texts = []
            self.all.append(self.local.texts)
        return self

    def write(self, text):
        self.local.texts.append(text)

    def flush(self):
        pass


@pytest.fixture
def busy_interpreter():
    interval = sys.getswitchinterval()
    sys.setswitchinterval(1e-6)
    yield
    sys.setswitchinterval(interval)


def test_all_paths_at_once(busy_interpreter, monkeypatch):
    streams = ThreadStream()
    monkeypatch.setattr(public_output, "unfiltered_stdout", streams)
    console = Console()
    monkeypatch.setattr(sdk.cli.console, "console", console)
    wrong = []

    def worker(seed):
        paths = SHARED + [None] * 5  # None: a diversion and its restore on the shared console
        order = random.Random(seed)
        for _ in range(ROUNDS):
            order.shuffle(paths)
            for path in paths:
                if path is None:
                    divert_and_close()
                    continue
                try:
                    path.call(*path.args)
                    raised = None
                except BaseException as e:  # noqa: BLE001 - compared with what the path documents
                    raised = type(e)
                if raised is not path.raises and not (raised and path.raises and issubclass(raised, path.raises)):
                    wrong.append((path.name, raised))

    with warnings.catch_warnings():
        warnings.simplefilter("ignore")
        threads = [threading.Thread(target=worker, args=(seed,)) for seed in range(THREADS)]
        for thread in threads:
            thread.start()
        for thread in threads:
            thread.join()

    assert wrong == []
    documents = [text for texts in streams.all for text in texts]
    assert len(streams.all) == THREADS and documents
    for text in documents:
        assert text.endswith("\n")
        assert output.is_envelope(json.loads(text))
    # Interleaved diversions each restore what they saw; every one was undone or redone.
    assert console._file in (None, sys.stderr)


def test_defaults_and_annotations_mutated_while_calls_run(busy_interpreter):
    f = output.make_envelope
    kwdefaults, annotations = f.__kwdefaults__, f.__annotations__
    stop = threading.Event()
    seen = []

    def mutate():
        with warnings.catch_warnings():
            warnings.simplefilter("ignore")
            while not stop.is_set():
                f.__kwdefaults__["ok"] = False
                f.__kwdefaults__.clear()
                f.__kwdefaults__ = {"ok": "no"}
                f.__kwdefaults__ = kwdefaults
                f.__annotations__ = {"data": "int"}
                f.__annotations__.clear()
                f.__annotations__ = None
                f.__annotations__ = annotations

    def call():
        for _ in range(5000):
            seen.append(f(1)["ok"])
            f.__annotations__.get("data")
            f.__kwdefaults__

    mutator = threading.Thread(target=mutate)
    callers = [threading.Thread(target=call) for _ in range(3)]
    mutator.start()
    for thread in callers:
        thread.start()
    for thread in callers:
        thread.join()
    stop.set()
    mutator.join()
    kwdefaults.update({"ok": True, "errors": None, "warnings": None})
    assert set(seen) == {True}
    assert f.__kwdefaults__ is kwdefaults and f.__annotations__ is annotations
