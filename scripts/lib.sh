# The pieces the scripts share (test, demo, soak, check-demo, check-install),
# sourced by each of them:   . "$(dirname "$0")/lib.sh"
# Sourcing it goes to the top of the tree, whose path is then in $root.
# It sets no shell option: each script keeps its own (set -euo pipefail), and
# as the scripts call these functions after `if`, `||` or `&&` too, where -e
# is off, none of them counts on -e to stop at a failure: each returns what
# failed itself, and a command whose failure is expected is tested, so that
# a script's ERR report names only real faults.

cd "$(dirname "${BASH_SOURCE[0]}")/.."
root=$(pwd)

# --- What a script needs, and installing it ---

# The package that gives an item: a program, headers or a runtime.
package_of() { # item
  case $1 in
    ninja) echo ninja-build ;;
    ip) echo iproute2 ;;
    gtest) echo libgtest-dev ;;
    gmock) echo libgmock-dev ;;
    benchmark) echo libbenchmark-dev ;;
    # alsa-lib and its programs: the testbed's ALSA plugin lets real ALSA
    # applications play into the daemon.
    alsa-headers) echo libasound2-dev ;;
    aplay | speaker-test) echo alsa-utils ;;
    # The daemon's log is checked at a real syslog receiver.
    rsyslogd) echo rsyslog ;;
    # The runtimes come with the compiler's support library.
    sanitizers)
      if command -v g++ >/dev/null; then
        echo "libgcc-$(g++ -dumpversion | cut -d. -f1)-dev"
      else
        echo g++
      fi ;;
    clang++) echo clang ;;
    fuzzer) echo libclang-rt-dev ;;
    *) echo "$1" ;;
  esac
}
# Links a program with the flags: the sanitizers' and libFuzzer's runtimes
# are there only if that works.
links() { # compiler source flags...
  local compiler=$1 source=$2 probe status=0
  shift 2
  command -v "$compiler" >/dev/null || return 1
  probe=$(mktemp -d) || return 1
  echo "$source" >"$probe/p.cpp"
  "$compiler" "$@" "$probe/p.cpp" -o "$probe/p" >/dev/null 2>&1 || status=1
  rm -rf "$probe"
  return "$status"
}
have() { # item
  case $1 in
    gtest) [ -f /usr/include/gtest/gtest.h ] ;;
    gmock) [ -f /usr/include/gmock/gmock.h ] ;;
    benchmark) [ -f /usr/include/benchmark/benchmark.h ] ;;
    alsa-headers) [ -f /usr/include/alsa/asoundlib.h ] ;;
    rsyslogd) [ -x /usr/sbin/rsyslogd ] ;;
    sanitizers)
      links g++ 'int main() { return 0; }' -fsanitize=address,undefined &&
        links g++ 'int main() { return 0; }' -fsanitize=thread ;;
    fuzzer)
      links clang++ 'extern "C" int LLVMFuzzerTestOneInput(const unsigned char*, unsigned long) { return 0; }' \
        -fsanitize=fuzzer,address,undefined ;;
    # command -v names a file it found in PATH even when it cannot run it.
    *) local found; found=$(command -v "$1") && [ -f "$found" ] && [ -x "$found" ] ;;
  esac
}
describe() { # item
  case $1 in
    alsa-headers) echo "the ALSA headers" ;;
    sanitizers) echo "the sanitizer runtimes (g++ -fsanitize=address,undefined and -fsanitize=thread)" ;;
    fuzzer) echo "the fuzzer toolchain (clang++ -fsanitize=fuzzer,address,undefined)" ;;
    gtest | gmock | benchmark) echo "the $1 headers" ;;
    *) echo "$1" ;;
  esac
}
# Installs the packages of the items that are missing, and only those, then
# checks every item again; says "missing: ..." of each one still missing,
# and returns 1 then.
install_missing() { # item...
  local item pkg missing=() packages=() sudo_cmd=() install
  for item; do have "$item" || missing+=("$item"); done
  if [ ${#missing[@]} -gt 0 ]; then
    for item in "${missing[@]}"; do
      pkg=$(package_of "$item")
      [[ " ${packages[*]} " == *" $pkg "* ]] || packages+=("$pkg")
    done
    echo "== installing: ${packages[*]}"
    if [ "$(id -u)" -ne 0 ]; then sudo_cmd=(sudo); fi
    install=("${sudo_cmd[@]}" env DEBIAN_FRONTEND=noninteractive apt-get install -y -q)
    "${sudo_cmd[@]}" apt-get update -q || echo "== apt-get update failed"
    # One package that cannot be installed fails the whole command: then each
    # on its own, so that the check below names only what is really missing.
    if ! "${install[@]}" "${packages[@]}" && [ ${#packages[@]} -gt 1 ]; then
      for pkg in "${packages[@]}"; do
        "${install[@]}" "$pkg" || echo "== could not install $pkg"
      done
    fi
    missing=()
    for item; do have "$item" || missing+=("$item"); done
  fi
  [ ${#missing[@]} -gt 0 ] || return 0
  for item in "${missing[@]}"; do
    echo "missing: $(describe "$item") (package $(package_of "$item"))"
  done
  return 1
}

# Configures the build tree DIR of the source tree SOURCE with the cmake
# arguments and builds the targets, all of it into LOG; on a failure the
# last lines of LOG, and status 1.
build_programs() { # source dir log [cmake-argument...] -- target...
  local source=$1 dir=$2 log=$3 args=()
  shift 3
  while [ $# -gt 0 ] && [ "$1" != -- ]; do args+=("$1"); shift; done
  [ $# -gt 0 ] && shift
  mkdir -p "$dir" "$(dirname "$log")" || return 1
  if { cmake -S "$source" -B "$dir" -G Ninja "${args[@]}" &&
    cmake --build "$dir" -j "${JOBS:-$(nproc)}" --target "$@"; } >"$log" 2>&1; then
    return 0
  fi
  tail -n 30 "$log"
  return 1
}

# --- The programs a script starts ---

# Root is needed for network namespaces, real-time scheduling and the driver
# stand-in.
require_root() { # script
  [ "$(id -u)" -eq 0 ] && return 0
  echo "$1 needs root: network namespaces, real-time scheduling, the driver stand-in" >&2
  exit 1
}
# Runs a program in the background, its output to a file, with SIGINT and
# SIGQUIT at their defaults (a script's background jobs otherwise ignore
# them, and Ctrl-C must reach it; env also undoes an ignore the script itself
# was started with, which the shell cannot); its pid in $last.
start_program() { # output-file command...
  local log=$1
  shift
  (exec env --default-signal=INT,QUIT "$@" >"$log" 2>&1) &
  last=$!
}
# A program that has ended but is not yet waited for is a zombie: not alive.
alive() { # pid
  local stat
  stat=$(cat "/proc/$1/stat" 2>/dev/null) || return 1
  stat=${stat##*) }
  [ "${stat%% *}" != Z ]
}
gone() { ! alive "$1"; }
# Sends the signal and waits up to SECONDS for the program to end: its exit
# status in $ended_status (for a child of this shell), "timeout" when it
# still runs.
signal_and_wait() { # pid signal seconds
  ended_status=timeout
  kill -"$2" "$1" 2>/dev/null || true
  wait_for "$3" gone "$1" || return 0
  ended_status=0
  wait "$1" 2>/dev/null || ended_status=$?
  return 0
}
# Ends a program: the signal, then SIGKILL after SECONDS; its exit status in
# $ended_status.
stop_program() { # pid signal seconds
  signal_and_wait "$@"
  [ "$ended_status" = timeout ] || return 0
  signal_and_wait "$1" KILL 10
}

# --- Waits and the clock ---

# The wall clock in whole seconds, and in milliseconds.
now() { local t=${EPOCHREALTIME//[!0-9]/}; echo $((t / 1000000)); }
now_ms() { local t=${EPOCHREALTIME//[!0-9]/}; echo $((t / 1000)); }
# Polls a condition until it holds or the deadline passes, then tries it once
# more: its status. The deadline is on the clock, as a poll takes longer than
# its sleep on a busy machine.
wait_for() { # seconds command...
  local end=$((${EPOCHREALTIME//[!0-9]/} + $1 * 1000000))
  shift
  while ((${EPOCHREALTIME//[!0-9]/} < end)); do
    "$@" && return 0
    sleep 0.05
  done
  "$@"
}
# Polls a condition on a program's output: 0 when it holds, 1 when the
# deadline passed, 2 when the program ended first (and the condition did not
# hold on what it left; the program is not waited for).
wait_running() { # seconds pid command...
  local end=$((${EPOCHREALTIME//[!0-9]/} + $1 * 1000000)) pid=$2
  shift 2
  while ((${EPOCHREALTIME//[!0-9]/} < end)); do
    "$@" && return 0
    if gone "$pid"; then
      "$@" && return 0
      return 2
    fi
    sleep 0.05
  done
  "$@" && return 0
  return 1
}
# The lines of a file that hold the pattern (0 without the file).
count() { # pattern file
  local n
  n=$(grep -a -c -- "$1" "$2" 2>/dev/null) || true
  echo "${n:-0}"
}
# Every one of the network devices is up.
links_up() { # namespace device [namespace device]...
  while [ $# -ge 2 ]; do
    # (grep reads all: with -q it may end first, and ip's SIGPIPE fails the pipe.)
    ip -n "$1" -o link show "$2" 2>/dev/null | grep " state UP " >/dev/null || return 1
    shift 2
  done
}

# --- Traps ---

# Names a command that failed where nothing tested its status.
report_failed_commands() { # prefix
  trap "echo \"$1: line \$LINENO: \$BASH_COMMAND failed\" >&2" ERR
}
# Ctrl-C or SIGTERM: the script's EXIT trap cleans up.
interrupted() {
  echo
  echo "== interrupted: cleaning up"
  exit 130
}

# --- Checks (check-demo, check-install) ---

# Says ok or FAILED of a check, and counts the failures.
check() { # what command...
  local what=$1
  shift
  if "$@"; then
    echo "   ok: $what"
  else
    echo "   FAILED: $what"
    failures=$((${failures:-0} + 1))
  fi
}
not() { ! "$@"; }
# The end of the checks: status 1 when one failed.
checks_done() { # script
  if [ "${failures:-0}" -gt 0 ]; then
    echo "== $1: $failures failed"
    exit 1
  fi
  echo "== $1: all held"
}
