#!/usr/bin/env -S --block-signal=HUP,INT,QUIT,TERM python3 -S
"""Proves on the committed HEAD what a release promises (RELEASING.md), each by a
row of the tables below that can be seen to fail, and says in one line what each proved; an
expected failure is marked as such. Run it as root: it builds as another account (nobody), and
reprotest's variations mount file systems and name the host. It needs what scripts/release.sh
needs, and the tools named below; before it starts, it runs each tool that it and a release run,
and exits with 3 where one is missing or broken, naming it and what installs it.

  scripts/check-release.py
"""

import concurrent.futures, contextlib, fnmatch, glob, os, re, shlex, shutil, signal, subprocess
import sys, tempfile, threading, time
from pathlib import Path

SCRIPTS = os.path.dirname(os.path.abspath(__file__))
sys.path.insert(0, SCRIPTS)
import reaper  # noqa: E402

SOURCE = os.path.dirname(SCRIPTS)
REAPER = [sys.executable, f"{SCRIPTS}/reaper.py"]
NATIVE, WINDOWS = "build/release-native", "build/release-windows"
ARTIFACTS = [f"{NATIVE}/quendrill", f"{WINDOWS}/quendrill.exe", "build/debug/quendrill",
             f"{NATIVE}/packages/*", f"{WINDOWS}/packages/*"]
COMMIT = ["git", "-c", "user.name=check", "-c", "user.email=check@localhost", "commit", "-qam"]
REFUSAL = "release.sh: so the release is refused, and leaves no package"
NOBODY = ["setpriv", "--reuid=nobody", "--regid=nogroup", "--clear-groups"]
# Each release builds and tests 4 at once; more rows than this beside each other would slow the
# stopped releases past their limits on a machine that other work loads too. The cores are those
# this process may run on, which taskset or a container may narrow, as os.cpu_count() ignores.
WORKERS = max(2, min(8, len(os.sched_getaffinity(0)) // 2))

EMULATOR = "set(CMAKE_CROSSCOMPILING_EMULATOR wine)\n"
# What a fresh clone is changed by: (file, the old text, how often it occurs, the new text), and
# the commit's message, or None to leave the change in the work tree. Then what the refused
# release must say, and the status it must refuse it with, where one failure alone gives it.
REFUSED = [
    ("changed-tree", [("README.md", "# quendrill\n", 1, "# quendrill\n\n")], None,
     ["the work tree has changes"], 1),
    # A summary of failed tests here is the proof, not a failure of this check.
    ("wrong-report", [("main.cpp", "value of a :", 2, "value of a: ")], "A wrong report",
     ["tests failed out of"], None),
    ("windows-alone", [("compat/standard_output.h", " || _doserrno == pipe_not_connected", 1, "")],
     "The code of a vanished reader that wine gives left unmapped",
     ["write_error.reader_that_leaves_early (Failed)",
      "write_error_cause.vanished_reader_is_a_broken_pipe (Failed)"], None),
    # A setting that reaches every configure of the Windows program, its tests' included, through
    # the toolchain file: the reads of the unpacked zip must refuse it.
    ("toolchain-setting", [("cmake/mingw-w64-i686.cmake", EMULATOR, 1, EMULATOR + (
        "set(QUENDRILL_LINK_STATICALLY OFF CACHE STRING forced FORCE)\n"))],
     "A toolchain file that links the run-time shared",
     ["quendrill.exe imports only KERNEL32.dll and msvcrt.dll, but it imports libgcc_s_dw2-1.dll"],
     1),
    ("source-archive", [(".gitattributes", "* text=auto eol=lf\n", 1,
                         "* text=auto eol=lf\ntests/harness.py export-ignore\n")],
     "A source archive without a file the tests need",
     ["a release promises that its source passes: "], 1),
    # A failure of the native suite alone, which comes while the zip is read: its status, ctest's,
    # is the release's, not that of the TERM which ends the read.
    ("native-alone", [("compat/console_title.cpp", '"\\033]0;"', 1, '"\\033]2;"')],
     "A title sequence that terminals take for another", ["tests failed out of"], 8),
]
# A release stopped by a signal, while its Windows suite runs or while it reads the zip it has
# made, ends within 10 s, exits with 128 and the signal's number, and leaves no package, nothing
# in its TMPDIR, no process and no wine program of its own; its last line refuses the release.
# INT goes to its process group, as Ctrl-C in a terminal sends it; a second INT 0.4 s later is a
# user's second Ctrl-C. (name, signal, to the group, the second signal, when, status, faults, what
# must fail, and the shell that runs release.sh, where not its own #! line's)
STOPS = [
    ("stopped-hup", "HUP", False, None, "suite", 129, [], None, None),
    ("stopped-int", "INT", True, None, "suite", 130, [], None, None),
    # Bash runs its traps with the redirections of the command that a signal cut short.
    ("stopped-int-under-bash", "INT", True, None, "suite", 130, [], None, "bash"),
    ("stopped-quit", "QUIT", False, None, "suite", 131, [], None, None),
    ("stopped-term", "TERM", False, None, "suite", 143, [], None, None),
    ("stopped-term-after-zip", "TERM", False, None, "zip read", 143, [], None, None),
    # As a CI runner that cancels a job sends it.
    ("stopped-group-term-after-zip", "TERM", True, None, "zip read", 143, [], None, None),
    ("stopped-int-twice-after-zip", "INT", True, "INT", "zip read", 130, [], None, None),
    # A clean-up that ends nothing that the release started but its wine prefixes, whose servers
    # would leave their folders in /tmp: the release waits for its steps, past the limit.
    ("ends-nothing", "TERM", False, None, "suite", 143,
     [("scripts/release.sh", "\n    term_steps\n", 1, "\n")],
     r"did not end within|run on to its end", None),
]
# The Windows suite runs its cases under wine from the moment its fixture has started wine until
# it stops it, seconds later. While it runs, ctest keeps the record of each test that has ended in
# LastTest.log.tmp, which it renames at its end; the release shows the suite's output only then.
SUITE_LOG = f"{WINDOWS}/Testing/Temporary/LastTest.log.tmp"
SUITE_RUNS = r'^"wine_start" end time: '

# What scripts/read-release.sh refuses: (kind, the program the package ships or None, a change to
# the files that it promises, the words). The change is None, ("without", a path that the package
# then lacks), ("with", a file beside the program), ("link", a file made a symbolic link to
# another beside it) or ("named", the name of its folder); each package is otherwise whole, named
# as a release's, its texts stand-ins.
FOLDERS = {"zip": "quendrill-0-win32", "tarball": "quendrill-0-Linux-x86_64"}
PROGRAMS = {"zip": "quendrill.exe", "tarball": "bin/quendrill"}
TEXTS = {"zip": ["README.txt", "THIRD-PARTY-NOTICES.txt"],
         "tarball": ["share/man/man1/quendrill.1", "share/doc/quendrill/README.md",
                     "share/doc/quendrill/THIRD-PARTY-NOTICES.txt"]}
ZIP_HOLDS = ("the zip holds quendrill-0-win32/ with quendrill.exe, README.txt,"
             " THIRD-PARTY-NOTICES.txt alone, and their folders, but")
TARBALL_HOLDS = ("the tarball holds quendrill-0-Linux-x86_64/ with bin/quendrill,"
                 " share/man/man1/quendrill.1, share/doc/quendrill/README.md,"
                 " share/doc/quendrill/THIRD-PARTY-NOTICES.txt alone, and their folders, but")
READS = [
    ("zip", "shared.exe", None,
     "quendrill.exe imports only KERNEL32.dll and msvcrt.dll, but it imports"),
    ("zip", "debug.exe", None, "quendrill.exe is stripped, but it has debug sections"),
    ("zip", "symbols.exe", None, "quendrill.exe is stripped, but it has a symbol table"),
    ("zip", None, None, "the zip holds a folder with quendrill.exe"),
    ("zip", "report.exe", ("named", "quendrill-0-fault"),
     "the zip holds a folder with quendrill.exe, named as the zip: quendrill-0-win32/"),
    ("zip", "exits-with-3.exe", None, "but it exited with 3 and printed"),
    ("zip", "report.exe", ("without", "README.txt"),
     f"{ZIP_HOLDS} it lacks quendrill-0-win32/README.txt"),
    ("zip", "report.exe", ("without", "THIRD-PARTY-NOTICES.txt"),
     f"{ZIP_HOLDS} it lacks quendrill-0-win32/THIRD-PARTY-NOTICES.txt"),
    ("zip", "report.exe", ("with", "evil.dll"),
     f"{ZIP_HOLDS} it holds also quendrill-0-win32/evil.dll"),
    # The report's CR LF lines, then three bare LF bytes.
    ("zip", "trailing-lf.exe", None,
     "quendrill.exe prints the report alone and exits with 0 under wine, with no DLL folder, but"
     " it exited with 0 and printed these bytes (od -c):"),
    ("tarball", "dynamic", None, "bin/quendrill needs no program interpreter, but it asks for"),
    ("tarball", "shared-object", None, "bin/quendrill needs no shared library, but it needs lib"),
    ("tarball", "symbols", None, "bin/quendrill is stripped, but it has a symbol table"),
    ("tarball", None, None, "the tarball holds bin/quendrill"),
    ("tarball", "report", ("without", "share"),
     f"{TARBALL_HOLDS} it lacks quendrill-0-Linux-x86_64/share/"
     " quendrill-0-Linux-x86_64/share/doc/"),
    ("tarball", "report", ("link", "share/doc/quendrill/README.md"),
     f"{TARBALL_HOLDS} quendrill-0-Linux-x86_64/share/doc/quendrill/README.md is not a plain"
     " file"),
    # Static and stripped, as a release's, and printing the report.
    ("tarball", "report-exits-with-3", None,
     "bin/quendrill prints the report alone and exits with 0, but it exited with 3 and printed"
     " these bytes (od -c):"),
]


class Failed(Exception):
    pass


# Once the clean-up has begun, no row starts a process: what it started is ended, and so it
# stays.
spawning = threading.Lock()
stopping = threading.Event()
work = other = built = reprotest_folder = ""
running = {}
stops_running = [0]


def fail(message):
    print(f"check-release.py: {message}", file=sys.stderr)
    sys.exit(1)


def start(log, command, **options):
    # In a session of its own: Ctrl-C, which a terminal sends to this script's group, reaches
    # this script alone, whose clean-up reads the names that faketime made before it ends the
    # rest; faketime ended first would leave them.
    with spawning:
        if stopping.is_set():
            raise Failed("check-release is ending")
        return subprocess.Popen(command, stdin=subprocess.DEVNULL, stdout=log,
                                stderr=subprocess.STDOUT if log else None,
                                start_new_session=True, **options)


def run(log, *command, check=True, **options):
    # Into the row's log, a failure failing the row; or, with PIPE for a log, its output.
    process = start(log, command, **options)
    said = (process.communicate()[0] or b"").decode(errors="replace")
    if check and process.returncode != 0:
        raise Failed(f"{shlex.join(command)} exited with {process.returncode}"
                     + (f": {said}" if log == subprocess.PIPE else ""))
    return said if log == subprocess.PIPE else process.returncode


def output(*command, **options):
    return run(subprocess.PIPE, *command, env={"PATH": "/usr/bin:/bin", "LC_ALL": "C"},
               **options)


def script(path, text):
    Path(path).write_text(text)
    os.chmod(path, 0o755)


def clone(log, path):
    run(log, "git", "-c", "advice.detachedHead=false", "clone", "--quiet",
        f"{work}/head.bundle", path)


def change(log, path, faults, message):
    for name, old, count, new in faults:
        text = Path(f"{path}/{name}").read_text()
        if text.count(old) != count:
            raise Failed(f"{name} holds {old!r} {text.count(old)} times, not {count}")
        Path(f"{path}/{name}").write_text(text.replace(old, new))
    if message:
        run(log, *COMMIT, message, cwd=path)


def other_build(log):
    # The control of reprotest's comparison: Debian 12's reprotest cannot vary the account
    # itself (it asks sudo for "-h localhost", which Debian 12's sudo refuses).
    de = re.search(r"^de_DE\.utf-?8$", output("locale", "-a"), re.I | re.M)
    locale = "de_DE.UTF-8" if de else "C.UTF-8"
    os.makedirs(f"{other}/home/.config/git")
    os.mkdir(f"{other}/tmp")
    for name, text in ((".gitconfig", "[tar]\n\tumask = 0000\n[core]\n\tautocrlf = true\n"),
                       (".config/git/attributes", "bench/floor.c export-ignore\n")):
        Path(f"{other}/home/{name}").write_text(text)
    run(log, "chown", "-R", "nobody", other)
    run(log, *NOBODY, "env", f"HOME={other}/home", f"TMPDIR={other}/tmp", "TZ=Asia/Tokyo",
        f"LC_ALL={locale}", "sh", "-euc", """
        git -c advice.detachedHead=false clone --quiet "$0" "$1"
        cd "$1"
        echo "README.md export-ignore" >.git/info/attributes
        git config tar.umask 0000 && git config core.autocrlf true
        scripts/release.sh
        cmake -S . -B build/debug -DCMAKE_BUILD_TYPE=Debug -DBUILD_TESTING=OFF
        cmake --build build/debug""", f"{work}/head.bundle", built, umask=0o077)
    left = reaper.naming([other])
    if left:
        raise Failed(f"a release that was made left running: {left}")
    # As reprotest lays out each build's artifacts; the rename shows the comparison that waits
    # for it a whole control.
    staging = f"{reprotest_folder}/control-staging"
    for pattern in ARTIFACTS:
        for artifact in glob.glob(pattern, root_dir=built):
            os.makedirs(os.path.dirname(f"{staging}/source-root/{artifact}"), exist_ok=True)
            shutil.copy(f"{built}/{artifact}", f"{staging}/source-root/{artifact}")
    os.rename(staging, f"{reprotest_folder}/control")
    return (f"built as nobody, umask 077, TZ=Asia/Tokyo, LC_ALL={locale}, in {built}, with a"
            " $HOME/.gitconfig and a clone's configuration that set tar.umask and core.autocrlf,"
            " and an export-ignore in .git/info/attributes and in ~/.config/git/attributes; no"
            " wine program was left")


def experiment(log):
    # It starts beside nobody's build: reprotest reads its control only when it compares, and
    # the diffoscope it is given waits for the whole control first.
    folder = reprotest_folder
    tools = f"{folder}/builders-tools"
    os.mkdir(tools)
    for tool in ["c++", "cc", "g++", "gcc", "clang", "clang++", "i686-w64-mingw32-g++", "cmake",
                 "ctest", "cpack", "python3"]:
        script(f"{tools}/{tool}", f"#!/bin/sh\necho \"the builder's own {tool} was used\" >&2\n"
               "exit 1\n")
    Path(f"{tools}/toolchain.cmake").write_text("set(CMAKE_CXX_FLAGS_INIT -O0)\n")
    run(log, "cp", "-a", "/etc", f"{folder}/etc")
    os.symlink("/usr/bin/i686-w64-mingw32-g++-posix", f"{folder}/etc/alternatives/new")
    os.replace(f"{folder}/etc/alternatives/new", f"{folder}/etc/alternatives/i686-w64-mingw32-g++")
    with open(f"{folder}/etc/gitattributes", "a") as file:
        file.write("tests/notices_test.py export-ignore\n")
    settings = (f"CC=clang CXX=clang++ CMAKE_GENERATOR=Ninja CMAKE_BUILD_TYPE=Debug"
                f" CMAKE_CONFIGURATION_TYPES=Debug CMAKE_TOOLCHAIN_FILE={tools}/toolchain.cmake"
                f" CMAKE_CXX_COMPILER_LAUNCHER={tools}/cc CMAKE_CXX_LINKER_LAUNCHER={tools}/cc"
                " CMAKE_EXPORT_COMPILE_COMMANDS=ON CFLAGS=-O0 CXXFLAGS=-O0 CPPFLAGS=-DNDEBUG=0"
                " LDFLAGS=-Wl,--build-id=sha1 RCFLAGS=-DBUILDER MAKEFLAGS=-e")
    # The suite's prefix lies off the shuffled file system, where it would take thrice as long to
    # boot: its folder in the build tree is a link, which no artifact holds.
    os.makedirs(f"{folder}/experiment-wine/wineprefix")
    Path(f"{folder}/experiment.sh").write_text(f"""#!/bin/sh
set -eu
for platform in windows native; do
    PATH=/usr/bin:/bin cmake --preset "release-$platform" -DCMAKE_CXX_FLAGS_RELEASE=-O1 >/dev/null
done
mkdir -p {WINDOWS}/tests
ln -s {folder}/experiment-wine/wineprefix {WINDOWS}/tests/wineprefix
unshare --mount sh -euc 'mount --bind "$0" /etc && exec env "$@" scripts/release.sh' \\
    {folder}/etc PATH={tools}:"$PATH" {settings}
cmake -S . -B build/debug -DCMAKE_BUILD_TYPE=Debug -DBUILD_TESTING=OFF
cmake --build build/debug
""")
    script(f"{folder}/diffoscope", f"""#!/bin/sh
until [ -d {folder}/control ]; do
    [ ! -e {folder}/control.failed ] || {{ echo "nobody's build failed" >&2; exit 2; }}
    sleep 0.2
done
echo "nobody's build was whole when reprotest compared" >&2
exec diffoscope "$@"
""")
    clone(log, f"{folder}/experiment-source")
    os.mkdir(f"{folder}/tmp")
    run(log, "reprotest", "--verbosity=1", "--vary=-user_group", "--min-cpus=2",
        f"--diffoscope={folder}/diffoscope", f"--control-build={folder}/control",
        "-c", f"sh {folder}/experiment.sh", f"{folder}/experiment-source", " ".join(ARTIFACTS),
        env=dict(os.environ, TMPDIR=f"{folder}/tmp"))
    said = Path(log.name).read_text(errors="replace")
    if not re.search(r'^INFO:reprotest:build "experiment-1": ', said, re.M) or \
            "\nReproduction successful\n" not in said:
        raise Failed("reprotest did not say that it built and reproduced")
    return ("reprotest's build, varying all but the account, and naming its own tools for the"
            f" release (PATH={tools}:$PATH {settings}), from trees configured before with"
            " CMAKE_CXX_FLAGS_RELEASE=-O1, with the posix MinGW compiler picked by the"
            " alternatives and an export-ignore in /etc/gitattributes, gave the same bytes as"
            f" nobody's: {' '.join(ARTIFACTS)}")


def published(log):
    names = {NATIVE: ["quendrill-*-Linux-*.tar.gz", "quendrill-*-source.tar.gz"],
             WINDOWS: ["quendrill-*-win32.zip"]}
    for tree, patterns in names.items():
        run(log, "sh", "-c", "sha256sum -c ./*.sha256", cwd=f"{built}/{tree}/packages")
        for entry in os.listdir(f"{built}/{tree}/packages"):
            if not any(fnmatch.fnmatch(entry, p + e) for p in patterns for e in ("", ".sha256")):
                raise Failed(f"{tree}/packages holds {entry}, which a release does not publish")
    tarball, = glob.glob(f"{built}/{NATIVE}/packages/quendrill-*-Linux-*.tar.gz")
    source, = glob.glob(f"{built}/{NATIVE}/packages/quendrill-*-source.tar.gz")
    zip_, = glob.glob(f"{built}/{WINDOWS}/packages/quendrill-*-win32.zip")
    # Both file systems here may list a folder alike; another machine's need not.
    for listing in (output("tar", "-tzf", tarball), output("unzip", "-Z1", zip_)):
        if listing.splitlines() != sorted(listing.splitlines()):
            raise Failed(f"these entries are not in order of their names:\n{listing}")
    for line in output("tar", "-tvzf", tarball).splitlines():
        if line.split()[1] != "0/0":
            raise Failed(f"owned by {line.split()[1]}: {line}")
    for line in output("tar", "-tvzf", source).splitlines():
        if line.split()[0] not in ("-rw-r--r--", "-rwxr-xr-x", "drwxr-xr-x"):
            raise Failed(f"the source holds: {line}")
    # The negative control: the same files, with the tarball made again a second later.
    control, negative = f"{reprotest_folder}/control", f"{work}/negative-control"
    run(log, "cp", "-a", control, negative)
    epoch = int(output("git", "-c", f"safe.directory={built}", "log", "-1", "--format=%ct",
                       cwd=built))
    run(log, "cpack", "--preset", "release-native", "-B",
        f"{negative}/source-root/{NATIVE}/packages", cwd=built,
        env=dict(os.environ, SOURCE_DATE_EPOCH=str(epoch + 1)))
    shutil.rmtree(f"{negative}/source-root/{NATIVE}/packages/_CPack_Packages")
    with open(f"{work}/negative.out", "w") as said:
        if run(said, "diffoscope", "--no-progress", "--exclude-directory-metadata=yes", control,
               negative, check=False) == 0:
            raise Failed("diffoscope, as reprotest runs it, finds no difference in a tarball"
                         " made later")
    first = " / ".join(Path(f"{work}/negative.out").read_text().splitlines()[:4])
    return ("the packages/ folders hold the packages and their checksums alone, in order of"
            " their names; the tarball's entries are owned by 0/0, with no names, and the"
            " source's are 0644 or 0755, though nobody's ~/.gitconfig set tar.umask; as"
            " expected, diffoscope as reprotest runs it tells apart a tarball made a second"
            f" later: {first}")


def suite_on(log, kind):
    os.mkdir(f"{work}/{kind}", 0o755)
    if kind == "tarball":
        package, = glob.glob(f"{built}/{NATIVE}/packages/quendrill-*-Linux-*.tar.gz")
        run(log, "tar", "-xzf", package, "-C", f"{work}/{kind}", umask=0o077)
        tree, source_tree, home, preset, account = (f"{other}/tarball-tests", built,
                                                    f"{other}/home", "default", NOBODY)
    else:
        package, = glob.glob(f"{built}/{WINDOWS}/packages/quendrill-*-win32.zip")
        run(log, "unzip", "-q", package, "-d", f"{work}/{kind}")
        source_tree = f"{work}/zip-source"
        clone(log, source_tree)
        tree, home, preset, account = f"{work}/zip-tests", f"{work}/zip-home", "windows", []
        os.mkdir(home)
    unpacked, = glob.glob(f"{work}/{kind}/*/")
    # Trees configured for what a release promises rather than for what the release's own cache
    # said: linked statically, so that the linkage and exe tests require no loader, no shared
    # library and no DLL but Windows' own, and the exe runs under wine with no DLL folder.
    run(log, *account, "env", "-i", "PATH=/usr/bin:/bin", f"HOME={home}", "sh", "-euc", """
        cmake --preset "$0" -B "$1" -DQUENDRILL_TESTED_INSTALL="$2" \
            -DQUENDRILL_LINK_STATICALLY=ON >/dev/null
        cmake --build "$1" >/dev/null
        ctest --test-dir "$1" --output-on-failure --no-tests=error""", preset, tree, unpacked,
        cwd=source_tree)
    if kind == "zip" and os.listdir(home):
        raise Failed(f"the Windows suite wrote into HOME: {os.listdir(home)}")
    what = "unpacked by root, passes the suite run as nobody" if kind == "tarball" else \
        "passes the suite under wine, with its texts, leaving HOME alone"
    return f"the {kind}'s program, {what}"


def release(log, name, faults, message):
    # A clone of HEAD with the faults, and its release's log.
    path = f"{work}/{name}"
    clone(log, path)
    change(log, path, faults, message)
    return path, f"{work}/{name}.release.log"


def refused(log, name, faults, message, words, expected):
    path, said = release(log, name, faults, message)
    # Not even a package that an earlier release left there may stay.
    for tree in (NATIVE, WINDOWS):
        os.makedirs(f"{path}/{tree}/packages")
        Path(f"{path}/{tree}/packages/quendrill-0.9-earlier.tar.gz").write_text(
            "an earlier release's\n")
    with open(said, "w") as file:
        status = run(file, "scripts/release.sh", cwd=path, check=False)
    log.write(Path(said).read_bytes())
    if status == 0:
        raise Failed(f"release.sh made a release after: {faults}")
    if expected is not None and status != expected:
        raise Failed(f"release.sh refused with {status}, not {expected}, after: {faults}")
    left = glob.glob(f"{path}/build/*/packages/quendrill-*")
    if left:
        raise Failed(f"release.sh left those packages: {left}")
    text = Path(said).read_text()
    for word in words:
        if word not in text:
            raise Failed(f"no {word!r} in its log")
    if text.rstrip("\n").rsplit("\n", 1)[-1] != REFUSAL:
        raise Failed("its last line does not refuse the release")
    return (f"as expected, release.sh refuses with {status}, leaving no package, after {faults};"
            f" it says: {words}")


def stop(log, command, log_path, tmp, *options):
    # A stop by reaper.py (its options, then the command), with tmp for its TMPDIR, its failure,
    # which shows the log, the row's; while one runs, a file in the work folder says so, for CI
    # to wait for before it stops this. Returns the seconds it took.
    sign = f"{work}/stopped-releases-run"
    os.mkdir(tmp)
    with spawning:
        if stopping.is_set():
            raise Failed("check-release is ending")
        stops_running[0] += 1
        Path(sign).touch()
    try:
        said = start(subprocess.PIPE, [*REAPER, "stop", "--log", log_path, "--folder", tmp,
                                       *map(str, options), "--", *command],
                     env=dict(os.environ, TMPDIR=tmp)).communicate()[0]
    finally:
        with spawning:
            stops_running[0] -= 1
            if stops_running[0] == 0:
                os.remove(sign)
    # Its last line says how it ended; on a failure, the lines before it are the log's.
    last = said.decode(errors="replace").rstrip("\n").rsplit("\n", 1)[-1]
    log.write(Path(log_path).read_bytes() + f"{last}\n".encode())
    if not (took := re.search(r" ended in ([0-9]+\.[0-9]) s with .*, leaving nothing$", last)):
        raise Failed(last)
    return took[1]


def stopped(log, name, signal_, group, again, moment, status, faults, must_fail, shell):
    path, said = release(log, name, faults, "A fault of the release's steps" if faults else None)
    # read-release.sh unpacks the zip in a folder of its own in the release's TMPDIR, and then
    # reads the exe, under wine too, for a second or so: the stop lands before the release ends.
    wait = (["--wait-line", f"{path}/{SUITE_LOG}", SUITE_RUNS] if moment == "suite" else
            ["--wait-file", f"{glob.escape(path)}.tmp/*/unpacked/*/quendrill.exe"])
    try:
        took = stop(log, [shell] * bool(shell) + ["scripts/release.sh"], said, f"{path}.tmp",
                    "--signal", signal_, "--status", status, "--within", 10, "--cwd", path,
                    *wait, *["--group"] * group, *(["--again", again] if again else []))
        text = Path(said).read_text()
        # A suite ended by the signal leaves its record under the name it has while it runs.
        if moment == "suite" and os.path.exists(f"{path}/{SUITE_LOG.removesuffix('.tmp')}"):
            raise Failed(f"a release sent {signal_} let its Windows suite run on to its end")
        left = glob.glob(f"{path}/build/*/packages/quendrill-*") + reaper.naming([path])
        # The folder of the suite's wine server in /tmp, which wine names after the prefix's
        # device and inode, and which a server that was killed, not stopped, leaves.
        prefix = os.stat(f"{path}/{WINDOWS}/tests/wineprefix")
        left += glob.glob(f"/tmp/wine-*/server-{prefix.st_dev:x}-{prefix.st_ino:x}")
        if left:
            raise Failed(f"a release sent {signal_} left {left}")
        if text.rstrip("\n").rsplit("\n", 1)[-1] != REFUSAL:
            raise Failed(f"a release sent {signal_} did not end by refusing it")
    except Failed as error:
        if must_fail and re.search(must_fail, str(error)):
            return f"as expected, the stop check fails after {faults}: {error}"
        raise
    if must_fail:
        raise Failed(f"a release was stopped in time after: {faults}")
    return (f"as expected, a release{' under ' + shell if shell else ''} sent {signal_}"
            f"{' twice' if again else ''}{' to its group' if group else ''} during its {moment}"
            f" ended in {took} s, with"
            f" {status}, leaving no package, nothing in its TMPDIR, no process and no wine"
            " program, and refusing it in its last line")


def read_stopped(log, signal_, status):
    # While wine starts for the zip's exe: it must end within 5 s, leaving nothing in its TMPDIR
    # and no wine program.
    zip_, = glob.glob(f"{built}/{WINDOWS}/packages/*-win32.zip")
    tmp = f"{work}/read-stopped-{signal_}"
    took = stop(log, [f"{SOURCE}/scripts/read-release.sh", "zip", zip_], f"{tmp}.log", tmp,
                "--signal", signal_, "--status", status, "--within", 5,
                "--wait-file", f"{glob.escape(tmp)}/*/wineprefix.start.log")
    return (f"as expected, read-release.sh sent {signal_} while wine started exited with"
            f" {status} after {took} s, leaving nothing")


def reads(log):
    # Whole packages, then packages that break one promise each; then one that is not there; then
    # an unzip that fails, and a cmp.
    source_tree, folder = f"{work}/reads-source", f"{work}/reads"
    clone(log, source_tree)
    os.mkdir(folder)
    Path(f"{folder}/exits-with-3.cpp").write_text("int main() { return 3; }\n")
    Path(f"{folder}/report-exits-with-3.cpp").write_text(
        "#include <stdio.h>\n"
        r'int main() { fputs("Before swap, value of a :100\nBefore swap, value of b :200\n"'
        r' "After swap, value of a :100\nAfter swap, value of b :200\n", stdout); return 3; }'
        "\n")
    # The report's CR LF lines, then three bare LF bytes: in binary mode, msvcrt writes each byte
    # as it is given.
    Path(f"{folder}/trailing-lf.cpp").write_text(
        "#include <fcntl.h>\n#include <io.h>\n#include <stdio.h>\n"
        "int main() { _setmode(_fileno(stdout), _O_BINARY);"
        r' fputs("Before swap, value of a :100\r\nBefore swap, value of b :200\r\n"'
        r' "After swap, value of a :100\r\nAfter swap, value of b :200\r\n\n\n\n", stdout); }'
        "\n")
    cpp, compat = f"{source_tree}/main.cpp", glob.glob(f"{source_tree}/compat/*.cpp")
    mingw = ["/usr/bin/i686-w64-mingw32-g++-win32", "-O2", f"-I{source_tree}"]
    native = ["/usr/bin/g++", "-O2", f"-I{source_tree}", cpp, *compat]
    for command in ([*mingw, cpp, "-o", "shared.exe", "-s"],
                    [*mingw, cpp, "-o", "debug.exe", "-static", "-g"],
                    # The libraries' own debug sections go, the symbol table stays.
                    [*mingw, cpp, "-o", "symbols.exe", "-static", "-Wl,--strip-debug"],
                    [*mingw, "exits-with-3.cpp", "-o", "exits-with-3.exe", "-static", "-s"],
                    # Self-contained, stripped and printing the report, as a release's.
                    [*mingw, cpp, "-o", "report.exe", "-static", "-s"],
                    [*mingw, "trailing-lf.cpp", "-o", "trailing-lf.exe", "-static", "-s"],
                    [*native, "-o", "dynamic", "-s"],
                    [*native, "-o", "shared-object", "-shared", "-fPIC", "-s"],
                    [*native, "-o", "symbols", "-static"],
                    [*native, "-o", "report", "-static", "-s"],
                    ["/usr/bin/g++", "-O2", "report-exits-with-3.cpp", "-o",
                     "report-exits-with-3", "-static", "-s"]):
        run(log, *command, cwd=folder)
    reader = f"{source_tree}/scripts/read-release.sh"

    def read(*command):
        with open(f"{folder}/package.out", "w") as file:
            status = run(file, *command, check=False, cwd=folder)
        return status, Path(f"{folder}/package.out").read_text()

    def wrong(text, message):
        log.write(text.encode())
        raise Failed(message)

    def make(kind, program, change):
        # The package, in the folder, by its name.
        name = FOLDERS[kind]
        shutil.rmtree(f"{folder}/{name}", ignore_errors=True)
        for text in TEXTS[kind]:
            os.makedirs(os.path.dirname(f"{folder}/{name}/{text}"), exist_ok=True)
            Path(f"{folder}/{name}/{text}").write_text(f"A stand-in for {text}\n")
        inside = f"{folder}/{name}/{PROGRAMS[kind]}"
        os.makedirs(os.path.dirname(inside), exist_ok=True)
        if program:
            shutil.copy(f"{folder}/{program}", inside)
        how, path = change or ("", "")
        changed, held = f"{folder}/{name}/{path}", name
        if how == "without" and os.path.isdir(changed):
            shutil.rmtree(changed)
        elif how == "without":
            os.remove(changed)
        elif how == "with":
            Path(changed).write_text("Not a file of the release\n")
        elif how == "link":
            os.remove(changed)
            os.symlink("THIRD-PARTY-NOTICES.txt", changed)
        elif how == "named":
            shutil.rmtree(f"{folder}/{path}", ignore_errors=True)
            os.rename(f"{folder}/{name}", f"{folder}/{path}")
            held = path
        package = f"{name}.zip" if kind == "zip" else f"{name}.tar.gz"
        with contextlib.suppress(FileNotFoundError):
            os.remove(f"{folder}/{package}")
        archive = ["zip", "-q", "-r"] if kind == "zip" else ["tar", "-czf"]
        run(log, *archive, package, held, cwd=folder)
        return package

    # Whole packages of a program that prints the report pass, so that each refusal below is
    # its fault's alone.
    for kind, program in (("zip", "report.exe"), ("tarball", "report")):
        status, text = read(reader, kind, make(kind, program, None))
        if status != 0:
            wrong(text, f"read-release.sh exited with {status} for a whole {kind} of {program}")
    for kind, program, change, words in READS:
        status, text = read(reader, kind, make(kind, program, change))
        faults = f"{program}{f' {change[0]} {change[1]}' if change else ''}"
        if status != 1 or words not in text:
            wrong(text, f"read-release.sh exited with {status} for a {kind} with {faults},"
                  f" without {words!r}")
        log.write(f"as expected, read-release.sh refuses a {kind} with {faults}: {words}\n"
                  .encode())
    # A package that is not there, in a folder that is or is not: status 1, which the usage's 2
    # is not, naming it.
    for kind, package in (("zip", "missing.zip"), ("zip", "no-folder/missing.zip"),
                          ("tarball", "missing.tar.gz"), ("tarball", "no-folder/missing.tar.gz")):
        status, text = read(reader, kind, package)
        if status != 1 or f"{package} cannot be read" not in text:
            wrong(text, f"read-release.sh exited with {status} for the missing {kind} {package}")
    # An unzip that is there but fails: 3, naming it, and not a word of the package.
    script(f"{folder}/failing-unzip", '#!/bin/sh\necho "unzip: broken" >&2\nexit 1\n')
    run(log, "zip", "-q", "any.zip", "exits-with-3.cpp", cwd=folder)
    status, text = read("unshare", "--mount", "sh", "-c",
                        'mount --bind "$0" /usr/bin/unzip && exec "$1" zip any.zip',
                        f"{folder}/failing-unzip", reader)
    if status != 3 or "unzip is missing or broken here: 'unzip -v'" not in text or \
            "cannot be read" in text:
        wrong(text, f"read-release.sh exited with {status} where unzip fails, or blamed the"
              " package")
    # A cmp that fails, as the tarball's report is read: 3, naming it, and not a word of the
    # package.
    script(f"{folder}/failing-cmp", '#!/bin/sh\necho "cmp: broken" >&2\nexit 2\n')
    status, text = read("unshare", "--mount", "sh", "-c",
                        'mount --bind "$0" /usr/bin/cmp && exec "$1" tarball "$2"',
                        f"{folder}/failing-cmp", reader, make("tarball", "report", None))
    if status != 3 or "cmp failed, with status 2, so what bin/quendrill printed was not read" \
            not in text or "promises" in text:
        wrong(text, f"read-release.sh exited with {status} where cmp fails, or blamed the"
              " package")
    return (f"as expected, read-release.sh passes whole packages and refuses each of {len(READS)}"
            " faulty ones, saying why; exits with 1 for a package that is not there, naming it;"
            " and with 3 where unzip or cmp fails, naming it, not the package")


# (name, function, its arguments); LATER's read nobody's build, once it is made.
ROWS = ([("other_build", other_build, ()), ("experiment", experiment, ())]
        + [(row[0], stopped, row) for row in STOPS] + [(row[0], refused, row) for row in REFUSED]
        + [("reads", reads, ())])
LATER = ([("published", published, ()), ("suite_on_tarball", suite_on, ("tarball",)),
          ("suite_on_zip", suite_on, ("zip",))]
         + [(f"read-stopped-{s}", read_stopped, (s, n))
            for s, n in (("HUP", 129), ("INT", 130), ("QUIT", 131), ("TERM", 143))])


def execute(name, function, arguments):
    started = time.monotonic()
    with open(f"{work}/{name}.log", "wb", buffering=0) as log:
        try:
            said = function(log, *arguments)
        except Exception as error:  # the row fails, and the rest goes on
            if name == "other_build":
                Path(f"{reprotest_folder}/control.failed").touch()
            log.write(f"\n{name} failed: {error}\n".encode())
            return False, f"{name} failed (its log is above): {error}"
    return True, f"{name} ({time.monotonic() - started:.0f} s): {said}"


def check():
    if subprocess.run(["git", "-C", SOURCE, "bundle", "create", f"{work}/head.bundle", "HEAD"],
                      stdin=subprocess.DEVNULL).returncode != 0:
        fail(f"git could not read the commit to check in {SOURCE} (its reason is above). Git"
             " reads no clone that another account owns: run this as the clone's owner, or as"
             " root where root owns it.")
    for folder in (work, other):
        os.chmod(folder, 0o755)
    os.chmod(f"{work}/head.bundle", 0o644)
    ready, failures = list(ROWS), []
    pool = concurrent.futures.ThreadPoolExecutor(WORKERS)
    while ready or running:
        while ready and len(running) < WORKERS:
            row = ready.pop(0)
            running[pool.submit(execute, *row)] = row[0]
        done, _ = concurrent.futures.wait(running, timeout=1,
                                          return_when=concurrent.futures.FIRST_COMPLETED)
        for future in done:
            name = running.pop(future)
            passed, said = future.result()
            if not passed:
                print(Path(f"{work}/{name}.log").read_text(errors="replace"), end="", flush=True)
                failures.append(name)
            print(said, flush=True)
            if name == "other_build" and passed:
                ready[:0] = LATER
            elif name == "other_build":
                failures += [row[0] for row in LATER]
                print(f"not run, since nobody's build failed: {[row[0] for row in LATER]}")
    if failures:
        fail(f"these failed: {' '.join(failures)}")
    print("check-release.py: every promise of a release holds")
    return 0


# faketime names the shared memory and the semaphore that it makes for reprotest's time variation
# in the environment of what it runs, and removes them only if it ends on its own. A signal to the
# whole group (Ctrl-C) may end it before the clean-up reads them, so they are read each second
# while the rows run, too.
faketime_shared = set()


def read_faketime_names():
    for process in reaper.descendants(os.getpid()):
        for value in reaper.variable(process, "FAKETIME_SHARED"):
            faketime_shared.update(name for name in value.split()
                                   if re.fullmatch(r"/faketime_(sem|shm)_[0-9]+", name))


def watch_faketime():
    while not stopping.wait(1):
        read_faketime_names()


faketime_watcher = threading.Thread(target=watch_faketime, daemon=True)


def wine_prefixes(folders):
    # Whatever its name (a release's reader is one too): a folder that holds the file naming its
    # server's folder in /tmp, which wine writes as the server starts, or its registry.
    prefixes = set()
    for folder in folders:
        for top, folders_there, files in os.walk(folder):
            if {"wineserver", "system.reg"} & set(files):
                prefixes.add(os.path.realpath(top))
                folders_there.clear()
    return prefixes


def clean_up(folders):
    # Whatever ends this script: every process it started ends, each wine prefix is stopped,
    # what reprotest mounted is unmounted and the folders go.
    # Then no process anywhere may name them.
    with spawning:
        stopping.set()
    problems = []
    faketime_watcher.join()
    read_faketime_names()
    # Each wine prefix is stopped beside the end, and again once every row has returned: a
    # server that started after the first stop goes too.
    try:
        reaper.end_descendants(prefixes=wine_prefixes(folders))
    except RuntimeError as error:
        problems.append(str(error))
    # A row whose processes have ended writes no more once it has returned.
    concurrent.futures.wait(running, timeout=10)
    for stop in reaper.stop_wine(wine_prefixes(folders)):
        stop.wait()
    for point in reaper.mounts(folders):
        subprocess.run(["umount", "-l", point], stdin=subprocess.DEVNULL)
    for name in faketime_shared:
        # A POSIX semaphore's file has "sem." before its name.
        for path in (f"/dev/shm{name}", f"/dev/shm/sem.{name[1:]}"):
            with contextlib.suppress(FileNotFoundError):
                os.unlink(path)
    for folder in folders:
        shutil.rmtree(folder, onerror=lambda *error: problems.append(f"{error[1]}: {error[2]}"))
    problems += [f"this runs on: {p}" for p in reaper.naming(folders)]
    for problem in problems:
        print(f"check-release.py: {problem}", file=sys.stderr)
    return not problems


def main():
    global work, other, built, reprotest_folder
    # First of all, so that a stop while the tools are probed, before anything is made, exits
    # with its status too, rather than with Python's KeyboardInterrupt and its traceback. The
    # first line of this file starts Python with the stops blocked, so that one that comes while
    # Python starts and loads the modules above, on a busy machine a good part of a second, waits
    # for these handlers; and without its site module (-S), whose .pth files may import whole
    # packages: this script needs only the standard library.
    reaper.exit_on_stops()
    signal.pthread_sigmask(signal.SIG_UNBLOCK, reaper.STOPS)
    usage = __doc__.split("\n\n")[1].strip()
    if sys.argv[1:] == ["--help"]:
        print(usage)
        sys.exit(0)
    if len(sys.argv) > 1:
        print(usage, file=sys.stderr)
        sys.exit(2)
    if os.geteuid() != 0:
        fail("run it as root: it builds as nobody, and reprotest mounts")
    # reprotest has no --version.
    probes = ["reprotest reprotest --help", "disorderfs disorderfs --version",
              "faketime faketime --version", "diffoscope-minimal diffoscope --version",
              "sudo sudo --version", "util-linux setpriv --version",
              "util-linux unshare --version", "util-linux setarch --version",
              "util-linux taskset --version", "mount mount --version", "mount umount --version",
              "coreutils sha256sum --version",
              "scripts/install-mingw-w64-i686.sh i686-w64-mingw32-g++-posix --version"]
    status = subprocess.run(["sh", "-c", '. "$1/steps.sh" && shift && release_tools "$@"',
                             "check-release.py", SCRIPTS, *probes], cwd=SOURCE,
                            stdin=subprocess.DEVNULL,
                            env={k: v for k, v in os.environ.items() if k != "CDPATH"}).returncode
    if status != 0:
        sys.exit(status)
    # Each variation of reprotest's that cannot run here fails the check, rather than being left
    # out without a word.
    if not os.path.exists("/dev/fuse"):
        fail("the variation fileordering mounts disorderfs, and this machine has no /dev/fuse")
    if not re.search(r"^et_EE\.utf-?8$", output("locale", "-a"), re.I | re.M):
        fail("the variation locales builds in et_EE.UTF-8, which is not made here: localedef -i"
             " et_EE -f UTF-8 et_EE.UTF-8")
    if subprocess.run(["unshare", "--uts", "true"]).returncode != 0:
        fail("the variation domain_host names the host in a namespace, which unshare cannot make")
    reaper.become_subreaper()
    faketime_watcher.start()
    status = 1
    folders = []
    try:
        work = tempfile.mkdtemp(prefix="check-release.")
        folders.append(work)
        # The other account builds on another file system, whose folders may list their entries
        # in another order.
        shm = os.path.isdir("/dev/shm") and os.access("/dev/shm", os.W_OK)
        other = tempfile.mkdtemp(prefix="quendrill-release-check.", dir="/dev/shm" if shm else None)
        folders.append(other)
        built = f"{other}/second-clone-at-a-longer-path"
        # reprotest's testbed splits its replies on white space, so it takes no such folder.
        reprotest_folder = f"{work}/reprotest"
        if re.search(r"\s", work):
            reprotest_folder = tempfile.mkdtemp(prefix="check-release-reprotest.", dir="/tmp")
            folders.append(reprotest_folder)
        else:
            os.mkdir(reprotest_folder)
        status = check()
    except SystemExit as exit_:
        status = exit_.code
    finally:
        reaper.ignore_stops()
        if not clean_up(folders):
            status = 1
        sys.stdout.flush()
        sys.stderr.flush()
        os._exit(status)


if __name__ == "__main__":
    main()
