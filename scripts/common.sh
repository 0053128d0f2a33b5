# Shared by the scripts: find Python 3.12 and keep a virtual environment.
# Sourced, not run.

# The interpreter: $PYTHON if set, else a working python3.12 on the PATH,
# else pyenv's 3.12.
find_python() {
    if [ -n "${PYTHON:-}" ]; then
        echo "$PYTHON"
        return
    fi
    if command -v python3.12 >/dev/null 2>&1 && python3.12 -c pass >/dev/null 2>&1; then
        command -v python3.12
        return
    fi
    local candidate
    for candidate in "${PYENV_ROOT:-$HOME/.pyenv}"/versions/3.12*/bin/python3.12; do
        if [ -x "$candidate" ]; then
            echo "$candidate"
            return
        fi
    done
    echo "error: no Python 3.12 found; set PYTHON to one" >&2
    return 1
}

# Creates (once) the virtual environment $VENV, default .venv, and installs
# the project into it from source, with the extras given ("test", ...).
install_project() {
    VENV=${VENV:-.venv}
    if [ ! -x "$VENV/bin/python" ]; then
        local python
        python=$(find_python)
        "$python" -m venv "$VENV"
    fi
    local spec="."
    if [ $# -gt 0 ]; then
        spec=".[$(IFS=,; echo "$*")]"
    fi
    # pip's chatter goes to a log, shown only when the install fails.
    if ! "$VENV/bin/python" -m pip install "$spec" >"$VENV/install.log" 2>&1; then
        cat "$VENV/install.log" >&2
        echo "error: installing the project failed (log: $VENV/install.log)" >&2
        return 1
    fi
}
