#!/bin/sh
# firmware_variant.sh REPO OUT LINE: builds a copy of the firmware with every line of its module sources
# that contains LINE (a plain string) left out, into OUT/build/kel.elf. It fails when no line contains
# it: such a variant would be the shipped image and test nothing. The shipped sources are not touched.
set -eu
repo=$1 out=$2 line=$3
rm -rf "$out/src"
mkdir -p "$out/src"
cp -r "$repo/CMakeLists.txt" "$repo/cmake" "$repo/firmware" "$out/src/"
dropped=0
for f in "$out"/src/firmware/libs/module/*.cpp; do
  n=$(grep -cF -- "$line" "$f" || true)
  [ "$n" -eq 0 ] && continue
  grep -vF -- "$line" "$f" >"$f.new"
  mv "$f.new" "$f"
  dropped=$((dropped + n))
done
if [ "$dropped" -eq 0 ]; then
  echo "firmware_variant.sh: no line of firmware/libs/module contains '$line'" >&2
  exit 1
fi
cmake -S "$out/src" -B "$out/build" -G Ninja --toolchain "$out/src/cmake/arm-none-eabi.cmake" \
  -DCMAKE_BUILD_TYPE=MinSizeRel >/dev/null
cmake --build "$out/build" --target kel >/dev/null
echo "firmware variant $(basename "$out"): $dropped line(s) with '$line' left out"
