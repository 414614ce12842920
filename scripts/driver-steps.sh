# The steps that scripts/demo and scripts/fit both take before their Python
# driver runs.  Sourced from the top of the checkout once $driver (a module
# of the study package, run with -m) is set.

# The study imports the package from the checkout.
export PYTHONPATH="$PWD/python${PYTHONPATH:+:$PYTHONPATH}"

build=build/release

# The drivers' option parsers need only the standard library: help at once,
# before anything is installed or built.
answer_help() {
  for arg in "$@"; do
    case $arg in
      -h|--help) exec /usr/bin/python3 -m "$driver" --help ;;
    esac
  done
}

# Where the drivers find the library and the simulator.
locate_build() {
  export COST_TERMS_LIBRARY="$PWD/$build/src/libcost_terms.so"
  export LR91_POPULATION="$PWD/$build/examples/luo_rudy/lr91_population"
}

# Debian's package list changes whenever a package is installed or removed:
# while it and install-deps are older than the stamp, nothing is missing.
deps_stamp=$build/.install-deps.done
install_deps_if_changed() {
  if [ -f "$deps_stamp" ] && [ "$deps_stamp" -nt scripts/install-deps ] &&
     [ "$deps_stamp" -nt /var/lib/dpkg/status ]; then
    return
  fi
  scripts/install-deps
  mkdir -p "$build"
  touch "$deps_stamp"
}

# The library and the simulator are built and nothing they depend on changed
# (ninja re-runs cmake itself when a CMakeLists.txt changes).
build_is_current() {
  [ -f "$build/build.ninja" ] &&
    ninja -C "$build" -n cost_terms lr91_population 2>/dev/null | grep -q "^ninja: no work to do"
}

# Only what the drivers run; scripts/test builds the rest.
build_library_and_simulator() {
  echo "building the library and the simulator in $build ..." >&2
  [ -f "$build/build.ninja" ] ||
    cmake -S . -B "$build" -G Ninja -DCMAKE_BUILD_TYPE=Release >/dev/null
  cmake --build "$build" -j "$(nproc)" --target cost_terms lr91_population >/dev/null
}
