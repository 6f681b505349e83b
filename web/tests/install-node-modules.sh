#!/usr/bin/env bash
# Installs the page tests' npm packages (playwright-core, no browser of its
# own) into a folder of the build tree with `npm ci`:
#   install-node-modules.sh <folder with package.json and package-lock.json> <target folder>
# Does nothing when the target already holds the same lock file.
set -euo pipefail
src="$1"
dest="$2"
mkdir -p "$dest"
if [ -f "$dest/node_modules/.velna-package-lock.json" ] &&
   cmp -s "$src/package-lock.json" "$dest/node_modules/.velna-package-lock.json"; then
  exit 0
fi
cp "$src/package.json" "$src/package-lock.json" "$dest/"
cd "$dest"
export PLAYWRIGHT_SKIP_BROWSER_DOWNLOAD=1
npm ci --ignore-scripts --no-audit --no-fund --cache "$dest/npm-cache"
cp package-lock.json node_modules/.velna-package-lock.json
