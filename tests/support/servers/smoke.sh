#!/usr/bin/env bash
# smoke.sh apache|squid|member: proves that a fixture's server answers as the
# interoperability tests expect, reading the state folders from SELVARKIT_APACHE_DIR (and
# SELVARKIT_SQUID_DIR, SELVARKIT_MEMBER_DIR) as those tests do.
source "$(dirname "${BASH_SOURCE[0]}")/common.sh"

CURL=$(need curl curl)
failures=0

# expect WHAT WANTED GOT
expect() {
  if [[ $3 == "$2" ]]; then
    printf 'ok    %s\n' "$1"
  else
    printf 'FAIL  %s: wanted %s, got %s\n' "$1" "$2" "$3"
    failures=$((failures + 1))
  fi
}

# Status code and, after a blank, the named response header's value (or "-").
status_and() {
  local header=$1
  shift
  "$CURL" -sS -o /dev/null -D - "$@" | tr -d '\r' |
    awk -v h="$(tr '[:upper:]' '[:lower:]' <<<"$header"):" '
      NR == 1 { code = $2 }
      tolower($1) == h { $1 = ""; sub(/^ /, ""); value = $0 }
      END { print code " " (value == "" ? "-" : value) }'
}

load() {  # VARIABLE: sources the server.env of the state folder it names
  local dir=${!1:-}
  [[ -n $dir && -f $dir/server.env ]] || die "$1 does not name a running fixture's state folder"
  source "$dir/server.env"
}

apache() {
  load SELVARKIT_APACHE_DIR
  local direct=(--noproxy '*')  # whatever http_proxy says
  expect "PROPFIND lists the DAV folder" "207 yes" \
    "$("$CURL" -sS "${direct[@]}" -X PROPFIND -H 'Depth: 1' -w ' %{http_code}' "$APACHE_URL/dav/" |
       awk '/<D:href>\/dav\/hello.txt<\/D:href>/ { found = 1 } END { print $NF " " (found ? "yes" : "no") }')"
  expect "Basic folder without credentials" "401 Basic realm=\"$APACHE_BASIC_REALM\"" \
    "$(status_and WWW-Authenticate "${direct[@]}" "$APACHE_URL/basic/hello.txt")"
  expect "Basic folder with credentials" "200 hello from /basic/" \
    "$("$CURL" -sS "${direct[@]}" -u "$APACHE_BASIC_USER:$APACHE_BASIC_PASSWORD" -w '%{http_code} ' \
       "$APACHE_URL/basic/hello.txt" | awk 'NR == 1 { body = $0 } END { print $NF " " body }')"
  expect "Digest folder without credentials" "401 Digest" \
    "$(status_and WWW-Authenticate "${direct[@]}" "$APACHE_URL/digest/hello.txt" | cut -d' ' -f1-2)"
  expect "Digest folder with credentials" "200" \
    "$("$CURL" -sS "${direct[@]}" --digest -u "$APACHE_DIGEST_USER:$APACHE_DIGEST_PASSWORD" -o /dev/null \
       -w '%{http_code}' "$APACHE_URL/digest/hello.txt")"
  expect "HTTPS verified against the fixture's CA" "200" \
    "$("$CURL" -sS "${direct[@]}" --cacert "$APACHE_CA_FILE" -o /dev/null -w '%{http_code}' \
       "$APACHE_HTTPS_URL/dav/hello.txt")"
  local refused=0
  "$CURL" -s "${direct[@]}" -o /dev/null "$APACHE_HTTPS_URL/dav/hello.txt" || refused=$?
  expect "HTTPS without the CA is refused by the system store (curl exit 60)" 60 "$refused"
}

squid() {
  load SELVARKIT_APACHE_DIR
  load SELVARKIT_SQUID_DIR
  local proxy=(--noproxy '' -x "$SQUID_PROXY_URL")  # even for loopback targets
  expect "proxy without credentials" "407 Basic realm=\"$SQUID_REALM\"" \
    "$(status_and Proxy-Authenticate "${proxy[@]}" "$APACHE_URL/dav/hello.txt")"
  expect "proxy with credentials" "200 hello from /dav/" \
    "$("$CURL" -sS "${proxy[@]}" -U "$SQUID_USER:$SQUID_PASSWORD" -w '%{http_code} ' "$APACHE_URL/dav/hello.txt" |
       awk 'NR == 1 { body = $0 } END { print $NF " " body }')"
}

# ---- member: the stand-in for the online member service ------------------------------

# xml_pick XPATH...: from the XML on standard input, the text of each element the paths name
# (ElementTree paths, "{DAV:}" for the DAV namespace; a path ending in "@" gives the
# element's tag instead), joined with commas; "-" when there is none.
xml_pick() {
  python3 -c '
import sys, xml.etree.ElementTree as ET
try:
    root = ET.fromstring(sys.stdin.buffer.read())
except ET.ParseError:
    print("not-xml"); sys.exit()
out = []
for path in sys.argv[1:]:
    tag = path.endswith("@")
    found = root.findall(path.rstrip("@"))
    out.append(",".join((e.tag if tag else (e.text or "")) for e in found) or "-")
print(" ".join(out))' "$@"
}

plist_get() {  # URL KEY [SUBKEY]: a value of the property list at URL, "-" when missing
  "$CURL" -sS --noproxy '*' --cacert "$MEMBER_CA_FILE" "$1" | python3 -c '
import plistlib, sys
value = plistlib.loads(sys.stdin.buffer.read())
for key in sys.argv[1:]:
    value = value.get(key) if isinstance(value, dict) else None
print("-" if value is None else value)' "${@:2}"
}

# account_info URL NAME PASSWORD KEY: "STATUS CONTENT-TYPE ANSWER" of an accountInfo call in
# the body the kit sends; ANSWER is the struct member's name, value type and value, or
# "fault" and the fault code.
account_info() {
  local call='<?xml version="1.0" encoding="UTF-8"?>\n<methodCall>\n<methodName>accountInfo</methodName>\n<params>\n'
  call+='<param>\n<value><string>%s</string></value>\n</param>\n<param>\n<value><string>%s</string></value>\n</param>\n'
  call+='<param>\n<value>\n<string>%s</string>\n</value>\n</param>\n</params>\n</methodCall>'
  # shellcheck disable=SC2059
  printf "$call" "$2" "$3" "$4" |
    "$CURL" -sS --noproxy '*' --cacert "$MEMBER_CA_FILE" -H 'Content-Type: text/xml' --data-binary @- \
      -w '\n%{http_code} %{content_type}' "$1" |
    python3 -c '
import sys, xml.etree.ElementTree as ET
body, _, tail = sys.stdin.read().rpartition("\n")
root = ET.fromstring(body)
fault = root.find("fault/value/struct/member/value/int")
if fault is not None:
    print(tail, "fault", fault.text); sys.exit()
member = root.find("params/param/value/struct/member")
value = member.find("value")[0]
if value.tag == "array":
    text = ",".join(v.findtext("string") for v in value.findall("value"))
else:
    text = value.text or ""
print(tail, member.findtext("name"), value.tag, text)'
}

member() {
  load SELVARKIT_MEMBER_DIR
  local PATH=/usr/bin:$PATH  # the system's python3 starts quicker than a version manager's wrapper
  local c=("$CURL" -sS --noproxy '*' --cacert "$MEMBER_CA_FILE") dav='{DAV:}' work="smoke-$$"
  local alice=(-u "alice:$MEMBER_ALICE_PASSWORD") bob=(-u "bob:$MEMBER_BOB_PASSWORD")
  local public=(-u "$MEMBER_PUBLIC_USER:$MEMBER_ALICE_PUBLIC_PASSWORD")
  local admin=(-u "$MEMBER_ADMIN_USER:$MEMBER_ADMIN_PASSWORD")
  local docs=$MEMBER_URL/alice/Documents pub=$MEMBER_URL/alice/Public digest=$MEMBER_DIGEST_URL/alice
  st() { "${c[@]}" -o /dev/null -w '%{http_code}' "$@"; }  # the status of a request
  pf0() { st -X PROPFIND -H 'Depth: 0' "$@"; }
  qz() { st -X QZCREATE "$@"; }

  # Who may use which disk.
  expect "PROPFIND of alice's Documents as alice lists hello.txt" "207 /alice/Documents/hello.txt" \
    "$("${c[@]}" "${alice[@]}" -X PROPFIND -H 'Depth: 1' -w '\n%{http_code}' "$docs/" |
       awk '/<D:href>\/alice\/Documents\/hello.txt<\/D:href>/ { h = "/alice/Documents/hello.txt" }
            { last = $0 } END { print last " " h }')"
  expect "alice's Documents as bob" 401 "$(pf0 "${bob[@]}" "$docs/")"
  expect "bob's Documents as the super user" 207 "$(pf0 "${admin[@]}" "$MEMBER_URL/bob/Documents/")"
  expect "public: alice's Public folder, a file in it, her Documents" "207 200 401" \
    "$(pf0 "${public[@]}" "$pub/") $(st "${public[@]}" -I "$pub/readme.txt") $(st "${public[@]}" -I "$docs/hello.txt")"
  expect "public with alice's public password on bob's Public folder" 401 \
    "$(pf0 "${public[@]}" "$MEMBER_URL/bob/Public/")"
  expect "Digest listener without credentials" "401 Digest" \
    "$(status_and WWW-Authenticate --noproxy '*' "$digest/Documents/hello.txt" | cut -d' ' -f1-2)"
  expect "Digest listener: alice, public on Public, a wrong password" "200 200 401" \
    "$(st --digest "${alice[@]}" "$digest/Documents/hello.txt") $(st --digest "${public[@]}" "$digest/Public/readme.txt") $(st --digest -u alice:wrong "$digest/Documents/hello.txt")"
  expect "https verified against the fixture's CA" 207 \
    "$(pf0 "${alice[@]}" "$MEMBER_HTTPS_URL/alice/Documents/")"

  # QZCREATE, in a folder of this run's own.
  local w=$docs/$work
  expect "QZCREATE of a folder, then of the same folder" "201 405" \
    "$(qz "${alice[@]}" "$w/") $(qz "${alice[@]}" "$w/")"
  expect "the new folder is a collection" "{DAV:}collection" \
    "$("${c[@]}" "${alice[@]}" -X PROPFIND -H 'Depth: 0' "$w/" | xml_pick ".//${dav}resourcetype/*@")"
  expect "QZCREATE of a file, then of the same file" "201 405" \
    "$(qz "${alice[@]}" --data-binary 'made by QZCREATE' "$w/n%C3%A9w%20file.txt") $(qz "${alice[@]}" --data-binary 'again' "$w/n%C3%A9w%20file.txt")"
  expect "the file holds the first body" "made by QZCREATE" "$("${c[@]}" "${alice[@]}" "$w/n%C3%A9w%20file.txt")"
  expect "QZCREATE of an empty file over https" 201 \
    "$(qz "${alice[@]}" --data-binary '' "$MEMBER_HTTPS_URL/alice/Documents/$work/empty")"
  expect "QZCREATE in a folder that does not exist, in a file" "409 409" \
    "$(qz "${alice[@]}" --data-binary x "$w/none/x.txt") $(qz "${alice[@]}" --data-binary x "$docs/hello.txt/x.txt")"
  expect "QZCREATE by public: in alice's Public folder, in her Documents" "201 401" \
    "$(qz "${public[@]}" --data-binary x "$pub/$work.txt") $(qz "${public[@]}" --data-binary x "$w/p.txt")"
  expect "QZCREATE by bob in alice's disk, and by the super user" "401 201" \
    "$(qz "${bob[@]}" --data-binary x "$w/bob.txt") $(qz "${admin[@]}" --data-binary x "$w/admin.txt")"
  expect "QZCREATE escaping with .. lands in bob's disk, where alice is refused" 401 \
    "$(qz "${alice[@]}" --path-as-is --data-binary x "$w/../../../bob/Documents/$work.txt")"
  expect "the create script asked for straight" 403 \
    "$(qz "${alice[@]}" --data-binary x "$MEMBER_URL/cgi-bin/qzcreate.cgi/alice/Documents/$work/direct.txt")"
  ln -s ../../../bob/Documents "$MEMBER_DOCUMENT_ROOT/alice/Documents/$work/link"
  expect "QZCREATE through a symbolic link into bob's disk" 403 \
    "$(qz "${alice[@]}" --data-binary x "$w/link/$work.txt")"
  # The script's own checks, without Apache's in front of it, run as the server runs it.
  local script_user=()
  is_root && script_user=(runuser -u www-data --)
  script() {  # USER PATH [TRANSLATED]: the status the script answers
    "${script_user[@]}" env -i REQUEST_METHOD=QZCREATE REDIRECT_STATUS=200 REDIRECT_REMOTE_USER="$1" \
      PATH_INFO="$2" PATH_TRANSLATED="${3:-$MEMBER_DOCUMENT_ROOT$2}" "$MEMBER_QZCREATE_SCRIPT" </dev/null |
      sed -n 's/^Status: \([0-9]*\).*/\1/p'
  }
  local d=/alice/Documents/$work
  expect "the script refuses a link, '..', '.DAV', another member's disk, a disk's top" "403 403 403 403 405" \
    "$(script alice "$d/link/x") $(script alice "$d/../../../bob/Documents/x") $(script alice "$d/.DAV/x") $(script alice "/bob/Documents/$work.txt") $(script alice /alice/)"
  expect "the script refuses a path outside the disks" 403 "$(script alice /alice/x /tmp/alice/x)"
  expect "nothing reached bob's disk" 0 \
    "$(find "$MEMBER_DOCUMENT_ROOT/bob" \( -name "$work*" -o -name x \) | wc -l)"
  rm -f "$MEMBER_DOCUMENT_ROOT/alice/Documents/$work/link"

  # The quota, in 512-byte blocks, on the top of each disk; only the super user may change it.
  local quota='<?xml version="1.0"?><D:propfind xmlns:D="DAV:"><D:prop><D:quota/><D:quotaused/></D:prop></D:propfind>'
  local patch='<?xml version="1.0"?><D:propertyupdate xmlns:D="DAV:"><D:set><D:prop><D:quota>1</D:quota></D:prop></D:set></D:propertyupdate>'
  expect "quota of alice's disk: quota, used, propstat status" "2097152 1024 HTTP/1.1 200 OK" \
    "$("${c[@]}" "${alice[@]}" -X PROPFIND -H 'Depth: 0' --data-binary "$quota" "$MEMBER_URL/alice/" |
       xml_pick ".//${dav}quota" ".//${dav}quotaused" ".//${dav}status")"
  expect "quota of bob's disk" "204800 8" \
    "$("${c[@]}" "${bob[@]}" -X PROPFIND -H 'Depth: 0' --data-binary "$quota" "$MEMBER_URL/bob/" |
       xml_pick ".//${dav}quota" ".//${dav}quotaused")"
  expect "alice may not change her quota" 401 "$(st "${alice[@]}" -X PROPPATCH --data-binary "$patch" "$MEMBER_URL/alice/")"

  # Account information: every query key, with the shapes the kit reads.
  local info=$MEMBER_ACCOUNT_INFO_URL ok="200 text/xml" upgrade=${MEMBER_SIGN_UP_URL%index.html}upgrade.html
  expect "accountInfo servicesAvailable" "$ok servicesAvailable array Kofra,Email" \
    "$(account_info "$info" alice "$MEMBER_ALICE_PASSWORD" servicesAvailable)"
  expect "accountInfo daysLeftUntilExpiration (alice, bob)" \
    "$ok daysLeftUntilExpiration int 42|$ok daysLeftUntilExpiration int -3" \
    "$(account_info "$info" alice "$MEMBER_ALICE_PASSWORD" daysLeftUntilExpiration)|$(account_info "$info" bob "$MEMBER_BOB_PASSWORD" daysLeftUntilExpiration)"
  expect "accountInfo upgradeURL (alice, bob)" "$ok upgradeURL string $upgrade|$ok upgradeURL string " \
    "$(account_info "$info" alice "$MEMBER_ALICE_PASSWORD" upgradeURL)|$(account_info "$info" bob "$MEMBER_BOB_PASSWORD" upgradeURL)"
  expect "accountInfo canUpgrade" "$ok canUpgrade boolean 1" \
    "$(account_info "$info" alice "$MEMBER_ALICE_PASSWORD" canUpgrade)"
  expect "accountInfo for the super user, over http" "$ok servicesAvailable array Kofra,Email,WebHosting,Pellam" \
    "$(account_info "$MEMBER_ACCOUNT_INFO_HTTP_URL" "$MEMBER_ADMIN_USER" "$MEMBER_ADMIN_PASSWORD" servicesAvailable)"
  expect "accountInfo: wrong password, public password, unknown name, unknown key" \
    "401 text/xml fault 1|401 text/xml fault 1|401 text/xml fault 1|$ok fault 3" \
    "$(account_info "$info" alice wrong daysLeftUntilExpiration)|$(account_info "$info" alice "$MEMBER_ALICE_PUBLIC_PASSWORD" daysLeftUntilExpiration)|$(account_info "$info" nobody x daysLeftUntilExpiration)|$(account_info "$info" alice "$MEMBER_ALICE_PASSWORD" bogus)"
  expect "accountInfo with GET" 405 "$(st "$info")"

  # The configuration chain: selvarkit.plist names current.plist, which names the rest.
  local current referrals loop_b=${MEMBER_LOOP_CONFIGURATION_URL%a.plist}b.plist
  current=$(plist_get "$MEMBER_CONFIGURATION_URL" configurationURL)
  expect "the first configuration names the current one" "$MEMBER_CURRENT_CONFIGURATION_URL" "$current"
  expect "configurations are text/xml" "200 text/xml" "$(status_and Content-Type --noproxy '*' "$MEMBER_CONFIGURATION_URL")"
  expect "the current configuration: account information, no further configuration" "$MEMBER_ACCOUNT_INFO_URL -" \
    "$(plist_get "$current" accountInfoURL) $(plist_get "$current" configurationURL)"
  expect "its sign-up pages (en, fr) answer" "200 200" \
    "$(st "$(plist_get "$current" signUpURL en)") $(st "$(plist_get "$current" signUpURL fr)")"
  referrals=$(plist_get "$current" referralLookupURL)
  expect "partner sign-up lists A/abc.tool.plist and _Other/9tool.plist, their pages answering" "200 200" \
    "$(st "$(plist_get "$referrals/A/abc.tool.plist" signUpURL fr)") $(st "$(plist_get "$referrals/_Other/9tool.plist" signUpURL en)")"
  expect "loop-a names loop-b, which names loop-a; self names itself" \
    "$loop_b $MEMBER_LOOP_CONFIGURATION_URL $MEMBER_SELF_CONFIGURATION_URL" \
    "$(plist_get "$MEMBER_LOOP_CONFIGURATION_URL" configurationURL) $(plist_get "$loop_b" configurationURL) $(plist_get "$MEMBER_SELF_CONFIGURATION_URL" configurationURL)"
  expect "the library's settings point here" \
    "$MEMBER_CONFIGURATION_URL $MEMBER_ACCOUNT_INFO_URL $MEMBER_SIGN_UP_URL $MEMBER_URL" \
    "$SELVARKIT_CONFIGURATION_URL $SELVARKIT_ACCOUNT_INFO_URL $SELVARKIT_SIGN_UP_URL $SELVARKIT_DISK_URL"
  expect "no password in the server's logs" "none" \
    "$(grep -rlF -e "$MEMBER_ALICE_PASSWORD" -e "$MEMBER_ADMIN_PASSWORD" "$(dirname "$MEMBER_DOCUMENT_ROOT")/logs" || echo none)"

  "${c[@]}" -o /dev/null "${admin[@]}" -X DELETE "$w/" "$pub/$work.txt" || true
}

case ${1:-} in
  apache) apache ;;
  squid) squid ;;
  member) member ;;
  *) die "usage: smoke.sh apache|squid|member" ;;
esac
((failures == 0)) || die "$failures check(s) failed"
