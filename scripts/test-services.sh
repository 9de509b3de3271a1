#!/usr/bin/env bash
# Starts and stops the real peers the tests use, on loopback only, in a
# temporary folder: Dovecot (IMAP with STARTTLS and implicit TLS, LMTP, a
# second server without MOVE), an SMTP recorder and MariaDB. Certificates
# come from a test CA made here; tests trust it through MQ_TEST_CA_FILE only.
#
#   scripts/test-services.sh start   # prints the env file to source
#   scripts/test-services.sh stop
#
# Each server is stopped by its own pid, never by name.
set -euo pipefail
here="$(cd "$(dirname "${BASH_SOURCE[0]}")" && pwd)"
root="$(dirname "$here")"
cache="$root/.cache"
pointer="$cache/test-services.dir"
PY=/usr/bin/python3   # Debian's interpreter: it sees python3-aiosmtpd

free_port() {
  "$PY" -c 'import socket; s=socket.socket(); s.bind(("127.0.0.1",0)); print(s.getsockname()[1]); s.close()'
}

wait_port() {  # host port seconds
  local deadline=$((SECONDS + $3))
  until "$PY" -c "import socket,sys; s=socket.socket(); s.settimeout(0.5); sys.exit(s.connect_ex(('$1',$2)))" 2>/dev/null; do
    if ((SECONDS >= deadline)); then return 1; fi
    sleep 0.1
  done
}

stop() {
  [[ -f "$pointer" ]] || { echo "test-services: nothing running"; return 0; }
  local dir; dir="$(cat "$pointer")"
  for pidfile in "$dir"/pids/*; do
    [[ -f "$pidfile" ]] || continue
    local pid; pid="$(cat "$pidfile")"
    kill -TERM "$pid" 2>/dev/null || true
  done
  for pidfile in "$dir"/pids/*; do
    [[ -f "$pidfile" ]] || continue
    local pid; pid="$(cat "$pidfile")"
    for _ in $(seq 1 100); do kill -0 "$pid" 2>/dev/null || break; sleep 0.1; done
    kill -KILL "$pid" 2>/dev/null || true
  done
  if [[ -f "$dir/mariadb-datadir" ]]; then
    local mdir; mdir="$(cat "$dir/mariadb-datadir")"
    [[ "$mdir" == /dev/shm/mq-mariadb.* ]] && rm -rf "$mdir"
  fi
  rm -rf "$dir" "$pointer" "$cache/test-services.env"
  echo "test-services: stopped"
}

# A loopback address (127.x.y.z) whose port 465 is free, for the SMTP
# recorder's implicit-TLS listener; tried again when taken.
pick_smtps_host() {
  local ip
  for _ in $(seq 1 50); do
    ip="127.$((RANDOM % 254 + 1)).$((RANDOM % 254 + 1)).$((RANDOM % 254 + 1))"
    if "$PY" -c "import socket,sys; s=socket.socket(); s.bind(('$ip',465)); s.close()" 2>/dev/null; then
      echo "$ip"; return 0
    fi
  done
  return 1
}

make_tls() {  # dir extra-ip
  local d="$1/tls"
  mkdir -p "$d"
  openssl req -x509 -newkey rsa:2048 -nodes -days 2 -subj "/CN=MailQuill Test CA" \
    -keyout "$d/ca.key" -out "$d/ca.pem" -addext "basicConstraints=critical,CA:TRUE" \
    -addext "keyUsage=critical,keyCertSign,cRLSign" 2>/dev/null
  openssl req -newkey rsa:2048 -nodes -subj "/CN=localhost" -keyout "$d/server.key" \
    -out "$d/server.csr" 2>/dev/null
  local san="DNS:localhost,IP:127.0.0.1"
  [[ -n "$2" ]] && san="$san,IP:$2"
  printf 'subjectAltName=%s\nbasicConstraints=CA:FALSE\nextendedKeyUsage=serverAuth\n' "$san" > "$d/ext.cnf"
  openssl x509 -req -in "$d/server.csr" -CA "$d/ca.pem" -CAkey "$d/ca.key" -CAcreateserial \
    -days 2 -extfile "$d/ext.cnf" -out "$d/server.pem" 2>/dev/null
  # A certificate from a CA nobody trusts, for refusal tests.
  openssl req -x509 -newkey rsa:2048 -nodes -days 2 -subj "/CN=localhost" \
    -addext "subjectAltName=DNS:localhost,IP:127.0.0.1" \
    -keyout "$d/untrusted.key" -out "$d/untrusted.pem" 2>/dev/null
  chmod 0644 "$d"/*.pem "$d"/*.key
}

start_dovecot() {  # dir name imap imaps lmtp extra
  local dir="$1" name="$2"
  mkdir -p "$dir/$name/run" "$dir/$name/state"
  sed -e "s|@DIR@|$dir|g" -e "s|@NAME@|$name|g" -e "s|@IMAP_PORT@|$3|g" \
      -e "s|@IMAPS_PORT@|$4|g" -e "s|@LMTP_PORT@|$5|g" -e "s|@EXTRA@|$6|g" \
      "$here/test-services/dovecot.conf.in" > "$dir/$name/dovecot.conf"
  dovecot -F -c "$dir/$name/dovecot.conf" > "$dir/$name/stdout.log" 2>&1 &
  echo $! > "$dir/pids/$name"
  if ! wait_port 127.0.0.1 "$3" 15; then
    echo "test-services: $name did not start:" >&2
    cat "$dir/$name/stdout.log" "$dir/$name/dovecot.log" >&2 2>/dev/null || true
    return 1
  fi
}

start() {
  if [[ -f "$pointer" ]]; then stop; fi
  mkdir -p "$cache"
  local dir; dir="$(mktemp -d /tmp/mq-services.XXXXXX)"
  chmod 0755 "$dir"
  echo "$dir" > "$pointer"
  mkdir -p "$dir/pids"
  # Port 465 needs root; without it the implicit-TLS listener is left out
  # (and the tests that need it say so).
  local smtps_host=""
  smtps_host="$(pick_smtps_host)" || echo "test-services: no loopback address with port 465 free; no implicit-TLS SMTP listener" >&2
  make_tls "$dir" "$smtps_host"

  # --- Dovecot ---------------------------------------------------------------
  local imap imaps lmtp nomove nomove_tls nomove_lmtp noidle noidle_tls noidle_lmtp
  imap=$(free_port); imaps=$(free_port); lmtp=$(free_port)
  nomove=$(free_port); nomove_tls=$(free_port); nomove_lmtp=$(free_port)
  noidle=$(free_port); noidle_tls=$(free_port); noidle_lmtp=$(free_port)
  local pass1=alice-Secret1 pass2=bob-Secret2 pass3='q"uo\te sp äce'
  {
    echo "alice:{PLAIN}$pass1"
    echo "bob:{PLAIN}$pass2"
    echo "carol:{PLAIN}$pass3"
    echo "dave:{PLAIN}dave-Secret4"
    echo "erin:{PLAIN}erin-Secret5"
    echo "syncer:{PLAIN}syncer-Secret6"
    echo "syncbench:{PLAIN}syncbench-Secret7"
    echo "syncbig:{PLAIN}syncbig-Secret10"
    echo "mimer:{PLAIN}mimer-Secret8"
    echo "mimebench:{PLAIN}mimebench-Secret9"
    echo "smtpto:{PLAIN}smtpto-Secret10"
    echo "smtpbcc:{PLAIN}smtpbcc-Secret11"
    echo "mover:{PLAIN}mover-Secret10"
    echo "bare:{PLAIN}bare-Secret11"
    echo "exporter:{PLAIN}exporter-Secret12"
    echo "viewer:{PLAIN}viewer-Secret12"
    echo "lister:{PLAIN}lister-Secret13"
    echo "idler:{PLAIN}idler-Secret13"
    echo "bulker:{PLAIN}bulker-Secret14"
    echo "scheduler:{PLAIN}scheduler-Secret17"
    echo "dialoger:{PLAIN}dialoger-Secret18"
    echo "idlebench:{PLAIN}idlebench-Secret14"
    echo "spammer:{PLAIN}spammer-Secret15"
    echo "filterer:{PLAIN}filterer-Secret15"
    echo "composer:{PLAIN}composer-Secret15"
    echo "drafter:{PLAIN}drafter-Secret16"
    echo "swiper:{PLAIN}swiper-Secret17"
    echo "livewire:{PLAIN}livewire-Secret18"
    echo "deskhost:{PLAIN}deskhost-Secret19"
    echo "deskpeer:{PLAIN}deskpeer-Secret19"
  } > "$dir/users"
  chmod 0644 "$dir/users"
  # Users whose folders differ from the configuration's auto-created set: a
  # DELETEd auto folder comes back at the next LIST, so tests of accounts
  # without an Archive, Junk, Trash or Sent folder need a user without them. Every
  # other user falls through to the static userdb. Extra fields need the
  # "userdb_" prefix here: without it Dovecot 2.3 drops them silently.
  {
    echo "bare:::::::userdb_namespace/inbox/mailbox/Archive/auto=no userdb_namespace/inbox/mailbox/Junk/auto=no userdb_namespace/inbox/mailbox/Trash/auto=no userdb_namespace/inbox/mailbox/Sent/auto=no"
  } > "$dir/userdb"
  chmod 0644 "$dir/userdb"
  mkdir -p "$dir/mail"
  chown nobody:nogroup "$dir/mail"
  start_dovecot "$dir" dovecot "$imap" "$imaps" "$lmtp" ""
  local caps="IMAP4rev1 LITERAL+ SASL-IR LOGIN-REFERRALS ID ENABLE IDLE SORT THREAD=REFERENCES MULTIAPPEND UNSELECT CHILDREN NAMESPACE UIDPLUS LIST-EXTENDED I18NLEVEL=1 CONDSTORE QRESYNC ESEARCH ESORT SEARCHRES WITHIN CONTEXT=SEARCH LIST-STATUS BINARY SPECIAL-USE"
  start_dovecot "$dir" dovecot-nomove "$nomove" "$nomove_tls" "$nomove_lmtp" \
    "protocol imap {\\n  imap_capability = $caps\\n}"
  # The same mail store without IDLE: clients fall back to NOOP polling.
  local noidle_caps="${caps/ IDLE / } MOVE"
  start_dovecot "$dir" dovecot-noidle "$noidle" "$noidle_tls" "$noidle_lmtp" \
    "protocol imap {\\n  imap_capability = $noidle_caps\\n}"

  # --- SMTP recorder -----------------------------------------------------------
  mkdir -p "$dir/smtp-spool"
  local smtp_pass=smtp-Secret9
  "$PY" -u "$here/test-services/smtp_recorder.py" --spool "$dir/smtp-spool" \
    --user sender@example.test --password "$smtp_pass" \
    --users "$dir/users" --hold-file "$dir/smtp-spool/holddata.hold" ${smtps_host:+--implicit-host "$smtps_host"} \
    --cert "$dir/tls/server.pem" --key "$dir/tls/server.key" --lmtp-port "$lmtp" \
    > "$dir/smtp.out" 2> "$dir/smtp.log" &
  echo $! > "$dir/pids/smtp"
  local smtp_port=""
  for _ in $(seq 1 100); do
    smtp_port="$(sed -n 's/^port //p' "$dir/smtp.out" 2>/dev/null || true)"
    [[ -n "$smtp_port" ]] && break
    sleep 0.1
  done
  if [[ -z "$smtp_port" ]]; then echo "test-services: SMTP recorder did not start:" >&2; cat "$dir/smtp.log" >&2; return 1; fi

  # --- MariaDB -----------------------------------------------------------------
  local mport; mport=$(free_port)
  local msock="$dir/mariadb.sock" mdata="$dir/mariadb"
  # Every MariaDB test makes and drops a database with the whole schema; on a
  # memory-backed folder (when one has room) that is several times faster
  # than on disk. The folder is remembered so that stop removes it.
  local shm_free
  shm_free="$(df -Pk /dev/shm 2>/dev/null | awk 'NR==2 {print $4}' || true)"
  if [[ -d /dev/shm && -w /dev/shm && "${shm_free:-0}" =~ ^[0-9]+$ && "${shm_free:-0}" -ge $((1024 * 1024)) ]]; then
    mdata="$(mktemp -d /dev/shm/mq-mariadb.XXXXXX)/data"
    dirname "$mdata" > "$dir/mariadb-datadir"
  fi
  mariadb-install-db --no-defaults --datadir="$mdata" --user=root \
    --auth-root-authentication-method=socket --skip-test-db > "$dir/mariadb-install.log" 2>&1
  # Test data only: tables in the shared tablespace, no doublewrite buffer
  # and no syncing make the per-test CREATE DATABASE with the full schema and
  # its DROP cheaper (no file made, synced and removed per table).
  mariadbd --no-defaults --datadir="$mdata" --socket="$msock" --port="$mport" \
    --bind-address=127.0.0.1 --user=root --pid-file="$dir/mariadb.pid" \
    --log-error="$dir/mariadb.err" --skip-name-resolve --innodb-flush-log-at-trx-commit=0 \
    --innodb-file-per-table=0 --innodb-doublewrite=0 --innodb-flush-method=nosync \
    --innodb-buffer-pool-size=128M --max-allowed-packet=64M > /dev/null 2>&1 &
  echo $! > "$dir/pids/mariadb"
  local ready=""
  for _ in $(seq 1 300); do
    if mariadb-admin --no-defaults -S "$msock" -uroot ping > /dev/null 2>&1; then ready=1; break; fi
    sleep 0.1
  done
  if [[ -z "$ready" ]]; then echo "test-services: MariaDB did not start:" >&2; cat "$dir/mariadb.err" >&2; return 1; fi
  local mpass=mq-Test-Pass7
  # A second user that may read and write rows but not create or drop.
  local mlimited_pass=mq-Limited-Pass3
  mariadb --no-defaults -S "$msock" -uroot <<SQL
CREATE DATABASE mq_test CHARACTER SET utf8mb4 COLLATE utf8mb4_unicode_ci;
CREATE USER 'mqtest'@'%' IDENTIFIED BY '$mpass';
GRANT ALL PRIVILEGES ON \`mq\\_test%\`.* TO 'mqtest'@'%';
CREATE USER 'mqlimited'@'%' IDENTIFIED BY '$mlimited_pass';
GRANT SELECT, INSERT, UPDATE, DELETE ON \`mq\\_test%\`.* TO 'mqlimited'@'%';
FLUSH PRIVILEGES;
SQL

  cat > "$dir/env" <<ENV
export MQ_TEST_CA_FILE='$dir/tls/ca.pem'
export MQ_TEST_UNTRUSTED_CERT='$dir/tls/untrusted.pem'
export MQ_TEST_UNTRUSTED_KEY='$dir/tls/untrusted.key'
export MQ_TEST_SERVER_CERT='$dir/tls/server.pem'
export MQ_TEST_SERVER_KEY='$dir/tls/server.key'
export MQ_TEST_IMAP_HOST=127.0.0.1
export MQ_TEST_IMAP_PORT=$imap
export MQ_TEST_IMAPS_PORT=$imaps
export MQ_TEST_LMTP_PORT=$lmtp
export MQ_TEST_IMAP_NOMOVE_PORT=$nomove
export MQ_TEST_IMAP_NOIDLE_PORT=$noidle
export MQ_TEST_IMAP_USER1='alice@example.test'
export MQ_TEST_IMAP_PASS1='$pass1'
export MQ_TEST_IMAP_USER2='bob@example.test'
export MQ_TEST_IMAP_PASS2='$pass2'
export MQ_TEST_IMAP_USER3='carol@example.test'
export MQ_TEST_IMAP_PASS3='${pass3}'
export MQ_TEST_IMAP_MAILDIR='$dir/mail'
export MQ_TEST_IMAP_SYNC_USER='syncer@example.test'
export MQ_TEST_IMAP_SYNC_PASS='syncer-Secret6'
export MQ_TEST_IMAP_SYNCBENCH_USER='syncbench@example.test'
export MQ_TEST_IMAP_SYNCBENCH_PASS='syncbench-Secret7'
export MQ_TEST_IMAP_SYNCBIG_USER='syncbig@example.test'
export MQ_TEST_IMAP_SYNCBIG_PASS='syncbig-Secret10'
export MQ_TEST_IMAP_MIME_USER='mimer@example.test'
export MQ_TEST_IMAP_MIME_PASS='mimer-Secret8'
export MQ_TEST_IMAP_MIMEBENCH_USER='mimebench@example.test'
export MQ_TEST_IMAP_MIMEBENCH_PASS='mimebench-Secret9'
export MQ_TEST_IMAP_SMTPTO_USER='smtpto@example.test'
export MQ_TEST_IMAP_SMTPTO_PASS='smtpto-Secret10'
export MQ_TEST_IMAP_SMTPBCC_USER='smtpbcc@example.test'
export MQ_TEST_IMAP_SMTPBCC_PASS='smtpbcc-Secret11'
export MQ_TEST_IMAP_WRITE_USER='mover@example.test'
export MQ_TEST_IMAP_WRITE_PASS='mover-Secret10'
export MQ_TEST_IMAP_BARE_USER='bare@example.test'
export MQ_TEST_IMAP_BARE_PASS='bare-Secret11'
export MQ_TEST_IMAP_EXPORT_USER='exporter@example.test'
export MQ_TEST_IMAP_EXPORT_PASS='exporter-Secret12'
export MQ_TEST_IMAP_VIEW_USER='viewer@example.test'
export MQ_TEST_IMAP_VIEW_PASS='viewer-Secret12'
export MQ_TEST_IMAP_LIST_USER='lister@example.test'
export MQ_TEST_IMAP_LIST_PASS='lister-Secret13'
export MQ_TEST_IMAP_IDLE_USER='idler@example.test'
export MQ_TEST_IMAP_IDLE_PASS='idler-Secret13'
export MQ_TEST_IMAP_BULK_USER='bulker@example.test'
export MQ_TEST_IMAP_BULK_PASS='bulker-Secret14'
export MQ_TEST_IMAP_SCHEDULE_USER='scheduler@example.test'
export MQ_TEST_IMAP_SCHEDULE_PASS='scheduler-Secret17'
export MQ_TEST_IMAP_LIVE_USER='livewire@example.test'
export MQ_TEST_IMAP_LIVE_PASS='livewire-Secret18'
export MQ_TEST_IMAP_DIALOG_USER='dialoger@example.test'
export MQ_TEST_IMAP_DIALOG_PASS='dialoger-Secret18'
export MQ_TEST_IMAP_DESKHOST_USER='deskhost@example.test'
export MQ_TEST_IMAP_DESKHOST_PASS='deskhost-Secret19'
export MQ_TEST_IMAP_DESKPEER_USER='deskpeer@example.test'
export MQ_TEST_IMAP_DESKPEER_PASS='deskpeer-Secret19'
export MQ_TEST_IMAP_IDLEBENCH_USER='idlebench@example.test'
export MQ_TEST_IMAP_IDLEBENCH_PASS='idlebench-Secret14'
export MQ_TEST_IMAP_SPAM_USER='spammer@example.test'
export MQ_TEST_IMAP_SPAM_PASS='spammer-Secret15'
export MQ_TEST_IMAP_FILTER_USER='filterer@example.test'
export MQ_TEST_IMAP_FILTER_PASS='filterer-Secret15'
export MQ_TEST_IMAP_COMPOSE_USER='composer@example.test'
export MQ_TEST_IMAP_COMPOSE_PASS='composer-Secret15'
export MQ_TEST_IMAP_DRAFT_USER='drafter@example.test'
export MQ_TEST_IMAP_DRAFT_PASS='drafter-Secret16'
export MQ_TEST_IMAP_SWIPE_USER='swiper@example.test'
export MQ_TEST_IMAP_SWIPE_PASS='swiper-Secret17'
export MQ_TEST_SMTP_HOST=127.0.0.1
export MQ_TEST_SMTP_PORT=$smtp_port
export MQ_TEST_SMTP_USER='sender@example.test'
export MQ_TEST_SMTP_PASS='$smtp_pass'
export MQ_TEST_SMTP_SPOOL='$dir/smtp-spool'
export MQ_TEST_SMTP_HOLD_FILE='$dir/smtp-spool/holddata.hold'
$(sed -n 's/^mode \([a-z0-9]*\) \([0-9]*\)$/export MQ_TEST_SMTP_PORT_\U\1\E=\2/p' "$dir/smtp.out")
export MQ_TEST_SMTPS_HOST='$smtps_host'
export MQ_TEST_MYSQL_HOST=127.0.0.1
export MQ_TEST_MYSQL_PORT=$mport
export MQ_TEST_MYSQL_DB=mq_test
export MQ_TEST_MYSQL_USER=mqtest
export MQ_TEST_MYSQL_PASS='$mpass'
export MQ_TEST_MYSQL_LIMITED_USER=mqlimited
export MQ_TEST_MYSQL_LIMITED_PASS='$mlimited_pass'
export MQ_TEST_MYSQL_SOCKET='$msock'
ENV
  cp "$dir/env" "$cache/test-services.env"
  echo "test-services: running; source $cache/test-services.env"
}

case "${1:-}" in
  start) start ;;
  stop) stop ;;
  *) echo "usage: $0 start|stop" >&2; exit 2 ;;
esac
