#!/usr/bin/env bash
# Installs the Debian packages the build and the tests need; only those missing.
set -euo pipefail

packages=(
  build-essential cmake ninja-build ccache pkg-config git
  libsqlite3-dev nlohmann-json3-dev libfmt-dev libre2-dev
  libcurl4-openssl-dev libcpp-httplib-dev libssl-dev
  libhowardhinnant-date-dev tzdata
  libgtest-dev libgmock-dev libbenchmark-dev wrk stress-ng
  chromium sqlite3
  qt6-base-dev qt6-webengine-dev fonts-noto-color-emoji
  libglib2.0-dev
  xvfb xauth x11-utils trayer dbus-daemon python3 python3-dbus python3-gi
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
# too old for the front end, and must not replace a newer one. The front end
# builds with it, and the tests drive the MCP endpoint with the SDK client
# through node and npm. The browser tests drive Debian's chromium.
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

# Vite 8 does not install under npm 10: below 11, npm updates itself from
# the registry (as root, like the packages above).
npm_min_major=11
npm_recent() {
  [[ "$(npm --version 2>/dev/null || true)" =~ ^([0-9]+)\. ]] && [ "${BASH_REMATCH[1]}" -ge "$npm_min_major" ]
}
if ! npm_recent; then
  echo "npm $(npm --version 2>/dev/null || true) is older than ${npm_min_major}: installing npm@${npm_min_major}"
  sudo_cmd=()
  if [ "$(id -u)" -ne 0 ]; then sudo_cmd=(sudo); fi
  "${sudo_cmd[@]}" npm install -g --no-audit --no-fund "npm@${npm_min_major}"
  hash -r
  if ! npm_recent; then
    echo "quorlane needs npm ${npm_min_major} or later (found $(npm --version 2>/dev/null || true) after npm install -g npm@${npm_min_major})" >&2
    exit 1
  fi
fi
