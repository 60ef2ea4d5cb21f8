#!/bin/sh
# Makes a fresh Debian root of SUITE in FOLDER with debootstrap, from the archive that apt uses
# here, with clones of this repository's HEAD in it, and runs .ci/new_user.sh there with the
# options given. Run as root. Everything it mounts is in a mount and PID namespace of its own, so
# its mounts and its processes end with it, however it ends; FOLDER is left for the caller, and
# debootstrap's log beside it, FOLDER.debootstrap.log. With --in-memory, FOLDER is a file system
# in memory that ends with the namespace too, so that even KILL leaves FOLDER as found.
#
#   .ci/debian_root.sh SUITE FOLDER [--in-memory] [--release]
set -eu
unset CDPATH # .ci/run says why

usage() {
    sed -n '/^#   .ci/s/^#   //p' "$0" >&2
    exit 2
}
if [ "${1:-}" = --in-namespace ]; then
    shift
    suite=$1 folder=$2 mirror=$3 source=$4 in_memory=$5
    root=$folder/root
    shift 5
    started=$(date +%s)
    [ -z "$in_memory" ] || mount -t tmpfs -o mode=755 root "$folder"
    debootstrap --variant=minbase "$suite" "$root" "$mirror" >"$folder.debootstrap.log" 2>&1 ||
        { cat "$folder.debootstrap.log"; exit 1; }
    echo "debootstrap made the $suite root in $(($(date +%s) - started)) s"
    # The archive reached from here may serve an index past its Valid-Until, as it does sid's;
    # this root goes at the end of the run.
    echo 'Acquire::Check-Valid-Until "false";' >"$root/etc/apt/apt.conf.d/99index-past-valid-until"
    cat /etc/resolv.conf >"$root/etc/resolv.conf"
    git -c advice.detachedHead=false clone --quiet "$source" "$root/root/quendrill"
    nobody=$root/var/tmp/nobody
    mkdir -p "$nobody/at/a/longer/path" "$nobody/home" "$nobody/tmp" "$nobody/logs"
    git -c advice.detachedHead=false clone --quiet "$source" "$nobody/at/a/longer/path/quendrill"
    chown -R 65534:65534 "$nobody"
    # No /run/user in the root: tests/wine.sh says what that changes.
    mount --rbind /dev "$root/dev"
    mount --rbind /sys "$root/sys"
    mount -t proc proc "$root/proc"
    mount -t tmpfs -o mode=1777 tmp "$root/tmp"
    status=0
    chroot "$root" env -i PATH=/usr/sbin:/usr/bin:/sbin:/bin HOME=/root \
        /root/quendrill/.ci/new_user.sh "$@" || status=$?
    echo "the $suite root's step took $(($(date +%s) - started)) s"
    exit $status
fi

if [ "$*" = --help ]; then
    sed -n '/^#   .ci/s/^#   //p' "$0"
    exit 0
fi
[ $# -ge 2 ] || usage
case $1 in -*) usage ;; esac
suite=$1 folder=$2
shift 2
in_memory=
[ "${1:-}" != --in-memory ] || { in_memory=yes; shift; }
# What is left goes to .ci/new_user.sh, which takes --release alone.
[ $# -eq 0 ] || [ "$*" = --release ] || usage
folder=$(cd "$folder" && pwd)
source=$(cd "$(dirname "$0")/.." && pwd)
codename=$(sed -n "s/^VERSION_CODENAME=//p" /etc/os-release)
# shellcheck disable=SC2016 # apt's fields
mirror=$(apt-get indextargets --format '$(REPO_URI)' "Codename: $codename" \
    'Created-By: Packages' | head -n 1)
[ -n "$mirror" ] || { echo "debian_root.sh: apt here uses no archive of $codename" >&2; exit 1; }
# unshare ignores TERM and INT while it waits, and this script traps no signal, so that each ends
# it as by default: whatever ends it, KILL too, ends unshare, since setpriv has the kernel send
# unshare KILL when its parent ends; and with unshare, by --kill-child, the first process of the
# namespace, whose end ends every other. The script's status is the namespace's, or that of the
# signal that ended it.
setpriv --pdeathsig KILL unshare --mount --pid --fork --kill-child \
    "$0" --in-namespace "$suite" "$folder" "$mirror" "$source" "$in_memory" "$@" &
wait $!
