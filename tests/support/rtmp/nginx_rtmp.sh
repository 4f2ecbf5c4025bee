#!/usr/bin/env bash
# nginx_rtmp.sh start|stop <state-file>
# Starts nginx with its RTMP module in the foreground (its own prefix and configuration, a free
# loopback port, recording on) and writes "port=", "record_dir=", "prefix=" and "pid=" lines to the
# state file that the tests read; stop ends that nginx (by the pid it wrote) and removes its prefix.
set -euo pipefail

action="${1:-}"
state="${2:-}"
if [[ -z "$action" || -z "$state" ]]; then
  echo "usage: $0 start|stop <state-file>" >&2
  exit 2
fi
module=/usr/lib/nginx/modules/ngx_rtmp_module.so

read_state() {
  local key="$1"
  [[ -f "$state" ]] || return 0
  sed -n "s/^${key}=//p" "$state" | head -n 1
}

stop_nginx() {
  local pid prefix
  pid="$(read_state pid)"
  prefix="$(read_state prefix)"
  if [[ -n "$pid" ]] && kill -0 "$pid" 2>/dev/null; then
    kill -TERM "$pid" 2>/dev/null || true
    for _ in $(seq 1 100); do
      kill -0 "$pid" 2>/dev/null || break
      sleep 0.05
    done
    kill -0 "$pid" 2>/dev/null && kill -KILL "$pid" 2>/dev/null || true
  fi
  if [[ -n "$prefix" && -d "$prefix" && "$prefix" == */trv-nginx-rtmp.* ]]; then
    rm -rf "$prefix"
  fi
  rm -f "$state"
}

port_accepts() {
  (exec 3<>"/dev/tcp/127.0.0.1/$1") 2>/dev/null
}

start_nginx() {
  if [[ ! -f "$module" ]]; then
    echo "nginx RTMP module not found at $module" >&2
    exit 1
  fi
  stop_nginx
  mkdir -p "$(dirname "$state")"
  local prefix
  prefix="$(mktemp -d "${TMPDIR:-/tmp}/trv-nginx-rtmp.XXXXXX")"
  # Workers run as an unprivileged user when started as root: they must reach and write the
  # record folder.
  chmod 755 "$prefix"
  mkdir -p "$prefix/logs" "$prefix/record" "$prefix/conf"
  chmod 777 "$prefix/record"
  local user_line=""
  if [[ "$(id -u)" == "0" ]]; then
    user_line="user nobody $(id -gn nobody 2>/dev/null || echo nogroup);"
  fi

  local attempt port pid
  for attempt in $(seq 1 20); do
    port=$(( 20000 + (RANDOM * 32768 + RANDOM) % 40000 ))
    port_accepts "$port" && continue
    cat > "$prefix/conf/nginx.conf" <<CONF
load_module $module;
daemon off;
master_process on;
$user_line
worker_processes 1;
error_log $prefix/logs/error.log info;
pid $prefix/logs/nginx.pid;
events { worker_connections 256; }
rtmp {
  server {
    listen 127.0.0.1:$port;
    chunk_size 4096;
    application live {
      live on;
      record all;
      record_path $prefix/record;
      record_unique off;
      exec_record_done /usr/bin/touch \$path.done;
    }
  }
}
CONF
    setsid nginx -p "$prefix" -c "$prefix/conf/nginx.conf" -e "$prefix/logs/error.log" \
      </dev/null >"$prefix/logs/stdout.log" 2>&1 &
    pid=$!
    # Wait for the port to accept, or for nginx to give up (port taken, bad configuration).
    for _ in $(seq 1 200); do
      if port_accepts "$port"; then
        [[ -s "$prefix/logs/nginx.pid" ]] && pid="$(cat "$prefix/logs/nginx.pid")"
        printf 'port=%s\nrecord_dir=%s\nprefix=%s\npid=%s\n' "$port" "$prefix/record" "$prefix" "$pid" > "$state.tmp"
        mv "$state.tmp" "$state"
        echo "nginx RTMP on 127.0.0.1:$port (pid $pid, prefix $prefix)"
        return 0
      fi
      kill -0 "$pid" 2>/dev/null || break
      sleep 0.05
    done
    kill -TERM "$pid" 2>/dev/null || true
    wait "$pid" 2>/dev/null || true
  done
  echo "could not start nginx; last log:" >&2
  cat "$prefix/logs/error.log" "$prefix/logs/stdout.log" >&2 || true
  rm -rf "$prefix"
  exit 1
}

case "$action" in
  start) start_nginx ;;
  stop) stop_nginx ;;
  *) echo "unknown action $action" >&2; exit 2 ;;
esac
