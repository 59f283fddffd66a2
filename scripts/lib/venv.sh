# Shared set-up for the project's commands: find CPython 3.12 or newer, create
# the virtual environment .venv in the checkout and install the plug-in (and
# the development stand-in of the host) into it.

repo_root=$(cd "$(dirname "${BASH_SOURCE[0]}")/../.." && pwd)
venv="$repo_root/.venv"

find_python() {
  local candidate
  for candidate in python3.12 python3.13 python3.14 python3 \
                   "$HOME"/.pyenv/versions/3.1[2-9]*/bin/python3 /usr/bin/python3; do
    if command -v "$candidate" >/dev/null 2>&1 &&
       "$candidate" -c 'import sys, venv; sys.exit(sys.version_info < (3, 12))' >/dev/null 2>&1; then
      command -v "$candidate"
      return 0
    fi
  done
  echo "CPython 3.12 or newer is required (python3.12 not found)" >&2
  return 1
}

ensure_venv() {
  if ! "$venv/bin/python" -c 'import sys; sys.exit(sys.version_info < (3, 12))' >/dev/null 2>&1; then
    local python
    python=$(find_python)
    "$python" -m venv --clear "$venv"
    "$venv/bin/python" -m pip install --quiet --disable-pip-version-check --upgrade pip
  fi
}

# Installs the development stand-in of the host into the environment of the
# given Python. It goes in after the plug-in, in a pip run of its own: its
# modules of the package sediment_backend share the plug-in's folder, and
# replacing an older plug-in must not remove them.
install_host_standin() {
  "$1" -m pip install --quiet --disable-pip-version-check "$repo_root/host"
}

# Builds and installs the plug-in with the given extra requirements, then the
# host's stand-in.
install_project() {
  ensure_venv
  "$venv/bin/python" -m pip install --quiet --disable-pip-version-check "$repo_root" "$@"
  install_host_standin "$venv/bin/python"
}
