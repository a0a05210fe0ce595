#!/usr/bin/env bash
# frontend_build.sh OUTDIR: builds the front end into OUTDIR, first installing its npm packages
# (npm ci) when they are missing or older than the lock file. Build trees share
# frontend/node_modules, so the whole step holds a lock on the frontend folder.
set -euo pipefail
out=$1
cd "$(dirname "$0")/../frontend"
exec 9<.
flock 9
if [ ! -f node_modules/.package-lock.json ] || [ package-lock.json -nt node_modules/.package-lock.json ]; then
  npm ci --no-audit --no-fund --loglevel=error
fi
npm run --silent build -- --outDir "$out" --emptyOutDir --logLevel warn
