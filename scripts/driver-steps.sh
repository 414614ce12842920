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

# Only what the drivers run; scripts/test builds the rest.
build_library_and_simulator() {
  echo "building the library and the simulator in $build ..." >&2
  cmake -S . -B "$build" -G Ninja -DCMAKE_BUILD_TYPE=Release >/dev/null
  cmake --build "$build" -j "$(nproc)" --target cost_terms lr91_population >/dev/null
}
