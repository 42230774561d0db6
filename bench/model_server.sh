# Sourced by the benchmarks that run Keelfold against the fake model.
#
# stop_model_server DIR: stops the model server that Keelfold started for one
# run, and only that one: it runs as "DIR/bin/ollama serve". Keelfold leaves
# its server running after a build; the next run needs its own (another
# reader, another history's log).
stop_model_server() {
  local want="$1/bin/ollama serve " p pids=()
  for p in /proc/[0-9]*; do
    [ "$({ tr '\0' ' ' <"$p/cmdline"; } 2>/dev/null)" = "$want" ] && pids+=("${p#/proc/}")
  done
  [ ${#pids[@]} -gt 0 ] || return 0
  kill -TERM "${pids[@]}" 2>/dev/null || true
  for _ in $(seq 50); do
    kill -0 "${pids[@]}" 2>/dev/null || return 0
    sleep 0.1
  done
  kill -KILL "${pids[@]}" 2>/dev/null || true
}
