#!/usr/bin/env bash
# Checks the systemd unit with systemd's own verifier, pointed at the built
# server and the example settings: any warning fails.
# Usage: verify_unit.sh <corvane-lambda-server binary>
set -euo pipefail
here=$(cd "$(dirname "$0")" && pwd)
binary=$(realpath "$1")
scratch=$(mktemp -d)
trap 'rm -rf "$scratch"' EXIT
sed -e "s|^ExecStart=/usr/local/bin/corvane-lambda-server|ExecStart=$binary|" \
    -e "s|^EnvironmentFile=/etc/corvane/lambda-server.env|EnvironmentFile=$here/lambda-server.env.example|" \
    "$here/corvane-lambda-server.service" >"$scratch/corvane-lambda-server.service"
grep -q "^ExecStart=$binary --systemd$" "$scratch/corvane-lambda-server.service"
output=$(systemd-analyze verify --man=no "$scratch/corvane-lambda-server.service" 2>&1)
if [ -n "$output" ]; then
  printf '%s\n' "$output" >&2
  exit 1
fi
