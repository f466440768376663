#!/usr/bin/env bash
# Builds the Debian packages (qxlink, libdmgantry1, libdmgantry-dev) with dpkg-buildpackage and
# checks them with lintian. Installs what is missing first, as the other scripts do.
#
# Usage: scripts/package.sh [output-dir]      (default: build-deb)
# The packages land in the output directory; the build itself runs in a copy of the checkout
# under it (src/), so that no build directory of the checkout is touched and nothing is written
# beside the checkout. A compiler launcher in the environment (CMAKE_CXX_COMPILER_LAUNCHER=ccache)
# is used by the package's build as well.
set -euo pipefail
cd "$(dirname "$0")/.."
source_dir=$PWD
out_dir=${1:-build-deb}
mkdir -p "$out_dir"
out_dir=$(cd "$out_dir" && pwd)

# The build dependencies are read from debian/control, so that they are named once.
build_depends=$(sed -n '/^Build-Depends:/,/^[A-Z]/p' debian/control | sed '1s/^Build-Depends://; $d' |
    tr ',' '\n' | sed 's/(.*)//; s/[[:space:]]//g; /^$/d; /^debhelper-compat$/d')
# shellcheck disable=SC2086
scripts/setup-deps.sh debhelper dpkg-dev lintian $build_depends

# The version is the project's own (CMakeLists.txt's project(... VERSION ...)).
version=$(sed -n 's/^project([A-Za-z]* VERSION \([0-9.]*\).*/\1/p' CMakeLists.txt)
[ -n "$version" ] || { echo "package: CMakeLists.txt names no project version." >&2; exit 1; }
maintainer=$(sed -n 's/^Maintainer: //p' debian/control)
# Dated by the last commit, so that the same sources make the same packages.
when=$(git log -1 --format=%ct 2>/dev/null || date +%s)

# The files of the checkout as git sees them: committed, changed and new, without what git
# ignores (build directories) and without git's own data.
stage=$out_dir/src/qxlink-$version
rm -rf "$out_dir/src"
mkdir -p "$stage"
# An output directory inside the checkout that git does not ignore is left out as well.
inside_out_dir=${out_dir#"$source_dir"/}/
git ls-files -z --cached --others --exclude-standard | while IFS= read -r -d '' file; do
    case $file in "$inside_out_dir"*) continue ;; esac
    [ -e "$file" ] && printf '%s\0' "$file"
done | tar -C "$source_dir" --null -T - -cf - | tar -C "$stage" -xf -

cat >"$stage/debian/changelog" <<EOF
qxlink ($version) bookworm; urgency=medium

  * Vantrel GPS Link $version.

 -- $maintainer  $(LC_ALL=C date -u -R -d "@$when")
EOF

rm -rf "$out_dir"/*.deb "$out_dir"/*.changes "$out_dir"/*.buildinfo "$out_dir/debug"
build_options=${DEB_BUILD_OPTIONS:-}
case " $build_options " in *" parallel="*) ;; *) build_options="parallel=$(nproc) $build_options" ;; esac
(cd "$stage" && DEB_BUILD_OPTIONS=$build_options dpkg-buildpackage -us -uc -b)
# Errors fail the build; each warning left is overridden in debian/ with its reason.
lintian --fail-on error,warning --display-info "$out_dir"/src/qxlink_"$version"_*.changes

# The debug symbols apart, so that the output directory's *.deb are the packages to install.
mkdir -p "$out_dir/debug"
mv "$out_dir"/src/*-dbgsym_* "$out_dir/debug/"
mv "$out_dir"/src/*.deb "$out_dir"/src/*.changes "$out_dir"/src/*.buildinfo "$out_dir"/

for deb in "$out_dir"/*.deb; do
    printf '%s: %s KiB installed, %s bytes as a file\n' "$(basename "$deb")" \
        "$(dpkg-deb -f "$deb" Installed-Size)" "$(stat -c %s "$deb")"
done
