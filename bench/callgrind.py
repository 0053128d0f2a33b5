"""Instructions a fresh interpreter executes, counted by callgrind: the benchmarks' repeatable measure."""

import os
import subprocess
import sys


def instructions(*command):
    """Instructions a fresh interpreter executes running `command`: repeatable where times are not (string
    hashing is fixed too, so that dict probes repeat)."""
    proc = subprocess.run(["valgrind", "--tool=callgrind", "--callgrind-out-file=/dev/null", sys.executable, *command],
                          capture_output=True, text=True, check=True, env={**os.environ, "PYTHONHASHSEED": "0"})
    return int(proc.stderr.rsplit("Collected :", 1)[1].split()[0].replace(",", ""))
