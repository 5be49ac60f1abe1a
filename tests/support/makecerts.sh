#!/usr/bin/env bash
# Writes a test CA, a server certificate for 127.0.0.1 that it signed, and a
# self-signed certificate for 127.0.0.1 that nobody trusts, into OUTDIR.
set -euo pipefail
out=$1
mkdir -p "$out"
cd "$out"
key=(-newkey ec -pkeyopt ec_paramgen_curve:prime256v1 -nodes)
openssl req -x509 "${key[@]}" -keyout ca.key -out ca.crt -days 2 -subj "/CN=Quorvane Test CA" 2>/dev/null
openssl req "${key[@]}" -keyout server.key -out server.csr -subj "/CN=127.0.0.1" 2>/dev/null
printf 'subjectAltName=IP:127.0.0.1\n' >server.ext
openssl x509 -req -in server.csr -CA ca.crt -CAkey ca.key -CAcreateserial -out server.crt -days 2 \
    -extfile server.ext 2>/dev/null
openssl req -x509 "${key[@]}" -keyout untrusted.key -out untrusted.crt -days 2 -subj "/CN=127.0.0.1" \
    -addext subjectAltName=IP:127.0.0.1 2>/dev/null
