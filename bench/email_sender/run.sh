#!/usr/bin/env bash
# Letters per second over TLS to the local test SMTP server (scripts/services/smtp_sink.mjs)
# from CONCURRENCY concurrent senders, against a floor measured on the same server in the same
# run: Python's ssl + smtplib sending the same letter with the same commands from as many
# processes. Back to back, ROUNDS times; each round also times one session step by step to
# give the share of the TLS handshake. Prints each round and the medians.
#
#   bench/email_sender/run.sh        # ROUNDS=5 RUN_SECONDS=5 CONCURRENCY=16
set -euo pipefail
cd "$(dirname "$0")/../.."
ROOT=$(pwd)
BUILD=${BUILD:-build/mail-rel}
ROUNDS=${ROUNDS:-5}
RUN_SECONDS=${RUN_SECONDS:-5}
CONCURRENCY=${CONCURRENCY:-16}
USER_NAME=bench@mail.example
PASSWORD=bench-pass

# shellcheck source=../../scripts/lib/services.sh
source "$ROOT/scripts/lib/services.sh"

cmake -S . -B "$BUILD" -G Ninja -DCMAKE_BUILD_TYPE=Release -DQUILLMOOR_TESTS=OFF -DQUILLMOOR_BENCH=ON \
  >"$BUILD.configure.log" 2>&1 || { cat "$BUILD.configure.log"; exit 1; }
ninja -C "$BUILD" email_sender_bench >/dev/null

STATE="$ROOT/$BUILD/bench-mail"
rm -rf "$STATE"
mkdir -p "$STATE"
qm_make_ca "$STATE/ca"
export SSL_CERT_FILE="$STATE/ca/ca.pem"

SINK_PID=
cleanup() { if [ -n "$SINK_PID" ]; then kill "$SINK_PID" 2>/dev/null || true; wait "$SINK_PID" 2>/dev/null || true; fi; }
trap cleanup EXIT
# --fast-greeting: no 100 ms pause before the greeting, which would otherwise be most of a letter.
SMTP_SINK_PASSWORD=$PASSWORD node --no-warnings scripts/services/smtp_sink.mjs --fast-greeting --host 127.0.0.1 --port 0 \
  --user "$USER_NAME" --dir "$STATE/letters" --cert "$STATE/ca/server.pem" --key "$STATE/ca/server.key" \
  >"$STATE/sink.out" 2>"$STATE/sink.log" &
SINK_PID=$!
for _ in $(seq 100); do grep -q '^listening ' "$STATE/sink.out" && break; sleep 0.1; done
PORT=$(sed -n 's/^listening //p' "$STATE/sink.out")
[ -n "$PORT" ] || { echo "the SMTP sink did not start:" >&2; cat "$STATE/sink.log" >&2; exit 1; }

BENCH=("$BUILD/bench/email_sender/email_sender_bench" localhost "$PORT" "$USER_NAME" "$PASSWORD")
"${BENCH[@]}" compose "$STATE/letter.eml"

ours=()
floor=()
ratio=()
share=()
for ((round = 1; round <= ROUNDS; round++)); do
  o=$("${BENCH[@]}" send "$CONCURRENCY" "$RUN_SECONDS" | sed -n 's/^letters_per_second //p')
  f=$(/usr/bin/python3 bench/email_sender/floor.py localhost "$PORT" "$USER_NAME" "$PASSWORD" \
        "$STATE/letter.eml" "$CONCURRENCY" "$RUN_SECONDS" | sed -n 's/^letters_per_second //p')
  steps=$("${BENCH[@]}" steps "$CONCURRENCY" "$RUN_SECONDS")
  s=$(sed -n 's/^handshake_share //p' <<<"$steps")
  [ -n "$o" ] && [ -n "$f" ] && [ -n "$s" ] || { echo "a run produced no figure" >&2; exit 1; }
  # Time per letter, ours over the floor's: the goal is at most 1.2.
  r=$(awk -v o="$o" -v f="$f" 'BEGIN {printf "%.3f", f / o}')
  printf 'round %d: sender %.0f letters/s, smtplib %.0f letters/s, time per letter sender/smtplib %.2f, handshake share %.2f (%s)\n' \
    "$round" "$o" "$f" "$r" "$s" "$(sed -n 's/^connect_ms/connect_ms/p' <<<"$steps")"
  ours+=("$o")
  floor+=("$f")
  ratio+=("$r")
  share+=("$s")
  find "$STATE/letters" -type f -delete  # the sink keeps its folder
done

median() { printf '%s\n' "$@" | sort -g | awk '{a[NR] = $1} END {print (NR % 2) ? a[(NR + 1) / 2] : (a[NR / 2] + a[NR / 2 + 1]) / 2}'; }
awk -v o="$(median "${ours[@]}")" -v f="$(median "${floor[@]}")" -v r="$(median "${ratio[@]}")" \
    -v s="$(median "${share[@]}")" -v c="$CONCURRENCY" 'BEGIN {
  printf "median of %d concurrent senders: sender %.0f letters/s, smtplib %.0f letters/s; median time per letter sender/smtplib %.2f (goal <= 1.20); handshake share %.2f\n", c, o, f, r, s
}'
