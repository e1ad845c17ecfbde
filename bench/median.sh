# Shared by the benchmark scripts: median_of RUNS CLEAN COMMAND... runs
# CLEAN (a shell snippet that removes the last run's outputs) and then the
# command, RUNS times, and prints the median wall time in seconds, or
# "failed" when the command fails.
median_of() {
  local runs=$1 clean=$2 times=() start end
  shift 2
  for _ in $(seq "$runs"); do
    eval "$clean"
    start=$(date +%s.%N)
    "$@" >/dev/null 2>&1 || { echo "failed"; return; }
    end=$(date +%s.%N)
    times+=("$(echo "$end - $start" | bc)")
  done
  printf '%s\n' "${times[@]}" | sort -n | awk '{t[NR]=$1} END {printf "%.3f", t[int((NR+1)/2)]}'
}
