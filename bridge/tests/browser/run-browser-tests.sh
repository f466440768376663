#!/usr/bin/env bash
# The page library's tests in Debian's headless Chromium, driven by playwright-core (which never
# downloads a browser). Installs chromium, openssl and the locked node packages when missing.
# Usage: run-browser-tests.sh QXLINKD TEST_RECEIVER QXLINK
set -euo pipefail
here=$(cd "$(dirname "$0")" && pwd)
"$here/../../../scripts/setup-deps.sh"

cd "$here"
# Exactly the locked packages, every time: it takes a second from npm's cache.
npm ci --no-audit --no-fund --loglevel=error
export QXLINKD=$1 TEST_RECEIVER=$2 QXLINK=$3
exec node --test --test-concurrency=1 browser-tests.mjs
