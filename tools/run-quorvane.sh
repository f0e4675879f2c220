#!/usr/bin/env bash
# Starts quorvane from run/, a working directory that holds the default
# scripts; the text logs and the data-file cache are written there. The
# program does not create cache/data/ itself, so it is made here.
set -euo pipefail
cd "$(dirname "$0")/.."
bin=$(realpath "$1")
mkdir -p run/cache/data
[ -e run/scripts ] || ln -s ../scripts run/scripts
cd run
exec "$bin"
