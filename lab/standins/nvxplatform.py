"""Shared pieces of the lab's platform stand-ins: where the platform keeps its
files on a node, its property files, and database access from its DB.url."""

import os
import pwd
import re
import subprocess

RUN_DIR = "/run/nimvex"
# Switch for the management node's API: absent (answers normally), "hang"
# (accepts and never answers) or an HTTP status to answer with.
API_SWITCH = os.path.join(RUN_DIR, "api-answer")


def home():
    try:
        return pwd.getpwnam("nimvex").pw_dir
    except KeyError:
        return "/usr/local/nimvex"


def conf_path():
    return os.path.join(home(), "conf", "nimvex.properties")


def ui_conf_path():
    return os.path.join(home(), "conf", "ui.properties")


def log_dir():
    return os.path.join(home(), "logs")


def read_properties(path):
    """Returns the properties of a key=value file as an ordered dict."""
    props = {}
    try:
        with open(path) as f:
            for line in f:
                line = line.rstrip("\n")
                if not line.strip() or line.lstrip().startswith("#") or "=" not in line:
                    continue
                key, value = line.split("=", 1)
                props[key.strip()] = value.strip()
    except FileNotFoundError:
        pass
    return props


def write_properties(path, props):
    os.makedirs(os.path.dirname(path), exist_ok=True)
    tmp = path + ".tmp"
    fd = os.open(tmp, os.O_WRONLY | os.O_CREAT | os.O_TRUNC, 0o600)
    with os.fdopen(fd, "w") as f:
        for key, value in props.items():
            f.write("%s=%s\n" % (key, value))
    os.replace(tmp, path)


def parse_jdbc_url(url):
    """jdbc:mysql://HOST[:PORT][/DB][?...] -> (host, port); IPv6 hosts come
    in brackets."""
    m = re.match(r"^jdbc:mysql://(\[[^\]]+\]|[^:/?]+)(?::(\d+))?", url or "")
    if not m:
        return None, None
    return m.group(1).strip("[]"), int(m.group(2) or 3306)


def db_client(props, sql, timeout=5, database=None):
    """Runs SQL with the mariadb client against DB.url as DB.user; returns
    (exit status, output, error output). The password goes in the
    environment, never on the command line."""
    host, port = parse_jdbc_url(props.get("DB.url"))
    if not host:
        return 1, "", "DB.url is not set or not a jdbc:mysql URL"
    argv = ["mariadb", "--protocol=TCP", "-h", host, "-P", str(port),
            "-u", props.get("DB.user", "root"), "--connect-timeout=2", "-N", "-B"]
    if database:
        argv.append(database)
    env = dict(os.environ)
    env["MYSQL_PWD"] = props.get("DB.password", "")
    try:
        p = subprocess.run(argv, input=sql, capture_output=True, text=True, env=env, timeout=timeout)
    except subprocess.TimeoutExpired:
        return 1, "", "timed out after %ds" % timeout
    return p.returncode, p.stdout, p.stderr


def pid_from_file(path, marker):
    """The id in a pid file when that process still runs and its command line
    contains marker."""
    try:
        with open(path) as f:
            pid = int(f.read().strip())
        with open("/proc/%d/cmdline" % pid, "rb") as f:
            cmdline = f.read().decode(errors="replace")
        with open("/proc/%d/stat" % pid) as f:
            if f.read().rsplit(")", 1)[1].split()[0] == "Z":
                return None
    except (OSError, ValueError):
        return None
    return pid if marker in cmdline else None
