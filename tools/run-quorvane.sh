#!/usr/bin/env bash
# Starts quorvane from run/, a working directory that holds the default
# scripts; the text logs and the data-file cache are written there.
set -euo pipefail
cd "$(dirname "$0")/.."
bin=$(realpath "$1")
mkdir -p run
[ -e run/scripts ] || ln -s ../scripts run/scripts
cd run
exec "$bin"
