# shellcheck shell=bash disable=SC2154
# "run.sh memory", sourced by run.sh inside the benchmark's network namespace (ROOT, BUILD,
# SERVER, JEMALLOC and ROUNDS come from there) before any server is started. Every round starts the
# server once per allocator in ALLOCATORS, the first one rotating from round to round, and runs
# memory_probe.py against it (idle connections, parallel large uploads against the body budget,
# one large body against another client's Ping, a rate check); then prints the medians per
# allocator as tables.
#
#   glibc        glibc's malloc as it is
#   glibc-tuned  GLIBC_TUNABLES with fixed mmap and trim thresholds of 1 MiB (large bodies are
#                mapped and unmapped, the heap's top given back past 1 MiB)
#   glibc-trim   glibc with malloc_trim(0) once a second (an LD_PRELOAD shim built here)
#   jemalloc     Debian's libjemalloc2 by LD_PRELOAD, default settings
#   jemalloc-bg  the same with MALLOC_CONF=background_thread:true (purging while idle)
#   mimalloc     Debian's libmimalloc2.0 by LD_PRELOAD
#   linked       the server as built (JEMALLOC=ON: jemalloc linked, with its background thread)
if [ "$JEMALLOC" = ON ]; then
  ALLOCATORS=${ALLOCATORS:-linked}
else
  ALLOCATORS=${ALLOCATORS:-glibc glibc-tuned glibc-trim jemalloc jemalloc-bg mimalloc}
fi
BODY_BUDGET_MIB=${BODY_BUDGET_MIB:-512}
LIBS=/usr/lib/x86_64-linux-gnu
STATE="$ROOT/$BUILD/bench-state"
mkdir -p "$STATE"
cat >"$STATE/trim_shim.c" <<'C'
#include <malloc.h>
#include <pthread.h>
#include <unistd.h>
static void* trim(void* arg) {
  (void)arg;
  for (;;) {
    sleep(1);
    malloc_trim(0);
  }
  return 0;
}
__attribute__((constructor)) static void start(void) {
  pthread_t t;
  if (pthread_create(&t, 0, trim, 0) == 0) pthread_detach(t);
}
C
cc -O2 -shared -fPIC -o "$STATE/trim_shim.so" "$STATE/trim_shim.c" -lpthread

# The environment of the server for an allocator, or nothing (and a message) when it is missing.
allocator_env() {
  case $1 in
    glibc | linked) echo "QM_ALLOCATOR=$1" ;;  # nothing to change
    glibc-tuned) echo "GLIBC_TUNABLES=glibc.malloc.mmap_threshold=1048576:glibc.malloc.trim_threshold=1048576" ;;
    glibc-trim) echo "LD_PRELOAD=$STATE/trim_shim.so" ;;
    jemalloc | jemalloc-bg)
      [ -e "$LIBS/libjemalloc.so.2" ] || { echo "$1: $LIBS/libjemalloc.so.2 is missing (apt-get install libjemalloc2)" >&2; return 1; }
      echo "LD_PRELOAD=$LIBS/libjemalloc.so.2"
      if [ "$1" = jemalloc-bg ]; then echo "MALLOC_CONF=background_thread:true"; fi
      ;;
    mimalloc)
      [ -e "$LIBS/libmimalloc.so.2" ] || { echo "$1: $LIBS/libmimalloc.so.2 is missing (apt-get install libmimalloc2.0)" >&2; return 1; }
      echo "LD_PRELOAD=$LIBS/libmimalloc.so.2"
      ;;
    *) echo "unknown allocator '$1'" >&2; return 1 ;;
  esac
}

read -r -a allocators <<<"$ALLOCATORS"
results="$STATE/memory.jsonl"
: >"$results"
for ((round = 1; round <= ROUNDS; round++)); do
  for ((i = 0; i < ${#allocators[@]}; i++)); do
    a=${allocators[$(((i + round - 1) % ${#allocators[@]}))]}
    settings=$(allocator_env "$a") || continue
    # For the server alone: the probe runs on the ordinary allocator.
    line=$(SERVER_ENV="$settings"$'\n'"HTTP_BODY_BUDGET=$((BODY_BUDGET_MIB << 20))" SERVER_LOG="$ROOT/$BUILD/bench-server.log" \
      python3 "$ROOT/bench/http_front/memory_probe.py" run "$SERVER") || { echo "round $round, $a: the probe failed" >&2; continue; }
    echo "round $round, $a: $line"
    echo "{\"allocator\": \"$a\", \"round\": $round, \"result\": $line}" >>"$results"
  done
done
python3 "$ROOT/bench/http_front/memory_probe.py" summary "$results" "$BODY_BUDGET_MIB"
