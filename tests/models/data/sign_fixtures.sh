#!/usr/bin/env bash
# Signs every list fixture the way the maker signs models.json: Ed25519 over
# "VELTO-MODELS-V1\n" followed by the list bytes, written as 128 hex digits.
# Run with a test key (never the product key); without an argument a fresh key is
# made and thrown away, and test_public_key.hex is rewritten to match. A second
# argument names another fixture folder (holding lists/) to sign instead of this one.
set -euo pipefail
here="${2:-$(cd "$(dirname "$0")" && pwd)}"
work="$(mktemp -d)"
trap 'rm -rf "$work"' EXIT
key="${1:-}"
if [ -z "$key" ]; then
  key="$work/key.pem"
  openssl genpkey -algorithm ed25519 -out "$key"
fi
openssl pkey -in "$key" -pubout -outform DER | tail -c 32 | xxd -p -c 64 > "$here/test_public_key.hex"
for list in "$here"/lists/*.json; do
  printf 'VELTO-MODELS-V1\n' > "$work/message"
  cat "$list" >> "$work/message"
  openssl pkeyutl -sign -rawin -inkey "$key" -in "$work/message" -out "$work/sig"
  xxd -p -c 128 "$work/sig" | tr -d '\n' > "$list.sig"
done
