#!/usr/bin/env bash
# The page library's tests in Debian's headless Chromium, driven by playwright-core (which never
# downloads a browser). Installs chromium, openssl and the locked node packages when missing.
# Usage: run-browser-tests.sh QXLINKD TEST_RECEIVER QXLINK [SCREENSHOT_DIR]
set -euo pipefail
here=$(cd "$(dirname "$0")" && pwd)
"$here/../../../scripts/setup-deps.sh"

cd "$here"
# The locked packages, installed when what is there differs. Under a lock, since npm ci starts by
# deleting node_modules and two builds' suites may run at once.
locked() { node -p "require('./package-lock.json').packages['node_modules/playwright-core'].version"; }
installed() { node -p "require('./node_modules/playwright-core/package.json').version" 2>/dev/null || true; }
(
  flock 9
  if [ "$(installed)" != "$(locked)" ]; then
    npm ci --no-audit --no-fund --loglevel=error
  fi
) 9>.install.lock
export QXLINKD=$1 TEST_RECEIVER=$2 QXLINK=$3
if [ -n "${4:-}" ]; then
  mkdir -p "$4"
  export QX_SCREENSHOT_DIR=$4
fi
exec node --test --test-concurrency=1 browser-tests.mjs app-tests.mjs
