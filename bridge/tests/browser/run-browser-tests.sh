#!/usr/bin/env bash
# The page library's tests and the service's own page's tests in one of Debian's browsers:
# chromium (headless, through playwright-core), firefox (firefox-esr, headless, through
# puppeteer-core over WebDriver BiDi) or webkit (WebKitGTK's MiniBrowser through WebKitWebDriver
# and selenium-webdriver, on a virtual X display). None of the node packages downloads a browser.
# Installs the browsers, openssl and the locked node packages when missing. Screenshots for
# review land in SCREENSHOT_DIR/ENGINE.
# Usage: run-browser-tests.sh chromium|firefox|webkit QXLINKD TEST_RECEIVER QXLINK [SCREENSHOT_DIR]
set -euo pipefail
here=$(cd "$(dirname "$0")" && pwd)
if [ $# -lt 4 ]; then
  echo "Usage: $0 chromium|firefox|webkit QXLINKD TEST_RECEIVER QXLINK [SCREENSHOT_DIR]" >&2
  exit 2
fi
engine=$1
shift
# The tests run from this folder: paths given relative to where the script was started from
# are made absolute first.
programs=()
for program in "$1" "$2" "$3"; do programs+=("$(realpath "$program")"); done
shots=${4:+$(realpath -m "$4")/$engine}
"$here/../../../scripts/setup-deps.sh"

cd "$here"
# The locked packages, installed when what is there differs. Under a lock, since npm ci starts by
# deleting node_modules and the engines' and two builds' suites may run at once.
export PUPPETEER_SKIP_DOWNLOAD=1
lockfile_sum() { sha256sum package-lock.json | cut -d' ' -f1; }
(
  flock 9
  if [ "$(cat node_modules/.installed-lock 2>/dev/null || true)" != "$(lockfile_sum)" ]; then
    npm ci --no-audit --no-fund --loglevel=error
    lockfile_sum > node_modules/.installed-lock
  fi
) 9>.install.lock
export QXLINKD=${programs[0]} TEST_RECEIVER=${programs[1]} QXLINK=${programs[2]} QX_BROWSER=$engine
if [ -n "$shots" ]; then
  mkdir -p "$shots"
  export QX_SCREENSHOT_DIR=$shots
fi
run=(node --test --test-concurrency=1 ${QX_TEST_PATTERN:+"--test-name-pattern=$QX_TEST_PATTERN"} browser-tests.mjs)
# The service's own page is served from the installed share folder or the source tree, neither
# of which the Windows build run under wine has: its tests run against the Linux build only.
# QX_APP_TESTS=0 leaves them out (the sanitizer builds, where another engine's run of them reaches
# no code of the service that Chromium's run does not).
if [ -z "${QX_WINE:-}" ] && [ "${QX_APP_TESTS:-1}" != 0 ]; then
  run+=(app-tests.mjs)
fi
if [ "$engine" = chromium ]; then
  exec "${run[@]}"
fi

# Firefox and WebKit have no flag that maps the test site's name to loopback: they run in a mount
# namespace of their own whose /etc/hosts does, so the machine's own file is never touched.
hosts=$(mktemp)
trap 'rm -f "$hosts"' EXIT
printf '127.0.0.1\tlocalhost test.example\n::1\tlocalhost ip6-localhost ip6-loopback\n' >"$hosts"
if [ "$(id -u)" -eq 0 ]; then
  namespace=(unshare --mount)
else
  namespace=(unshare --user --map-root-user --mount)
fi
inside=(sh -c 'mount --bind "$0" /etc/hosts && exec "$@"' "$hosts")
if [ "$engine" = webkit ]; then
  # MiniBrowser needs an X display even when nobody looks at it, larger than the largest page
  # the tests ask for plus the browser's own bar.
  xvfb-run --auto-servernum --server-args='-screen 0 1600x1200x24' "${namespace[@]}" "${inside[@]}" "${run[@]}"
else
  "${namespace[@]}" "${inside[@]}" "${run[@]}"
fi
