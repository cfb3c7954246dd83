#!/usr/bin/env bash
# Signs a built web UI tree for publishing as the npm package vorby-webdist.
#
#   scripts/sign-ui.sh DIST_DIR PRIVATE_KEY_PEM
#
# DIST_DIR is the tree the package carries as package/dist; PRIVATE_KEY_PEM is
# an Ed25519 key made with `openssl genpkey -algorithm ed25519`. Writes
# vorby-ui.sig beside DIST_DIR (it becomes package/vorby-ui.sig, outside the
# served tree): the standard base64 of an Ed25519 signature over the tree's
# manifest, one line per file in byte order of its relative path,
# "<sha256 hex>  <relative path>\n". Prints the public key as the raw 32 bytes
# in standard base64: the value of VORBY_UI_PUBKEY for the programs that are
# to accept this build.
#
# Sign the tree exactly as it is packed: a file npm leaves out of the tarball
# (or one added after signing) makes every vorby refuse the package.
set -euo pipefail

die() {
  echo "sign-ui: $*" >&2
  exit 1
}

[ $# -eq 2 ] || die "usage: sign-ui.sh DIST_DIR PRIVATE_KEY_PEM"
dist=${1%/}
key=$2
[ -d "$dist" ] || die "$dist is not a directory"
[ -f "$dist/index.html" ] || die "$dist has no index.html"
[ -r "$key" ] || die "cannot read $key"

# The manifest names files one per line and as sha256sum prints them: a name
# with a line break or a backslash (which sha256sum escapes) cannot be signed,
# nor can a link or a special file, which the tree on the other side will not hold.
nl=$'\n'
odd=$(find "$dist" \( -name "*$nl*" -o -name '*\\*' -o \( ! -type f ! -type d \) \) -print -quit)
[ -z "$odd" ] ||
  die "cannot sign $odd: only plain files and folders, names without line breaks or backslashes"

work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT
(cd "$dist" && find . -type f | sed 's|^\./||' | LC_ALL=C sort |
  while IFS= read -r f; do sha256sum -- "$f"; done) >"$work/manifest"

openssl pkeyutl -sign -rawin -inkey "$key" -in "$work/manifest" -out "$work/sig" ||
  die "openssl could not sign with $key (an Ed25519 key is needed)"
[ "$(wc -c <"$work/sig")" -eq 64 ] || die "$key is not an Ed25519 key"
sigfile="$(dirname "$dist")/vorby-ui.sig"
printf '%s\n' "$(base64 -w0 "$work/sig")" >"$sigfile"

# An Ed25519 public key in DER (SubjectPublicKeyInfo) ends with the raw 32 bytes.
openssl pkey -in "$key" -pubout -outform DER | tail -c 32 | base64 -w0
echo
