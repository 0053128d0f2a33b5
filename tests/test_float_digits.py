"""The shortest digits of a double, built alone and compared with std::to_chars's."""

import os
import pathlib
import shutil
import subprocess

import pytest

ROOT = pathlib.Path(__file__).resolve().parent.parent
COMPILER = os.environ.get("CXX") or shutil.which("c++") or shutil.which("g++")


# With the 128-bit products of 64-bit targets, and with the portable ones of
# 32-bit targets, which no build of the module here compiles.
@pytest.mark.skipif(COMPILER is None, reason="no C++ compiler")
@pytest.mark.parametrize("flags", [[], ["-DSDK_FLOAT_DIGITS_PORTABLE"]], ids=["128-bit products", "portable products"])
def test_shortest_digits_are_those_of_std_to_chars(tmp_path, flags):
    program = tmp_path / "float_digits_check"
    subprocess.run([COMPILER, "-std=c++20", "-O2", "-Wall", "-Wextra", "-Werror", "-fno-exceptions", *flags,
                    "-I", str(ROOT / "src"), str(ROOT / "tests" / "float_digits_check.cpp"),
                    str(ROOT / "src" / "float_digits.cpp"), "-o", str(program)], check=True)
    result = subprocess.run([str(program), "2000000", "20261223"], capture_output=True, text=True, timeout=300)
    assert result.returncode == 0 and result.stdout.splitlines()[-1] == "0 mismatches", result.stdout
