#!/bin/sh
# Runs a Lua test script against redis-server instances started for it on loopback:
#   REDIS_PORT, REDIS_SOCKET     a server on a free TCP port that also listens on a unix socket
#   REDIS_AUTH_PORT              a server on another free port that requires REDIS_PASSWORD
# The servers are stopped when the script ends; its exit status is the script's.
#
# Usage: run_with_redis.sh LUA REDIS_SERVER REDIS_CLI SCRIPT
set -eu

lua=$1
server=$2
cli=$3
script=$4

workdir=$(mktemp -d)
pids=""

cleanup() {
  for pid in $pids; do
    kill "$pid" 2>/dev/null || true
    wait "$pid" 2>/dev/null || true
  done
  rm -rf "$workdir"
}
trap cleanup EXIT
trap 'exit 1' HUP INT TERM

free_port() {
  "$lua" -e 'local socket = require("socket")
    local listener = assert(socket.bind("127.0.0.1", 0))
    local _, port = listener:getsockname()
    listener:close()
    print(port)'
}

# start_server NAME PASSWORD [ARG...]: starts redis-server on a free port with the given
# extra arguments and sets $port once it answers PING. Retries with another port when the
# chosen one was taken in the meantime.
start_server() {
  name=$1
  password=$2
  shift 2
  for attempt in 1 2 3 4 5; do
    port=$(free_port)
    "$server" --port "$port" --bind 127.0.0.1 --save '' --appendonly no --daemonize no \
      --dir "$workdir" "$@" >"$workdir/$name.log" 2>&1 &
    pid=$!
    pids="$pids $pid"
    polls=0
    while kill -0 "$pid" 2>/dev/null && [ "$polls" -lt 300 ]; do
      reply=$("$cli" -p "$port" --no-auth-warning ${password:+-a "$password"} ping \
        2>/dev/null || true)
      [ "$reply" = PONG ] && return 0
      polls=$((polls + 1))
      sleep 0.1
    done
    kill "$pid" 2>/dev/null || true
    wait "$pid" 2>/dev/null || true
    echo "redis-server ($name, attempt $attempt) did not answer on port $port:" >&2
    cat "$workdir/$name.log" >&2
  done
  exit 1
}

start_server main "" --unixsocket "$workdir/redis.sock" --unixsocketperm 700
main_port=$port
start_server auth secret-password --requirepass secret-password
auth_port=$port

status=0
REDIS_PORT=$main_port REDIS_SOCKET=$workdir/redis.sock \
  REDIS_AUTH_PORT=$auth_port REDIS_PASSWORD=secret-password \
  "$lua" "$script" || status=$?
exit "$status"
