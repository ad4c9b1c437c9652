# nginx as the benchmarks race it: sendfile, open_file_cache, no access log, the files
# of ROOT served as they lie on disk.
#   . bench/nginx_conf.sh
#   nginx_conf DIR ROOT PORT WORKERS CONNECTIONS [LISTEN_OPTION] [KEEPALIVE_TIMEOUT]
# writes DIR/nginx.conf: WORKERS worker processes of CONNECTIONS connections each, on
# 127.0.0.1:PORT (LISTEN_OPTION such as reuseport), its pid, log and temporary files in DIR.
nginx_conf() {
  local dir=$1 root=$2 port=$3 workers=$4 connections=$5 listen_option=${6:-} keepalive=${7:-}
  cat >"$dir/nginx.conf" <<CONF
worker_processes $workers;
daemon off;
pid $dir/nginx.pid;
error_log $dir/error.log;
events { worker_connections $connections; }
http {
  access_log off;
  sendfile on;
  tcp_nopush on;
  open_file_cache max=1000 inactive=60s;
  keepalive_requests 1000000;
${keepalive:+  keepalive_timeout $keepalive;
}  client_body_temp_path $dir/body;
  proxy_temp_path $dir/proxy;
  fastcgi_temp_path $dir/fastcgi;
  uwsgi_temp_path $dir/uwsgi;
  scgi_temp_path $dir/scgi;
  types { application/octet-stream bin; }
  server {
    listen 127.0.0.1:$port${listen_option:+ $listen_option};
    root $root;
  }
}
CONF
}
