#!/usr/bin/env bash
# Creates a development signing identity in DIR unless one is already there:
#
#   anchors.pem         the development platform anchor (trust store: LODESTAR_TRUST_ANCHORS=DIR/anchors.pem)
#   anchor.key          its key
#   developer-ca.pem    intermediate that issues team certificates (pass as --chain)
#   developer-ca.key    its key
#   team.pem, team.key  team code-signing certificate, subject OU = the team identifier
#   team-id             that team identifier (ten upper-case letters and digits)
#   platform.pem/.key   the platform's own code-signing certificate (O=Lodestar Platform, no OU,
#                       issued directly by the anchor): satisfies "anchor apple"
#
# usage: make-dev-identity.sh DIR [TEAM_ID]     (TEAM_ID defaults to LDSTRDEV01)
#
# Idempotent: a complete identity (team-id is written last) is left alone.
# For development and tests only; DIR belongs in a build tree, never in git.
set -euo pipefail

if [ $# -lt 1 ] || [ $# -gt 2 ] || [ "$1" = "--help" ]; then
  echo "usage: $0 DIR [TEAM_ID]" >&2
  exit 2
fi
dir=$1
team=${2:-LDSTRDEV01}
if ! [[ $team =~ ^[A-Z0-9]{10}$ ]]; then
  echo "$0: team identifier must be ten upper-case letters or digits: $team" >&2
  exit 2
fi

if [ -f "$dir/team-id" ]; then
  existing=$(cat "$dir/team-id")
  if [ $# -eq 2 ] && [ "$existing" != "$team" ]; then
    echo "$0: $dir already holds team $existing, not $team" >&2
    exit 1
  fi
  exit 0
fi
if [ -d "$dir" ] && [ -n "$(ls -A "$dir")" ]; then
  echo "$0: $dir holds an incomplete identity; remove it and run again" >&2
  exit 1
fi

umask 077
mkdir -p "$dir"
chmod 0700 "$dir"
# Built beside DIR and moved in at the end, so an interrupted run leaves
# DIR empty rather than half made.
work=$(mktemp -d "$dir/.partial.XXXXXX")
trap 'rm -rf "$work"' EXIT

serial() { echo "0x$(openssl rand -hex 8)"; }
newkey() { openssl genpkey -algorithm EC -pkeyopt ec_paramgen_curve:P-256 -out "$1" 2>/dev/null; }

cat >"$work/extensions.cnf" <<'CNF'
[ca]
basicConstraints = critical, CA:TRUE, pathlen:0
keyUsage = critical, keyCertSign, cRLSign
subjectKeyIdentifier = hash
authorityKeyIdentifier = keyid
[leaf]
basicConstraints = critical, CA:FALSE
keyUsage = critical, digitalSignature
extendedKeyUsage = codeSigning
subjectKeyIdentifier = hash
authorityKeyIdentifier = keyid
CNF

# issue NAME SUBJECT ISSUER SECTION DAYS
issue() {
  newkey "$work/$1.key"
  openssl req -new -key "$work/$1.key" -subj "$2" -out "$work/$1.csr"
  openssl x509 -req -in "$work/$1.csr" -CA "$work/$3.pem" -CAkey "$work/$3.key" -set_serial "$(serial)" \
    -days "$5" -sha256 -extfile "$work/extensions.cnf" -extensions "$4" -out "$work/$1.pem" 2>/dev/null
}

newkey "$work/anchor.key"
openssl req -new -x509 -key "$work/anchor.key" -subj "/CN=Lodestar Development Root CA/O=Lodestar Development" \
  -days 3650 -sha256 -set_serial "$(serial)" \
  -addext "basicConstraints=critical,CA:TRUE" -addext "keyUsage=critical,keyCertSign,cRLSign" \
  -out "$work/anchor.pem"
issue developer-ca "/CN=Lodestar Developer Certification Authority/O=Lodestar Development" anchor ca 3650
issue team "/CN=Lodestar Development: $team/OU=$team/O=Lodestar Development Team" developer-ca leaf 825
issue platform "/CN=Lodestar Platform Code Signing/O=Lodestar Platform" anchor leaf 825

mv "$work/anchor.pem" "$work/anchors.pem"
for name in anchors.pem developer-ca.pem team.pem platform.pem; do chmod 0644 "$work/$name"; done
for name in anchor.key developer-ca.key team.key platform.key; do chmod 0600 "$work/$name"; done
for name in anchors.pem anchor.key developer-ca.pem developer-ca.key team.pem team.key platform.pem platform.key; do
  mv "$work/$name" "$dir/$name"
done
echo "$team" >"$dir/team-id.tmp"
chmod 0644 "$dir/team-id.tmp"
mv "$dir/team-id.tmp" "$dir/team-id"
echo "development identity for team $team in $dir"
