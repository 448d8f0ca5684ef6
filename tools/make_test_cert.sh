#!/usr/bin/env bash
# Makes a throw-away certificate authority and a server certificate it signed, for 127.0.0.1, ::1
# and localhost, into DIR: ca.pem (trust this one), server.pem and server.key (give these to the
# server). Valid for 30 days; nothing here is meant to be kept.
set -euo pipefail
dir=${1:?usage: make_test_cert.sh DIR}
mkdir -p "$dir"
cd "$dir"
# Each authority has a name of its own: a bundle that trusts two of them (a test's feed server and
# its collector) finds the right one by name.
name="Quave Test CA $(od -An -N8 -tx1 /dev/urandom | tr -d ' \n')"
openssl req -x509 -newkey rsa:2048 -nodes -days 30 -subj "/CN=$name" \
  -keyout ca.key -out ca.pem -addext "basicConstraints=critical,CA:TRUE" \
  -addext "keyUsage=critical,keyCertSign,cRLSign" 2>/dev/null
openssl req -newkey rsa:2048 -nodes -subj "/CN=localhost" -keyout server.key \
  -out server.csr 2>/dev/null
cat > server.ext <<'EXT'
basicConstraints=CA:FALSE
keyUsage=critical,digitalSignature,keyEncipherment
extendedKeyUsage=serverAuth
subjectAltName=IP:127.0.0.1,IP:::1,DNS:localhost
EXT
openssl x509 -req -in server.csr -CA ca.pem -CAkey ca.key -CAcreateserial -days 30 \
  -extfile server.ext -out server.pem 2>/dev/null
rm -f server.csr server.ext ca.srl
