#!/bin/bash
# Turns a fresh node into a Nimvex management node as the platform's own
# installer would leave it: accounts, SSH, MariaDB with the platform's
# databases, the platform (stand-ins) and its units. Runs inside the node,
# once, on its first boot.
#
# Environment: NODE_HOST NODE_ADDR4 NODE_ADDR6 LAB_USER HOSTS_LINES (the
# /etc/hosts lines of the lab). Standard input: three lines, the login
# password of root and LAB_USER, the database root password and the platform's
# database password.
set -euo pipefail
read -r login_pw
read -r db_root_pw
read -r db_app_pw

LAB=/opt/nvx-lab
step() { printf "%s %s: %s\n" "${EPOCHREALTIME}" "$NODE_HOST" "$*"; }

step "system files"
echo "$NODE_HOST" > /etc/hostname
printf '127.0.0.1\tlocalhost\n::1\tlocalhost ip6-localhost ip6-loopback\n%s\n' "$HOSTS_LINES" > /etc/hosts
rm -f /etc/resolv.conf
printf '# The lab has no name server.\noptions timeout:1 attempts:1\n' > /etc/resolv.conf
ln -sf "$LAB/systemctl" /usr/bin/systemctl
ln -sf "$LAB/standins/nimvex-ctl" /usr/bin/nimvex-ctl
ln -sf "$LAB/standins/nvx-lab-installer" /usr/bin/nvx-lab-installer
ln -sf "$LAB/standins/nginx" /usr/sbin/nginx
tr -d '-' < /proc/sys/kernel/random/uuid > /etc/machine-id
mkdir -p /etc/systemd/journald.conf.d
printf '[Journal]\nStorage=persistent\nReadKMsg=no\n' > /etc/systemd/journald.conf.d/nvx-lab.conf
journal=
if [ -e /sys/fs/cgroup/cgroup.procs ]; then
  systemctl start systemd-journald &
  journal=$!
fi
mkdir -p /usr/local/bin /usr/local/sbin /usr/local/lib /usr/local/share /usr/local/etc /usr/local/include
mkdir -p /var/lib/nvx-lab /var/log/nimvex
chmod 0700 /var/lib/nvx-lab

step "mariadb data directory (in the background)"
rm -f /etc/mysql/my.cnf
cat > /etc/mysql/my.cnf <<'EOF'
# MariaDB configuration of this Nimvex management node.
[client-server]
socket = /run/mysqld/mysqld.sock

!includedir /etc/mysql/conf.d/
!includedir /etc/mysql/mariadb.conf.d/

[mysqld]
bind-address = *
max_connections = 500
EOF
chmod 0644 /etc/mysql/my.cnf
mariadb-install-db --user=mysql --datadir=/var/lib/mysql --skip-test-db >/var/log/nvx-lab-install-db.log 2>&1 &
install_db=$!


step "accounts"
useradd --system --home-dir /usr/local/nimvex --create-home --shell /bin/bash nimvex
useradd --create-home --shell /bin/bash --groups sudo "$LAB_USER"
printf '%s ALL=(ALL:ALL) NOPASSWD: ALL\n' "$LAB_USER" > "/etc/sudoers.d/$LAB_USER"
chmod 0440 "/etc/sudoers.d/$LAB_USER"
printf 'root:%s\n%s:%s\n' "$login_pw" "$LAB_USER" "$login_pw" | chpasswd

step "ssh"
rm -f /etc/ssh/ssh_host_*
ssh-keygen -q -t ed25519 -N '' -f /etc/ssh/ssh_host_ed25519_key
cat > /etc/ssh/sshd_config.d/nvx-lab.conf <<EOF
# This node's SSH service: its own addresses, root and password logins
# allowed as on a freshly installed management node.
ListenAddress $NODE_ADDR4
ListenAddress $NODE_ADDR6
ListenAddress 127.0.0.1
PermitRootLogin yes
PasswordAuthentication yes
UseDNS no
EOF
for home in /root "/home/$LAB_USER"; do
  owner=$(stat -c %U "$home")
  mkdir -p "$home/.ssh"
  ssh-keygen -q -t ed25519 -N '' -C "$owner@$NODE_HOST" -f "$home/.ssh/id_ed25519"
  chmod 0700 "$home/.ssh"
  chown -R "$owner:$owner" "$home/.ssh"
done

step "firewall and keepalived defaults"
mkdir -p /etc/iptables
# keepalived runs in the foreground under the node's systemctl, logs to its
# unit log (the node has no syslog) and does VRRP only (no IPVS here).
printf 'DAEMON_ARGS="--vrrp --log-console --log-detail"\n' > /etc/default/keepalived
# sshd logs to its standard error, which the node's systemctl hands to the journal.
printf 'SSHD_OPTS="-e"\n' > /etc/default/ssh

step "platform units"
install -m 0644 "$LAB/units/nimvex.service" /etc/systemd/system/nimvex.service
install -m 0644 "$LAB/units/iptables.service" /etc/systemd/system/iptables.service
# The node boots what it enables, nothing inherited from the host.
rm -rf /etc/systemd/system/multi-user.target.wants
/opt/nvx-real/systemctl enable ssh mariadb iptables nimvex >/dev/null 2>&1

step "platform"
home=/usr/local/nimvex
mkdir -p "$home"/{conf,logs} "$home"/nimvex-ui/public/{theme/default,plugin,custom-config} \
  "$home"/nimvex-ui/configs/proxy
echo "4.8.0" > "$home/VERSION"
printf '{"name": "default", "primary": "#1f6feb"}\n' > "$home/nimvex-ui/public/theme/default/theme.json"
printf '{"title": "Nimvex on %s"}\n' "$NODE_HOST" > "$home/nimvex-ui/public/custom-config/config.json"
printf '# plugins installed by operators appear here\n' > "$home/nimvex-ui/public/plugin/README"
printf 'location /api/ { proxy_pass http://127.0.0.1:8080; }\n' > "$home/nimvex-ui/configs/proxy/nimvex.conf"
umask 077
cat > "$home/conf/nimvex.properties" <<EOF
DB.url=jdbc:mysql://127.0.0.1:3306
DB.user=nimvex
DB.password=$db_app_pw
management.server.ip=$NODE_ADDR4
EOF
openssl req -x509 -newkey ec -pkeyopt ec_paramgen_curve:prime256v1 -nodes -days 3650 \
  -subj "/CN=$NODE_HOST" -keyout "$home/conf/ui.key" -out "$home/conf/ui.crt" 2>/dev/null
cat > "$home/conf/ui.properties" <<EOF
server_port=5000
enable_ssl=false
mn_host=127.0.0.1
db_url=jdbc:mysql://127.0.0.1:3306
EOF
umask 022
chown -R nimvex:nimvex "$home"

step "mariadb"
if ! wait "$install_db"; then
  cat /var/log/nvx-lab-install-db.log >&2
  exit 1
fi
[ -z "$journal" ] || wait "$journal" || echo "no journal on this node" >&2
systemctl start mariadb

step "platform databases"
umask 077
mkdir -p /root/.nvx-lab
printf '[client]\nuser=root\npassword=%s\n' "$db_root_pw" > /root/.nvx-lab/db-root.cnf
umask 022
mariadb <<EOF
ALTER USER 'root'@'localhost' IDENTIFIED VIA mysql_native_password USING PASSWORD('$db_root_pw');
FLUSH PRIVILEGES;
EOF
dbroot() { mariadb --defaults-extra-file=/root/.nvx-lab/db-root.cnf "$@"; }
dbroot < "$LAB/standins/platform-schema.sql"
dbroot <<EOF
CREATE USER 'nimvex'@'localhost' IDENTIFIED BY '$db_app_pw';
CREATE USER 'nimvex'@'%' IDENTIFIED BY '$db_app_pw';
GRANT ALL PRIVILEGES ON nimvex.* TO 'nimvex'@'localhost', 'nimvex'@'%';
GRANT ALL PRIVILEGES ON nimvex_rest.* TO 'nimvex'@'localhost', 'nimvex'@'%';
GRANT PROCESS ON *.* TO 'nimvex'@'localhost', 'nimvex'@'%';
INSERT INTO nimvex.ZoneVO (uuid, name, state) VALUES (REPLACE(UUID(), '-', ''), 'zone-$NODE_HOST', 'Enabled');
FLUSH PRIVILEGES;
EOF

touch /var/lib/nvx-lab/provisioned
step "provisioned"
