#!@PYTHON@
"""The account-information endpoint: the XML-RPC method "accountInfo" with three strings,
the member's name, password and a query key. It checks name and password itself (they
travel in the body, not in HTTP authentication) against the hashed passwords of the account
data, and answers a struct with one member named after the key:

  servicesAvailable        an array of strings (value elements straight in the array)
  daysLeftUntilExpiration  an int
  upgradeURL               a string, empty when no upgrade is offered
  canUpgrade               a boolean

Wrong name or password: status 401 with a fault. A malformed call or an unknown key: a
fault with status 200, as XML-RPC has it. Nothing of the body is ever logged.
"""

import hashlib
import hmac
import json
import os
import sys
import xml.etree.ElementTree as ET
from xml.sax.saxutils import escape

ACCOUNTS = "@ACCOUNTS@"
LIMIT = 64 * 1024
FAULT_CREDENTIALS, FAULT_CALL, FAULT_KEY = 1, 2, 3


class Answer(Exception):
    def __init__(self, status, body, extra=()):
        super().__init__(status)
        self.status, self.body, self.extra = status, body, extra


def response(inner):
    return ('<?xml version="1.0" encoding="UTF-8"?>\n'
            f"<methodResponse>{inner}</methodResponse>\n")


def fault(code, text, status="200 OK"):
    return Answer(status, response(
        "<fault><value><struct>"
        f"<member><name>faultCode</name><value><int>{code}</int></value></member>"
        f"<member><name>faultString</name><value><string>{escape(text)}</string></value></member>"
        "</struct></value></fault>"))


def success(name, value):
    # No white space between the elements: readers walk the children of the struct and array.
    return Answer("200 OK", response(
        f"<params><param><value><struct><member><name>{escape(name)}</name><value>{value}</value>"
        "</member></struct></value></param></params>"))


def read_call():
    """The three string parameters of an accountInfo call."""
    length = os.environ.get("CONTENT_LENGTH", "")
    if length.isdigit() and int(length) > LIMIT:
        raise Answer("413 Content Too Large", "")
    body = sys.stdin.buffer.read(LIMIT + 1)
    if len(body) > LIMIT:
        raise Answer("413 Content Too Large", "")
    if b"<!DOCTYPE" in body.upper() or b"<!ENTITY" in body.upper():
        raise fault(FAULT_CALL, "document type declarations are not accepted")
    try:
        root = ET.fromstring(body)
    except ET.ParseError:
        raise fault(FAULT_CALL, "the body is not XML")
    if root.tag != "methodCall" or (root.findtext("methodName") or "").strip() != "accountInfo":
        raise fault(FAULT_CALL, "the method is accountInfo")
    strings = []
    for param in root.findall("params/param"):
        value = param.find("value")
        if value is None:
            raise fault(FAULT_CALL, "a parameter without a value")
        if len(value) == 0:  # a bare value is a string
            strings.append(value.text or "")
        elif len(value) == 1 and value[0].tag == "string":
            strings.append(value[0].text or "")
        else:
            raise fault(FAULT_CALL, "the parameters are strings")
    if len(strings) != 3:
        raise fault(FAULT_CALL, "accountInfo takes a name, a password and a query key")
    return strings


def password_matches(account, password):
    if account is None:
        # The same work for an unknown name, so that timing does not tell names apart.
        account = {"password": {"salt": "00", "rounds": 20000, "sha256": ""}}
    stored = account["password"]
    digest = hashlib.pbkdf2_hmac("sha256", password.encode("utf-8"), bytes.fromhex(stored["salt"]),
                                 int(stored["rounds"])).hex()
    return hmac.compare_digest(digest, stored["sha256"]) and bool(stored["sha256"])


def handle():
    if os.environ.get("REQUEST_METHOD") != "POST":
        raise Answer("405 Method Not Allowed", "", [("Allow", "POST")])
    name, password, key = read_call()
    with open(ACCOUNTS, encoding="utf-8") as f:
        accounts = json.load(f)
    account = accounts.get(name)
    if not password_matches(account, password):
        raise fault(FAULT_CREDENTIALS, "wrong name or password", "401 Unauthorized")
    key = key.strip()
    if key == "servicesAvailable":
        items = "".join(f"<value><string>{escape(s)}</string></value>" for s in account["servicesAvailable"])
        raise success(key, f"<array>{items}</array>")
    if key == "daysLeftUntilExpiration":
        raise success(key, f"<int>{escape(account['daysLeftUntilExpiration'])}</int>")
    if key == "upgradeURL":
        raise success(key, f"<string>{escape(account['upgradeURL'])}</string>")
    if key == "canUpgrade":
        raise success(key, f"<boolean>{1 if account['upgradeURL'] else 0}</boolean>")
    raise fault(FAULT_KEY, "unknown query key")


def main():
    try:
        handle()
    except Answer as a:
        answer = a
    except Exception as e:  # the type only: the message could quote the body
        print(f"accountinfo: {type(e).__name__}", file=sys.stderr)
        answer = fault(FAULT_CALL, "internal error", "500 Internal Server Error")
    body = answer.body.encode("utf-8")
    head = f"Status: {answer.status}\r\nContent-Type: text/xml\r\nContent-Length: {len(body)}\r\n"
    head += "".join(f"{k}: {v}\r\n" for k, v in answer.extra)
    sys.stdout.buffer.write(head.encode("ascii") + b"\r\n" + body)
    sys.stdout.buffer.flush()


if __name__ == "__main__":
    main()
