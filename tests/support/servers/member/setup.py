"""setup.py RUN OPTIONS < PASSWORDS: writes everything the member service's Apache runs from
into the folder RUN: its configuration, the password files, the account data of the
account-information script, the members' disks, the configuration property lists and pages,
and the two scripts.

PASSWORDS (JSON on standard input, so that they never show in a process list) maps each
member to {"password": ..., "public": ...} and the super user to its password.
Ports come from the options; --serve leaves only the https listener.
"""

import argparse
import grp
import hashlib
import json
import os
import pwd
import re
import secrets
import shutil
import subprocess
import sys

HERE = os.path.dirname(os.path.abspath(__file__))
PUBLIC = "public"  # the identity the disk's Public folders know besides their member
SERVER_USER = "www-data"
PBKDF2_ROUNDS = 20000
MODULES = ["mpm_prefork", "authn_core", "authn_file", "authz_core", "authz_user", "auth_basic",
           "auth_digest", "mime", "alias", "actions", "cgi", "dav", "dav_fs", "socache_shmcb", "ssl"]


def fill(text, values):
    """Replaces every @NAME@ of text; a name without a value is a mistake in a template."""
    def one(match):
        if match.group(1) not in values:
            raise KeyError(f"no value for @{match.group(1)}@")
        return values[match.group(1)]
    return re.sub(r"@([A-Z_]+)@", one, text)


def template(name, values):
    with open(os.path.join(HERE, name), encoding="utf-8") as f:
        return fill(f.read(), values)


def write(path, text, mode=0o644):
    os.makedirs(os.path.dirname(path), exist_ok=True)
    with open(path, "w", encoding="utf-8") as f:
        f.write(text)
    os.chmod(path, mode)


class Ownership:
    """As root, the Apache children run as www-data: what they write must be theirs, and
    what holds secrets readable by them and by nobody else."""

    def __init__(self):
        self.root = os.geteuid() == 0
        if self.root:
            self.uid = pwd.getpwnam(SERVER_USER).pw_uid
            self.gid = grp.getgrnam(SERVER_USER).gr_gid

    def server_writes(self, top):
        if not self.root:
            return
        for folder, dirs, files in os.walk(top):
            os.chown(folder, self.uid, self.gid)
            for name in files:
                os.chown(os.path.join(folder, name), self.uid, self.gid)

    def secret(self, path):
        if self.root:
            os.chown(path, 0, self.gid)
            os.chmod(path, 0o640)
        else:
            os.chmod(path, 0o600)


def apr1_hashes(openssl, passwords):
    """Apache's $apr1$ hashes of the passwords, in order, with one openssl run."""
    if any("\n" in p or "\r" in p for p in passwords):
        sys.exit("setup.py: a password holds a line break")
    done = subprocess.run([openssl, "passwd", "-apr1", "-stdin"], input="\n".join(passwords) + "\n",
                          capture_output=True, text=True, check=True)
    hashes = done.stdout.split()
    if len(hashes) != len(passwords):
        sys.exit("setup.py: openssl passwd gave an unexpected answer")
    return hashes


def pbkdf2(password):
    salt = secrets.token_bytes(16)
    digest = hashlib.pbkdf2_hmac("sha256", password.encode("utf-8"), salt, PBKDF2_ROUNDS)
    return {"salt": salt.hex(), "rounds": PBKDF2_ROUNDS, "sha256": digest.hex()}


def main():
    parser = argparse.ArgumentParser()
    parser.add_argument("run")
    parser.add_argument("--http-port", type=int)
    parser.add_argument("--digest-port", type=int)
    parser.add_argument("--https-port", type=int, required=True)
    parser.add_argument("--serve", action="store_true")
    parser.add_argument("--python", required=True, help="the interpreter of the scripts")
    parser.add_argument("--openssl", required=True)
    parser.add_argument("--realm", required=True, help="of Basic and Digest authentication")
    args = parser.parse_args()
    if not args.serve and not (args.http_port and args.digest_port):
        parser.error("--http-port and --digest-port are needed without --serve")
    passwords = json.load(sys.stdin)
    with open(os.path.join(HERE, "members.json"), encoding="utf-8") as f:
        data = json.load(f)
    members = data["members"]
    (admin,) = data["superUsers"]
    for name in [admin, *members]:
        # Names go into paths, regular expressions and password files.
        if not re.fullmatch(r"[a-z][a-z0-9_-]*", name) or name in (PUBLIC, "configurations", "signup",
                                                                   "cgi-bin", "wa"):
            sys.exit(f"setup.py: unusable account name {name!r}")
    if set(passwords) != {admin, *members}:
        sys.exit("setup.py: the passwords given are not those of the accounts in members.json")
    run = os.path.abspath(args.run)
    realm = args.realm
    owner = Ownership()

    for folder in ("conf", "htdocs", "var", "configurations", "signup", "cgi"):
        shutil.rmtree(os.path.join(run, folder), ignore_errors=True)
    os.makedirs(os.path.join(run, "logs"), exist_ok=True)
    os.makedirs(os.path.join(run, "var"))

    https_base = f"https://127.0.0.1:{args.https_port}"
    http_base = https_base if args.serve else f"http://127.0.0.1:{args.http_port}"
    values = {
        "RUN": run, "ADMIN": admin, "PUBLIC": PUBLIC, "REALM": realm,
        "HTTP_BASE": http_base,
        "CONFIG_BASE": http_base + "/configurations",
        "ACCOUNT_INFO_URL": https_base + "/wa/XMLRPC/accountInfo",
    }

    # Password files, one pair (Basic, Digest) per disk: its member, the super user, and
    # the "public" identity with the member's public password.
    names = [admin] + [m for m in members] + [m + "." + PUBLIC for m in members]
    hashes = dict(zip(names, apr1_hashes(args.openssl, [passwords[admin]] +
                                         [passwords[m]["password"] for m in members] +
                                         [passwords[m]["public"] for m in members])))

    def digest_line(user, password):
        ha1 = hashlib.md5(f"{user}:{realm}:{password}".encode("utf-8")).hexdigest()
        return f"{user}:{realm}:{ha1}\n"

    for m in members:
        basic = os.path.join(run, "conf", m + ".passwd")
        write(basic, f"{m}:{hashes[m]}\n{admin}:{hashes[admin]}\n{PUBLIC}:{hashes[m + '.' + PUBLIC]}\n")
        owner.secret(basic)
        digest = os.path.join(run, "conf", m + ".digest")
        write(digest, digest_line(m, passwords[m]["password"]) + digest_line(admin, passwords[admin]) +
              digest_line(PUBLIC, passwords[m]["public"]))
        owner.secret(digest)

    # What the account-information script answers, with hashed passwords only.
    accounts = {}
    for name, info in list(members.items()) + list(data["superUsers"].items()):
        secret = passwords[name] if name == admin else passwords[name]["password"]
        accounts[name] = {
            "password": pbkdf2(secret),
            "servicesAvailable": info["servicesAvailable"],
            "daysLeftUntilExpiration": info["daysLeftUntilExpiration"],
            "upgradeURL": fill(info["upgradeURL"], values),
        }
    path = os.path.join(run, "conf", "accounts.json")
    write(path, json.dumps(accounts, indent=1) + "\n")
    owner.secret(path)

    # The disks and their files; quota.list for the PROPPATCH that member.sh sends.
    for m, info in members.items():
        for folder in ("Documents", "Public", "Sites"):
            os.makedirs(os.path.join(run, "htdocs", m, folder), exist_ok=True)
        for rel, text in info["files"].items():
            write(os.path.join(run, "htdocs", m, rel), text)
    write(os.path.join(run, "conf", "quota.list"),
          "".join(f"{m} {info['quota']} {info['quotaUsed']}\n" for m, info in members.items()))
    os.chmod(os.path.join(run, "htdocs"), 0o755)
    owner.server_writes(os.path.join(run, "htdocs"))
    owner.server_writes(os.path.join(run, "var"))

    # Property lists and pages, with the URLs of this run.
    for top in ("configurations", "signup"):
        source = os.path.join(HERE, top)
        for folder, dirs, files in os.walk(source):
            for name in files:
                rel = os.path.relpath(os.path.join(folder, name), source)
                with open(os.path.join(folder, name), encoding="utf-8") as f:
                    write(os.path.join(run, top, rel), fill(f.read(), values))

    # The scripts, with this machine's interpreter and this run's names built in (never
    # taken from the request).
    script_values = dict(values, PYTHON=args.python, DOCUMENT_ROOT=os.path.join(run, "htdocs"),
                         ACCOUNTS=path)
    write(os.path.join(run, "cgi", "qzcreate", "qzcreate.cgi"), template("qzcreate.cgi", script_values), 0o755)
    write(os.path.join(run, "cgi", "xmlrpc", "accountinfo.cgi"), template("accountinfo.cgi", script_values), 0o755)

    # Apache's configuration.
    listen = [args.https_port] if args.serve else [args.http_port, args.digest_port, args.https_port]
    basic_auth = f'AuthType Basic\n    AuthName "{realm}"\n    AuthBasicProvider file'

    def auth(kind):
        blocks = []
        for m in members:
            if kind == "digest":
                how = (f'AuthType Digest\n    AuthName "{realm}"\n    AuthDigestProvider file\n'
                       f"    AuthDigestDomain /{m}/")
            else:
                how = basic_auth
            blocks.append(template("auth.conf.in", dict(values, MEMBER=m, AUTH=how,
                                                        AUTH_FILE="digest" if kind == "digest" else "passwd")))
        return "".join(blocks)

    vhosts = []
    if not args.serve:
        vhosts.append(f"<VirtualHost 127.0.0.1:{args.http_port}>\n{auth('basic')}</VirtualHost>\n")
        vhosts.append(f"<VirtualHost 127.0.0.1:{args.digest_port}>\n{auth('digest')}</VirtualHost>\n")
    vhosts.append(f"<VirtualHost 127.0.0.1:{args.https_port}>\n  SSLEngine on\n"
                  f'  SSLCertificateFile "{run}/tls/server.pem"\n'
                  f'  SSLCertificateKeyFile "{run}/tls/server.key"\n{auth("basic")}</VirtualHost>\n')
    config = template("httpd.conf.in", dict(
        values,
        USER=f"User {SERVER_USER}\nGroup {SERVER_USER}" if owner.root else "",
        MODULES="\n".join(f"LoadModule {m}_module /usr/lib/apache2/modules/mod_{m}.so" for m in MODULES),
        LISTEN="\n".join(f"Listen 127.0.0.1:{p}" for p in listen),
        DISKS="".join(template("disk.conf.in", dict(values, MEMBER=m)) for m in members),
        VHOSTS="\n".join(vhosts)))
    write(os.path.join(run, "conf", "httpd.conf"), config)


if __name__ == "__main__":
    main()
