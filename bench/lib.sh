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
