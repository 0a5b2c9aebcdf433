#!/usr/bin/env bash
# Installs every Debian package the build, the tests and the run need. Idempotent, no prompts.
set -euo pipefail

PACKAGES=(
  build-essential cmake ninja-build pkg-config ccache git
  juce-modules-source juce-tools
  libflac-dev libvorbis-dev libogg-dev libcurl4-openssl-dev
  libfreetype-dev libfontconfig1-dev libpng-dev libjpeg-dev zlib1g-dev
  libx11-dev libxrandr-dev libxinerama-dev libxcursor-dev libxext-dev libxcomposite-dev libxtst-dev
  libasound2-dev
  googletest libgtest-dev libgmock-dev libbenchmark-dev
  libusb-1.0-0-dev portaudio19-dev libportaudio2 jackd2 libjack-jackd2-dev
  libeigen3-dev libmysofa-dev libmysofa1 libfftw3-dev
  sox libsox-fmt-all sndfile-programs xvfb xauth
  python3 openssl clang-format
  gdb strace
)

missing=()
for p in "${PACKAGES[@]}"; do
  dpkg-query -W -f='${Status}' "$p" 2>/dev/null | grep -q "install ok installed" || missing+=("$p")
done

if [ ${#missing[@]} -gt 0 ]; then
  SUDO=""
  [ "$(id -u)" -eq 0 ] || SUDO="sudo"
  export DEBIAN_FRONTEND=noninteractive
  # jackd2 asks whether to enable realtime scheduling; answer no.
  echo "jackd2 jackd/tweak_rt_limits boolean false" | $SUDO debconf-set-selections
  $SUDO apt-get update -qq
  $SUDO apt-get install -y -qq --no-install-recommends "${missing[@]}"
fi

# The interface font, fetched from npm into the build's cache folder and checked.
bash "$(dirname "$0")/fetch-font.sh"
