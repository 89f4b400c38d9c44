#!/bin/sh
# firmware_variant.sh REPO OUT HOW ARG: builds a copy of the firmware into OUT/build/kel.elf, changed by
# HOW; the shipped sources and image are not touched.
#   drop LINE        every line of the module sources that contains LINE (a plain string) left out; fails
#                    when no line contains it (the variant would be the shipped image and test nothing)
#   build-type TYPE  built as CMake build type TYPE (Release: -O3, RelWithDebInfo: -O2) instead of the
#                    shipped MinSizeRel (-Os)
#   pad BYTES        BYTES of padding linked right before the I2C bus delay, which moves it and all the
#                    bus code after it; fails when the linker did not put the padding there
set -eu
repo=$1 out=$2 how=$3 arg=$4
rm -rf "$out/src"
mkdir -p "$out/src"
cp -r "$repo/CMakeLists.txt" "$repo/cmake" "$repo/firmware" "$out/src/"
build_type=MinSizeRel
case $how in
drop)
  dropped=0
  for f in "$out"/src/firmware/libs/module/*.cpp; do
    n=$(grep -cF -- "$arg" "$f" || true)
    [ "$n" -eq 0 ] && continue
    grep -vF -- "$arg" "$f" >"$f.new"
    mv "$f.new" "$f"
    dropped=$((dropped + n))
  done
  if [ "$dropped" -eq 0 ]; then
    echo "firmware_variant.sh: no line of firmware/libs/module contains '$arg'" >&2
    exit 1
  fi
  what="$dropped line(s) with '$arg' left out"
  ;;
build-type)
  build_type=$arg
  what="built as $arg"
  ;;
pad)
  # ARG bytes at the start of the delay's own section: the compiler writes file-scope assembler before
  # any function, so they lie right in front of the delay (checked below).
  f=$out/src/firmware/libs/module/kel_i2c.cpp
  grep -q 'static void delay_custom(' "$f" || { echo "firmware_variant.sh: no delay_custom in $f" >&2; exit 1; }
  printf '%s\n' "__asm__(\".pushsection .text.delay_custom,\\\"ax\\\",%progbits\\nkel_variant_pad:\\n.space $arg\\n.popsection\");" >>"$f"
  what="$arg bytes of padding before delay_custom"
  ;;
*)
  echo "firmware_variant.sh: HOW is drop, build-type or pad, not '$how'" >&2
  exit 2
  ;;
esac
cmake -S "$out/src" -B "$out/build" -G Ninja --toolchain "$out/src/cmake/arm-none-eabi.cmake" \
  -DCMAKE_BUILD_TYPE="$build_type" >/dev/null
# One job each: the test build runs several variants side by side within its own job limit.
cmake --build "$out/build" --target kel -j 1 >/dev/null
if [ "$how" = pad ]; then
  # The delay must start right after the padding: otherwise the variant moved something else.
  syms=$(arm-none-eabi-nm "$out/build/kel.elf")
  pad_at=$(printf '%s\n' "$syms" | awk '$3 == "kel_variant_pad" { print $1 }')
  delay_at=$(printf '%s\n' "$syms" | awk '$3 == "delay_custom" { print $1 }')
  gap=$((0x$delay_at - 0x$pad_at))
  if [ "$gap" != "$arg" ]; then
    echo "firmware_variant.sh: delay_custom starts $gap bytes after the padding, not $arg" >&2
    exit 1
  fi
fi
echo "firmware variant $(basename "$out"): $what"
