# Sourced by the benchmarks that serve over loopback TLS with nginx.
#
# port_free PORT: true when nothing listens on the loopback PORT.
# pick_port [NOT]: prints a free loopback port other than NOT.
# start_loopback_nginx DIR ROOT PKI H1_PORT H2_PORT [LOG]: starts nginx in the
# foreground of a background job, its files in DIR, serving the folder ROOT
# with PKI's server.pem and server.key: HTTP/1.1 on H1_PORT and HTTP/2 on
# H2_PORT (an empty port serves nothing). With LOG, each request is logged
# there as "<status> <bytes sent> <Range asked>"; LISTEN_OPTIONS are added to
# both listen directives (for example "sndbuf=64k"). Two variables the caller may
# set shape the servers further: loopback_nginx_log_format replaces the LOG
# line's format (nginx's log_format text), and loopback_nginx_server_extra is
# added inside both server blocks (locations, say). Waits until both listen and
# sets nginx_pid; the caller stops it.
port_free() { ! (exec 3<>"/dev/tcp/127.0.0.1/$1") 2>/dev/null; }
pick_port() {
  local port
  for _ in $(seq 100); do
    port=$((20000 + RANDOM % 40000))
    if port_free "$port" && [ "$port" != "${1:-}" ]; then
      echo "$port"
      return 0
    fi
  done
  echo "no free loopback port found" >&2
  return 1
}

start_loopback_nginx() {
  local ngx=$1 www=$2 pki=$3 h1_port=$4 h2_port=$5 log=${6:-} listen_options=${7:-} servers="" logging="access_log off;"
  local extra=${loopback_nginx_server_extra:-} format=${loopback_nginx_log_format:-'$status $bytes_sent $http_range'}
  if [ -n "$h1_port" ]; then servers+="  server { listen 127.0.0.1:$h1_port ssl $listen_options; root $www; $extra }"$'\n'; fi
  if [ -n "$h2_port" ]; then servers+="  server { listen 127.0.0.1:$h2_port ssl http2 $listen_options; root $www; $extra }"$'\n'; fi
  if [ -n "$log" ]; then logging="log_format sent '$format'; access_log $log sent;"; fi
  mkdir -p "$ngx/logs" "$ngx/tmp"
  cat >"$ngx/nginx.conf" <<EOF
  # One process that stays in the foreground, so the script owns it by its id.
  daemon off;
  master_process off;
  worker_processes 1;
  pid $ngx/nginx.pid;
  error_log $ngx/logs/error.log warn;
  events { worker_connections 64; }
  http {
    $logging
    client_body_temp_path $ngx/tmp/body;
    proxy_temp_path $ngx/tmp/proxy;
    fastcgi_temp_path $ngx/tmp/fastcgi;
    uwsgi_temp_path $ngx/tmp/uwsgi;
    scgi_temp_path $ngx/tmp/scgi;
    types { }
    default_type application/octet-stream;
    ssl_certificate $pki/server.pem;
    ssl_certificate_key $pki/server.key;
    ssl_protocols TLSv1.2 TLSv1.3;
  $servers}
EOF
  nginx -e "$ngx/logs/error.log" -p "$ngx" -c "$ngx/nginx.conf" &
  nginx_pid=$!
  for _ in $(seq 100); do
    if { [ -z "$h1_port" ] || ! port_free "$h1_port"; } && { [ -z "$h2_port" ] || ! port_free "$h2_port"; }; then
      return 0
    fi
    if ! kill -0 "$nginx_pid" 2>/dev/null; then
      echo "nginx did not start:" >&2
      cat "$ngx/logs/error.log" >&2 || true
      return 1
    fi
    sleep 0.05
  done
}
