# Helpers shared by the benchmark scripts of this folder (sourced, not run): building the service,
# a throwaway PostgreSQL cluster, starting and stopping the service, issuing keys, running wrk and
# pgbench and reading their figures. Everything started here is stopped by the EXIT trap, on every
# way out. All load goes to 127.0.0.1.
#
# Settings (environment):
#   KV_BENCH_SECONDS   length of one measurement, in seconds (default 10)
#   KV_BENCH_ROUNDS    rounds of every script's measurements, taken in turn; the figures are the
#                      medians (default 1; 3 or more on a machine shared with other work)
#   KV_BENCH_THREADS   wrk and pgbench threads (default 4)
#   KV_BENCH_CLIENTS   concurrency of the database benchmarks: wrk connections, pgbench clients and
#                      the service's pool size alike (default 16; a multiple of the threads)
#   KV_BENCH_BUILD     build directory of the Release binary (default build-bench)
#   KV_BENCH_BIN       a korvane-api binary to use instead of building one

set -euo pipefail
export LC_ALL=C

bench_dir=$(cd "$(dirname "${BASH_SOURCE[0]}")" && pwd)
root=$(cd "$bench_dir/.." && pwd)
seconds=${KV_BENCH_SECONDS:-10}
rounds=${KV_BENCH_ROUNDS:-1}
threads=${KV_BENCH_THREADS:-4}
clients=${KV_BENCH_CLIENTS:-16}
build=${KV_BENCH_BUILD:-$root/build-bench}
# What the service's io_context runs on: std::thread::hardware_concurrency(), the online CPUs.
cores=$(getconf _NPROCESSORS_ONLN)

work=$(mktemp -d "${TMPDIR:-/tmp}/kv-bench.XXXXXX")
chmod 755 "$work"  # the database server runs as the postgres user and must reach its directory
service_pid=
nginx_pid=
db_started=
helper_pids=()  # further processes a script starts, ended by the trap

cleanup() {
  set +e
  local pid
  for pid in "${helper_pids[@]}"; do
    kill "$pid" 2>/dev/null
    wait "$pid" 2>/dev/null
  done
  [ -n "$service_pid" ] && stop_service
  if [ -n "$nginx_pid" ]; then
    kill -QUIT "$nginx_pid" 2>/dev/null
    wait "$nginx_pid" 2>/dev/null
  fi
  [ -n "$db_started" ] && KV_DB_DIR=$work/pg "$root/scripts/dev-db" stop
  rm -rf "$work"
}
trap cleanup EXIT
trap 'exit 130' INT TERM HUP

log() { printf '%s\n' "$*" >&2; }
die() {
  log "bench: $*"
  exit 1
}
# A line for the summary that bench/run-all collects.
summary() { printf '=> %s\n' "$*"; }

free_port() {
  python3 -c 'import socket; s = socket.socket(); s.bind(("127.0.0.1", 0)); print(s.getsockname()[1])'
}

# Polls until the command succeeds, for at most $1 seconds.
poll() {
  local limit=$1
  shift
  local deadline=$((SECONDS + limit))
  until "$@"; do
    ((SECONDS < deadline)) || return 1
    sleep 0.1
  done
}

# Figures of the rounds: keep NAME stores the last measurement's rate, p50, p99 and CPU per
# request under NAME, NAME.p50, NAME.p99 and NAME.cpu. median NAME is their median over the rounds; median_ratio A B the median
# of the rounds' ratios A/B, each taken from figures measured one right after the other, so that
# load which drifts between rounds cancels out.
declare -A samples
keep() {
  samples[$1]+="$rate "
  samples[$1.p50]+="$p50 "
  samples[$1.p99]+="$p99 "
  samples[$1.cpu]+="${cpu:-0} "
}
values() { tr ' ' '\n' <<<"${samples[$1]}" | grep .; }
median_of() {
  sort -g | awk -v format="$1" '{ v[NR] = $1 }
    END { if (NR == 0) print "n/a"; else printf format, NR % 2 ? v[(NR + 1) / 2] : (v[NR / 2] + v[NR / 2 + 1]) / 2 }'
}
median() { values "$1" | median_of %.2f; }
median_ratio() { paste -d' ' <(values "$1") <(values "$2") | awk '$2 > 0 { print $1 / $2 }' | median_of %.3f; }
# "round r/n: " when there are several rounds.
round_label() { ((rounds == 1)) || printf 'round %d/%d: ' "$round" "$rounds"; }

# Builds korvane-api in Release in directory $1 (configured once, with further CMake options
# after it) and prints the binary's path; $2 names the build in the log files and messages.
build_release_binary() {
  local dir=$1 name=$2
  shift 2
  if [ ! -f "$dir/build.ninja" ]; then
    cmake -S "$root" -B "$dir" -G Ninja -DCMAKE_BUILD_TYPE=Release -DKV_TESTS=OFF "$@" \
      >"$work/configure-$name.log" 2>&1 || {
      cat "$work/configure-$name.log" >&2
      die "configuring $dir failed"
    }
  fi
  cmake --build "$dir" --target korvane-api >"$work/build-$name.log" 2>&1 || {
    tail -40 "$work/build-$name.log" >&2
    die "building korvane-api ($name) failed"
  }
  echo "$dir/src/korvane-api"
}

# The Release binary built with KV_COUNTING=OFF, which counts nothing, in a directory of its own;
# sets uncounted_bin.
build_uncounted() {
  uncounted_bin=$(build_release_binary "${KV_BENCH_BUILD_UNCOUNTED:-$root/build-bench-uncounted}" uncounted -DKV_COUNTING=OFF)
}

# The Release binary, built in its own directory.
build_service() {
  if [ -n "${KV_BENCH_BIN:-}" ]; then
    service_bin=$KV_BENCH_BIN
    return
  fi
  service_bin=$(build_release_binary "$build" service)
}

# The stub embedding server, built with the tests in a Release directory of their own (the one
# bench/run-all builds the Google Benchmark programs in).
build_stub() {
  local tests_build=${KV_BENCH_TESTS_BUILD:-$root/build-bench-tests}
  if [ ! -f "$tests_build/build.ninja" ]; then
    cmake -S "$root" -B "$tests_build" -G Ninja -DCMAKE_BUILD_TYPE=Release >"$work/configure-tests.log" 2>&1 || {
      cat "$work/configure-tests.log" >&2
      die "configuring $tests_build failed"
    }
  fi
  cmake --build "$tests_build" --target stub-embedding-server >"$work/build-stub.log" 2>&1 || {
    tail -40 "$work/build-stub.log" >&2
    die "building stub-embedding-server failed"
  }
  stub_bin=$tests_build/tests/support/stub-embedding-server
}

# Starts a stub of 1024 dimensions on a free port, with the flags given; sets stub_url. The trap
# ends it.
start_stub() {
  local port
  port=$(free_port)
  "$stub_bin" --port "$port" --dim 1024 "$@" >"$work/stub-$port.log" 2>&1 &
  helper_pids+=($!)
  stub_url=http://127.0.0.1:$port
  poll 10 grep -q '^listening' "$work/stub-$port.log" || die "the stub did not start: $(cat "$work/stub-$port.log")"
}

# --- the database -----------------------------------------------------------------------------

dev_db() { KV_DB_DIR=$work/pg KV_DB_PORT=$db_port "$root/scripts/dev-db" "$@"; }
psql_db() { dev_db psql -q -v ON_ERROR_STOP=1 "$@"; }

# A fresh cluster with the chunk table of db/schema.sql, for bench_dim dimensions (default 1024).
start_db() {
  db_port=$(free_port)
  db_started=1
  dev_db start
  db_url=$(dev_db url)
  psql_db -v dim="${bench_dim:-1024}" -f "$root/db/schema.sql"
}

# The generator of bench/recall/points.cpp, built once per script; sets points_bin.
build_points() {
  points_bin=$work/points
  [ -x "$points_bin" ] || g++ -O2 -std=c++20 -o "$points_bin" "$bench_dir/recall/points.cpp" || die "building points failed"
}

# Adds $1 chunks (rows 1 to $1) to collection "bench", all visible to the user "bench", with unit
# vectors of bench_dim dimensions (default 1024; the table's own, db/schema.sql -v dim): $2 the
# intrinsic dimension (0: uniform directions), $3 the noise, $4 the seed of the points (the subspace's is 1), then ANALYZE. The rows go in through
# KV_BENCH_LOAD_JOBS (default 6) binary COPY streams at once, each with its own range of rows and
# seed; sets load_seconds.
load_points() {
  local rows=$1 intrinsic=$2 noise=$3 seed=$4 jobs=${KV_BENCH_LOAD_JOBS:-6} j first count pids=()
  local started=$SECONDS
  build_points
  ((jobs <= rows)) || jobs=1
  for ((j = 0; j < jobs; j++)); do
    first=$((1 + rows * j / jobs))
    count=$((1 + rows * (j + 1) / jobs - first))
    "$points_bin" rows "$count" "${bench_dim:-1024}" "$intrinsic" "$noise" 1 $((seed * 1000 + j)) "$first" |
      psql_db -c "COPY kb_doc_chunks (id, doc_id, chunk_index, collection, content, metadata, embedding) FROM STDIN (FORMAT binary)" >/dev/null &
    pids+=($!)
  done
  for j in "${pids[@]}"; do wait "$j" || die "loading the rows failed"; done
  psql_db -c "ANALYZE kb_doc_chunks"
  load_seconds=$((SECONDS - started))
}

# $1 chunks of uniform random directions (Gaussian components, normalised), as the search and
# scope benchmarks use them.
seed_chunks() { load_points "$1" 0 0 2; }

# The cost per row of exact searches, straight through psql on one core (no parallel workers):
# $1 the rows in the table, then NAME=CONDITION pairs, each the WHERE condition of the service's
# search statement (top_k 10, one query vector). The statements run in turn, KV_BENCH_SCAN_REPEATS
# times (default 5); sets scan_us[NAME] to the median time per row in µs and prints it.
declare -A scan_us
scan_costs() {
  local rows=$1 repeats=${KV_BENCH_SCAN_REPEATS:-5} pair r i
  shift
  local names=() q
  q=$(unit_vectors 1 1024 7)
  {
    echo 'SET max_parallel_workers_per_gather = 0;'
    echo '\timing on'
    for ((r = 0; r < repeats; r++)); do
      for pair in "$@"; do
        echo "SELECT count(*) FROM (SELECT id::text, collection, content, metadata, (embedding <=> :'q') AS score FROM kb_doc_chunks WHERE ${pair#*=} ORDER BY embedding <=> :'q' LIMIT 10) AS s;"
      done
    done
  } | psql_db -At -v q="$q" | awk '/^Time: / { print $2 }' >"$work/scan-times"
  for pair in "$@"; do names+=("${pair%%=*}"); done
  for ((i = 0; i < ${#names[@]}; i++)); do
    scan_us[${names[i]}]=$(awk -v n=$# -v i=$i 'NR % n == (i + 1) % n' "$work/scan-times" |
      median_of %.4f | awk -v rows="$rows" '{ printf "%.2f", $1 * 1000 / rows }')
    printf '  %-56s %8s us per row\n' "exact scan, ${names[i]}" "${scan_us[${names[i]}]}"
  done
}

# Builds db/hnsw.sql's index (variant $2: full, the default, halfvec or bit) over the $1 rows of
# bench_dim dimensions (default 1024) in the table, in parallel (KV_BENCH_HNSW_WORKERS maintenance
# workers, default 7) and in memory: maintenance_work_mem is set to hold the whole graph, about
# 4.8 KB a row at m 16 and 1024 dimensions (the vector's 4 KB, 32 neighbours of 16 bytes at the
# lowest layer, the element), estimated at 4 bytes a dimension and 1 KB a row. Once the graph
# outgrows it the build goes on on disk at a small fraction of the speed. Sets hnsw_seconds,
# hnsw_size (bytes), hnsw_memory (MB) and hnsw_index (its name).
build_hnsw() {
  local rows=$1 variant=${2:-full} workers=${KV_BENCH_HNSW_WORKERS:-7} started
  hnsw_memory=$((rows * (4 * ${bench_dim:-1024} + 1024) / 1048576 + 64))
  case $variant in
    full) hnsw_index=kb_doc_chunks_embedding_hnsw_idx ;;
    *) hnsw_index=kb_doc_chunks_embedding_${variant}_idx ;;
  esac
  started=$(date +%s.%N)
  PGOPTIONS="-c maintenance_work_mem=${hnsw_memory}MB -c max_parallel_maintenance_workers=$workers" \
    psql_db -v index="$variant" -f "$root/db/hnsw.sql"
  hnsw_seconds=$(awk -v s="$started" -v e="$(date +%s.%N)" 'BEGIN { printf "%.1f", e - s }')
  hnsw_size=$(psql_db -At -c "SELECT pg_relation_size('$hnsw_index')")
}

# The hnsw.ef_search the service takes for an unfiltered top 10 through the full index over a
# table of $1 rows (src/kb/search_statement.cpp).
service_ef_search() {
  awk -v n="$1" 'BEGIN { print n <= 0 ? 300 : n <= 20000 ? 100 : n <= 200000 ? 200 : n <= 2000000 ? 300 : 400 }'
}

# The ids of the exact top 10 of every query of $1 (vector literals, one a line) under condition
# $2, one line each, best first.
truth() {
  local q
  while read -r q; do
    printf "SELECT string_agg(id, ',' ORDER BY d, id) FROM (SELECT id::text AS id, embedding <=> '%s' AS d FROM kb_doc_chunks WHERE %s ORDER BY (embedding <=> '%s') + 0 LIMIT 10) s;\n" \
      "$q" "$2" "$q"
  done <"$1" | psql_db -At
}

# Clears dead rows and dirty pages between measurements, so that none inherits the last one's.
settle_db() { psql_db -c 'VACUUM' -c 'CHECKPOINT'; }

# --- the service ------------------------------------------------------------------------------

# Starts the service on a free port; with an argument, over the database with that pool size;
# further arguments NAME=value are added to its environment. With service_cpus set (a taskset
# list), the service runs pinned to those CPUs.
start_service() {
  local pool=${1:-}
  service_port=$(free_port)
  admin_key=bench-admin-$RANDOM$RANDOM
  local env=(PORT="$service_port" ADMIN_API_KEY="$admin_key" EMBEDDING_DIM="${bench_dim:-1024}" "${@:2}")
  [ -n "$pool" ] && env+=(DATABASE_URL="$db_url&pool_max_conns=$pool")
  env "${env[@]}" ${service_cpus:+taskset -c "$service_cpus"} "$service_bin" >"$work/service.log" 2>&1 &
  service_pid=$!
  base=http://127.0.0.1:$service_port
  poll 10 curl -sf -o /dev/null "$base/health" || {
    cat "$work/service.log" >&2
    die "the service did not answer /health within 10 s"
  }
}

# Starts the service as a variant names it ($1: NAME=value words for its environment, bin=PATH for
# another binary than the one built, "-" for neither) with a pool of $2 connections.
start_variant() {
  local words=() env=() word built=$service_bin
  [ "$1" != - ] && read -r -a words <<<"$1"
  for word in "${words[@]}"; do
    if [[ $word == bin=* ]]; then service_bin=${word#bin=}; else env+=("$word"); fi
  done
  start_service "$2" "${env[@]}"
  service_bin=$built
}

# The service's resident set (VmRSS), in KiB.
rss_kib() { awk '/^VmRSS:/ { print $2 }' "/proc/$service_pid/status"; }

stop_service() {
  kill "$service_pid" 2>/dev/null || true
  wait "$service_pid" 2>/dev/null || true
  service_pid=
}

# Issues $1 keys for the user "bench" through the admin API; fills key_texts, key_ids and
# key_hashes (SHA-256 of the key text in hex, what the lookup statement searches for).
issue_keys() {
  key_texts=() key_ids=() key_hashes=()
  local i answer
  for ((i = 0; i < $1; i++)); do
    answer=$(curl -sf -X POST "$base/admin/api-keys" -H "X-ADMIN-API-KEY: $admin_key" \
      -d "{\"label\":\"bench $i\",\"permissions_users\":[\"bench\"]}") || die "issuing a key failed"
    key_texts+=("$(json_get "$answer" api_key)")
    key_ids+=("$(json_get "$answer" key.id)")
    key_hashes+=("$(printf '%s' "${key_texts[i]}" | sha256sum | cut -d' ' -f1)")
  done
}

# The member at a dotted path of a JSON text.
json_get() {
  python3 -c 'import json, sys
v = json.loads(sys.argv[1])
for k in sys.argv[2].split("."): v = v[k]
print(v)' "$1" "$2"
}

# $1 random unit vectors of $2 components, one vector literal per line, each component written as
# the service writes it ("%.8f"); the literal is a JSON array too. Seeded by $3.
unit_vectors() {
  python3 - "$1" "$2" "$3" <<'EOF'
import math, random, sys
count, dim, seed = map(int, sys.argv[1:])
rng = random.Random(seed)
for _ in range(count):
    v = [rng.gauss(0, 1) for _ in range(dim)]
    norm = math.sqrt(sum(x * x for x in v))
    print("[" + ",".join("%.8f" % (x / norm) for x in v) + "]")
EOF
}

# --- load: wrk --------------------------------------------------------------------------------

# Writes a raw HTTP request for bench/wrk.lua into directory $1 as file $2:
# method, path, key (may be empty), body (may be empty).
write_request() {
  local dir=$1 n=$2 method=$3 path=$4 key=$5 body=$6
  mkdir -p "$dir"
  {
    printf '%s %s HTTP/1.1\r\nHost: 127.0.0.1\r\n' "$method" "$path"
    [ -n "$key" ] && printf 'X-API-KEY: %s\r\n' "$key"
    [ -n "$body" ] && printf 'Content-Type: application/json\r\nContent-Length: %d\r\n' "${#body}"
    printf '\r\n%s' "$body"
  } >"$dir/$n"
}

# CPU time (user and system, all threads) that the processes $@ have used, in clock ticks.
cpu_ticks() {
  local pid total=0
  for pid in "$@"; do
    total=$((total + $(awk '{ print $14 + $15 }' "/proc/$pid/stat")))
  done
  echo "$total"
}

# Runs wrk for one measurement: label, url, requests directory (or "-" for a plain GET),
# connections, and the server's processes (default: the service). Sets rate (requests/s), p50,
# p99 (ms), answers (all responses), non2xx and cpu (the server's CPU µs per request); prints one
# line. CPU per request shows the server's own cost apart from the machine's other load.
run_wrk() {
  local label=$1 url=$2 requests=$3 conns=$4 out=$work/wrk.out
  local pids lua=() before
  read -r -a pids <<<"${5:-$service_pid}"
  [ "$requests" != - ] && lua=(-s "$bench_dir/wrk.lua")
  before=$(cpu_ticks "${pids[@]}")
  # Answers slower than the measurement (exact searches over a million rows) still count.
  KV_WRK_REQUESTS=$requests wrk -t"$threads" -c"$conns" -d"${seconds}s" --timeout "$((seconds > 30 ? seconds : 30))s" --latency \
    "${lua[@]}" "$url" >"$out" 2>&1 || {
    cat "$out" >&2
    die "wrk failed"
  }
  local ticks=$(($(cpu_ticks "${pids[@]}") - before))
  rate=$(awk '/^Requests\/sec:/ { print $2 }' "$out")
  answers=$(awk '/requests in/ { print $1 }' "$out")
  cpu=$(awk -v t="$ticks" -v hz="$(getconf CLK_TCK)" -v n="$answers" 'BEGIN { printf "%.1f", (n > 0) ? t / hz * 1e6 / n : 0 }')
  non2xx=$(awk '/Non-2xx or 3xx responses:/ { print $NF }' "$out")
  non2xx=${non2xx:-0}
  local errors
  errors=$(awk '/Socket errors:/ { sub(/.*Socket errors: /, ""); print }' "$out")
  p50=$(wrk_ms 50%) p99=$(wrk_ms 99%)
  printf '  %-56s %10.1f req/s   p50 %8.2f ms   p99 %8.2f ms   CPU %7.1f us/req%s\n' "$(round_label)$label" \
    "$rate" "$p50" "$p99" "$cpu" "${errors:+   socket errors: $errors}"
}

# A latency percentile of the last wrk run, in milliseconds.
wrk_ms() {
  awk -v p="$1" '$1 == p {
    v = $2; u = v; sub(/[0-9.]+/, "", u); sub(/[a-z]+$/, "", v)
    if (u == "us") v /= 1000; else if (u == "s") v *= 1000; else if (u == "m") v *= 60000
    printf "%.3f", v }' "$work/wrk.out"
}

# --- load: pgbench ----------------------------------------------------------------------------

# A pgbench variable for -D: in simple mode pgbench pastes values into the statement text, so a
# text value needs its quotes there; in the other modes it travels as a parameter.
pgvar() {
  if [ "$mode" = simple ]; then
    printf "%s='%s'" "$1" "${2//\'/\'\'}"
  else
    printf '%s=%s' "$1" "$2"
  fi
}

# Runs pgbench for one measurement: label, then pgbench arguments (-M, -f, -D ...). Sets rate
# (transactions/s), p50, p99 (ms); prints one line. Transactions are logged for the percentiles.
run_pgbench() {
  local label=$1
  shift
  local out=$work/pgbench.out logs=$work/pgbench-log
  rm -rf "$logs"
  mkdir -p "$logs"
  (cd "$logs" && pgbench -n -h 127.0.0.1 -p "$db_port" -U postgres -c "$clients" -j "$threads" \
    -T "$seconds" -l "$@" postgres) >"$out" 2>&1 || {
    tail -20 "$out" >&2
    die "pgbench failed"
  }
  rate=$(awk '/^tps = / { print $3 }' "$out")
  local failed
  failed=$(awk '/number of failed transactions:/ { print $5; exit }' "$out")
  [ "${failed:-0}" = 0 ] || die "pgbench: $failed failed transactions"
  read -r p50 p99 < <(cat "$logs"/pgbench_log.* | awk '{ print $3 / 1000 }' | sort -g |
    awk '{ v[NR] = $1 } END { printf "%.3f %.3f\n", v[int(NR * 0.50) + 1], v[int(NR * 0.99) + 1] }')
  printf '  %-56s %10.1f tx/s    p50 %8.2f ms   p99 %8.2f ms\n' "$(round_label)$label" "$rate" "$p50" "$p99"
}

# Writes pgbench script $2 for variant $1 from the template on standard input, where {k} stands
# for the variant's number in variable names (:hash_{k} becomes :hash_3).
write_script() { sed "s/{k}/$1/g" >"$2"; }
