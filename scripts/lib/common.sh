# shellcheck shell=bash
# What the scripts share, sourced by each (never run): the checkout's root,
# the one job count, the one package installer, the one host build and the
# one step framework. Sourcing it moves to the checkout's root.
#
#   source "$(dirname "$0")/lib/common.sh"

root=$(cd "$(dirname "${BASH_SOURCE[0]}")/../.." && pwd)
cd "$root" || exit 2

# --- builds -----------------------------------------------------------------------
# One job count for every build and every CTest run: all cores, or
# UARTFLASH_JOBS.
jobs=${UARTFLASH_JOBS:-$(nproc)}

# ccache, when installed (scripts/setup-debian installs it), behind every
# build: the package builds compile the tool with the very flags of the host
# test build and of the cross builds, and a second run of a check compiles
# nothing again. Its cache lives in the checkout (build-ccache, ignored by
# git; UARTFLASH_CCACHE_DIR to move it), so a fresh clone starts cold and
# never borrows from another checkout. Absolute paths (no CCACHE_BASEDIR)
# and no -g in the Release flags: an entry holds for every build directory.
launcher=()
if command -v ccache >/dev/null; then
  launcher=(-DCMAKE_CXX_COMPILER_LAUNCHER=ccache)
  export CCACHE_DIR=${UARTFLASH_CCACHE_DIR:-$root/build-ccache}
  unset CCACHE_BASEDIR
  export CCACHE_MAXSIZE=${CCACHE_MAXSIZE:-4G}
fi

# configure_host [BUILD_DIR] [CMAKE OPTIONS...]: the host build with tests,
# Release flags and warnings as errors. The README's test command, the
# release check, the fault matrix, the valgrind run, the ARM checks' sandbox
# and the fleet check all use this one build ($BUILD_DIR, default build).
host_build=${BUILD_DIR:-build}
configure_host() {
  local build=${1:-$host_build}
  (($#)) && shift
  cmake -S "$root" -B "$build" -DCMAKE_BUILD_TYPE=Release -DUARTFLASH_WERROR=ON \
    "${launcher[@]}" "$@" >/dev/null
}

# build_host [TARGET...]: configures the host build and builds those targets
# in it (everything without).
build_host() {
  configure_host || return 1
  local targets=()
  (($#)) && targets=(--target "$@")
  cmake --build "$host_build" -j"$jobs" "${targets[@]}"
}

# configure_cross TRIPLET BUILD_DIR [CMAKE OPTIONS...]: a static cross build
# with Release flags, the same for arm-check, board-check and package-check
# so that their compilations of the tool meet in the cache. The test
# programs, which only run under emulation, are compiled at -O1.
configure_cross() {
  local triplet=$1 build=$2
  shift 2
  cmake -S "$root" -B "$build" -DCMAKE_TOOLCHAIN_FILE="$root/cmake/$triplet.cmake" \
    -DCMAKE_BUILD_TYPE=Release -DUARTFLASH_STATIC=ON -DUARTFLASH_WERROR=ON \
    -DUARTFLASH_TEST_FLAGS="-O1" "${launcher[@]}" "$@"
}

# --- packages -----------------------------------------------------------------------
# need_packages [--with-recommends] PACKAGE...: installs those not installed
# yet, with apt-get (through sudo when not root); their recommended packages
# only when asked. The package lists are updated only when something is
# missing, and only when they are older than an hour or the install fails
# without an update: in one CI run, once.
need_packages() {
  local missing=() p
  apt_options=(--no-install-recommends)
  [[ ${1-} == --with-recommends ]] && apt_options=() && shift
  for p in "$@"; do
    dpkg-query -W -f='${Status}' "$p" 2>/dev/null | grep -q "install ok installed" || missing+=("$p")
  done
  ((${#missing[@]})) || return 0
  echo "installing ${missing[*]}"
  if [[ -n $(find /var/lib/apt/lists -maxdepth 1 -name '*_Packages*' -mmin -60 2>/dev/null) ]]; then
    apt_install "${missing[@]}" && return 0
  fi
  apt_update && apt_install "${missing[@]}"
}

apt_install() {
  DEBIAN_FRONTEND=noninteractive $(sudo_if_needed) apt-get install -y -qq "${apt_options[@]}" "$@"
}

# apt_update: apt-get update (after adding an architecture, for example).
apt_update() {
  $(sudo_if_needed) apt-get update -qq
}

sudo_if_needed() {
  [[ $(id -u) -ne 0 ]] && echo sudo
  return 0
}

# --- steps --------------------------------------------------------------------------
# Every check is a series of named steps, each bounded in time, each ending
# with one row "CHECK: STEP PASS|FAIL|SKIP note (N s)"; a table of all the
# rows closes the check, which fails when any row failed. N is the time since
# the row before.
#
#   check_begin NAME [--stream] [--stop] [--budget SECONDS]
#                           NAME for the rows. A step's output goes into
#                           $logs/STEP.log (default build-NAME-logs), its
#                           tail shown when it fails; with --stream to the
#                           console as it comes, under a line that names the
#                           step. --stop: a failed check_step ends the check.
#                           --budget: no step runs past SECONDS from here.
#   check_run STEP SECONDS COMMAND [ARGS]
#                           runs COMMAND (a program, a function of this file,
#                           one the script exported with export -f, or eval
#                           and a shell line) in a bash of its own with
#                           pipefail, bounded by SECONDS and by what is left
#                           of the budget; returns its status (124: timed out
#                           or not started) and says what went wrong in
#                           $check_outcome
#   check_step STEP SECONDS COMMAND [ARGS]
#                           check_run, then its row: PASS with the log's last
#                           line, or FAIL with $check_outcome
#   check_record STEP RESULT NOTE [LOG [LINES]]
#                           a row, after the tail of LOG when one is given
#   check_packages SECONDS PACKAGE...
#                           need_packages as the step "packages", its row
#                           naming what was installed
#   check_passed STEP...    true when each of them passed
#   check_summary           the table; exit 1 when a row failed
check_begin() {
  check_name=$1
  shift
  check_stream=0
  check_stop=0
  check_budget=""
  while (($#)); do
    case $1 in
      --stream) check_stream=1 ;;
      --stop) check_stop=1 ;;
      --budget)
        check_budget=$2
        shift
        ;;
      *)
        echo "check_begin: unknown option $1" >&2
        exit 2
        ;;
    esac
    shift
  done
  check_steps=()
  check_results=()
  check_notes=()
  check_start=$SECONDS
  check_step_start=$SECONDS
  check_deadline=$((SECONDS + ${check_budget:-0}))
  check_outcome=""
  if ((!check_stream)); then
    logs=${logs:-build-$check_name-logs}
    mkdir -p "$logs"
  fi
}

check_run() {
  local name=$1 limit=$2 status=0 start=$SECONDS
  shift 2
  check_outcome=""
  local left=$((check_deadline - SECONDS)) budget_note=""
  if [[ -n $check_budget ]] && ((limit > left)); then
    limit=$left
    budget_note=", what was left of the $check_budget s budget"
  fi
  if ((limit <= 0)); then
    check_outcome="not started: the $check_budget s budget is spent"
    ((check_stream)) || echo "$check_name: $name $check_outcome" >"$logs/$name.log"
    return 124
  fi
  if ((check_stream)); then
    echo "== $name (at most $limit s)"
    check_bounded "$limit" "$@" || status=$?
  else
    check_bounded "$limit" "$@" >"$logs/$name.log" 2>&1 || status=$?
  fi
  # timeout's own statuses: 124 after SIGTERM, 137 when it had to kill.
  # Before the limit they are the command's own failure.
  if ((status == 124 || status == 137)) && ((SECONDS - start >= limit)); then
    check_outcome="timed out after $limit s$budget_note"
    ((check_stream)) || echo "$check_name: $name $check_outcome" >>"$logs/$name.log"
    status=124
  elif ((status != 0)); then
    check_outcome="failed with exit status $status"
  fi
  return "$status"
}

# check_bounded SECONDS COMMAND...: check_run's bounded run of COMMAND.
check_bounded() {
  local limit=$1
  shift
  # shellcheck disable=SC2016 # expanded by the inner bash
  timeout --kill-after=30 "$limit" bash -o pipefail -c 'source "$0" >/dev/null && "$@"' \
    "$root/scripts/lib/common.sh" "$@"
}

check_step() {
  local name=$1 status=0
  check_run "$@" || status=$?
  if ((status == 0)); then
    local note=""
    ((check_stream)) || note=$(tail -n 1 "$logs/$name.log")
    check_record "$name" PASS "$note"
    return 0
  fi
  if ((check_stream)); then
    check_record "$name" FAIL "$check_outcome"
  else
    check_record "$name" FAIL "$check_outcome" "$logs/$name.log"
  fi
  ((check_stop)) && check_summary
  return "$status"
}

check_record() {
  local note="${3:+$3 }($((SECONDS - check_step_start)) s)"
  [[ -s ${4-} ]] && show_log "$4" "${5:-40}"
  check_steps+=("$1")
  check_results+=("$2")
  check_notes+=("$note")
  printf '%s: %-15s %-4s %s\n' "$check_name" "$1" "$2" "$note"
  check_step_start=$SECONDS
}

check_packages() {
  local seconds=$1 status=0
  shift
  check_run packages "$seconds" need_packages "$@" || status=$?
  if ((status == 0)); then
    check_record packages PASS "$(grep -m1 '^installing' "$logs/packages.log" || echo "all present")"
  else
    check_record packages FAIL "apt-get could not install what is missing ($check_outcome)" \
      "$logs/packages.log"
  fi
  return "$status"
}

check_passed() {
  local name i found
  for name in "$@"; do
    found=0
    for i in "${!check_steps[@]}"; do
      [[ ${check_steps[$i]} == "$name" ]] || continue
      [[ ${check_results[$i]} == PASS ]] || return 1
      found=1
    done
    ((found)) || return 1
  done
}

check_summary() {
  local failed=0 skips=0 i
  echo
  echo "$check_name summary ($((SECONDS - check_start)) s):"
  for i in "${!check_steps[@]}"; do
    printf '  %-15s %-4s %s\n' "${check_steps[$i]}" "${check_results[$i]}" "${check_notes[$i]}"
    [[ ${check_results[$i]} == FAIL ]] && ((failed += 1))
    [[ ${check_results[$i]} == SKIP ]] && ((skips += 1))
  done
  if ((failed)); then
    echo "$check_name: FAILED ($failed of ${#check_steps[@]} steps failed, $skips skipped)"
    exit 1
  fi
  echo "$check_name: OK (${#check_steps[@]} steps, $skips skipped)"
}

# --- failures -----------------------------------------------------------------------
# fail MESSAGE...: one thing a check found wrong, said on a line of its own
# ("CHECK: FAIL: MESSAGE", CHECK being $check_name or else the script's
# name) and counted in $failures, which the check reads at its end.
failures=0
fail() {
  echo "${check_name:-${0##*/}}: FAIL: $*"
  ((failures += 1))
  return 0
}

# show_log FILE [LINES]: the tail of a log, for the CI output.
show_log() {
  echo "---- last lines of $1 ----"
  tail -n "${2:-40}" "$1"
  echo "----"
}
