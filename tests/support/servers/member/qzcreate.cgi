#!@PYTHON@
"""The disk's QZCREATE method, reached through mod_actions once the disk's own
authentication has passed: creates the resource the URI names from the request body, or a
folder when the URI ends in "/". 201 when made, 405 when it exists, 409 when the folder it
goes in is missing, 415 for a folder with a body.

It writes only inside the disk of the authenticated user (REDIRECT_REMOTE_USER), the super
user's anywhere, and the "public" identity only in a Public folder; never outside the
document root: every folder on the way is opened without following symbolic links, and
"..", "." and the property store ".DAV" are refused as names.
"""

import errno
import os
import secrets
import stat
import sys

DOCUMENT_ROOT = "@DOCUMENT_ROOT@"
SUPER_USER = "@ADMIN@"
PUBLIC = "@PUBLIC@"
CHUNK = 64 * 1024


class Refusal(Exception):
    def __init__(self, status, text):
        super().__init__(text)
        self.status = status


def answer(status, text, location=None):
    out = sys.stdout
    out.write(f"Status: {status}\r\n")
    if location:
        out.write(f"Location: {location}\r\n")
    out.write("Content-Type: text/plain; charset=utf-8\r\n\r\n")
    out.write(text + "\n")
    out.flush()


def components(env):
    """The path below the document root, as a list of names, and whether it names a folder."""
    translated = env.get("PATH_TRANSLATED", "")
    if not translated.startswith(DOCUMENT_ROOT + "/"):
        raise Refusal("403 Forbidden", "outside the disks")
    rest = translated[len(DOCUMENT_ROOT) + 1:]
    # PATH_TRANSLATED is PATH_INFO below the document root; both must say the same.
    if "/" + rest != env.get("PATH_INFO", ""):
        raise Refusal("403 Forbidden", "unexpected path")
    folder = rest.endswith("/")
    names = rest.rstrip("/").split("/") if rest.strip("/") else []
    for name in names:
        if name in ("", ".", "..") or name.lower() == ".dav" or "\0" in name:
            raise Refusal("403 Forbidden", "refused path component")
    return names, folder


def allowed(user, names):
    if user == SUPER_USER:
        return True
    if user == PUBLIC:
        return len(names) >= 3 and names[1] == "Public"
    return user == names[0]


def open_parent(names):
    """A descriptor of the folder that is to hold the new resource, reached from the document
    root one name at a time, never through a symbolic link."""
    flags = os.O_RDONLY | os.O_DIRECTORY | os.O_NOFOLLOW | os.O_CLOEXEC
    fd = os.open(DOCUMENT_ROOT, flags)
    try:
        for name in names[:-1]:
            try:
                child = os.open(name, flags, dir_fd=fd)
            except FileNotFoundError:
                raise Refusal("409 Conflict", "the parent folder does not exist")
            except OSError as e:
                # A link opened with O_NOFOLLOW | O_DIRECTORY fails with ENOTDIR (or ELOOP).
                if e.errno in (errno.ENOTDIR, errno.ELOOP) and stat.S_ISLNK(
                        os.stat(name, dir_fd=fd, follow_symlinks=False).st_mode):
                    raise Refusal("403 Forbidden", "symbolic links are not followed")
                if e.errno == errno.ENOTDIR:
                    raise Refusal("409 Conflict", "the parent is not a folder")
                raise
            os.close(fd)
            fd = child
        return fd
    except BaseException:
        os.close(fd)
        raise


def exists(name, parent):
    try:
        os.stat(name, dir_fd=parent, follow_symlinks=False)
        return True
    except FileNotFoundError:
        return False


def make_file(name, parent, body):
    """Writes the body into a hidden file first and links it under its name, so that an
    existing resource is never replaced and a cut-off body never becomes one."""
    if exists(name, parent):
        raise Refusal("405 Method Not Allowed", "the resource exists")
    staging = f".qzcreate-{os.getpid()}-{secrets.token_hex(4)}"
    fd = os.open(staging, os.O_WRONLY | os.O_CREAT | os.O_EXCL | os.O_NOFOLLOW | os.O_CLOEXEC, 0o644,
                 dir_fd=parent)
    try:
        with os.fdopen(fd, "wb") as out:
            wanted = os.environ.get("CONTENT_LENGTH")
            got = 0
            while True:
                piece = body.read(CHUNK)
                if not piece:
                    break
                out.write(piece)
                got += len(piece)
            if wanted and wanted.isdigit() and got != int(wanted):
                raise Refusal("400 Bad Request", "the body was cut short")
        try:
            os.link(staging, name, src_dir_fd=parent, dst_dir_fd=parent, follow_symlinks=False)
        except FileExistsError:
            raise Refusal("405 Method Not Allowed", "the resource exists")
    finally:
        os.unlink(staging, dir_fd=parent)


def make_folder(name, parent, body):
    if body.read(1):
        raise Refusal("415 Unsupported Media Type", "a folder is made without a body")
    try:
        os.mkdir(name, 0o755, dir_fd=parent)
    except FileExistsError:
        raise Refusal("405 Method Not Allowed", "the resource exists")


def main():
    env = os.environ
    if env.get("REQUEST_METHOD") != "QZCREATE":
        raise Refusal("405 Method Not Allowed", "QZCREATE only")
    user = env.get("REDIRECT_REMOTE_USER", "")
    if not env.get("REDIRECT_STATUS") or not user:
        raise Refusal("403 Forbidden", "only through the disk")
    names, folder = components(env)
    if len(names) < 2:
        raise Refusal("405 Method Not Allowed", "the disk itself exists")
    if not allowed(user, names):
        raise Refusal("403 Forbidden", "not this user's disk")
    os.umask(0o022)
    parent = open_parent(names)
    try:
        (make_folder if folder else make_file)(names[-1], parent, sys.stdin.buffer)
    finally:
        os.close(parent)
    uri = env.get("REQUEST_URI", "").split("?", 1)[0]  # as sent, still percent-encoded
    host = env.get("HTTP_HOST", "")
    scheme = env.get("REQUEST_SCHEME", "http")
    clean = uri.startswith("/") and all(c.isprintable() and not c.isspace() for c in host + uri)
    answer("201 Created", "created", f"{scheme}://{host}{uri}" if host and clean else None)


if __name__ == "__main__":
    try:
        main()
    except Refusal as refusal:
        answer(refusal.status, str(refusal))
    except OSError as e:
        print(f"qzcreate: {e.strerror}", file=sys.stderr)
        answer("500 Internal Server Error", "could not create the resource")
