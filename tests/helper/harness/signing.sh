#!/bin/sh
# Makes the signing fixture on the host side: a self-signed code-signing
# certificate, one DLL and one EXE signed with it (SHA-256, with an RFC 3161
# time stamp from a local time-stamp authority when one can be run), a copy
# of the signed EXE changed after signing, an unsigned copy, and the
# expected SHA-256 of each file from sha256sum.
#   signing.sh OUT_DIR DLL EXE
set -eu
here=$(cd "$(dirname "$0")" && pwd)
out=$(realpath -m "$1") dll=$(realpath "$2") exe=$(realpath "$3")
rm -rf "$out"
mkdir -p "$out/keys" "$out/files/with blanks"
cd "$out/keys"
subject="/CN=Pelmo Test Signer/O=Pelmo Fixture"
openssl req -x509 -newkey rsa:2048 -nodes -keyout signer.key -out signer.pem -days 3650 -subj "$subject" \
  -addext "keyUsage=critical,digitalSignature" -addext "extendedKeyUsage=codeSigning" 2>/dev/null
# A time-stamp authority of its own, so the counter-signature's time is known.
openssl req -x509 -newkey rsa:2048 -nodes -keyout tsa.key -out tsa.pem -days 3650 -subj "/CN=Pelmo Test TSA" \
  -addext "keyUsage=critical,digitalSignature" -addext "extendedKeyUsage=critical,timeStamping" 2>/dev/null

files="$out/files"
sign() {
  # $1 input, $2 output; with a time stamp when the local authority answers
  if [ -n "${tsa_url:-}" ]; then
    osslsigncode sign -certs signer.pem -key signer.key -h sha256 -n "Pelmo fixture" -ts "$tsa_url" \
      -in "$1" -out "$2" >/dev/null
  else
    osslsigncode sign -certs signer.pem -key signer.key -h sha256 -n "Pelmo fixture" -in "$1" -out "$2" >/dev/null
  fi
}

tsa_url=
if [ "${PELMO_NO_TSA:-}" = "" ]; then
  port_file="$out/keys/tsa.port"
  python3 "$here/tsa.py" "$out/keys" "$port_file" &
  tsa_pid=$!
  trap 'kill $tsa_pid 2>/dev/null || true' EXIT
  for _ in $(seq 50); do [ -s "$port_file" ] && break; sleep 0.1; done
  [ -s "$port_file" ] && tsa_url="http://127.0.0.1:$(cat "$port_file")/"
fi

# Each signed file's time stamp (UTC), as the authority gave it: "path<TAB>time".
stamp() {
  if [ -n "$tsa_url" ]; then printf '%s\t%s\n' "$1" "$(tail -n 1 timestamps.txt)" >> "$out/stamps.txt"; fi
}
: > "$out/stamps.txt"
sign "$dll" "$files/signed.dll"
stamp signed.dll
sign "$exe" "$files/with blanks/signed app.exe"
stamp "with blanks/signed app.exe"
cp "$files/with blanks/signed app.exe" "$files/tampered.exe"
stamp tampered.exe
# One byte of the DOS stub's text changes: the signature stays whole, the
# file's digest no longer matches it.
printf 'X' | dd of="$files/tampered.exe" bs=1 seek=80 conv=notrunc 2>/dev/null
cp "$exe" "$files/unsigned.exe"
# The DLL again with a time stamp of a summer day, from an authority whose
# clock says July (libfaketime, package faketime): the list must show that day's local hour,
# not the offset of the day the run is made.
faketime_lib=$(ls /usr/lib/*/faketime/libfaketime.so.1 2>/dev/null | head -n 1)
if [ -n "$tsa_url" ] && [ -n "$faketime_lib" ]; then
  mkdir -p "$out/keys/july"
  cp tsa.key tsa.pem "$out/keys/july/"
  july_port="$out/keys/july/tsa.port"
  env FAKETIME='@2026-07-15 10:00:00' LD_PRELOAD="$faketime_lib" python3 "$here/tsa.py" "$out/keys/july" "$july_port" &
  july_pid=$!
  trap 'kill $tsa_pid $july_pid 2>/dev/null || true' EXIT
  for _ in $(seq 50); do [ -s "$july_port" ] && break; sleep 0.1; done
  if [ -s "$july_port" ]; then
    main_url=$tsa_url
    tsa_url="http://127.0.0.1:$(cat "$july_port")/"
    sign "$dll" "$files/july.dll"
    tsa_url=$main_url
    printf '%s\t%s\n' july.dll "$(tail -n 1 "$out/keys/july/timestamps.txt")" >> "$out/stamps.txt"
  fi
  kill $july_pid 2>/dev/null || true
fi
[ -n "$tsa_url" ] && echo "$tsa_url" > "$out/keys/timestamped"
openssl x509 -in signer.pem -noout -subject -nameopt RFC2253 > "$out/keys/subject.txt"
cd "$files"
find . -type f | sort | sed 's|^\./||' | while read -r f; do sha256sum "$f"; done > "$out/sha256sums.txt"
