#!/bin/sh
# Proves on the committed HEAD what a release promises (README.md, "Making a release"), each by a
# check that can be seen to fail, and says what each proved; an expected failure is marked as
# such. Run it as root: it builds as another account (nobody), and reprotest's variations mount
# file systems and name the host. It needs what scripts/release.sh needs, and the tools named
# below; before it starts, it runs each tool that it and a release run, and exits with 3 where
# one is missing or broken, naming it and what installs it.
#
#   scripts/check-release.sh
set -eu
unset CDPATH # .ci/run says why

fail() {
    echo "check-release.sh: $*" >&2
    exit 1
}
self=$(cd "$(dirname "$0")" && pwd)/$(basename "$0")
# shellcheck source=/dev/null # scripts/steps.sh, checked on its own
. "${self%/*}/steps.sh"

# The checks run side by side (see job below), in one process group of their own, which one kill
# ends: --checks runs them all, and --job one of them; the folders are in the environment.
mode=${1:-}
case $mode in
--checks | --job) shift ;;
*)
    [ $# -eq 0 ] || { sed -n '/^#   scripts/s/^#   //p' "$0" >&2; exit 2; }
    [ "$(id -u)" -eq 0 ] || fail "run it as root: it builds as nobody, and reprotest mounts"
    source=$(cd "$(dirname "$0")/.." && pwd)
    # reprotest has no --version.
    (cd "$source" && release_tools "reprotest reprotest --help" \
        "disorderfs disorderfs --version" "faketime faketime --version" \
        "diffoscope-minimal diffoscope --version" "sudo sudo --version" \
        "util-linux setpriv --version" "util-linux unshare --version" \
        "util-linux setarch --version" "util-linux taskset --version" "mount mount --version" \
        "mount umount --version" "coreutils sha256sum --version" \
        "scripts/install-mingw-w64-i686.sh i686-w64-mingw32-g++-posix --version") || exit $?
    # Each variation of reprotest's that cannot run here fails the check, rather than being
    # left out without a word.
    [ -c /dev/fuse ] ||
        fail "the variation fileordering mounts disorderfs, and this machine has no /dev/fuse"
    locale -a | grep -qix 'et_EE.utf-\{0,1\}8' || fail "the variation locales builds in" \
        "et_EE.UTF-8, which is not made here: localedef -i et_EE -f UTF-8 et_EE.UTF-8"
    unshare --uts true ||
        fail "the variation domain_host names the host in a namespace, which unshare cannot make"

    work=$(mktemp -d)
    # The other account builds on another file system, whose folders may list their entries in
    # another order.
    if [ -d /dev/shm ] && [ -w /dev/shm ]; then
        other=$(mktemp -d /dev/shm/quendrill-release-check.XXXXXX)
    else
        other=$(mktemp -d)
    fi
    export source work other
    ;;
esac

# Whatever ends this script, the checks' group ends within seconds, then their wine programs,
# what reprotest mounted, and the folders. A release that a check runs ends its own steps
# (scripts/steps.sh), as TERM tells it to.
checks=
# $1: a process group: whether a process of it runs still. A member that has ended may stay a
# zombie while its parent has not reaped it, and kill -0 would count it.
group_runs() {
    cat /proc/[0-9]*/stat 2>/dev/null |
        awk -v group="$1" '{ sub(/.*\) /, "") } $1 != "Z" && $3 == group { found = 1 }
                           END { exit !found }'
}
clean_up() {
    if [ -n "$checks" ]; then
        kill -s TERM -- "-$checks" 2>/dev/null || true
        wait "$checks" 2>/dev/null || true
        tenths=0
        while group_runs "$checks" && [ $tenths -lt 100 ]; do
            sleep 0.1
            tenths=$((tenths + 1))
        done
        kill -s KILL -- "-$checks" 2>/dev/null || true
    fi
    # Each prefix is stopped by its owner, whose server it is, all side by side, by the copy of
    # wine.sh in $work, which nobody can read where the source may not be.
    find "$work" "$other" -type d -name wineprefix -prune 2>/dev/null | {
        while read -r prefix; do
            setpriv --reuid="$(stat -c %u "$prefix")" --regid="$(stat -c %g "$prefix")" \
                --clear-groups "$work/wine.sh" "$prefix" --stop &
        done
        wait
    }
    awk -v work="$work" 'index($2, work "/") == 1 { print $2 }' /proc/mounts |
        while read -r mount; do umount -l "$mount" || true; done
    rm -rf "$work" &
    rm -rf "$other"
    wait
}
if [ -z "$mode" ]; then
    on_exit clean_up
    setsid "$self" --checks </dev/null &
    checks=$!
    status=0
    wait "$checks" || status=$?
    exit $status
fi

# $1: a name, then a function of this script and its arguments: runs it in the background, with
# its output in $work/NAME.log.
job() {
    name=$1
    shift
    "$self" --job "$@" >"$work/$name.log" 2>&1 </dev/null &
    echo $! >"$work/$name.pid"
}
# $1: the name of a job: waits for it, and shows its log; its failure fails the check.
await() {
    status=0
    wait "$(cat "$work/$1.pid")" || status=$?
    cat "$work/$1.log"
    [ $status -eq 0 ] || fail "$1 failed (its output is above)"
}

clone() {
    git -c advice.detachedHead=false clone --quiet "$work/head.bundle" "$1"
}
# $1: a folder, $2: the release: fails if a wine program of a prefix there still runs.
no_wine_left() {
    for environ in /proc/[0-9]*/environ; do
        if { tr '\0' '\n' <"$environ"; } 2>/dev/null | grep -q "^WINEPREFIX=$1/"; then
            fail "$2 left running: $(tr '\0' ' ' <"${environ%environ}cmdline")"
        fi
    done
}
commit='git -c user.name=check -c user.email=check@localhost commit --quiet -am'
native=build/release-native
windows=build/release-windows
artifacts="$native/quendrill $windows/quendrill.exe build/debug/quendrill"
artifacts="$artifacts $native/packages/* $windows/packages/*"

# The other account's build, the control of reprotest's comparison: Debian 12's reprotest cannot
# vary the account itself (it asks sudo for "-h localhost", which Debian 12's sudo refuses).
# nobody builds at a longer path on the other file system, under umask 077, in another time
# zone and locale, with a ~/.gitconfig and a clone's configuration that set tar.umask and
# core.autocrlf, and an export-ignore in .git/info/attributes and in ~/.config/git/attributes.
other_build() {
    locale=C.UTF-8
    if locale -a | grep -qix 'de_DE.utf-\{0,1\}8'; then
        locale=de_DE.UTF-8
    fi
    mkdir "$other/home" "$other/tmp"
    printf '[tar]\n\tumask = 0000\n[core]\n\tautocrlf = true\n' >"$other/home/.gitconfig"
    mkdir -p "$other/home/.config/git"
    echo "bench/floor.c export-ignore" >"$other/home/.config/git/attributes"
    chown -R nobody "$other"
    clone=$other/second-clone-at-a-longer-path
    # shellcheck disable=SC2016 # expanded by the shell that builds
    (umask 077 && setpriv --reuid=nobody --regid=nogroup --clear-groups \
        env HOME="$other/home" TMPDIR="$other/tmp" TZ=Asia/Tokyo LC_ALL=$locale sh -euc '
            git -c advice.detachedHead=false clone --quiet "$0" "$1"
            cd "$1"
            echo "README.md export-ignore" >.git/info/attributes
            git config tar.umask 0000 && git config core.autocrlf true
            scripts/release.sh
            cmake -S . -B build/debug -DCMAKE_BUILD_TYPE=Debug -DBUILD_TESTING=OFF
            cmake --build build/debug' "$work/head.bundle" "$clone")
    no_wine_left "$other" "a release that was made"
    # As reprotest lays out each build's artifacts.
    control=$work/control/source-root
    mkdir -p "$control"
    (cd "$clone" && for artifact in $artifacts; do
        mkdir -p "$control/$(dirname "$artifact")"
        cp "$artifact" "$control/$artifact"
    done)
    echo "built as nobody, umask 077, TZ=Asia/Tokyo, LC_ALL=$locale, in $clone, with a" \
        "\$HOME/.gitconfig and a clone's configuration that set tar.umask and core.autocrlf, and" \
        "an export-ignore in .git/info/attributes and in ~/.config/git/attributes; no wine" \
        "program was left"
}

# reprotest's build, its experiment, with each variation it has but the account, and beyond
# them the builder's own tools first on PATH and named in the environment, trees configured
# before with a setting that no preset makes, and a system of its own, in a mount namespace: the
# posix variant of the MinGW compiler picked by the alternatives, and an export-ignore in
# /etc/gitattributes.
experiment() {
    tools=$work/builders-tools
    mkdir "$tools"
    for tool in c++ cc g++ gcc clang clang++ i686-w64-mingw32-g++ cmake ctest cpack python3; do
        printf '#!/bin/sh\necho "the builder'\''s own %s was used" >&2\nexit 1\n' "$tool" \
            >"$tools/$tool"
        chmod 755 "$tools/$tool"
    done
    echo 'set(CMAKE_CXX_FLAGS_INIT -O0)' >"$tools/toolchain.cmake"
    cp -a /etc "$work/etc"
    ln -sfn /usr/bin/i686-w64-mingw32-g++-posix "$work/etc/alternatives/i686-w64-mingw32-g++"
    echo "tests/notices_test.py export-ignore" >>"$work/etc/gitattributes"
    settings="PATH=$tools:\$PATH CC=clang CXX=clang++ CMAKE_GENERATOR=Ninja"
    settings="$settings CMAKE_BUILD_TYPE=Debug CMAKE_CONFIGURATION_TYPES=Debug"
    settings="$settings CMAKE_TOOLCHAIN_FILE=$tools/toolchain.cmake"
    settings="$settings CMAKE_CXX_COMPILER_LAUNCHER=$tools/cc CMAKE_CXX_LINKER_LAUNCHER=$tools/cc"
    settings="$settings CMAKE_EXPORT_COMPILE_COMMANDS=ON CFLAGS=-O0 CXXFLAGS=-O0"
    settings="$settings CPPFLAGS=-DNDEBUG=0 LDFLAGS=-Wl,--build-id=sha1 RCFLAGS=-DBUILDER"
    settings="$settings MAKEFLAGS=-e"
    cat >"$work/experiment.sh" <<EOF
#!/bin/sh
set -eu
for platform in windows native; do
    PATH=/usr/bin:/bin cmake --preset "release-\$platform" -DCMAKE_CXX_FLAGS_RELEASE=-O1 >/dev/null
done
unshare --mount sh -euc \\
    'mount --bind "\$0" /etc && exec env "\$@" scripts/release.sh' "$work/etc" $settings
cmake -S . -B build/debug -DCMAKE_BUILD_TYPE=Debug -DBUILD_TESTING=OFF
cmake --build build/debug
EOF
    clone "$work/experiment-source"
    status=0
    mkdir "$work/reprotest-tmp"
    TMPDIR=$work/reprotest-tmp \
    reprotest --verbosity=1 --vary=-user_group --min-cpus=2 --control-build "$work/control" \
        -c "sh $work/experiment.sh" "$work/experiment-source" "$artifacts" \
        >"$work/reprotest.log" 2>&1 || status=$?
    if [ $status -ne 0 ]; then
        cat "$work/reprotest.log"
        fail "reprotest's build differs from the other account's, or failed (above)"
    fi
    grep -E '^INFO:reprotest:build "experiment-1": ' "$work/reprotest.log"
    grep -x 'Reproduction successful' "$work/reprotest.log"
    echo "reprotest's build, varying all but the account, and naming its own tools for the" \
        "release ($settings), from trees configured before with CMAKE_CXX_FLAGS_RELEASE=-O1," \
        "with the posix MinGW compiler picked by the alternatives and an export-ignore in" \
        "/etc/gitattributes, gave the same bytes as" \
        "nobody's: $artifacts"
}

# The packages as published: their checksums, nothing else beside them, and archives whose
# entries are in order and owned by no account.
published() {
    cd "$other/second-clone-at-a-longer-path"
    for packages in $native/packages $windows/packages; do
        (cd "$packages" && sha256sum -c ./*.sha256)
        for entry in "$packages"/* "$packages"/.[!.]*; do
            [ -e "$entry" ] || continue
            entry=${entry##*/}
            case $entry in
            quendrill-*-win32.zip | quendrill-*-Linux-*.tar.gz | quendrill-*-source.tar.gz) ;;
            quendrill-*-win32.zip.sha256 | quendrill-*-Linux-*.tar.gz.sha256) ;;
            quendrill-*-source.tar.gz.sha256) ;;
            *) fail "$packages holds $entry, which a release does not publish" ;;
            esac
        done
    done
    echo "the packages/ folders hold the packages and their checksums alone"
    # Both file systems here may list a folder alike; another machine's need not.
    tar -tzf $native/packages/quendrill-*-Linux-*.tar.gz | LC_ALL=C sort --check
    unzip -Z1 $windows/packages/*.zip | LC_ALL=C sort --check
    echo "the packages' entries are in order of their names"
    LC_ALL=C tar -tvzf $native/packages/quendrill-*-Linux-*.tar.gz |
        awk '$2 != "0/0" { print "owned by " $2 ": " $0; found = 1 } END { exit found }'
    LC_ALL=C tar -tvzf $native/packages/quendrill-*-source.tar.gz |
        awk '$1 !~ /^(-rw-r--r--|-rwxr-xr-x|drwxr-xr-x)$/ { print; odd = 1 } END { exit odd }'
    echo "the tarball's entries are owned by 0/0, with no names, and the source's are 0644 or" \
        "0755, though nobody's ~/.gitconfig set tar.umask"

    # The negative control: the same files, with the tarball made again a second later.
    control=$work/negative-control/source-root
    cp -a "$work/control" "$work/negative-control"
    # nobody's clone: see the refusal at the bundle below.
    (SOURCE_DATE_EPOCH=$(($(git -c safe.directory="$PWD" log -1 --format=%ct) + 1)) &&
        export SOURCE_DATE_EPOCH && cpack --preset release-native -B "$control/$native/packages")
    rm -rf "$control/$native/packages/_CPack_Packages"
    if diffoscope --no-progress --exclude-directory-metadata=yes "$work/control" \
        "$work/negative-control" >"$work/negative.out"; then
        fail "diffoscope, as reprotest runs it, finds no difference in a tarball made later"
    fi
    echo "as expected, diffoscope as reprotest runs it tells apart a tarball made a second later:"
    head -n 4 "$work/negative.out"
}

# The suite, run on the programs as unpacked, by trees configured for what a release promises
# rather than for what the release's own cache said: linked statically, so that the linkage and
# exe tests require no loader, no shared library and no DLL but Windows' own, and the exe runs
# under wine with no DLL folder. The tarball's runs as nobody, the zip's under wine, with a HOME
# that must stay empty.
# $1: tarball or zip
suite_on() {
    packages=$other/second-clone-at-a-longer-path/build
    mkdir -m 755 "$work/$1"
    if [ "$1" = tarball ]; then
        (umask 077 && tar -xzf "$packages"/release-native/packages/quendrill-*-Linux-*.tar.gz \
            -C "$work/$1")
        tree=$other/tarball-tests source_tree=$other/second-clone-at-a-longer-path
        home=$other/home preset=default as="setpriv --reuid=nobody --regid=nogroup --clear-groups"
    else
        unzip -q "$packages"/release-windows/packages/*.zip -d "$work/$1"
        source_tree=$work/zip-source
        clone "$source_tree"
        tree=$work/zip-tests home=$work/zip-home preset=windows as=
        mkdir "$home"
    fi
    set -- "$work/$1"/*/
    # shellcheck disable=SC2016,SC2086 # expanded by the shell that tests; no command or one
    (cd "$source_tree" && $as env -i PATH=/usr/bin:/bin HOME="$home" sh -euc '
        cmake --preset "$0" -B "$1" -DQUENDRILL_TESTED_INSTALL="$2" \
            -DQUENDRILL_LINK_STATICALLY=ON >/dev/null
        cmake --build "$1" >/dev/null
        ctest --test-dir "$1" --output-on-failure --no-tests=error' "$preset" "$tree" "$1")
    if [ "$preset" = windows ] && [ -n "$(ls -A "$home")" ]; then
        fail "the Windows suite wrote into HOME: $(ls -A "$home")"
    fi
}

# A release that must be refused and leave no package, not even one an earlier release left
# there. $1: a name, $2: what to do to a fresh clone first, then what its log must hold.
refused() {
    clone=$work/$1
    what=$2
    shift 2
    clone "$clone"
    (cd "$clone" && eval "$what") >/dev/null
    for folder in "$clone/$native/packages" "$clone/$windows/packages"; do
        mkdir -p "$folder"
        echo "an earlier release's" >"$folder/quendrill-0.9-earlier.tar.gz"
    done
    if (cd "$clone" && scripts/release.sh) >"$clone.log" 2>&1; then
        cat "$clone.log"
        fail "release.sh made a release after: $what"
    fi
    if ls "$clone"/build/*/packages/quendrill-* 2>/dev/null; then
        fail "release.sh left those packages after: $what"
    fi
    for said in "$@"; do
        grep -q "$said" "$clone.log" || { cat "$clone.log"; fail "no '$said' in its log"; }
    done
    echo "as expected, release.sh refuses, leaving no package, after: $what; it says: $*"
}

# $1: a folder, $2: what ran there: fails if a process still works in it.
no_process_left() {
    for process in /proc/[0-9]*; do
        cwd=$(readlink "$process/cwd" 2>/dev/null) || continue
        case $cwd in
        "$1" | "$1"/*) fail "$2 left running: $(tr '\0' ' ' <"$process/cmdline")" ;;
        esac
    done
}
# $1: a process, $2: a path pattern whose match tells that it is time, $3: the seconds to wait
# then, $4: the signal, $5: whom to send it (the process or its group), $7: if given, a signal
# sent 0.4 s after it, as a user presses Ctrl-C twice. Fails, showing $6, if the process ends
# before; otherwise sets status to how it ended, tenths to the tenths of a second that took, and
# took to those seconds.
signal_when() {
    # shellcheck disable=SC2086 # a pattern
    until ls $2 >/dev/null 2>&1; do
        kill -0 "$1" 2>/dev/null || { cat "$6"; fail "it ended before $2 was there"; }
        sleep 0.1
    done
    sleep "$3"
    started=$(date +%s%N)
    kill -s "$4" -- "$5"
    if [ -n "${7:-}" ]; then
        sleep 0.4
        kill -s "$7" -- "$5" 2>/dev/null || true
    fi
    status=0
    wait "$1" || status=$?
    tenths=$((($(date +%s%N) - started) / 100000000))
    took=$((tenths / 10)).$((tenths % 10))
}
# A release stopped by a signal, while its Windows suite runs or once its zip is made, ends within
# 10 s, exits with 128 and the signal's number, and leaves no package, nothing in its TMPDIR, no
# process and no wine program of its own; its last line refuses the release. INT goes to its
# process group, as Ctrl-C in a terminal sends it. $1: a name, $2: HUP, INT, QUIT or TERM, or
# INT-twice, $3: the status it must exit with, $4: suite or zip, $5: what to do to a fresh clone
# first, if anything.
stopped() {
    clone=$work/$1 signal=${2%-twice} expected=$3 moment=$4 again=
    [ "$2" = "$signal" ] || again=$signal
    clone "$clone"
    mkdir "$clone.tmp"
    cd "$clone"
    [ -z "${5:-}" ] || eval "$5" >/dev/null
    # A program started in the background ignores INT and QUIT, and its shell may not trap them
    # again.
    TMPDIR=$clone.tmp setsid env --default-signal=INT,QUIT scripts/release.sh >"$clone.log" 2>&1 &
    release=$!
    if [ "$moment" = suite ]; then
        # The suite's first step starts wine.
        sign=$windows/tests/wineprefix.start.log pause=5
    else
        # shellcheck disable=SC2125 # a pattern, for ls below
        sign=$windows/packages/quendrill-*-win32.zip pause=2
    fi
    target=$release
    [ "$signal" != INT ] || target=-$release
    signal_when $release "$sign" $pause "$signal" "$target" "$clone.log" "$again"
    cd "$work"
    [ $tenths -le 100 ] || { cat "$clone.log"; fail "a release sent $2 took $took s to end"; }
    # A suite ended by the signal tells no total.
    if [ "$moment" = suite ] && grep '^Total Test time' "$clone.log"; then
        fail "a release sent $signal let its Windows suite run on to its end"
    fi
    [ $status -eq "$expected" ] ||
        { cat "$clone.log"; fail "a release sent $signal exited with $status"; }
    if ls "$clone"/build/*/packages/quendrill-* 2>/dev/null; then
        fail "a release sent $signal left those packages"
    fi
    [ -z "$(ls -A "$clone.tmp")" ] ||
        fail "a release sent $signal left in its TMPDIR: $(ls -A "$clone.tmp")"
    no_process_left "$clone" "a release sent $signal"
    no_wine_left "$clone" "a release sent $signal"
    refusal="release.sh: so the release is refused, and leaves no package"
    tail -n 1 "$clone.log" | grep -qxF "$refusal" ||
        { cat "$clone.log"; fail "a release sent $2 did not end by refusing it"; }
    echo "as expected, a release sent $2 ($target) during its $moment ended in $took s, with" \
        "$status, leaving no package, nothing in its TMPDIR, no process and no wine program," \
        "and refusing it in its last line"
}
# read-release.sh stopped by each signal while wine starts for the zip's exe ends within 5 s,
# exits with 128 and the signal's number, and leaves nothing in its TMPDIR and no wine program.
read_stopped() {
    zip=$(echo "$other"/second-clone-at-a-longer-path/$windows/packages/quendrill-*-win32.zip)
    for stop in HUP:129 INT:130 QUIT:131 TERM:143; do
        signal=${stop%:*} expected=${stop#*:} tmp=$work/read-stopped-$signal
        mkdir "$tmp"
        TMPDIR=$tmp env --default-signal=INT,QUIT "$source/scripts/read-release.sh" zip "$zip" \
            >"$tmp.log" 2>&1 &
        reader=$!
        signal_when $reader "$tmp/*/wineprefix.start.log" 0 "$signal" $reader "$tmp.log"
        if [ $tenths -gt 50 ] || [ $status -ne "$expected" ]; then
            cat "$tmp.log"
            fail "read-release.sh sent $signal exited with $status after $took s"
        fi
        [ -z "$(ls -A "$tmp")" ] || fail "read-release.sh sent $signal left $(ls -A "$tmp")"
        no_wine_left "$tmp" "read-release.sh sent $signal"
        echo "as expected, read-release.sh sent $signal while wine started exited with $status" \
            "after $took s, leaving nothing"
    done
}
# $@: as for stopped, with a fault of the release's scripts in $5: the stop must be seen to wait
# for the step that runs.
stopped_too_late() {
    if (stopped "$@") >"$work/$1.out" 2>&1; then
        cat "$work/$1.out"
        fail "a release was stopped in time after: $5"
    fi
    grep -E "to end|run on to its end" "$work/$1.out" ||
        { cat "$work/$1.out"; fail "no 'to end' in what it said"; }
    echo "as expected, the stop check fails after: $5"
}

# What scripts/read-release.sh refuses, handed packages that break one promise each.
reads() {
    source_tree=$work/reads-source
    clone "$source_tree"
    cd "$work"
    mkdir reads
    cd reads
    cpp=$source_tree/main.cpp
    printf 'int main() { return 3; }\n' >exits-with-3.cpp
    mingw="/usr/bin/i686-w64-mingw32-g++-win32 -O2 -I$source_tree"
    $mingw "$cpp" -o shared.exe -s
    $mingw "$cpp" -o debug.exe -static -g
    # The libraries' own debug sections go, the symbol table stays.
    $mingw "$cpp" -o symbols.exe -static -Wl,--strip-debug
    $mingw exits-with-3.cpp -o exits-with-3.exe -static -s
    native="/usr/bin/g++ -O2 -I$source_tree"
    $native "$cpp" "$source_tree"/compat/*.cpp -o dynamic -s
    $native "$cpp" "$source_tree"/compat/*.cpp -o shared-object -shared -fPIC -s
    $native "$cpp" "$source_tree"/compat/*.cpp -o symbols -static
    # $1: zip or tarball, $2: the program to ship as the package's, or none, $3: what the
    # refusal must say
    refusal() {
        rm -rf package quendrill-0-fault package.out
        mkdir -p quendrill-0-fault/bin
        if [ "$1" = zip ]; then
            [ -z "$2" ] || cp "$2" quendrill-0-fault/quendrill.exe
            zip -q -r package quendrill-0-fault
            package=package.zip
        else
            [ -z "$2" ] || cp "$2" quendrill-0-fault/bin/quendrill
            tar -czf package.tar.gz quendrill-0-fault
            package=package.tar.gz
        fi
        if "$source_tree/scripts/read-release.sh" "$1" "$package" >package.out 2>&1; then
            fail "read-release.sh passes a $1 with ${2:-no program}"
        fi
        grep -qF "$3" package.out || { cat package.out; fail "no '$3' in what it said"; }
        echo "as expected, read-release.sh refuses a $1 with ${2:-no program}: $3"
        rm -f "$package"
    }
    refusal zip shared.exe "quendrill.exe imports only KERNEL32.dll and msvcrt.dll, but it imports"
    refusal zip debug.exe "quendrill.exe is stripped, but it has debug sections"
    refusal zip symbols.exe "quendrill.exe is stripped, but it has a symbol table"
    refusal zip "" "the zip holds a folder with quendrill.exe"
    refusal zip exits-with-3.exe "but it exited with 3 and printed"
    refusal tarball dynamic "bin/quendrill needs no program interpreter, but it asks for"
    refusal tarball shared-object "bin/quendrill needs no shared library, but it needs lib"
    refusal tarball symbols "bin/quendrill is stripped, but it has a symbol table"
    refusal tarball "" "the tarball holds bin/quendrill"
    # A package that is not there, in a folder that is or is not: status 1, which the usage's 2
    # is not, naming it.
    for missing in zip:missing.zip zip:no-folder/missing.zip tarball:missing.tar.gz \
        tarball:no-folder/missing.tar.gz; do
        status=0
        "$source_tree/scripts/read-release.sh" "${missing%%:*}" "${missing#*:}" >package.out 2>&1 ||
            status=$?
        if [ $status -ne 1 ] || ! grep -qF "${missing#*:} cannot be read" package.out; then
            cat package.out
            fail "read-release.sh exited with $status for the missing ${missing%%:*} ${missing#*:}"
        fi
    done
    echo "as expected, read-release.sh exits with 1 for a package that is not there, naming it"
    # An unzip that is there but fails: 3, naming it, and not a word of the package.
    printf '#!/bin/sh\necho "unzip: broken" >&2\nexit 1\n' >failing-unzip
    chmod 755 failing-unzip
    zip -q any.zip exits-with-3.cpp
    status=0
    # shellcheck disable=SC2016 # expanded by the shell in the namespace
    unshare --mount sh -c 'mount --bind "$0" /usr/bin/unzip && exec "$1" zip any.zip' \
        "$PWD/failing-unzip" "$source_tree/scripts/read-release.sh" >package.out 2>&1 || status=$?
    if [ $status -ne 3 ] || ! grep -qF "unzip is missing or broken here: 'unzip -v'" package.out ||
        grep -qF 'cannot be read' package.out; then
        cat package.out
        fail "read-release.sh exited with $status where unzip fails, or blamed the package"
    fi
    echo "as expected, read-release.sh exits with 3 where unzip fails, naming it, not the package"
}

if [ "$mode" = --job ]; then
    "$@"
    exit
fi

if ! git -C "$source" bundle create "$work/head.bundle" HEAD; then
    fail "git could not read the commit to check in $source (its reason is above). Git reads" \
        "no clone that another account owns: run this as the clone's owner, or as root where" \
        "root owns it."
fi
chmod 755 "$work" "$other"
cp "$source/tests/wine.sh" "$work/wine.sh"
chmod 755 "$work/wine.sh"
chmod 644 "$work/head.bundle"

job other_build other_build
job reads reads
job stopped_hup stopped stopped-hup HUP 129 suite
job stopped_int stopped stopped-int INT 130 suite
job stopped_quit stopped stopped-quit QUIT 131 suite
job stopped_term stopped stopped-term TERM 143 suite
job stopped_term_after_zip stopped stopped-term-after-zip TERM 143 zip
job stopped_int_twice_after_zip stopped stopped-int-twice-after-zip INT-twice 130 zip
# Its steps in its own group: TERM to the release ends no group of theirs, and the release waits
# for the step that runs.
job stopped_in_own_group stopped_too_late stopped-in-own-group TERM 143 suite \
    "sed -i 's/setsid \"\\\$@\"/\"\$@\"/' scripts/steps.sh &&
    ! grep -q '^ *setsid ' scripts/steps.sh &&
    $commit 'Steps in the group of the script that runs them'"
job changed_tree refused changed-tree 'echo >>README.md' 'the work tree has changes'
# A summary of failed tests here is the proof, not a failure of this check.
job wrong_report refused wrong-report \
    "sed -i 's/value of a :/value of a: /' main.cpp && $commit 'A wrong report'" \
    'tests failed out of'
job windows_alone refused windows-alone \
    "sed -i 's/ || _doserrno == pipe_not_connected//' compat/standard_output.h &&
    $commit 'The code of a vanished reader that wine gives left unmapped'" \
    'write_error.reader_that_leaves_early (Failed)' \
    'write_error_cause.vanished_reader_is_a_broken_pipe (Failed)'
# A setting that reaches every configure of the Windows program, its tests' included, through
# the toolchain file: the reads of the unpacked zip must refuse it.
setting='set(QUENDRILL_LINK_STATICALLY OFF CACHE STRING forced FORCE)'
job toolchain_setting refused toolchain-setting \
    "echo '$setting' >>cmake/mingw-w64-i686.cmake && $commit 'A toolchain file: $setting'" \
    'quendrill.exe imports only KERNEL32.dll and msvcrt.dll, but it imports libgcc_s_dw2-1.dll'
job source_archive refused source-archive \
    "echo 'tests/harness.py export-ignore' >.gitattributes && git add .gitattributes &&
    $commit 'A source archive without a file the tests need'" \
    'a release promises that its source passes: '

await other_build
job experiment experiment
job published published
job suite_on_tarball suite_on tarball
job suite_on_zip suite_on zip
job read_stopped read_stopped
for name in experiment published suite_on_tarball suite_on_zip read_stopped reads stopped_hup \
    stopped_int stopped_quit stopped_term stopped_term_after_zip stopped_int_twice_after_zip \
    stopped_in_own_group changed_tree wrong_report windows_alone toolchain_setting \
    source_archive; do
    await $name
done
echo "the tarball's program, unpacked by root, passes the suite run as nobody, and the zip's exe" \
    "passes it under wine, with their texts, leaving HOME alone"
echo "check-release.sh: every promise of a release holds"
