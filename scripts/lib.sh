# Steps shared by the scripts, sourced by the shell ones:
#
#   . "$(dirname "$0")/../scripts/lib.sh"
#
# Run as a command, its first argument names the function to call and the
# rest are that function's arguments, so that scripts in other languages
# (bench/run) take the same steps:
#
#   scripts/lib.sh install_packages --no-recommends wrk
#   scripts/lib.sh in_private_network COMMAND...

# Set to 1 inside the namespaces that in_new_network makes, so that a
# script started there does not make another one.
RELAY_PRIVATE_NETWORK=${RELAY_PRIVATE_NETWORK:-}

# Whether this process can make a network namespace: root, and unshare works
# here (containers may forbid it).
can_make_private_network() {
  [[ $(id -u) -eq 0 ]] && unshare -n true 2> /dev/null
}

# Runs COMMAND in a new network namespace, with its own loopback up, so that
# nothing else on the machine holds its ports (8081, 80...) or reaches its
# listeners; returns COMMAND's exit status. The namespace ends with the last
# process in it.
in_new_network() {
  unshare -n env RELAY_PRIVATE_NETWORK=1 bash -c 'ip link set lo up && exec "$@"' in_new_network "$@"
}

# As in_new_network, but where no namespace can be made, or when already
# inside one made here, COMMAND runs as it is.
in_private_network() {
  if [[ -n $RELAY_PRIVATE_NETWORK ]] || ! can_make_private_network; then
    "$@"
    return
  fi
  in_new_network "$@"
}

# Re-runs the calling script (its path and arguments given) inside a private
# network namespace and exits with its status; returns at once when already
# inside one or when none can be made, so that the caller carries on.
rerun_in_private_network() {
  if [[ -n $RELAY_PRIVATE_NETWORK ]] || ! can_make_private_network; then
    return 0
  fi
  local status=0
  in_private_network "$@" || status=$?
  exit "$status"
}

# Prints those of the given Debian packages that are not installed, one a line.
missing_packages() {
  local package
  for package in "$@"; do
    dpkg-query -W -f='${Status}' "$package" 2> /dev/null | grep -q "install ok installed" || echo "$package"
  done
}

# Installs the given Debian packages with apt-get (through sudo when not
# root). The package lists are refreshed only when the installation fails
# without that. --no-recommends leaves recommended packages out.
install_packages() {
  local options=(-y -qq)
  if [[ ${1:-} == --no-recommends ]]; then
    options+=(--no-install-recommends)
    shift
  fi
  (( $# > 0 )) || return 0
  local sudo=()
  if [[ $(id -u) -ne 0 ]]; then
    command -v sudo > /dev/null || { echo "missing packages $* and no sudo to install them" >&2; return 1; }
    sudo=(sudo)
  fi
  echo "Installing: $*"
  DEBIAN_FRONTEND=noninteractive "${sudo[@]}" apt-get install "${options[@]}" "$@" > /dev/null 2>&1 && return 0
  "${sudo[@]}" apt-get update -qq
  DEBIAN_FRONTEND=noninteractive "${sudo[@]}" apt-get install "${options[@]}" "$@"
}

# The number of jobs for builds and test runs: every CPU, or
# RELAY_BUILD_JOBS on a machine that is shared.
build_jobs() {
  echo "${RELAY_BUILD_JOBS:-$(nproc)}"
}

# Configures and builds with the preset of that name (CMakePresets.json);
# further arguments go to the build, e.g. --target.
build_preset() {
  local preset=$1
  shift
  cmake --preset "$preset"
  cmake --build --preset "$preset" -j"$(build_jobs)" "$@"
}

if [[ ${BASH_SOURCE[0]} == "$0" ]]; then
  set -euo pipefail
  case ${1:-} in
    can_make_private_network|in_new_network|in_private_network|install_packages|missing_packages|build_jobs) "$@" ;;
    *) echo "usage: $0 FUNCTION ARGUMENTS... (a function of this file)" >&2; exit 2 ;;
  esac
fi
