#!/usr/bin/env bash
# Reading GPX at pocket-query scale, side by side with a general GPS file converter reading the
# same files (Debian's gpsbabel, installed here as a test-only baseline; it reads the file and
# drops every item before writing, so both sides only read). Generates its fixtures: 50,000
# plain waypoints and 50,000 caches as pocket queries write them (about 260 MB).
# Prints the median time and peak memory of each side over RUNS runs, the ratios, and whether
# the goals hold: plain waypoints in at most 0.6x the converter's time and 1.5x its memory;
# the caches within 10 s and at most 2x the file's size in memory. Exits 1 when one does not.
# Usage: bench/gpx-read.sh BUILD_DIR [RUNS]
set -euo pipefail
build=$(cd "${1:?build directory}" && pwd)
runs=${2:-3}
tool="$build/bench/bench_gpx_read"
[ -x "$tool" ] || { echo "Build the target bench_gpx_read first." >&2; exit 1; }

if ! command -v gpsbabel >/dev/null; then
  if [ "$(id -u)" -eq 0 ]; then apt_get=(apt-get); else apt_get=(sudo apt-get); fi
  DEBIAN_FRONTEND=noninteractive "${apt_get[@]}" -o DPkg::Lock::Timeout=600 install -y -q --no-install-recommends gpsbabel
fi

work=$(mktemp -d "${TMPDIR:-/tmp}/qx-gpx-bench-XXXXXX")
trap 'rm -rf "$work"' EXIT
"$tool" write plain 50000 "$work/plain.gpx"
"$tool" write caches 50000 "$work/caches.gpx"

median() { sort -n | awk '{ v[NR] = $1 } END { print v[int((NR + 1) / 2)] }'; }

status=0
for fixture in plain caches; do
  file="$work/$fixture.gpx"
  # Alternate the two sides so that both see the same machine load.
  : > "$work/ours"; : > "$work/theirs"
  for _ in $(seq "$runs"); do
    "$tool" measure "$tool" read "$file" | tail -1 >> "$work/ours"
    "$tool" measure gpsbabel -i gpx -f "$file" -x nuketypes,waypoints,tracks,routes -o gpx -F /dev/null \
      | tail -1 >> "$work/theirs"
  done
  ours_s=$(cut -d' ' -f1 "$work/ours" | median); ours_k=$(cut -d' ' -f2 "$work/ours" | median)
  base_s=$(cut -d' ' -f1 "$work/theirs" | median); base_k=$(cut -d' ' -f2 "$work/theirs" | median)
  size_k=$(( $(stat -c %s "$file") / 1024 ))
  awk -v f="$fixture" -v os="$ours_s" -v ok="$ours_k" -v bs="$base_s" -v bk="$base_k" -v sk="$size_k" 'BEGIN {
    printf "%s: file %.1f MB; qxlink reader %.3f s, %.1f MB peak; gpsbabel %.3f s, %.1f MB peak\n", f, sk / 1024, os, ok / 1024, bs, bk / 1024
    printf "%s: time ratio %.2f, peak memory ratio %.2f, peak memory / file size %.2f\n", f, os / bs, ok / bk, ok / sk
  }'
  if [ "$fixture" = plain ]; then
    awk -v os="$ours_s" -v ok="$ours_k" -v bs="$base_s" -v bk="$base_k" 'BEGIN { exit !(os <= 0.6 * bs && ok <= 1.5 * bk) }' \
      && echo "plain: goal met (time <= 0.6x, memory <= 1.5x)" || { echo "plain: goal NOT met"; status=1; }
  else
    awk -v os="$ours_s" -v ok="$ours_k" -v sk="$size_k" 'BEGIN { exit !(os <= 10 && ok <= 2 * sk) }' \
      && echo "caches: goal met (within 10 s, memory <= 2x the file)" || { echo "caches: goal NOT met"; status=1; }
  fi
done
exit $status
