#!/usr/bin/env bash
# Signs a built web UI tree for publishing as the npm package vorby-webdist.
#
#   scripts/sign-ui.sh DIST_DIR PRIVATE_KEY_PEM VERSION
#
# DIST_DIR is the tree the package carries as package/dist; PRIVATE_KEY_PEM is
# an Ed25519 key made with `openssl genpkey -algorithm ed25519`; VERSION is the
# version the package is published as (its package.json "version"). Writes
# vorby-ui.sig beside DIST_DIR (it becomes package/vorby-ui.sig, outside the
# served tree), four lines:
#
#   vorby-ui-sig 2
#   package vorby-webdist
#   version VERSION
#   <standard base64 of an Ed25519 signature>
#
# The signature covers the first three lines followed by the tree's manifest,
# one line per file in byte order of its relative path,
# "<sha256 hex>  <relative path>\n". Prints the public key as the raw 32 bytes
# in standard base64: the value of VORBY_UI_PUBKEY for the programs that are
# to accept this build.
#
# Sign the tree exactly as it is packed, under the version it is published as:
# a file npm leaves out of the tarball (or one added after signing), or the
# build published under another version, makes every vorby refuse the package.
set -euo pipefail

die() {
  echo "sign-ui: $*" >&2
  exit 1
}

[ $# -eq 3 ] || die "usage: sign-ui.sh DIST_DIR PRIVATE_KEY_PEM VERSION"
dist=${1%/}
key=$2
version=$3
[[ $version =~ ^[0-9A-Za-z.+-]+$ ]] || die "version \"$version\" is not a version"
[ -d "$dist" ] || die "$dist is not a directory"
[ -f "$dist/index.html" ] || die "$dist has no index.html"
[ -r "$key" ] || die "cannot read $key"

# The manifest names files one per line and as sha256sum prints them: a name
# with a control character (a line break could forge a line) or a backslash
# (which sha256sum escapes) cannot be signed, nor can a link or a special file,
# which the tree on the other side will not hold.
odd=$(LC_ALL=C find "$dist" \( -name '*[[:cntrl:]]*' -o -name '*\\*' -o \( ! -type f ! -type d \) \) \
  -print -quit)
[ -z "$odd" ] ||
  die "cannot sign ${odd@Q}: only plain files and folders, names without control characters or backslashes"

work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT
header="vorby-ui-sig 2
package vorby-webdist
version $version"
{
  printf '%s\n' "$header"
  (cd "$dist" && find . -type f | sed 's|^\./||' | LC_ALL=C sort |
    while IFS= read -r f; do sha256sum -- "$f"; done)
} >"$work/signed"

openssl pkeyutl -sign -rawin -inkey "$key" -in "$work/signed" -out "$work/sig" ||
  die "openssl could not sign with $key (an Ed25519 key is needed)"
[ "$(wc -c <"$work/sig")" -eq 64 ] || die "$key is not an Ed25519 key"
sigfile="$(dirname "$dist")/vorby-ui.sig"
printf '%s\n%s\n' "$header" "$(base64 -w0 "$work/sig")" >"$sigfile"

# An Ed25519 public key in DER (SubjectPublicKeyInfo) ends with the raw 32 bytes.
openssl pkey -in "$key" -pubout -outform DER | tail -c 32 | base64 -w0
echo
