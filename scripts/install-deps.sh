#!/usr/bin/env bash
# Installs, with apt-get, whatever of the build and test tools is missing on a Debian 12 machine (run as root).
# Wine's 32-bit side (wine32:i386) runs the 32-bit Quiven.exe, the one that ships, and its test programs.
set -euo pipefail

packages=(
  cmake ninja-build g++ python3 python3-pefile
  g++-mingw-w64-x86-64-posix g++-mingw-w64-i686-posix binutils-mingw-w64-x86-64 binutils-mingw-w64-i686
  wine wine64 wine32:i386 xvfb xauth x11-utils procps util-linux
  googletest
  imagemagick icoutils
  clang-14 libclang-rt-14-dev llvm-14
  osslsigncode openssl zip unzip hyperfine
)

sudo_cmd=()
[ "$(id -u)" -eq 0 ] || sudo_cmd=(sudo)

added_arch=0
if ! dpkg --print-foreign-architectures | grep -qx i386; then
  "${sudo_cmd[@]}" dpkg --add-architecture i386
  added_arch=1
fi

missing=()
for p in "${packages[@]}"; do
  dpkg-query -W -f='${Status}' "$p" 2>/dev/null | grep -q 'install ok installed' || missing+=("$p")
done
if [ ${#missing[@]} -gt 0 ] || [ $added_arch -eq 1 ]; then
  echo "Installing: ${missing[*]}"
  "${sudo_cmd[@]}" apt-get update -qq
  # With their recommended packages, as on the machines where these tests were proven (Wine's fonts among them).
  DEBIAN_FRONTEND=noninteractive "${sudo_cmd[@]}" apt-get install -y -qq "${missing[@]}"
fi
