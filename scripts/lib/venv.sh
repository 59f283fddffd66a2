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

stamp="$venv/.installed-sources"

# What the install is built from: everything but the folders it never reads.
build_inputs=(. ':(exclude)tests' ':(exclude)bench' ':(exclude)examples' ':(exclude)scripts' ':(exclude).ci')

# A fingerprint of the build inputs as they are in the checkout: the tracked
# files as staged, the changes not yet staged, and the untracked files that are
# not ignored inside the source folders (a stray file at the top, such as a
# log, is not one). Empty (never matching) outside a git checkout.
sources_fingerprint() {
  command -v git >/dev/null 2>&1 || return 0
  git -C "$repo_root" rev-parse --is-inside-work-tree >/dev/null 2>&1 || return 0
  {
    git -C "$repo_root" ls-files --stage -- "${build_inputs[@]}"
    git -C "$repo_root" diff --no-ext-diff --binary -- "${build_inputs[@]}"
    (cd "$repo_root" &&
     git ls-files --others --exclude-standard -z -- "${build_inputs[@]}" ':(exclude,glob)*' | xargs -0 -r sha256sum)
  } | sha256sum | cut -d' ' -f1
}

# Builds and installs the plug-in with the given extra requirements, then the
# host's stand-in. A first argument in brackets names optional extras of the
# plug-in itself: install_project "[inventory]" pytest.
install_project() {
  ensure_venv
  local fingerprint extras=""
  if [[ "${1:-}" == \[*\] ]]; then extras=$1; shift; fi
  fingerprint=$(sources_fingerprint)
  rm -f "$stamp"
  "$venv/bin/python" -m pip install --quiet --disable-pip-version-check "$repo_root$extras" "$@"
  install_host_standin "$venv/bin/python"
  if [ -n "$fingerprint" ]; then echo "$fingerprint" >"$stamp"; fi
}

# Installs only when the sources changed since the last install (or the
# installed modules cannot be imported).
install_project_if_changed() {
  local fingerprint
  fingerprint=$(sources_fingerprint)
  if [ -n "$fingerprint" ] && [ -f "$stamp" ] && [ "$(cat "$stamp")" = "$fingerprint" ] &&
     "$venv/bin/python" -c 'import _corvane, velora_platform' >/dev/null 2>&1; then
    return 0
  fi
  install_project "$@"
}

# LibreOffice Calc and poppler (pdftotext, pdfinfo, pdffonts), for the tests
# that read workbooks saved or printed by a real spreadsheet application, and
# the Noto CJK fonts (the Simplified Chinese face the workbooks name) for its
# pages. Installed only when a tool is missing.
install_office_tools() {
  local packages=() tool as_root
  command -v soffice >/dev/null 2>&1 || packages+=(libreoffice-calc)
  for tool in pdftotext pdfinfo pdffonts; do
    command -v "$tool" >/dev/null 2>&1 || { packages+=(poppler-utils); break; }
  done
  [ -d /usr/share/fonts/opentype/noto ] || packages+=(fonts-noto-cjk)
  if [ ${#packages[@]} -gt 0 ]; then
    if command -v apt-get >/dev/null 2>&1; then
      as_root=()
      [ "$(id -u)" -eq 0 ] || as_root=(sudo -n)
      "${as_root[@]}" env DEBIAN_FRONTEND=noninteractive apt-get update -qq
      "${as_root[@]}" env DEBIAN_FRONTEND=noninteractive apt-get install -y -qq "${packages[@]}" >/dev/null
    else
      echo "no apt-get to install ${packages[*]}: the tests that need them will be skipped" >&2
    fi
  fi
}
