#!/usr/bin/env bash
# Installs, from Debian's packages only, whatever the build and the tests need
# and this machine lacks. Safe to run again: it does nothing when all is there.
set -euo pipefail

packages=(
  build-essential cmake ninja-build pkg-config
  libsqlite3-dev liblua5.1-0-dev zlib1g-dev libbz2-dev libssl-dev
  libfmt-dev liburiparser-dev nlohmann-json3-dev libgtest-dev libbenchmark-dev
  python3 python3-pytest curl openssl sqlite3 chromium
)

missing=()
for p in "${packages[@]}"; do
  dpkg-query -W -f='${Status}' "$p" 2>/dev/null | grep -q 'install ok installed' || missing+=("$p")
done
[ ${#missing[@]} -eq 0 ] && exit 0

echo "Installing: ${missing[*]}"
sudo=""
[ "$(id -u)" -eq 0 ] || sudo="sudo"
export DEBIAN_FRONTEND=noninteractive
$sudo apt-get update -qq
$sudo apt-get install -y -qq --no-install-recommends "${missing[@]}"
