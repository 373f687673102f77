# Stage timing for the CI scripts: `stage <name> <command...>` runs a command and records its wall
# time; the summary is printed when the outermost script exits, the failed stage marked.
# Nested scripts (fuzz-smoke inside test) append to the same record through VYR_STAGES_FILE.

stages_begin() {
  if [[ -n ${VYR_STAGES_FILE:-} && -n ${VYR_STAGES_NESTED:-} ]]; then
    return  # the calling script prints the summary
  fi
  export VYR_STAGES_FILE
  VYR_STAGES_FILE=$(mktemp)
  _stages_start=$(date +%s)
  trap _stages_summary EXIT
}

stage() {
  local name=$1; shift
  local t0 t1 rc=0
  t0=$(date +%s)
  echo "[stage] $name"
  "$@" || rc=$?
  t1=$(date +%s)
  printf '%s\t%d\t%s\n' "$name" $((t1 - t0)) "$([[ $rc == 0 ]] && echo ok || echo "FAILED ($rc)")" >>"$VYR_STAGES_FILE"
  return $rc
}

_stages_fmt() { printf '%d:%02d' $(($1 / 60)) $(($1 % 60)); }

_stages_summary() {
  local rc=$? total=$(( $(date +%s) - _stages_start ))
  echo
  echo "==== stage times (wall, $(nproc) cores) ===="
  while IFS=$'\t' read -r name secs status; do
    printf '  %-22s %8s  %s\n' "$name" "$(_stages_fmt "$secs")" "$status"
  done <"$VYR_STAGES_FILE"
  printf '  %-22s %8s  %s\n' "total" "$(_stages_fmt "$total")" "$([[ $rc == 0 ]] && echo ok || echo "FAILED ($rc)")"
  rm -f "$VYR_STAGES_FILE"
}
