# Shared by the benchmarks' run.sh scripts (sourced, POSIX sh).

# bench_needs <tool>...: every tool is a command here, or the benchmark stops naming the first
# that is missing.
bench_needs() {
  for tool in "$@"; do
    command -v "$tool" >/dev/null 2>&1 || { echo "bench: $tool is missing (apt-get install $tool)" >&2; exit 1; }
  done
}

# bench_build <build-dir> <target> <folder>: configures the build folder when it has not been,
# builds the benchmark's executable and sets bin to its path.
bench_build() {
  [ -f "$1/build.ninja" ] || [ -f "$1/Makefile" ] || cmake -S "$root" -B "$1" -G Ninja >/dev/null
  cmake --build "$1" --target "$2" >/dev/null ||
    { echo "bench: cannot build $2 in $1" >&2; exit 1; }
  bin="$1/bench/$3/$2"
}

# bench_target <what> <value> <at most|under|at least> <limit>: one line for a figure held to a
# target, "  <what>: <value> (target <at most|under|at least> <limit>: met|missed)"; a value
# that is no number ("inf", "-") misses. bench/run.sh gathers these lines into its summary.
bench_target() {
  verdict=$(awk -v v="$2" -v op="$3" -v l="$4" 'BEGIN {
    if (v !~ /^-?[0-9.]+([eE][-+]?[0-9]+)?$/) { print "missed"; exit }
    v += 0; l += 0
    ok = op == "at most" ? v <= l : op == "under" ? v < l : v >= l
    print ok ? "met" : "missed"
  }')
  printf '  %s: %s (target %s %s: %s)\n' "$1" "$2" "$3" "$4" "$verdict"
}
