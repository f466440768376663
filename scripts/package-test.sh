#!/usr/bin/env bash
# Builds the Debian packages (scripts/package.sh) and tries them as a user of a fresh Debian 12
# system would: a debootstrap --variant=minbase system entered with chroot, the packages
# installed with apt-get (dependencies from the archive), the programs run by an unprivileged
# user, the udev rule, the user units, the man pages and the library's development files
# checked, then everything purged and nothing of it left behind.
#
# Usage: scripts/package-test.sh [output-dir]      (default: build-deb; root through sudo)
# The minbase system's packages are cached in ~/.cache/vantrel-qx/debootstrap/, keyed by the
# archive's Release file as this machine last fetched it (by the date without one); the
# packages the test downloads into the system are cached beside them.
set -euo pipefail
cd "$(dirname "$0")/.."
out_dir=${1:-build-deb}
start=$(date +%s)

# The packages are built as the user who runs this; debootstrap and chroot need root.
if [ -z "${QX_PACKAGES_BUILT:-}" ]; then
    scripts/package.sh "$out_dir"
    [ "$(id -u)" -eq 0 ] || exec sudo env QX_PACKAGES_BUILT=1 "$0" "$out_dir"
fi
scripts/setup-deps.sh debootstrap
out_dir=$(cd "$out_dir" && pwd)

suite=bookworm
# The Debian mirror this machine's own apt uses.
mirror=$(sed -n 's/^URIs: *\([^ ]*debian\)\/*$/\1/p' /etc/apt/sources.list.d/*.sources 2>/dev/null | head -n 1)
[ -n "$mirror" ] || mirror=$(sed -n 's/^deb  *\(http[^ ]*\)  *'"$suite"' .*/\1/p' /etc/apt/sources.list 2>/dev/null | head -n 1)
[ -n "$mirror" ] || mirror=http://deb.debian.org/debian

cache=${XDG_CACHE_HOME:-$HOME/.cache}/vantrel-qx/debootstrap
mkdir -p "$cache/archives/partial"
release=$(ls /var/lib/apt/lists/*_dists_"$suite"_InRelease 2>/dev/null | head -n 1 || true)
if [ -n "$release" ]; then
    key=$(sha256sum "$release" | cut -c1-16)
else
    key=$(date -u +%Y%m%d)
fi
tarball=$cache/$suite-minbase-$key.tar.gz

# One run at a time uses the cache (apt locks the package cache that the systems share).
exec 9>"$cache/lock"
flock 9

work=$(mktemp -d /var/tmp/qx-package-test.XXXXXX)
root=$work/root
mounted=()
cleanup() {
    local status=$?
    local i
    for ((i = ${#mounted[@]} - 1; i >= 0; i--)); do
        umount "${mounted[i]}" 2>/dev/null || umount -l "${mounted[i]}" || true
    done
    # Only once nothing is mounted inside it any more.
    if ! grep -q " $root" /proc/mounts; then rm -rf "$work"; fi
    exit "$status"
}
trap cleanup EXIT
trap 'exit 130' INT TERM

if [ ! -f "$tarball" ]; then
    echo "package-test: fetching Debian $suite minbase from $mirror"
    debootstrap --variant=minbase --make-tarball="$tarball.part" "$suite" "$work/tarball" "$mirror" >"$work/debootstrap.log" 2>&1 ||
        { cat "$work/debootstrap.log"; exit 1; }
    rm -rf "$work/tarball"
    rm -f "$cache"/"$suite"-minbase-*.tar.gz
    mv "$tarball.part" "$tarball"
fi
debootstrap --variant=minbase --unpack-tarball="$tarball" "$suite" "$root" "$mirror" >"$work/debootstrap.log" 2>&1 ||
    { cat "$work/debootstrap.log"; exit 1; }
echo "package-test: fresh Debian $suite minbase system after $(( $(date +%s) - start )) s"

mount -t proc proc "$root/proc" && mounted+=("$root/proc")
mount --bind /dev "$root/dev" && mounted+=("$root/dev")
mount --bind "$cache/archives" "$root/var/cache/apt/archives" && mounted+=("$root/var/cache/apt/archives")
cp /etc/resolv.conf "$root/etc/resolv.conf"
# Nothing installed into the system starts a service of the host's.
printf '#!/bin/sh\nexit 101\n' >"$root/usr/sbin/policy-rc.d"
chmod 755 "$root/usr/sbin/policy-rc.d"
# Keep the downloaded packages for the next run.
rm -f "$root/etc/apt/apt.conf.d/docker-clean"
echo 'Binary::apt::APT::Keep-Downloaded-Packages "true";' >"$root/etc/apt/apt.conf.d/10keep"

mkdir -p "$root/tmp/debs"
cp "$out_dir"/*.deb "$root/tmp/debs/"
cp tests/package/in-system.sh "$root/tmp/in-system.sh"
chroot "$root" /usr/bin/env -i PATH=/usr/sbin:/usr/bin:/sbin:/bin HOME=/root LC_ALL=C.UTF-8 \
    bash /tmp/in-system.sh
echo "package-test: finished in $(( $(date +%s) - start )) s"
