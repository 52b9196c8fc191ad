#!/usr/bin/env bash
# example_fetch.sh FETCH_FOLDER: runs the example application, as built against the installed
# package, against the Apache fixture (SELVARKIT_APACHE_DIR) over https with Digest. It must
# fetch every file of a folder whole and leave its subfolder alone; for a file the server
# refuses it must fail, keep the local file of that name as it was, and leave nothing partial.
source "$(dirname "${BASH_SOURCE[0]}")/../support/servers/common.sh"

exe=$1
[[ -x $exe ]] || die "no example at $exe (the install test builds it)"
[[ -f ${SELVARKIT_APACHE_DIR:-}/server.env ]] || die "SELVARKIT_APACHE_DIR names no running Apache fixture"
source "$SELVARKIT_APACHE_DIR/server.env"

name=example-$$-$RANDOM
remote=$APACHE_DOCUMENT_ROOT/digest/$name
work=$(mktemp -d)
trap 'rm -rf -- "$remote" "$work"' EXIT
mkdir -p "$remote/sub" "$work/out"
head -c 3145728 /dev/urandom >"$remote/big.bin"
printf 'one\n' >"$remote/plain.txt"
printf 'two\n' >"$remote/with space é.txt"
printf 'inner\n' >"$remote/sub/inner.txt"
chmod -R a+rX "$remote"

fetch() {
  SELVAR_PASSWORD=$APACHE_DIGEST_PASSWORD "$exe" "$APACHE_HTTPS_URL/digest/$name/" "$work/out" \
    --user "$APACHE_DIGEST_USER" --ca-file "$APACHE_CA_FILE" >"$work/log" 2>&1
}
show() { cat "$work/log" >&2; die "$@"; }
files=(big.bin plain.txt "with space é.txt")

fetch || show "the example failed"
for f in "${files[@]}"; do cmp -s "$remote/$f" "$work/out/$f" || show "$f did not arrive whole"; done
[[ $(ls -A "$work/out" | wc -l) -eq 3 ]] || show "fetched more than the three files: $(ls -A "$work/out")"
grep -qx '3 file(s), 0 failed' "$work/log" || show "unexpected summary"

# The server cannot read plain.txt any more: its GET gets 403 while the listing still shows it.
chmod 000 "$remote/plain.txt"
printf 'the local copy\n' >"$work/out/plain.txt"
rc=0
fetch || rc=$?
[[ $rc -eq 1 ]] || show "wanted exit 1 for a refused file, got $rc"
[[ $(<"$work/out/plain.txt") == 'the local copy' ]] || show "the refused download changed the local file"
[[ $(ls -A "$work/out" | wc -l) -eq 3 ]] || show "something was left beside the files: $(ls -A "$work/out")"
grep -q '^failed  plain.txt: HTTP 403' "$work/log" || show "the refusal was not reported"
cmp -s "$remote/big.bin" "$work/out/big.bin" || show "big.bin did not arrive whole the second time"
say "example fetched the folder and kept the local file when the server refused one"
