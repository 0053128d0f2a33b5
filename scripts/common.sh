# Shared by the scripts: find the interpreter and keep a virtual environment.
# Sourced, not run.
#
#   PYTHON           the interpreter to use, as a path; else
#   PYTHON_VERSION   the version to look for (default 3.12): pythonX.Y on the
#                    PATH, else pyenv's
#   VENV             the virtual environment (default .venv)
#   CXX              the C++ compiler that builds the module (CMake's default: c++)

# The interpreter: $PYTHON if set, else a working pythonX.Y on the PATH, else
# pyenv's X.Y.
find_python() {
    local version=${1:-${PYTHON_VERSION:-3.12}}
    if [ -n "${PYTHON:-}" ]; then
        echo "$PYTHON"
        return
    fi
    if command -v "python$version" >/dev/null 2>&1 && "python$version" -c pass >/dev/null 2>&1; then
        command -v "python$version"
        return
    fi
    local candidate
    for candidate in "${PYENV_ROOT:-$HOME/.pyenv}"/versions/"$version".*/bin/python"$version"; do
        if [ -x "$candidate" ]; then
            echo "$candidate"
            return
        fi
    done
    echo "error: no Python $version found; set PYTHON to one" >&2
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
    local version
    version=$("$VENV/bin/python" -c 'import sys; print("%d.%d" % sys.version_info[:2])')
    # pip's chatter goes to a log, shown only when the install fails.
    echo "Building the module with ${CXX:-the default C++ compiler} for Python $version and installing it into" \
         "$VENV (15-30 s; log: $VENV/install.log)" >&2
    if ! "$VENV/bin/python" -m pip install "$spec" >"$VENV/install.log" 2>&1; then
        cat "$VENV/install.log" >&2
        echo "error: installing the project failed (log: $VENV/install.log)" >&2
        return 1
    fi
}

# Installs Debian's packages for the commands named, where a command is missing:
#   need_commands clang++:clang gdb:gdb
need_commands() {
    local missing=() pair
    for pair in "$@"; do
        command -v "${pair%%:*}" >/dev/null 2>&1 || missing+=("${pair#*:}")
    done
    if [ ${#missing[@]} -gt 0 ]; then
        echo "Installing Debian's ${missing[*]} (apt-get)" >&2
        apt-get update -qq >/dev/null
        DEBIAN_FRONTEND=noninteractive apt-get install -y -qq "${missing[@]}" >/dev/null
    fi
}
