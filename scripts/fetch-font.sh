#!/usr/bin/env bash
# Fetches the interface font (Comfortaa SemiBold, SIL Open Font Licence) from npm into the
# cache folder that the build reads, and checks its sha256. The font is never committed.
# Folder: $DORVIK_CACHE_DIR, else $XDG_CACHE_HOME/dorvik, else ~/.cache/dorvik.
set -euo pipefail

PACKAGE="@expo-google-fonts/comfortaa@0.4.2"
MEMBER="package/600SemiBold/Comfortaa_600SemiBold.ttf"
NAME="Comfortaa_600SemiBold.ttf"
SHA256="4101c09212bd373321c4c56596e918d1f289724fc21d35209b2c953a574ac466"

cache="${DORVIK_CACHE_DIR:-${XDG_CACHE_HOME:-$HOME/.cache}/dorvik}/fonts"
target="$cache/$NAME"

if [ -f "$target" ] && echo "$SHA256  $target" | sha256sum --check --status; then
  exit 0
fi

if ! command -v npm >/dev/null 2>&1; then
  SUDO=""
  [ "$(id -u)" -eq 0 ] || SUDO="sudo"
  export DEBIAN_FRONTEND=noninteractive
  $SUDO apt-get update -qq
  $SUDO apt-get install -y -qq --no-install-recommends npm
fi

mkdir -p "$cache"
work="$(mktemp -d)"
trap 'rm -rf "$work"' EXIT
(cd "$work" && npm pack --silent "$PACKAGE" >/dev/null)
tarball="$(ls "$work"/*.tgz)"
tar -xzf "$tarball" -C "$work" "$MEMBER" package/LICENSE_FONT

if ! echo "$SHA256  $work/$MEMBER" | sha256sum --check --status; then
  echo "fetch-font: $NAME from $PACKAGE has sha256 $(sha256sum "$work/$MEMBER" | cut -d' ' -f1)," >&2
  echo "fetch-font: expected $SHA256; the font is not installed" >&2
  exit 1
fi
cp "$work/package/LICENSE_FONT" "$cache/LICENSE_FONT.txt"
# Moved into place only once checked, so a half-written file is never read by the build.
cp "$work/$MEMBER" "$target.tmp"
mv "$target.tmp" "$target"
echo "fetch-font: $target"
