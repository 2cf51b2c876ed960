# shellcheck shell=bash disable=SC2154
# "run.sh compare", sourced by run.sh inside the benchmark's network namespace once the server
# answers on 8090 (server_pid, gateway_pid, CLIENT, SYSTEMS, ANSWERS, CONNS, ROUNDS,
# RUN_SECONDS, WRK_THREADS and median come from there). The front, grpc-gateway and direct gRPC
# take turns at every cell (answer x connections) of every round, the first system rotating
# from round to round, so the three runs of a cell see the same machine; ratios are taken within
# a round, then their median.

GATEWAY_PORT=8091
declare -A PATHS=([ping]=/api/test/ping [terms]=/api/terms)
declare -A METHODS=([ping]=Ping [terms]=GetTerms)
declare -A LABELS=([ping]=Ping [terms]=GetTerms)
read -r -a systems <<<"$SYSTEMS"
read -r -a answers <<<"$ANSWERS"
read -r -a conns_list <<<"$CONNS"
for a in "${answers[@]}"; do [ -n "${PATHS[$a]:-}" ] || { echo "unknown answer '$a' (ping, terms)" >&2; exit 2; }; done
have() { [[ " ${systems[*]} " == *" $1 "* ]]; }

if have peer; then
  "$QM_FRONT_BENCH_GATEWAY" -listen "127.0.0.1:$GATEWAY_PORT" -backend 127.0.0.1:8080 2>"$ROOT/$BUILD/bench-peer.log" &
  gateway_pid=$!  # stopped by run.sh's stop_all
  for ((i = 0; i < 100; i++)); do
    curl -sf -o /dev/null "http://127.0.0.1:$GATEWAY_PORT/api/test/ping" && break
    kill -0 "$gateway_pid" 2>/dev/null || { cat "$ROOT/$BUILD/bench-peer.log" >&2; exit 1; }
    sleep 0.1
  done
  # The comparison is only fair if both send the same document.
  curl -sf -o "$ROOT/$BUILD/bench-terms.front" http://127.0.0.1:8090/api/terms
  curl -sf -o "$ROOT/$BUILD/bench-terms.peer" "http://127.0.0.1:$GATEWAY_PORT/api/terms"
  # protobuf-go puts a space after some commas or not, chosen per binary (on purpose, so that
  # nobody relies on its bytes), so a build of the gateway may differ from the front by that.
  sizes="front $(stat -c %s "$ROOT/$BUILD/bench-terms.front") bytes, grpc-gateway $(stat -c %s "$ROOT/$BUILD/bench-terms.peer") bytes"
  if cmp -s "$ROOT/$BUILD/bench-terms.front" "$ROOT/$BUILD/bench-terms.peer"; then
    echo "GET /api/terms: front and grpc-gateway answers byte-identical ($sizes)"
  elif python3 -c 'import json, sys; a, b = (json.load(open(f, encoding="utf-8")) for f in sys.argv[1:]); sys.exit(a != b)' \
    "$ROOT/$BUILD/bench-terms.front" "$ROOT/$BUILD/bench-terms.peer"; then
    echo "GET /api/terms: front and grpc-gateway answers equal as JSON, differing in whitespace only ($sizes)"
  else
    echo "WARNING: GET /api/terms differs between front and grpc-gateway ($sizes): see $ROOT/$BUILD/bench-terms.{front,peer}"
  fi
fi

# utime + stime of a whole process (all its threads, live and gone), in clock ticks.
ticks() { sed 's/^.*) //' "/proc/$1/stat" | awk '{print $12 + $13}'; }
TICK_US=$((1000000 / $(getconf CLK_TCK)))

# wrk: requests, requests/s, p50 and p99 in µs.
run_wrk_at() {
  local port=$1 path=$2 c=$3 t=$((WRK_THREADS < $3 ? WRK_THREADS : $3))
  wrk -t"$t" -c"$c" -d"${4:-$RUN_SECONDS}s" --latency "http://127.0.0.1:$port$path" | awk '
    function us(v) { if (v ~ /us$/) return v + 0; if (v ~ /ms$/) return v * 1000; if (v ~ /s$/) return v * 1e6; return v }
    /^ +50%/ {p50 = us($2)} /^ +99%/ {p99 = us($2)} /^Requests\/sec:/ {rps = $2} / requests in / {n = $1}
    /Non-2xx/ {bad = 1}
    END { if (bad || !rps) exit 1; printf "%d %.0f %.0f %.0f\n", n, rps, p50, p99 }'
}
# The direct client, with no warm-up of its own (the rounds are preceded by one), so that its
# requests and the CPU read around it cover the same span; a run with a failed call counts as failed.
run_direct_at() {
  "$CLIENT" 127.0.0.1:8080 "$2" "${3:-$RUN_SECONDS}" 0 1 "$1" |
    sed -n 's/^requests=\([0-9]*\) .*rps=\([0-9]*\) p50_us=\([0-9]*\) p99_us=\([0-9]*\) failures=0$/\1 \2 \3 \4/p'
}
# "name ticks" per live thread of a process.
thread_ticks() {
  local t
  for t in /proc/"$1"/task/*; do
    printf '%s %s\n' "$(tr ' ' _ <"$t/comm")" "$(sed 's/^.*) //' "$t/stat" | awk '{print $12 + $13}')"
  done 2>/dev/null
}
# With THREAD_CPU=1: the server's threads during the last run, by name less its number, as the
# number of threads, the share of a core each used and their µs per request together (threads
# that end during the run are left out: the process total above is the figure to quote).
thread_report() {  # BEFORE AFTER SECONDS REQUESTS
  awk -v t="$TICK_US" -v s="$3" -v n="$4" '
    FNR == NR {before[$1] = $2; next}
    {d = $2 - before[$1]; g = $1; sub(/[-_]?[0-9]+$/, "", g); ticks[g] += d; count[g]++}
    END {for (g in ticks) if (ticks[g] * t / n >= 1)
           printf "%s %d×%.0f%% %.0f µs/req\n", g, count[g], 100 * ticks[g] * t / 1e6 / s / count[g], ticks[g] * t / n}' \
    <(echo "$1") <(echo "$2") | sort -t' ' -k3 -rn | paste -sd, | sed 's/,/, /g'
}
# One run of SYSTEM on ANSWER at CONNECTIONS: "requests rps p50 p99 server_us gateway_us".
measure() {
  local sys=$1 answer=$2 c=$3 s0 g0 s1 g1 out th0 th1 t0 t1
  [ -n "${THREAD_CPU:-}" ] && th0=$(thread_ticks "$server_pid") && t0=$(date +%s.%N)
  s0=$(ticks "$server_pid"); g0=$([ -n "$gateway_pid" ] && ticks "$gateway_pid" || echo 0)
  case $sys in
    front) out=$(run_wrk_at 8090 "${PATHS[$answer]}" "$c") ;;
    peer) out=$(run_wrk_at "$GATEWAY_PORT" "${PATHS[$answer]}" "$c") ;;
    direct) out=$(run_direct_at "${METHODS[$answer]}" "$c") ;;
  esac
  s1=$(ticks "$server_pid"); g1=$([ -n "$gateway_pid" ] && ticks "$gateway_pid" || echo 0)
  [ -n "$out" ] || { echo "$sys failed on ${PATHS[$answer]} at $c" >&2; exit 1; }
  if [ -n "${THREAD_CPU:-}" ]; then
    th1=$(thread_ticks "$server_pid") t1=$(date +%s.%N)
    echo "  server threads during $sys, ${LABELS[$answer]} at $c: $(thread_report "$th0" "$th1" \
      "$(awk -v a="$t0" -v b="$t1" 'BEGIN {print b - a}')" "${out%% *}")" >&2
  fi
  awk -v o="$out" -v ds=$((s1 - s0)) -v dg=$((g1 - g0)) -v t="$TICK_US" \
    'BEGIN {split(o, f, " "); printf "%s %.0f %.0f\n", o, ds * t / f[1], dg * t / f[1]}'
}

echo "warm-up"
for a in "${answers[@]}"; do
  for sys in "${systems[@]}"; do
    case $sys in
      front) run_wrk_at 8090 "${PATHS[$a]}" 64 2 >/dev/null ;;
      peer) run_wrk_at "$GATEWAY_PORT" "${PATHS[$a]}" 64 2 >/dev/null ;;
      direct) run_direct_at "${METHODS[$a]}" 64 2 >/dev/null ;;
    esac
  done
done

# What each process burns with no traffic, which weighs on CPU per request at one connection.
s0=$(ticks "$server_pid"); g0=$([ -n "$gateway_pid" ] && ticks "$gateway_pid" || echo 0)
sleep 3
s1=$(ticks "$server_pid"); g1=$([ -n "$gateway_pid" ] && ticks "$gateway_pid" || echo 0)
echo "idle CPU: server $(((s1 - s0) * TICK_US / 30000))%$([ -n "$gateway_pid" ] && echo ", gateway $(((g1 - g0) * TICK_US / 30000))%") of a core"

# Per cell "answer conns": the per-round values, space-separated.
declare -A R_FP R_FD R_PD CPU_F CPU_P CPU_PS CPU_D RPS_F RPS_P RPS_D
ratio() { awk -v a="$1" -v b="$2" 'BEGIN {printf "%.3f", a / b}'; }
n=${#systems[@]}
for ((round = 1; round <= ROUNDS; round++)); do
  for a in "${answers[@]}"; do
    for c in "${conns_list[@]}"; do
      cell="$a $c"
      declare -A rps=()
      line="round $round ${LABELS[$a]} at $c:"
      for ((k = 0; k < n; k++)); do
        sys=${systems[$(((k + round - 1) % n))]}
        out=$(measure "$sys" "$a" "$c") || exit 1
        read -r _ r p50 p99 sus gus <<<"$out"
        rps[$sys]=$r
        case $sys in
          front) CPU_F[$cell]+="$sus "; RPS_F[$cell]+="$r "; cpu="server $sus µs/req" ;;
          peer) CPU_P[$cell]+="$gus "; CPU_PS[$cell]+="$sus "; RPS_P[$cell]+="$r "; cpu="gateway $gus + server $sus µs/req" ;;
          direct) CPU_D[$cell]+="$sus "; RPS_D[$cell]+="$r "; cpu="server $sus µs/req" ;;
        esac
        line+=" | $sys $r req/s p50 $p50 µs p99 $p99 µs, $cpu"
      done
      if have front && have peer; then R_FP[$cell]+="$(ratio "${rps[front]}" "${rps[peer]}") "; fi
      if have front && have direct; then R_FD[$cell]+="$(ratio "${rps[front]}" "${rps[direct]}") "; fi
      if have peer && have direct; then R_PD[$cell]+="$(ratio "${rps[peer]}" "${rps[direct]}") "; fi
      echo "$line"
    done
  done
done

# Median of a cell's values (ratios to two decimals, the rest whole), or "–" when a system
# it needs did not run.
med() {
  local -n values=$1
  local format=%.0f
  [[ $1 == R_* ]] && format=%.2f
  # shellcheck disable=SC2086
  if [ -n "${values[$2]:-}" ]; then printf "$format" "$(median ${values[$2]})"; else echo "–"; fi
}
terms_bytes=$(curl -sf http://127.0.0.1:8090/api/terms | wc -c)
echo
echo "medians of $ROUNDS rounds of ${RUN_SECONDS} s (front = the HTTP front, peer = grpc-gateway, direct = gRPC; GetTerms answers $terms_bytes bytes)"
# table COLUMN... : one row per cell, one column per named array of per-cell values.
table() {
  local a c name cell
  printf '| answer | connections |'; printf ' %s |' "${@#*=}"; echo
  printf '|---|---|'; printf -- '---|%.0s' "$@"; echo
  for a in "${answers[@]}"; do
    for c in "${conns_list[@]}"; do
      cell="$a $c"
      printf '| %s | %s |' "${LABELS[$a]}" "$c"
      for name in "${@%%=*}"; do printf ' %s |' "$(med "$name" "$cell")"; done
      echo
    done
  done
}
table R_FP=front/peer R_FD=front/direct R_PD=peer/direct "CPU_F=front CPU µs/req" "CPU_P=peer CPU µs/req"
echo
table "RPS_F=front req/s" "RPS_P=peer req/s" "RPS_D=direct req/s" "CPU_PS=server CPU µs/req behind peer" \
  "CPU_D=server CPU µs/req direct"

# The goals, each against the median of its per-round ratios.
echo
goal() {  # NAME VALUE OP LIMIT
  [ "$2" = "–" ] && return
  if awk -v v="$2" -v l="$4" -v op="$3" 'BEGIN {exit !(op == ">=" ? v >= l : v <= l)}'; then verdict=met; else verdict=MISSED; fi
  echo "goal $1: $2 (goal $3 $4) $verdict"
}
for a in "${answers[@]}"; do
  for c in "${conns_list[@]}"; do goal "front/peer ${LABELS[$a]} at $c" "$(med R_FP "$a $c")" ">=" 1.2; done
done
for c in 64 256; do goal "front/direct Ping at $c" "$(med R_FD "ping $c")" ">=" 0.8; done
goal "front/direct GetTerms at 64" "$(med R_FD "terms 64")" ">=" 0.6
for c in "${conns_list[@]}"; do goal "front CPU µs per GetTerms answer at $c" "$(med CPU_F "terms $c")" "<=" 250; done
