#!/usr/bin/env bash
# Builds grpc-gateway v2 (Go) in front of this server's proto/main.proto, as the yardstick of the
# HTTP front benchmark: the Debian 13 packages (Go 1.24, grpc-gateway 2.20) are downloaded with
# a private apt state and unpacked with dpkg-deb -x under PEER_DIR, so nothing is installed and
# the machine's own sources and dpkg status stay untouched. The gateway's main.go is read from
# the peer folder beside the repository (../shared/peers/grpc-gateway), and the Go code is
# generated from an unchanged copy of proto/; none of it is kept in this repository.
#
# Each step is skipped when its result is already there. On success the last line of output
# is the gateway binary's path; on failure one line says why (details in PEER_DIR/build.log)
# and the exit status is 1.
#
#   bench/http_front/peer/build_grpc_gateway.sh [PEER_DIR]     # default build/front-rel/peer
set -uo pipefail
ROOT=$(cd "$(dirname "$0")/../../.." && pwd)
P=$(realpath -m "${1:-${PEER_DIR:-$ROOT/build/front-rel/peer}}")
# shared/ sits beside the repository; from a git worktree, beside the main checkout.
MAIN_GO=${PEER_MAIN_GO:-$ROOT/../shared/peers/grpc-gateway/main.go}
if [ -z "${PEER_MAIN_GO:-}" ] && [ ! -f "$MAIN_GO" ] && common=$(git -C "$ROOT" rev-parse --path-format=absolute --git-common-dir 2>/dev/null); then
  MAIN_GO=$(dirname "$(dirname "$common")")/shared/peers/grpc-gateway/main.go
fi
LOG=$P/build.log
BIN=$P/gw/bin/gateway
PACKAGES=(golang-1.24-go golang-1.24-src protoc-gen-go protoc-gen-go-grpc
  golang-grpc-gateway golang-github-grpc-ecosystem-grpc-gateway-dev golang-google-grpc-dev golang-google-protobuf-dev
  golang-google-genproto-dev golang-github-golang-protobuf-1-5-dev golang-golang-x-net-dev golang-golang-x-sys-dev
  golang-golang-x-text-dev golang-gopkg-yaml.v3-dev golang-github-google-go-cmp-dev golang-github-rogpeppe-fastuuid-dev
  golang-golang-x-oauth2-dev)

mkdir -p "$P"
: >"$LOG"
fail() {
  echo "grpc-gateway not built: $1 (see $LOG)"
  exit 1
}
command -v protoc >/dev/null || fail "protoc is missing (Debian package protobuf-compiler)"
[ -f "$MAIN_GO" ] || fail "the peer's main.go is not at $MAIN_GO"

# 1. Debian 13 package lists, in a private apt state.
mkdir -p "$P/apt/parts" "$P/apt/lists/partial" "$P/apt/cache" "$P/apt/debs" "$P/root"
touch "$P/apt/status"
A=(-o Dir::Etc::SourceList=/dev/null -o "Dir::Etc::SourceParts=$P/apt/parts" -o "Dir::State::Lists=$P/apt/lists"
  -o "Dir::Cache=$P/apt/cache" -o "Dir::State::status=$P/apt/status" -o Debug::NoLocking=1)
if [ ! -f "$P/apt/parts/trixie.sources" ]; then
  # The machine's own Debian source, first stanza, with the suite changed to trixie.
  awk 'BEGIN{RS="";ORS="\n\n"} NR==1' /etc/apt/sources.list.d/debian.sources |
    sed 's/^Suites:.*/Suites: trixie/' >"$P/apt/parts/trixie.sources.tmp" &&
    [ -s "$P/apt/parts/trixie.sources.tmp" ] || fail "no Debian source in /etc/apt/sources.list.d/debian.sources"
  mv "$P/apt/parts/trixie.sources.tmp" "$P/apt/parts/trixie.sources"
fi
if ! ls "$P/apt/lists/"*trixie*Packages* >/dev/null 2>&1; then
  apt-get "${A[@]}" update >>"$LOG" 2>&1 && ls "$P/apt/lists/"*trixie*Packages* >/dev/null 2>&1 ||
    fail "the Debian 13 package lists cannot be fetched"
fi

# 2. The packages, downloaded, never installed.
if [ ! -f "$P/apt/debs/.complete" ]; then
  (cd "$P/apt/debs" && apt-get "${A[@]}" download "${PACKAGES[@]}") >>"$LOG" 2>&1 ||
    fail "the Debian 13 Go and grpc-gateway packages cannot be downloaded"
  touch "$P/apt/debs/.complete"
fi

# 3. Unpacked side by side under root/.
if [ ! -f "$P/root/.complete" ]; then
  for d in "$P/apt/debs/"*.deb; do dpkg-deb -x "$d" "$P/root" >>"$LOG" 2>&1 || fail "cannot unpack $(basename "$d")"; done
  touch "$P/root/.complete"
fi
B=$P/root/usr/bin
GO_ROOT=$P/root/usr/lib/go-1.24
[ -x "$GO_ROOT/bin/go" ] || fail "no go binary under $GO_ROOT"

# 4. Generated code and the gateway, rebuilt only when proto/ or main.go changed.
stamp=$( (cd "$ROOT" && find proto -name '*.proto' -print0 | sort -z | xargs -0 sha256sum; sha256sum "$MAIN_GO") | sha256sum | cut -d' ' -f1)
if [ -x "$BIN" ] && [ "$(cat "$P/gw/.stamp" 2>/dev/null)" = "$stamp" ]; then
  echo "$BIN"
  exit 0
fi
rm -rf "$P/gw" "$P/proto"
mkdir -p "$P/gw/src/quillmoorgw/cmd/gateway" "$P/gw/src/github.com/grpc-ecosystem/grpc-gateway" "$P/gw/bin"
cp -r "$ROOT/proto" "$P/proto"
cp "$MAIN_GO" "$P/gw/src/quillmoorgw/cmd/gateway/main.go"
M="Mmain.proto=quillmoorgw/pb,Mquillmoor/openapi/options.proto=quillmoorgw/openapipb"
M+=",Mgoogle/api/annotations.proto=google.golang.org/genproto/googleapis/api/annotations"
M+=",Mgoogle/api/http.proto=google.golang.org/genproto/googleapis/api/annotations"
M+=",Mgoogle/api/httpbody.proto=google.golang.org/genproto/googleapis/api/httpbody"
(
  cd "$P/proto" &&
    protoc -I . -I /usr/include --plugin=protoc-gen-go="$B/protoc-gen-go" --go_out="paths=import,$M:$P/gw/src" \
      quillmoor/openapi/options.proto main.proto &&
    protoc -I . -I /usr/include --plugin=protoc-gen-go-grpc="$B/protoc-gen-go-grpc" \
      --go-grpc_out="paths=import,$M:$P/gw/src" main.proto &&
    protoc -I . -I /usr/include --plugin=protoc-gen-grpc-gateway="$B/protoc-gen-grpc-gateway" \
      --grpc-gateway_out="paths=import,$M:$P/gw/src" main.proto
) >>"$LOG" 2>&1 || fail "protoc could not generate the Go code from proto/"
ln -s "$P/root/usr/share/gocode/src/github.com/grpc-ecosystem/grpc-gateway" "$P/gw/src/github.com/grpc-ecosystem/grpc-gateway/v2"
GOROOT=$GO_ROOT PATH=$GO_ROOT/bin:$PATH GOPATH=$P/gw:$P/root/usr/share/gocode GO111MODULE=off GOTOOLCHAIN=local \
  GOPROXY=off GOFLAGS='' GOCACHE=$P/gocache go build -o "$BIN" quillmoorgw/cmd/gateway >>"$LOG" 2>&1 ||
  fail "go build of the gateway failed"
echo "$stamp" >"$P/gw/.stamp"
echo "$BIN"
