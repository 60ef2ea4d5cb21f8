#!/usr/bin/env bash
# One of CI's checks, by its name: each function check_NAME below. .ci/CMakeLists.txt declares
# each as a CTest test of that name, and .ci/run runs them side by side. A check fails on any
# failure, finding, warning, or skip of a case that can run here. Run as root, from any folder.
#
#   .ci/checks.sh NAME
set -euo pipefail
unset CDPATH # .ci/run says why
# A name that no check below has is refused before anything is made: each check is a function
# check_NAME, at its line's start.
usage() { sed -n '/^#   .ci/s/^#   //p' "$0"; }
[ "$*" != --help ] || { usage; exit 0; }
if [ $# -ne 1 ] || ! [[ $1 =~ ^[A-Za-z0-9_]+$ ]] || ! grep -q "^check_$1()" "$0"; then
    usage >&2
    exit 2
fi
cd "$(dirname "$0")/.."
# Every check runs in a shell where cd prints, as a user's may, so every script it runs is tried
# so.
export CDPATH=.:/usr
# The one place that names the script that checks a release.
check_release=scripts/check-release.py
# Not in /tmp, which a check hides behind one of its own.
scratch=$(mktemp -d -p /var/tmp)
trap 'rm -rf "$scratch"' EXIT
log=$scratch/log source=$PWD

fail() { echo "$*" >&2; exit 1; }
# $@: why, after what the last command said, in $log
fail_showing_log() { fail_showing "$log" "$@"; }
# $1: a file to show, then why
fail_showing() { cat "$1"; shift; fail "$@"; }
# CMake's warnings-as-errors, for the compilers (CMAKE_COMPILE_WARNING_AS_ERROR) and for CMake's
# developer warnings (-Werror=dev), given to a configure; the tree's cache keeps them for the
# configures after it, a workflow's too.
strictly() { "$@" -DCMAKE_COMPILE_WARNING_AS_ERROR=ON -Werror=dev; }
# Runs a command, in the C locale, and fails if it printed a warning that CMake's
# warnings-as-errors leaves alone: CMake's own (message(WARNING)) and the linkers', whose
# warnings name the linker ("ld: warning: ") or the place in an object ("w.c:(.text+0xf): warning:
# Using 'getpwnam' ..."). A compiler's warning has failed the build already.
warning_free() {
    (unset LANGUAGE && export LC_ALL=C && "$@") 2>&1 | tee "$log"
    ! grep -E 'CMake Warning|: warning: ' "$log" >&2 || fail "warnings, from: $*"
}
# $1: what the last command's log must say, where CMake may have broken its lines anywhere
log_says() {
    tr '\n' ' ' <"$log" | tr -s ' ' | grep -qF "$1" || fail_showing_log "no '$1' in what it said"
}
# [--status N] then what it must say, then a command that must fail (exiting with N, where given),
# in the C locale, saying so
fails_saying() {
    expected=any
    [ "$1" != --status ] || { expected=$2 && shift 2; }
    said=$1
    shift
    status=0
    LC_ALL=C "$@" >"$log" 2>&1 || status=$?
    [ $status -ne 0 ] && [ "$expected" = any ] || [ "$status" = "$expected" ] ||
        fail_showing_log "it exited with $status, not ${expected/any/a failure}: $*"
    log_says "$said"
}
# Prints a folder, to be all of PATH, that holds every tool of /usr/bin but those named.
tools_without() {
    folder=$(mktemp -d "$scratch/tools.XXXXXX")
    ln -s /usr/bin/* "$folder"
    for tool in "$@"; do rm "$folder/$tool"; done
    echo "$folder"
}
# $1: a folder that must still be empty
still_empty() {
    [ -z "$(ls -A "$1")" ] || { ls -AR "$1"; fail "written into $1, which was to stay empty"; }
}
# $1: a folder, made anew empty
anew() { rm -rf "$1"; mkdir -p "$1"; }
# The report as Windows prints it, and as POSIX hosts do.
printf 'Before swap, value of a :100\r\nBefore swap, value of b :200\r\n%s\r\n%s\r\n' \
    'After swap, value of a :100' 'After swap, value of b :200' >"$scratch/report.exe"
tr -d '\r' <"$scratch/report.exe" >"$scratch/report"
# $1: a tree, then the options of the configure that makes it: it is configured, built and tested
# with no warning, in the configuration $config where that is given.
passes() {
    tree=$1
    shift
    warning_free strictly cmake "$@" -B "$tree"
    warning_free cmake --build "$tree" ${config:+--config "$config"}
    warning_free ctest --test-dir "$tree" ${config:+-C "$config"} --output-on-failure \
        --no-tests=error
}
# $1: a preset, whose workflow runs with no warning
workflow() {
    strictly cmake --preset "$1" >/dev/null
    warning_free cmake --workflow --preset "$1"
}

# $1: a signal, $2: the status it must end the command with, $3: within so many seconds,
# $4: a folder, made here, that it must leave as found, then more options of scripts/reaper.py's
# stop, whose opening says what it proves, and the command
stopped() {
    mkdir "$4"
    python3 scripts/reaper.py stop --signal "$1" --status "$2" --within "$3" --folder "$4" "${@:5}"
}

# The trees that several checks read: build/default and build/windows, each configured and
# built once. Wine's home and temporary folder for the Windows suite, which must stay empty.
windows_home=$PWD/build/ci/windows-home windows_tmp=$PWD/build/ci/windows-tmp
prefix=$PWD/build/windows/tests/wineprefix
# $@: a command, run with those as its home and temporary folder
in_windows_home() { HOME=$windows_home TMPDIR=$windows_tmp "$@"; }

check_layout() {
    git ls-files -z '*.cpp' '*.h' '*.c' | xargs -0 clang-format --dry-run -Werror
    git ls-files -z '*.cpp' '*.h' '*.c' '*.py' '*.sh' '*.cmake' '*.in' '*CMakeLists.txt' \
        '*.json' '*.1' .ci/run .ci/packages | xargs -0 awk '
        length > 100 { print FILENAME ":" FNR ": " length " columns"; long = 1 }
        END { exit long }'
    git ls-files -z '*.sh' .ci/run | xargs -0 shellcheck
    # A file that starts with #! is run by its name.
    git ls-files -s | awk '$1 != "100755" { print $4 }' | while read -r file; do
        ! head -c 2 "$file" | grep -q '^#!' || fail "$file has a #! line but is not executable"
    done
}

# Each check of this script is one of CTest's tests that .ci/CMakeLists.txt declares, and each
# test a check: a function that no test runs would never run, and a test without its function
# would fail, without a word of why. Read in the C locale: the functions by their lines'
# starts, the tests from what CTest lists.
check_checks_declared() {
    cmake -S .ci -B "$scratch/ci" >/dev/null
    LC_ALL=C ctest --test-dir "$scratch/ci" --show-only=json-v1 | python3 -c '
import json, sys
print("\n".join(test["name"] for test in json.load(sys.stdin)["tests"]))' |
        LC_ALL=C sort >"$scratch/tests"
    LC_ALL=C sed -nE 's/^check_([A-Za-z0-9_]+)\(\).*/\1/p' .ci/checks.sh | LC_ALL=C sort \
        >"$scratch/checks"
    LC_ALL=C comm -23 <(uniq "$scratch/checks") "$scratch/tests" |
        sed 's/.*/check_& is no test/' >"$log"
    LC_ALL=C comm -13 <(uniq "$scratch/checks") "$scratch/tests" |
        sed 's/.*/the test & has no check_&/' >>"$log"
    LC_ALL=C uniq -d "$scratch/checks" | sed 's/.*/check_& is defined twice/' >>"$log"
    [ ! -s "$log" ] || fail_showing_log "in .ci/checks.sh against .ci/CMakeLists.txt, the above"
}

# The README's test command, with Ninja alone, in a clone of its own. Not a copy made by tar: a
# clone beside it links the objects of .git, and tar fails on a file whose links change as it
# reads it.
check_ninja() {
    fresh_clone
    CMAKE_GENERATOR=Ninja PATH=$(tools_without make) workflow default
    grep -x 'CMAKE_GENERATOR:INTERNAL=Ninja' build/default/CMakeCache.txt
}

check_default_build() {
    rm -rf build/default
    warning_free strictly cmake --preset default
    warning_free cmake --build --preset default
    grep -qF -- -Werror build/default/compile_commands.json ||
        fail "the compiler was not asked to fail on warnings"
}

check_default_suite() {
    anew build/ci/default-tmp
    TMPDIR=$PWD/build/ci/default-tmp warning_free ctest --preset default
    still_empty build/ci/default-tmp
}

check_windows_build() {
    rm -rf build/windows
    anew "$windows_home"
    anew "$windows_tmp"
    in_windows_home warning_free strictly cmake --preset windows
    in_windows_home warning_free cmake --build --preset windows
    # Each case that runs wine (through tests/wine.sh) needs the fixture that starts its server,
    # and no other case does.
    ctest --test-dir build/windows --show-only=json-v1 | python3 -c '
import json, sys
for test in json.load(sys.stdin)["tests"]:
    properties = {item["name"]: item["value"] for item in test.get("properties", [])}
    name, runs_wine = test["name"], any(part.endswith("/tests/wine.sh") for part in test["command"])
    needs = "wine" in properties.get("FIXTURES_REQUIRED", [])
    if name not in ("wine_start", "wine_stop") and runs_wine != needs:
        sys.exit(f"{name} runs wine: {runs_wine}, but needs the wine fixture: {needs}")
'
}

check_windows_suite() {
    in_windows_home warning_free ctest --preset windows
    still_empty "$windows_home"
    still_empty "$windows_tmp"
    # The suite's last case waits for its server's end and removes its folder.
    server_folder=/tmp/$(cat "$prefix/wineserver")
    ! [ -e "$server_folder" ] || fail "the Windows suite left wine's $server_folder"
}

# $@: a command that stops the suite's prefix: fails unless it succeeds, ends a program that
# runs under the prefix's server (which the server kills: its status is not 0, and it does not
# time out), and leaves no process of the prefix running and no folder of that server in /tmp.
# The program's output goes to a file: a process of the prefix that outlived the stop, holding
# this check's output, would hold CTest up till its time-out and hide what failed. Each step
# that waits on wine has a limit, so that one that hangs is named.
ends_its_programs() {
    timeout 120 tests/wine.sh "$prefix" --start || fail "tests/wine.sh --start exited with $?"
    start_ping
    timeout 60 "$@" || fail "the stop exited with $?: $*"
    # Killed, it has ended within seconds; one that runs on is ended after 20. No child of this
    # script is killed early: one that bash has forked and not yet made the command it runs
    # would run the EXIT trap above.
    timeout 20 tail --pid=$program -f /dev/null || kill -s TERM -- -$program
    status=0
    wait $program || status=$?
    case $status in 0 | 143)
        fail_showing "$scratch/ping.log" \
            "tests/wine.sh --stop left a program of its prefix running (status $status)" ;;
    esac
    # Whatever wine started for the program ends with the server, within seconds.
    for _ in $(seq 100); do
        works_in "$prefix" >/dev/null || break
        sleep 0.1
    done
    ! running=$(works_in "$prefix") || fail "tests/wine.sh --stop left these running: $running"
    ! ls -d "/tmp/$(cat "$prefix/wineserver")" 2>/dev/null ||
        fail "tests/wine.sh --stop left its server's folder"
}
# Starts wine's ping under the prefix, on the loopback, for five minutes, as $program, with its
# output in $scratch/ping.log, and returns once it runs: once its process, whose command line
# wine rewrites, works in the prefix. In a group of its own, so that an end of that group
# reaches the program too.
start_ping() {
    set -m
    tests/wine.sh "$prefix" ping -n 300 127.0.0.1 >/dev/null 2>"$scratch/ping.log" &
    program=$!
    set +m
    started_by=$((SECONDS + 120))
    until works_in "$prefix" ping.exe >/dev/null; do
        kill -0 $program 2>/dev/null || fail_showing "$scratch/ping.log" \
            "wine's ping ended before it was stopped"
        [ $SECONDS -lt $started_by ] || fail_showing "$scratch/ping.log" \
            "wine's ping did not start within 120 s"
        sleep 0.1
    done
}
# $1: a folder, [$2: a phrase]: prints each process but this one that works in the folder or
# names it (scripts/reaper.py), and whose line holds the phrase where that is given; fails if
# there is none.
works_in() {
    python3 -c 'import os, sys; sys.path[0] = "scripts"; import reaper
found = [line for line in reaper.naming([sys.argv[1]], [os.getpid()]) if sys.argv[2] in line]
print(*found, sep="\n")
sys.exit(not found)' "$1" "${2-}"
}
check_wine_stop() {
    ends_its_programs tests/wine.sh build/windows/tests/wineprefix --stop
    # A stop whose callers carry the prefix's WINEPREFIX, as they may, ends neither itself nor
    # them.
    # shellcheck disable=SC2016 # expanded by the caller
    ends_its_programs env WINEPREFIX="$prefix" sh -c \
        'tests/wine.sh "$1" --stop; echo "the stop exited with $?"' sh "$prefix" >"$log"
    [ "$(cat "$log")" = "the stop exited with 0" ] ||
        fail "tests/wine.sh --stop, its caller carrying WINEPREFIX=$prefix: $(cat "$log")"
    # A prefix whose file "wineserver" names a folder that is not one of wine's makes the stop
    # remove nothing. Debian's wineserver may put a name of its own there before the stop reads
    # the file, so a stand-in that does nothing is the server. Each runs with a /tmp of its own,
    # holding what a looser stop would remove, so that such a stop harms nothing else.
    guard=$scratch/wine-guard
    mkdir "$guard"
    for name in wine-x/../victim .X11-unix; do
        # shellcheck disable=SC2016 # expanded by the shell with its own /tmp
        unshare --mount sh -ec '
            mount -t tmpfs tmpfs /tmp
            mkdir /tmp/stand-in /tmp/wine-x /tmp/victim /tmp/.X11-unix
            printf "#!/bin/sh\n" >/tmp/stand-in/wineserver
            chmod +x /tmp/stand-in/wineserver
            printf %s "$1" >"$2/wineserver"
            find /tmp | sort >"$2.before"
            PATH=/tmp/stand-in:$PATH tests/wine.sh "$2" --stop
            find /tmp | sort | diff "$2.before" - || {
                echo "tests/wine.sh --stop removed the above, its prefix naming $1" >&2
                exit 1
            }' sh "$name" "$guard"
    done
}

check_sanitize() { workflow sanitize; }
# clang-tidy and cppcheck on every source
check_lint() { workflow lint; }

# The native suite with the tools' messages in French; the program built so gives the same
# notices.
check_french_native() {
    env LANGUAGE=fr LC_ALL=fr_FR.UTF-8 sh -ec '
        cmake --preset default -B build/french >/dev/null
        cmake --build build/french >/dev/null
        ctest --test-dir build/french --no-tests=error'
    diff build/default/THIRD-PARTY-NOTICES.txt build/french/THIRD-PARTY-NOTICES.txt
}
check_french_windows() { env LANGUAGE=fr LC_ALL=fr_FR.UTF-8 ctest --preset windows; }

# A clone at a path with a space and letters beyond ASCII, in the C locale: both workflows pass
# (tests/wine.sh says what wine needs for that).
check_odd_path() {
    clone="$scratch/clöne dïr"
    fresh_clone
    LC_ALL=C workflow default
    LC_ALL=C workflow windows
}

# On this Debian host, each program links its run-time in statically, as the files show.
check_static_runtime() {
    LC_ALL=C readelf --program-headers --dynamic build/default/quendrill >"$log"
    ! grep -E 'program interpreter|\(NEEDED\)' "$log" ||
        fail "the native program was linked against the shared run-time"
    LC_ALL=C i686-w64-mingw32-objdump --private-headers build/windows/quendrill.exe >"$log"
    ! grep -E 'DLL Name: ' "$log" | grep -vE 'DLL Name: (KERNEL32|msvcrt)\.dll$' ||
        fail "the Windows program was linked against the shared run-time"
}

# The Windows install, given no --prefix, fails, naming it, and writes nothing into CMake's
# default prefix, /usr/local, which a file system of its own stands for, in a mount namespace;
# given one, it puts the three files there, as CPack puts them in the zip.
check_windows_install() {
    # shellcheck disable=SC2016 # expanded by the shell in the namespace
    fails_saying 'give one by --prefix' unshare --mount sh -c '
        mount -t tmpfs tmpfs /usr/local
        status=0
        cmake --install build/windows || status=$?
        ls -A /usr/local >"$0"
        exit $status' "$scratch/usr-local"
    [ ! -s "$scratch/usr-local" ] ||
        fail "cmake --install build/windows wrote into /usr/local: $(cat "$scratch/usr-local")"
    printf '%s\n' README.txt THIRD-PARTY-NOTICES.txt quendrill.exe >"$scratch/windows-files"
    cmake --install build/windows --prefix "$scratch/windows-installed" >/dev/null
    find "$scratch/windows-installed" -mindepth 1 -printf '%P\n' | LC_ALL=C sort |
        diff "$scratch/windows-files" -
    cpack --config build/windows/CPackConfig.cmake -B "$scratch/zip" >/dev/null
    LC_ALL=C unzip -Z1 "$scratch"/zip/quendrill-*-win32.zip | sed -n 's|^[^/]*/||p' |
        grep . | diff "$scratch/windows-files" -
}

# The README's line that runs the Windows program by hand prints the report alone.
# Sets by_hand to README.md's line that runs tests/wine.sh on the exe, a command of "The Windows
# program", and server_id to the name of the folder where the prefix's server works, inside one
# of wine's in /tmp.
read_by_hand() {
    by_hand=$(scripts/doc-commands.sh README.md "The Windows program" |
        grep -E '^tests/wine\.sh .*quendrill\.exe$') ||
        fail "README.md's \"The Windows program\" gives no line that runs tests/wine.sh on the exe"
    id=$(stat -L -c '%D %i' "$prefix")
    server_id=$(printf 'server-%s-%x' "${id% *}" "${id#* }")
}
# $1: a Windows suite started in the background, $2: its log: waits until its cases run under
# wine, as ctest's record of its fixture tells, and fails, showing the log, if it ends first.
# Its caller removes the record of a run cut short first, which the wait would take for this one.
suite_runs() {
    until grep -q '^"wine_start" end time: ' build/windows/Testing/Temporary/LastTest.log.tmp \
        2>/dev/null; do
        kill -0 "$1" 2>/dev/null || { cat "$2"; fail "the Windows suite ended before its cases"; }
        sleep 0.1
    done
}
# $1: what ran: fails if it left the folder in /tmp that the prefix names, or one where its
# server worked. Other runs on the machine may have folders of their own there.
left_no_folder() {
    left=$(ls -d "/tmp/$(cat "$prefix/wineserver")" /tmp/wine-*/"$server_id" 2>/dev/null || true)
    [ -z "$left" ] || fail "$1 left $left"
}
check_wine_by_hand() {
    read_by_hand
    mkdir "$scratch/home"
    # $@: variables for the line: runs it; fails unless it prints the report alone and succeeds,
    # within two minutes.
    by_hand() {
        timeout 120 env HOME="$scratch/home" "$@" sh -c "$by_hand" \
            >"$scratch/by-hand.out" 2>"$log" ||
            fail_showing_log "README's line exited with $?, given: $*"
        still_empty "$scratch/home"
        cmp "$scratch/report.exe" "$scratch/by-hand.out"
        cmp /dev/null "$log"
    }
    # With WINEPREFIX exported to the prefix, where no server runs: the line starts its own.
    by_hand WINEPREFIX="$prefix"
    left_no_folder "README's line, with WINEPREFIX given"
    # With the WINEARCH of another architecture exported: the prefix is 32-bit all the same.
    by_hand WINEARCH=win64
    left_no_folder "README's line, with WINEARCH=win64"
    # After a server that ended by its time-out, leaving its folder, as the suite's may: one that
    # waits three seconds for its next client, once the program has run under it.
    wineserver=$(tests/wine.sh --which | sed -n 2p)
    env -u TMPDIR WINEPREFIX="$prefix" "$wineserver" --persistent=3 </dev/null >"$log" 2>&1 ||
        fail_showing_log "$wineserver --persistent=3 exited with $?"
    tests/wine.sh build/windows/tests/wineprefix build/windows/quendrill.exe >/dev/null
    env -u TMPDIR WINEPREFIX="$prefix" "$wineserver" --wait
    server_folder=/tmp/$(cat "$prefix/wineserver")/$server_id
    { [ -d "$server_folder" ] && ! works_in "$server_folder" >/dev/null; } ||
        fail "no server's folder outlived it, or its server runs: $server_folder"
    by_hand
    left_no_folder "README's line, after a server that ended by its time-out"
    # Under the suite's server, which is left running: wine's ping, which keeps that server from
    # ending by its time-out, runs on after the line.
    tests/wine.sh build/windows/tests/wineprefix --start
    start_ping
    by_hand
    { kill -0 $program 2>/dev/null && works_in "$prefix" ping.exe >/dev/null; } ||
        fail_showing "$scratch/ping.log" "README's line stopped the server that --start started"
    tests/wine.sh build/windows/tests/wineprefix --stop
    timeout 20 tail --pid=$program -f /dev/null ||
        fail "tests/wine.sh --stop left wine's ping running"
    wait $program || true
    left_no_folder "tests/wine.sh --stop"
    # Right after that stop, and then four lines started 0.3 s apart where no server runs: the
    # first starts one, which serves the rest, and waits for its end.
    by_hand
    left_no_folder "README's line, right after tests/wine.sh --stop"
    for run in 1 2 3 4; do
        env HOME="$scratch/home" sh -c "$by_hand" >"$scratch/by-hand.$run" 2>&1 &
        eval "run_$run=\$!"
        sleep 0.3
    done
    for run in 1 2 3 4; do
        eval "wait \$run_$run" || fail "README's line $run of four at once exited with $?"
        cmp "$scratch/report.exe" "$scratch/by-hand.$run"
    done
    left_no_folder "four of README's lines at once"
    # Beside a running Windows suite, whose server they use: lines one after the other, until
    # the suite ends or twenty have run, so that one runs as the suite ends. All pass, and the
    # suite's end, which waits for that server rather than killing it, leaves no folder.
    rm -f build/windows/Testing/Temporary/LastTest.log.tmp
    in_windows_home ctest --preset windows >"$scratch/suite.log" 2>&1 &
    suite=$!
    suite_runs $suite "$scratch/suite.log"
    for _ in $(seq 20); do
        kill -0 $suite 2>/dev/null || break
        by_hand
    done
    wait $suite || {
        cat "$scratch/suite.log"
        fail "the Windows suite beside README's line failed"
    }
    left_no_folder "the Windows suite beside README's line"
}

# Ctrl-C (INT to the group) during README's by-hand line, which starts a server, and during the
# Windows suite: each ends with 130, and neither leaves its server's folder in /tmp.
check_wine_interrupted() {
    read_by_hand
    # Where no server runs, the line starts one, which it stops at the signal.
    tests/wine.sh "$prefix" --stop
    stopped INT 130 10 "$scratch/home" --group --pause 0.5 --log "$log" -- \
        env HOME="$scratch/home" sh -c "$by_hand"
    left_no_folder "README's line, sent INT"
    rm -f build/windows/Testing/Temporary/LastTest.log.tmp
    anew "$windows_home"
    anew "$windows_tmp"
    # The suite in a group of its own, as a terminal's job, and not under scripts/reaper.py,
    # whose own end would stop the server that the suite left. INT goes to that group once the
    # suite's cases run under wine, as Ctrl-C sends it.
    set -m
    in_windows_home ctest --preset windows >"$log" 2>&1 &
    suite=$!
    set +m
    suite_runs $suite "$log"
    kill -s INT -- -$suite
    status=0
    wait $suite || status=$?
    [ $status -eq 130 ] || fail_showing_log "the Windows suite sent INT exited with $status"
    # Its server, which outlived it, ends within seconds by the suite's own stop, and its folder
    # goes.
    for _ in $(seq 100); do
        [ -e "/tmp/$(cat "$prefix/wineserver")" ] || break
        sleep 0.1
    done
    left_no_folder "the Windows suite, sent INT"
}

# Each script that a person or CI runs, given --help, prints its usage and succeeds; given an
# argument it does not know, prints it and exits with 2; either way before it makes anything. Each
# runs in a fresh clone, which must stay clean, with an empty TMPDIR, which must stay so, and
# with stand-ins for the tools that make something first, which must not run.
check_arguments() {
    fresh_clone
    stand_ins=$scratch/stand-ins arguments_tmp=$scratch/arguments-tmp
    mkdir "$stand_ins" "$arguments_tmp"
    for tool in apt-get localedef mktemp git cmake ctest debootstrap unshare setpriv mount; do
        printf '#!/bin/sh\necho "%s ran" >>"%s"\nexit 1\n' "$tool" "$scratch/ran" \
            >"$stand_ins/$tool"
        chmod +x "$stand_ins/$tool"
    done
    # A row a script: its path, then how a line of its usage begins, after its indent.
    while IFS='|' read -r script usage; do
        for argument in --help --frobnicate; do
            expected=2
            [ "$argument" != --help ] || expected=0
            status=0
            env PATH="$stand_ins:$PATH" TMPDIR="$arguments_tmp" "$script" "$argument" \
                >"$log" 2>&1 </dev/null || status=$?
            [ $status -eq $expected ] ||
                fail_showing_log "$script $argument exited with $status, not $expected"
            sed 's/^ *//' "$log" | awk -v usage="$usage" '
                index($0, usage) == 1 { found = 1 } END { exit !found }' ||
                fail_showing_log "$script $argument printed no usage: $usage"
            [ ! -e "$scratch/ran" ] || fail "$script $argument ran: $(cat "$scratch/ran")"
            still_empty "$arguments_tmp"
            made=$(git status --porcelain --ignored)
            [ -z "$made" ] || fail "$script $argument made in its clone: $made"
        done
    done <<'EOF'
scripts/check-release.py|scripts/check-release.py
scripts/release.sh|scripts/release.sh
scripts/read-release.sh|scripts/read-release.sh zip quendrill-VERSION-win32.zip [PREFIX]
scripts/install-mingw-w64-i686.sh|scripts/install-mingw-w64-i686.sh
scripts/doc-commands.sh|scripts/doc-commands.sh [--installs] FILE HEADING
tests/wine.sh|wine.sh [--dlls FOLDER]... PREFIX --start
.ci/checks.sh|.ci/checks.sh NAME
.ci/new_user.sh|.ci/new_user.sh [--release]
.ci/debian_root.sh|.ci/debian_root.sh SUITE FOLDER [--in-memory] [--release]
.ci/simulated_host.sh|.ci/simulated_host.sh [--without-static-libraries] [--without-dpkg]
.ci/check_msvc_flags.py|usage: check_msvc_flags.py    (with clang-cl on PATH;
.ci/run|.ci/run
EOF
}

# A missing tool is named with the line that installs it.
check_missing_tools() {
    # Each tree in the scratch: an earlier run's cache would keep the tools that it found.
    fails_saying scripts/install-mingw-w64-i686.sh \
        env PATH="$(tools_without i686-w64-mingw32-g++)" \
        cmake --preset windows -B "$scratch/no-cross-compiler"
    fails_saying scripts/install-mingw-w64-i686.sh env PATH="$(tools_without wine wineserver)" \
        cmake --preset windows -B "$scratch/no-wine"
    # A wineserver on PATH is not needed: sid's wine keeps it in its own folders alone.
    PATH=$(tools_without wineserver) cmake --preset windows -B "$scratch/no-wineserver-on-path" \
        >/dev/null
    fails_saying "apt-get install strace" env PATH="$(tools_without strace)" \
        ctest --test-dir build/default -R write_error.failing_once --output-on-failure
    # A tool that is there but does not run, in a mount namespace where false lies over it: a
    # release and check-release refuse at their start with 3, naming it and its package.
    for script in scripts/release.sh "$check_release"; do
        # shellcheck disable=SC2016 # expanded by the shell in the namespace
        fails_saying --status 3 "zip is missing or broken here: 'zip -v'" unshare --mount \
            sh -c 'mount --bind /bin/false /usr/bin/zip && exec "$0"' "$script"
        log_says '. apt-get install zip'
    done
}

# The Windows suite against the shared run-time, with the win32 or the posix MinGW variant.
windows_shared() {
    passes "build/windows-shared-$1" --preset windows -DQUENDRILL_LINK_STATICALLY=OFF \
        -DCMAKE_CXX_COMPILER="/usr/bin/i686-w64-mingw32-g++-$1"
}
check_windows_shared_win32() { windows_shared win32; }
check_windows_shared_posix() {
    windows_shared posix
    # Its install reads the exe's imports: in French it installs the same.
    LC_ALL=C cmake --install build/windows-shared-posix --prefix "$scratch/shared-C" >/dev/null
    LANGUAGE=fr LC_ALL=fr_FR.UTF-8 cmake --install build/windows-shared-posix \
        --prefix "$scratch/shared-fr" >/dev/null
    diff <(ls "$scratch/shared-C") <(ls "$scratch/shared-fr")
}

# Clang, with GCC's C++ library or with LLVM's
with_clang() {
    passes "build/clang-$1" -S . -DCMAKE_CXX_COMPILER=clang++ -DCMAKE_CXX_FLAGS="-stdlib=$1"
}
check_clang_libstdcxx() { with_clang libstdc++; }
check_clang_libcxx() { with_clang libc++; }

simulate=$PWD/.ci/simulated_host.sh clone=$scratch/clone options=
# $@: a command, run on the host that .ci/simulated_host.sh simulates, given $options
# shellcheck disable=SC2086 # the options
on_host() { "$simulate" $options -- "$@"; }
# Works in a fresh clone of the commit, at $clone.
fresh_clone() {
    cd /
    rm -rf "$clone"
    git clone --quiet "$source" "$clone"
    cd "$clone"
}
# What the configure must say on a host that lacks what an option of .ci/simulated_host.sh takes
# away: the static C and C++ libraries, dpkg, a linker that takes -Map.
declare -A because=(
    [--without-static-libraries]="quendrill links the shared C++ and C run-time libraries: a \
static link fails here"
    [--without-dpkg]='No third-party notices are gathered: this host has no dpkg-query'
    [--linker-without-map]='No third-party notices are gathered: the linker takes no -Map')
# $1: the options of .ci/simulated_host.sh: configures the work tree on that host, which must
# say why for each option, and builds it there.
built_on_host() {
    options=$1
    on_host cmake --preset default >"$log"
    for option in $options; do log_says "${because[$option]}"; done
    on_host cmake --build --preset default >/dev/null
}
# $1: the same options. In a fresh clone, runs the README's build and run line, which must print
# the report, and its test command, with the compiler the environment names, each command on the
# simulated host.
readme_commands() {
    fresh_clone
    built_on_host "$@"
    on_host build/default/quendrill >"$scratch/run.out"
    cmp "$scratch/report" "$scratch/run.out"
    warning_free on_host cmake --workflow --preset default
}
# $1: the options of .ci/simulated_host.sh, $2: what the refusal must say. A release in a fresh
# clone on the simulated host is refused before the native program is compiled, leaving no
# package.
release_refused() {
    options=$1
    fresh_clone
    fails_saying "$2" on_host scripts/release.sh
    refusal='release.sh: so the release is refused, and leaves no package'
    [ "$(tail -n 1 "$log")" = "$refusal" ] ||
        fail_showing_log "the refused release's last line is not: $refusal"
    ! grep -E 'Building CXX object CMakeFiles/quendrill\.dir/main\.cpp\.o$' "$log" ||
        fail "the release compiled the native program before it was refused"
    ! ls build/*/packages/quendrill-* 2>/dev/null || fail "the refused release left packages"
}

# A host without the static C and C++ libraries: the README's commands link shared.
check_no_static_gcc() { readme_commands --without-static-libraries; }
check_no_static_libcxx() {
    CXX=clang++ CXXFLAGS=-stdlib=libc++ readme_commands --without-static-libraries
}
# A static link asked for fails at the configure, saying what to install; so does a release,
# which asks for it.
check_no_static_refused() {
    install='dnf install glibc-static libstdc++-static'
    fails_saying "$install" "$simulate" --without-static-libraries -- \
        cmake -S . -B build/no-static -DQUENDRILL_LINK_STATICALLY=ON
    release_refused --without-static-libraries "$install"
}

# A host without dpkg, with the static libraries and without (Fedora as it comes): $@, the other
# options. Without both, the release's two branches each meet a reason of their own, and the one
# met first refuses it: either, a line each, as grep -F takes them.
without_dpkg() {
    readme_commands "--without-dpkg $*"
    reasons='the third-party notices cannot be gathered here'
    [ $# -eq 0 ] || reasons="$reasons"$'\n''dnf install glibc-static libstdc++-static'
    release_refused "--without-dpkg $*" "$reasons"
}
check_no_dpkg() { without_dpkg; }
check_no_dpkg_no_static() { without_dpkg --without-static-libraries; }

# A simulated host sent TERM ends at once, with the command it runs, in a TMPDIR with a space,
# which it leaves as found.
check_simulated_host_stopped() {
    stopped TERM 143 2 "$scratch/with space" --pause 1 \
        -- env TMPDIR="$scratch/with space" .ci/simulated_host.sh --without-dpkg -- sleep 60
}

# A linker that takes no -Map, as macOS's, with GCC and with Clang.
check_no_map_gcc() { readme_commands --linker-without-map; }
check_no_map_clang() { CXX=clang++ readme_commands --linker-without-map; }
# A tree configured where the linker takes -Map, configured again where it does not.
check_no_map_reconfigured() {
    fresh_clone
    cmake --preset default >/dev/null
    built_on_host --linker-without-map
}

# A host whose wine crashes at its start: the release is refused, naming wine.
check_crashing_wine() {
    release_refused --wine-that-crashes "wine.sh: wine crashed at its start: \
'wine wineboot --init' was ended by SIGSEGV (status 139)"
}

# The notices follow each of their inputs, into the build and the install.
check_notices_follow() {
    fresh_clone
    notices=build/default/THIRD-PARTY-NOTICES.txt
    cmake --preset default -DBUILD_TESTING=OFF >/dev/null
    cmake --build --preset default >/dev/null
    # $1: an input of the notices, $2: a line appended to it, $3: what the notices then hold
    remade_after_edit() {
        printf '%s\n' "$2" >>"$1"
        cmake --build --preset default >/dev/null
        grep -x "$3" "$notices" ||
            fail "the notices were not made again after an edit of $1"
    }
    remade_after_edit cmake/THIRD-PARTY-NOTICES.txt.in 'An edited template.' 'An edited template.'
    remade_after_edit cmake/glibc-terms.txt.in 'An edited glibc text.' 'An edited glibc text.'
    # shellcheck disable=SC2016 # CMake's variable
    remade_after_edit cmake/ThirdPartyNotices.cmake \
        'file(APPEND ${NOTICES} "An edited script.\n")' 'An edited script.'
    # A program linked again.
    echo '// An edited program.' >>main.cpp
    cmake --build --preset default >/dev/null
    [ "$notices" -nt build/default/quendrill.map ] ||
        fail "the notices were not made again after the program was linked again"
    cmake --install build/default --prefix installed >/dev/null
    for line in 'An edited template.' 'An edited glibc text.' 'An edited script.'; do
        grep -x "$line" installed/share/doc/quendrill/THIRD-PARTY-NOTICES.txt
    done
}

# The installed manual page: mandoc finds nothing in it, and its heading names the version that
# project(VERSION) gives and the date that cmake/ManualPage.cmake gives, in UTC:
# SOURCE_DATE_EPOCH's, else the commit's, in a clone and in its source archive alike. In a fresh
# clone whose commit says 1.1, made at a time that is another day in Tokyo.
check_manual_page() {
    fresh_clone
    sed -i 's/^project(quendrill VERSION 1\.0 /project(quendrill VERSION 1.1 /' CMakeLists.txt
    GIT_COMMITTER_DATE='1700000000 +0000' git -c user.name=check -c user.email=check@localhost \
        commit --quiet --all --message 'Version 1.1'
    tree=$scratch/page-tree installed=$scratch/page-installed
    # $1: a source tree, $2: the date its page must name, then variables of its build
    page_says() {
        rm -rf "$tree" "$installed"
        env TZ=Asia/Tokyo "${@:3}" cmake -S "$1" -B "$tree" -DBUILD_TESTING=OFF >/dev/null
        env TZ=Asia/Tokyo "${@:3}" cmake --build "$tree" --parallel 4 >/dev/null
        cmake --install "$tree" --prefix "$installed" >/dev/null
        page=$installed/share/man/man1/quendrill.1
        heading=".TH QUENDRILL 1 \"$2\" \"quendrill 1.1\" \"User Commands\""
        [ "$(head -n 1 "$page")" = "$heading" ] ||
            fail "the page built from $1 given ${*:3} begins: $(head -n 1 "$page")"
        LC_ALL=C mandoc -T lint "$page" >"$log" 2>&1 ||
            fail_showing_log "mandoc -T lint exited with $?"
        [ ! -s "$log" ] || fail_showing_log "mandoc -T lint found the above"
        python3 tests/manual_test.py --version 1.1 -- "$page" >"$log" 2>&1 ||
            fail_showing_log "tests/manual_test.py failed on the page built from $1"
    }
    page_says "$clone" 2023-11-14
    page_says "$clone" 1970-01-02 SOURCE_DATE_EPOCH=86400
    cmake --build "$tree" --target source_archive >/dev/null
    mkdir "$scratch/page-source"
    tar -xzf "$tree/packages/quendrill-1.1-source.tar.gz" -C "$scratch/page-source"
    page_says "$scratch/page-source/quendrill-1.1" 2023-11-14
}

# CPack's targets: package works; package_source is absent (CMakeLists.txt says why). Read in
# the C locale: make translates what it says.
check_cpack() {
    cmake --build build/default --target package
    fails_saying "No rule to make target 'package_source'" \
        cmake --build build/default --target package_source
}

check_multi_config() { config=Release passes build/multi-config -S . -G "Ninja Multi-Config"; }

# Without a build type, Release; one given on the command line or in the environment wins.
check_build_type() {
    # $1: a tree, $2: the build type it must have, then the options of its configure
    has_type() {
        cmake -S . -B "build/$1" -DBUILD_TESTING=OFF "${@:3}" >/dev/null
        grep -x "CMAKE_BUILD_TYPE:STRING=$2" "build/$1/CMakeCache.txt"
    }
    has_type no-type Release
    has_type type-on-command-line MinSizeRel -DCMAKE_BUILD_TYPE=MinSizeRel
    CMAKE_BUILD_TYPE=Debug has_type type-in-environment Debug
}

# Without the tests, no Python is looked for.
check_no_tests() {
    warning_free strictly cmake -S . -B build/no-tests -DBUILD_TESTING=OFF
    warning_free cmake --build build/no-tests
    warning_free cmake --install build/no-tests --prefix build/no-tests/installed --strip
    test -f build/no-tests/installed/share/man/man1/quendrill.1 ||
        fail "cmake --install put no manual page in share/man/man1"
    ! grep -i python build/no-tests/CMakeCache.txt ||
        fail "a configure without the tests looked for Python"
}

# Without Python, the program builds and runs, and the tests fail, saying why and naming the
# packages that README.md's "Build and run" has the tests need.
check_no_python() {
    cmake -S . -B build/no-python -DCMAKE_DISABLE_FIND_PACKAGE_Python3=ON >/dev/null
    cmake --build build/no-python
    build/no-python/quendrill
    fails_saying 'The tests need Python' ctest --test-dir build/no-python --output-on-failure
    log_says '0% tests passed, 1 tests failed out of 1'
    log_says 'On Debian: apt-get install python3 strace groff-base man-db, then configure again.'
}

# The commands of the documents that scripts read and run (CONTRIBUTING.md, "CI", names them),
# written out here: scripts/doc-commands.sh must find each where it stands, as written, and those
# alone, in that order.
check_doc_commands() {
    # $1: a document, $2: a section of it, $3: commands or installs, then what the reader must
    # print from it: fails naming the document, the section and each line expected but not found.
    gives() {
        document=$1 heading=$2 kind=$3
        shift 3
        option=()
        [ "$kind" = commands ] || option=(--installs)
        found=$(scripts/doc-commands.sh "${option[@]}" "$document" "$heading") ||
            fail "scripts/doc-commands.sh failed on $document"
        [ "$found" != "$(printf '%s\n' "$@")" ] || return 0
        for line in "$@"; do
            grep -qxF -- "$line" <<<"$found" ||
                echo "$document, section \"## $heading\": no ${kind%s} line: $line" >&2
        done
        fail "$document, section \"## $heading\": its ${kind} are not those expected, in that" \
            "order and alone; the reader finds:"$'\n'"$found"
    }
    gives README.md "Build and run" commands \
        'cmake --preset default && cmake --build --preset default && build/default/quendrill' \
        'cmake --workflow --preset default'
    gives README.md "Build and run" installs \
        'apt-get install cmake g++ gcc make' 'apt-get install python3 strace groff-base man-db'
    gives README.md "The Windows program" commands scripts/install-mingw-w64-i686.sh \
        'cmake --workflow --preset windows' \
        'tests/wine.sh build/windows/tests/wineprefix build/windows/quendrill.exe'
    gives RELEASING.md "Making a release" installs \
        'apt-get install git cmake g++ make python3 strace groff-base man-db tar gzip zip unzip'
    # The reader's own command line: usage for a wrong one, and a section that is not there named.
    fails_saying --status 2 'scripts/doc-commands.sh [--installs] FILE HEADING' \
        scripts/doc-commands.sh README.md
    [ "$(scripts/doc-commands.sh --help)" = 'scripts/doc-commands.sh [--installs] FILE HEADING' ] ||
        fail "scripts/doc-commands.sh --help printed otherwise"
    fails_saying --status 1 'doc-commands.sh: README.md has no section "## Build"' \
        scripts/doc-commands.sh README.md Build
}

# The flags MSVC would get, through clang-cl. Debian gives clang-cl no unversioned name: it
# stands in LLVM's own folder of that version, beside the clang that clang's name leads to.
check_msvc_flags() {
    llvm_bin=$(dirname "$(readlink -f "$(command -v clang)")")
    [ -x "$llvm_bin/clang-cl" ] || fail "no clang-cl beside clang, in $llvm_bin"
    PATH=$llvm_bin:$PATH python3 .ci/check_msvc_flags.py
}

# The benchmark: its instruction limit is what CI checks; a few runs show that the wall times
# are measured.
check_bench() {
    cmake --preset default -B build/bench -DQUENDRILL_BENCH_WALL_RUNS=10 >/dev/null
    cmake --build build/bench --target bench
}

# Fresh Debian 13 and sid roots, without /run/user: CI's packages would install, a new user's
# README lines as root, and on Debian 13 as nobody too, with a release by each: the same bytes.
# $1: the suite, then the options of debian_root.sh. Each log is kept, for .ci/run to show.
full_root() {
    mkdir "$scratch/root"
    .ci/debian_root.sh "$1" "$scratch/root" "${@:2}" 2>&1 | tee "build/ci/root-$1.log"
}
check_root_trixie() { full_root trixie --release; }
check_root_sid() { full_root sid; }
# $1, the signal, $2, the status it must then exit with at once, $3, the pattern of the line of
# debootstrap's log that tells when to send it. Within 5 s nothing of the root may run, be
# mounted or be left in its folder, which is in memory for that.
stopped_root() {
    stopped "$1" "$2" 2 "$scratch/root" --wait-line "$scratch/root.debootstrap.log" "$3" \
        --log "$log" -- .ci/debian_root.sh sid "$scratch/root" --in-memory
}
# TERM while the root installs its base system inside its chroot, which debootstrap's second
# stage does.
check_root_stopped_by_term() { stopped_root TERM 143 '^I: Installing core packages'; }
# KILL, which no trap sees, while debootstrap works.
check_root_stopped_by_kill() { stopped_root KILL 137 .; }

# check-release stopped by TERM while it stops releases, which it tells by a file in its folder:
# status 143 within 15 s, leaving nothing of its own, in its TMPDIR or in /dev/shm.
check_check_release_stopped() {
    # Its folders there are nobody's too.
    chmod 711 "$scratch"
    stopped TERM 143 15 "$scratch/check-tmp" \
        --wait-file "$scratch/check-tmp/*/stopped-releases-run" \
        --pause 1 --log "$log" -- env TMPDIR="$scratch/check-tmp" "$check_release"
}

# check-release sent INT to its group, as Ctrl-C sends it, at once, 0.2 s, 1 s and 5 s after its
# start: while Python starts, while it probes its tools, and once its rows have started; and as
# soon as reprotest's build, which faketime runs, writes its first folder, where a faketime that
# the INT reached ended before the clean-up read the names of its shared memory. Each time it
# exits with 130 within 15 s, leaving nothing of its own, and says no Python traceback.
check_check_release_interrupted() {
    chmod 711 "$scratch"
    for pause in 0 0.2 1 5 faketime; do
        folder=$scratch/interrupted-$pause
        when=(--pause "$pause")
        [ "$pause" != faketime ] || when=(--wait-file "$folder/check-release.*/reprotest/tmp/\
reprotest.*/build-experiment-1-before-disorderfs/build")
        stopped INT 130 15 "$folder" --group "${when[@]}" --log "$log" \
            -- env TMPDIR="$folder" "$check_release"
        ! grep -q Traceback "$log" ||
            fail_showing_log "check-release sent INT ($pause) said a traceback"
    done
}

# A release, reproduced byte for byte by another account and by reprotest's variations, in a
# TMPDIR with a space and letters beyond ASCII, which it leaves as found.
check_check_release() {
    # Its folders there are nobody's too.
    chmod 711 "$scratch"
    mkdir "$scratch/tmp dïr"
    TMPDIR="$scratch/tmp dïr" "$check_release"
    still_empty "$scratch/tmp dïr"
}

# A release in a relative TMPDIR, which mktemp takes as it is, and in one with a space and
# letters beyond ASCII: each is made, and leaves its TMPDIR as found.
check_release_tmpdirs() {
    fresh_clone
    mkdir ../tmp "$scratch/tmp dïr"
    TMPDIR=../tmp scripts/release.sh >"$log" 2>&1 || fail_showing_log "a release in TMPDIR=../tmp"
    still_empty ../tmp
    TMPDIR="$scratch/tmp dïr" scripts/release.sh >"$log" 2>&1 ||
        fail_showing_log "a release in TMPDIR=$scratch/tmp dïr"
    still_empty "$scratch/tmp dïr"
}

"check_$1"
