#!/usr/bin/env bash
# Installs the Debian packages the build and the tests need; only those missing.
set -euo pipefail

packages=(
  build-essential cmake ninja-build ccache pkg-config git
  libsqlite3-dev nlohmann-json3-dev libfmt-dev libre2-dev
  libcurl4-openssl-dev libcpp-httplib-dev libssl-dev
  libhowardhinnant-date-dev tzdata
  libgtest-dev libgmock-dev libbenchmark-dev wrk
)

missing=()
for p in "${packages[@]}"; do
  if ! dpkg-query -W -f='${Status}' "$p" 2>/dev/null | grep -q 'install ok installed'; then
    missing+=("$p")
  fi
done

if [ ${#missing[@]} -gt 0 ]; then
  echo "installing: ${missing[*]}"
  sudo_cmd=()
  if [ "$(id -u)" -ne 0 ]; then sudo_cmd=(sudo); fi
  export DEBIAN_FRONTEND=noninteractive
  "${sudo_cmd[@]}" apt-get update -q
  "${sudo_cmd[@]}" apt-get install -y -q --no-install-recommends "${missing[@]}"
fi

# Node.js comes from the machine, never from here: Debian 12's nodejs is 18,
# too old for the front end, and must not replace a newer one. The tests
# drive the MCP endpoint with the SDK client through node and npm.
node_min_major=20
node_min_minor=19
node_hint="install Node.js ${node_min_major}.${node_min_minor} or later with npm and put it on PATH (not Debian 12's nodejs package, which is 18)"
if ! command -v node >/dev/null 2>&1; then
  echo "quorlane needs Node.js ${node_min_major}.${node_min_minor} or later (node not found): ${node_hint}" >&2
  exit 1
fi
node_version=$(node --version 2>/dev/null || true)
if [[ ! "$node_version" =~ ^v([0-9]+)\.([0-9]+)\. ]]; then
  echo "quorlane needs Node.js ${node_min_major}.${node_min_minor} or later (node --version gave '${node_version}'): ${node_hint}" >&2
  exit 1
fi
node_major=${BASH_REMATCH[1]}
node_minor=${BASH_REMATCH[2]}
if [ "$node_major" -lt "$node_min_major" ] ||
   { [ "$node_major" -eq "$node_min_major" ] && [ "$node_minor" -lt "$node_min_minor" ]; }; then
  echo "quorlane needs Node.js ${node_min_major}.${node_min_minor} or later (found ${node_version#v}): ${node_hint}" >&2
  exit 1
fi
if ! command -v npm >/dev/null 2>&1; then
  echo "quorlane needs npm beside Node.js ${node_version#v} (npm not found): ${node_hint}" >&2
  exit 1
fi
