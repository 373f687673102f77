#!/bin/sh
# Installs the page's npm packages when node_modules is missing or older than the lock file
# (the same stamp scripts/install-deps keeps).
set -e
cd "$(dirname "$0")/.."
want=$(sha256sum package-lock.json | cut -d' ' -f1)
have=$(cat node_modules/.lock-sha 2>/dev/null || true)
if [ "$have" != "$want" ]; then
  npm ci --no-audit --no-fund --loglevel=error
  echo "$want" > node_modules/.lock-sha
fi
