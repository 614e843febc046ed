# Sourced by the scripts that serve over loopback TLS.
#
# make_throwaway_ca DIR NAME DAYS: makes in DIR a certificate authority of that
# name (ca.pem, ca.key) and a server certificate it signs for 127.0.0.1 and
# localhost (server.pem, server.key), both valid for DAYS days. Clients trust
# ca.pem alone, so nothing touches the machine's trust store.
make_throwaway_ca() {
  local pki=$1 name=$2 days=$3
  mkdir -p "$pki"
  openssl req -x509 -newkey rsa:2048 -nodes -days "$days" -subj "/CN=$name" \
    -addext "basicConstraints=critical,CA:TRUE" -addext "keyUsage=critical,keyCertSign,cRLSign" \
    -keyout "$pki/ca.key" -out "$pki/ca.pem" 2>/dev/null
  openssl req -newkey rsa:2048 -nodes -subj "/CN=127.0.0.1" \
    -keyout "$pki/server.key" -out "$pki/server.csr" 2>/dev/null
  printf 'subjectAltName=IP:127.0.0.1,DNS:localhost\nbasicConstraints=CA:FALSE\nextendedKeyUsage=serverAuth\n' \
    >"$pki/server.ext"
  openssl x509 -req -in "$pki/server.csr" -CA "$pki/ca.pem" -CAkey "$pki/ca.key" -CAcreateserial \
    -days "$days" -extfile "$pki/server.ext" -out "$pki/server.pem" 2>/dev/null
}
