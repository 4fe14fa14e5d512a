# Shared by the packaging tests: a scratch folder, the board simulator, and
# the verdicts. Source it, then call begin_test.
set -u

fail() {
    echo "FAIL: $*" >&2
    exit 1
}

# CTest counts exit status 77 as skipped (SKIP_RETURN_CODE).
skip() {
    echo "SKIPPED: $*"
    exit 77
}

simulator_pid=

end_test() {
    if [ -n "$simulator_pid" ]; then
        kill "$simulator_pid" 2>/dev/null
        wait "$simulator_pid" 2>/dev/null
    fi
    rm -rf "$work"
}

begin_test() {
    work=$(mktemp -d "${TMPDIR:-/tmp}/boardcheck-packaging.XXXXXX")
    trap end_test EXIT
}

# make_package GENERATOR CPACK_CONFIG EXTENSION: runs cpack into the scratch
# folder and sets `package` to the one file it made.
make_package() {
    if ! cpack -G "$1" --config "$2" -B "$work/out" >"$work/cpack.log" 2>&1; then
        # A cross build's package: dpkg-shlibdeps reads the dependencies
        # from that architecture's runtimes, installed as multiarch packages.
        local missing
        missing=$(grep -o 'cannot find library [^ ]* needed by' "$work/cpack.log" | cut -d' ' -f4 | sort -u)
        [ -z "$missing" ] ||
            skip "dpkg-shlibdeps finds no $(echo $missing) of the package's architecture: install libc6:ARCH, libstdc++6:ARCH and libgcc-s1:ARCH (.ci/run does)"
        fail "cpack -G $1 failed: $(cat "$work/cpack.log")"
    fi
    local made=("$work"/out/*."$3")
    [ ${#made[@]} -eq 1 ] && [ -f "${made[0]}" ] || fail "cpack made no single .$3: ${made[*]}"
    package=${made[0]}
    echo "package: $(basename "$package")"
}

# start_simulator BOARDSIM KIND PRESET [OPTION...]: a simulated board on a
# pty; sets `port` to the pty's path.
start_simulator() {
    "$1" "$2" --board "$3" "${@:4}" >"$work/simulator.port" 2>"$work/simulator.err" </dev/null &
    simulator_pid=$!
    port=
    for _ in $(seq 500); do
        port=$(head -n 1 "$work/simulator.port")
        [ -n "$port" ] && return 0
        kill -0 "$simulator_pid" 2>/dev/null ||
            fail "the simulator did not start: $(cat "$work/simulator.err")"
        sleep 0.01
    done
    fail "the simulator gave no port"
}

# expect_same WHAT EXPECTED ACTUAL: two newline-separated lists, in any order.
expect_same() {
    if [ "$(printf '%s\n' "$2" | sort)" != "$(printf '%s\n' "$3" | sort)" ]; then
        printf 'FAIL: %s\n--- expected\n%s\n--- found\n%s\n' "$1" "$2" "$3" >&2
        exit 1
    fi
}

# The verdict line of a board that passed tiltcheck's test.
TILTCHECK_PASS=' Self test status with MMA7455L breakout board: **** PASS! *****'

# check_tiltcheck_session OUTPUT_FILE STATUS: a good board, PASS, and the
# normal end (Esc at the next-board prompt, exit status 0).
check_tiltcheck_session() {
    tr -d '\r' <"$1" >"$1.plain"
    grep -qxF -- "$TILTCHECK_PASS" "$1.plain" ||
        fail "no PASS line; the program wrote: $(cat "$1.plain")"
    grep -qxF ' Esc key hit, stopping...' "$1.plain" ||
        fail "the session did not end at the Esc prompt: $(cat "$1.plain")"
    [ "$2" -eq 0 ] || fail "exit status $2 after Esc at the next-board prompt, not 0"
}

# What only a Linux station has: no Windows document may speak of it.
LINUX_ONLY_WORDS='udev|/dev/|Ctrl-Z|\bfg\b|\bbg\b|dialout|\bLinux\b|POSIX|ModemManager|brltty|systemctl|\btty(USB|ACM|S|AMA)[0-9]|pseudo-terminal|Raspberry|raspi-config|\bapt\b|\.deb\b|\bsudo\b'
# What only a Windows station has: no Linux page may speak of it.
WINDOWS_ONLY_WORDS='Device Manager|Command Prompt|COM-PORTS\.txt|ERRORLEVEL|Win\+X'

# check_words WHAT FILE WORDS: FILE (CR LF or LF) holds none of WORDS, an
# extended regular expression, in any case.
check_words() {
    local found
    found=$(tr -d '\r' <"$2" | grep -n -i -E -- "$3")
    [ -z "$found" ] || fail "$1 $(basename "$2") speaks of what it does not have:
$found"
}
