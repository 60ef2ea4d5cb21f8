#!/bin/sh
# What a new user does with a clone on a fresh Debian system, run in a root that .ci/debian_root.sh
# made: first, that the packages that .ci/run installs (.ci/packages) would install here, all
# together; then the README's own lines, section by section. As root, in the clone /root/quendrill:
# the installs of "Build and run", its build line (which must print the report) and its test
# command, then "The Windows program": the install script, the workflow and the line that runs the
# exe by hand, which must print the report alone. With --release, also the installs of
# RELEASING.md's "Making a release" and the clone /var/tmp/nobody/at/a/longer/path/quendrill,
# owned by nobody: the same commands as nobody, then a release by each, nobody's under umask 077,
# which must be the same bytes.
#
#   .ci/new_user.sh [--release]
#
# The temporary folder (TMPDIR, and /tmp) stays as it was found.
set -eu
unset CDPATH # .ci/run says why

usage() {
    sed -n '/^#   .ci/s/^#   //p' "$0" >&2
    exit 2
}
if [ "$*" = --help ]; then
    sed -n '/^#   .ci/s/^#   //p' "$0"
    exit 0
fi
fail() {
    echo "new_user.sh: $*" >&2
    exit 1
}
# $1: a section of README.md: its commands, one a line (scripts/doc-commands.sh says which).
readme_commands() { scripts/doc-commands.sh README.md "$1"; }
# $1: a document, $2: a section of it: its apt-get install lines, in the order given.
installs_of() { scripts/doc-commands.sh --installs "$1" "$2"; }
# $1: a folder that must still be empty
still_empty() {
    [ -z "$(ls -A "$1")" ] || fail "written into $1, which was to stay empty: $(ls -A "$1")"
}

# $1: a folder for the logs. In the clone in the current folder, runs the commands of the README's
# "Build and run" and "The Windows program" but the install script, which root has run before.
readme_sections() {
    logs=$1
    printf '%s\n' 'Before swap, value of a :100' 'Before swap, value of b :200' \
        'After swap, value of a :100' 'After swap, value of b :200' >"$logs/report"
    sed 's/$/\r/' "$logs/report" >"$logs/report.crlf"

    readme_commands "Build and run" >"$logs/build-and-run"
    [ "$(wc -l <"$logs/build-and-run")" -eq 2 ] || fail "no build line and test command found"
    { read -r build_line; read -r test_line; } <"$logs/build-and-run"
    echo "$ $build_line"
    sh -c "$build_line" >"$logs/build.out" 2>&1 || { cat "$logs/build.out"; fail "it failed"; }
    tail -n 4 "$logs/build.out" | cmp - "$logs/report" || fail "the build line printed no report"
    # A minimal system has no character maps to make the locale with.
    tr '\n' ' ' <"$logs/build.out" | tr -s ' ' |
        grep -qF 'so the case that sets it will skip; on Debian, apt-get install locales, then' ||
        fail "the configure's locale hint names no package locales"
    echo "$ $test_line"
    sh -c "$test_line"

    readme_commands "The Windows program" | grep -vx 'scripts/install-mingw-w64-i686.sh' \
        >"$logs/windows"
    [ "$(wc -l <"$logs/windows")" -eq 2 ] || fail "no Windows workflow and by-hand line found"
    { read -r workflow_line; read -r by_hand_line; } <"$logs/windows"
    echo "$ $workflow_line"
    sh -c "$workflow_line"
    echo "$ $by_hand_line"
    sh -c "$by_hand_line" >"$logs/by-hand.out" 2>"$logs/by-hand.err"
    cmp "$logs/report.crlf" "$logs/by-hand.out" || fail "the by-hand line printed otherwise"
    cmp /dev/null "$logs/by-hand.err" || fail "the by-hand line wrote to standard error"
    still_empty "$TMPDIR"
}

release=
case $# in
0) ;;
1) [ "$1" = --release ] || usage; release=yes ;;
2)
    # The commands of one account, and its release, in the clone in the current folder.
    [ "$1" = --commands ] || usage
    readme_sections "$2"
    scripts/release.sh
    exit
    ;;
*) usage ;;
esac
[ "$(id -u)" -eq 0 ] || fail "run it as root, in a root of its own"
cd /root/quendrill
export DEBIAN_FRONTEND=noninteractive

started=$(date +%s)
apt-get update -q >/dev/null
# .ci/packages: every package name that .ci/run installs, its comments left out.
ci_packages=$(sed 's/#.*//' .ci/packages)
# shellcheck disable=SC2086 # one name a word
if ! LC_ALL=C apt-get install -s -q --no-install-recommends $ci_packages >/root/ci.log 2>&1; then
    grep -vE '^(Inst|Conf) ' /root/ci.log
    # Those that fail alone, which apt's account of the whole may not name.
    unresolved=
    for package in $ci_packages; do
        apt-get install -s -q --no-install-recommends "$package" >/dev/null 2>&1 ||
            unresolved="$unresolved $package"
    done
    fail "CI's packages (.ci/packages) do not install here:${unresolved:- not all together}"
fi
echo "every package of .ci/packages would install: $(sed -n 's/^PRETTY_NAME=//p' /etc/os-release)"
installs_of README.md "Build and run" >/root/installs
# The release's own; its check's stand in a section of their own.
[ -z "$release" ] || installs_of RELEASING.md "Making a release" >>/root/installs
while read -r install; do
    echo "$ $install"
    $install -y -q >/dev/null
done </root/installs
echo "$ scripts/install-mingw-w64-i686.sh"
readme_commands "The Windows program" | grep -qx 'scripts/install-mingw-w64-i686.sh' ||
    fail "the README names no install script"
scripts/install-mingw-w64-i686.sh >/dev/null
echo "installed in $(($(date +%s) - started)) s: $(sed -n 's/^PRETTY_NAME=//p' /etc/os-release)"
for tool in cmake g++ i686-w64-mingw32-g++ wine python3; do
    "$tool" --version | head -n 1
done

mkdir -m 700 /root/logs /root/tmp
# What the installs left in /tmp (x11-common's folders), against which the commands are read.
find /tmp -mindepth 1 -maxdepth 1 | sort >/root/tmp-before
if [ -z "$release" ]; then
    TMPDIR=/root/tmp readme_sections /root/logs
else
    nobody=/var/tmp/nobody
    clone=$nobody/at/a/longer/path/quendrill
    # nobody's work goes on beside root's.
    (umask 077 && cd $clone && setpriv --reuid=65534 --regid=65534 --clear-groups \
        env HOME=$nobody/home TMPDIR=$nobody/tmp .ci/new_user.sh --commands $nobody/logs) \
        >/root/nobody.log 2>&1 &
    nobody_job=$!
    status=0
    TMPDIR=/root/tmp "$0" --commands /root/logs || status=$?
    nobody_status=0
    wait $nobody_job || nobody_status=$?
    echo "--- as nobody:"
    cat /root/nobody.log
    [ $status -eq 0 ] || fail "root's commands failed"
    [ $nobody_status -eq 0 ] || fail "nobody's commands failed"
    still_empty $nobody/tmp
    for package in build/release-*/packages/*; do
        cmp "$package" "$clone/$package"
    done
    echo "nobody's release, under umask 077 in $clone, is root's byte for byte:" \
        build/release-*/packages/*
fi
find /tmp -mindepth 1 -maxdepth 1 | sort | cmp -s - /root/tmp-before ||
    fail "written into /tmp: $(find /tmp -mindepth 1 -maxdepth 1)"
echo "/tmp gained nothing, nor did each TMPDIR"
