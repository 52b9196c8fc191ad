# tour-steps.sh: the step bookkeeping both tours of `./run demo` share (sourced, not run).
# A tour calls title for each step, verdict or expect for each check, and reads `failures`
# at the end; indent shows a command's output.

steps=0 failures=()

indent() {  # at most 14 lines of a text, indented
  local body=$1 count
  [[ -n $body ]] || return 0
  count=$(printf '%s\n' "$body" | wc -l)
  printf '%s\n' "$body" | head -n 14 | sed 's/^/       | /'
  ((count <= 14)) || printf '       | ... (%d more lines)\n' $((count - 14))
}

title() {
  steps=$((steps + 1))
  printf '\n[%2d] %s\n' "$steps" "$1"
}

# verdict OK TEXT: one outcome line; a failure is remembered for the summary.
verdict() {
  if [[ $1 == ok ]]; then
    printf '     ok: %s\n' "$2"
  else
    printf '     FAILED: %s\n' "$2"
    failures+=("[$steps] $2")
  fi
}

# expect TEXT COMMAND...: a check of the current step.
expect() {
  local text=$1
  shift
  if "$@" >/dev/null 2>&1; then verdict ok "$text"; else verdict failed "$text"; fi
}

has() { grep -qF -- "$2" <<<"$1"; }
sha() { sha256sum "$1" | cut -c1-16; }
