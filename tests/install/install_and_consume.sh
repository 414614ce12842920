#!/bin/sh
# Usage: install_and_consume.sh CMAKE CC BUILD_DIR VERSION
# Installs BUILD_DIR into a temporary prefix, moves the prefix elsewhere (an
# installed tree must not depend on where it was put), then builds and runs
# a small C consumer against it with pkg-config's flags and again through
# the CMake package.
set -eu
cmake=$1 cc=$2 build=$3 version=$4
here=$(cd "$(dirname "$0")" && pwd)
work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT

"$cmake" --install "$build" --prefix "$work/installed" >/dev/null
mv "$work/installed" "$work/moved"
prefix=$work/moved
pc=$(find "$prefix" -name cost_terms.pc)
libdir=$(dirname "$(find "$prefix" -name 'libcost_terms.so' | head -n 1)")

echo "pkg-config consumer"
flags=$(PKG_CONFIG_PATH=$(dirname "$pc") pkg-config --cflags --libs cost_terms)
"$cc" "$here/consumer.c" $flags -o "$work/consumer_pc"
LD_LIBRARY_PATH=$libdir "$work/consumer_pc" "$version"

echo "CMake package consumer"
"$cmake" -S "$here" -B "$work/consumer_build" -DCMAKE_PREFIX_PATH="$prefix" \
         -DCMAKE_C_COMPILER="$cc" >/dev/null
"$cmake" --build "$work/consumer_build" >/dev/null
"$work/consumer_build/consumer" "$version"
