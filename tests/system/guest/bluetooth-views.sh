#!/usr/bin/env bash
# SPDX-License-Identifier: MIT
# One view of a record: what the local server answers and what a remote
# device reads through bluetoothd from the other controller are the same
# bytes. For a record holding every kind of data element in every header
# size (the local listing, sdp-records, against the remote read); and, as
# raw answers to ServiceSearchAttribute and ServiceAttribute, for records
# whose texts, URLs, sequences, alternatives and attribute lists lie on
# the boundaries of the length headers, the largest records a client can
# register, and requests for attributes a matching record does not have.
. "$SYSTEM_TEST_DIR/lib.sh"
. "$SYSTEM_TEST_DIR/bluetooth-setup.sh"
probe="$SYSTEM_TEST_DIR/bluetooth-probe.py"
trap 'stop_provider; bt_down' EXIT

bt_up || { not_ok "two virtual controllers under bluetoothd"; exit 1; }
ok "two virtual controllers under bluetoothd ($A0, $A1)"
install_server || exit 1

start_provider 7 "Views" || { not_ok "the provider registers its record"; exit 1; }
ok "the provider registers its record"

# ---- Every element kind ----
# Attribute ID and value: every element kind and header size.
# (Text: U+FFFE, which a D-Bus string cannot hold; a NUL; UTF-8.)
elements="
0x0001 3503191101
0x0100 250456696577
0x0200 00
0x0201 08fe
0x0202 091234
0x0203 0a12345678
0x0204 0b0102030405060708
0x0205 0c000102030405060708090a0b0c0d0e0f
0x0206 0a00000001
0x0207 10ff
0x0208 118000
0x0209 12fffffffe
0x020a 138000000000000001
0x020b 1480000000000000000000000000000001
0x020c 191101
0x020d 1a00001101
0x020e 1a00011101
0x020f 1c0000110100001000800000805f9b34fb
0x0210 1c0001110100001000800000805f9b34fb
0x0211 1c123456789abcdef0123456789abcdef0
0x0212 25026869
0x0213 2600026869
0x0214 27000000026869
0x0215 250461efbfbe
0x0216 2503610062
0x0217 250343c3a9
0x0218 4503612f62
0x0219 460003612f62
0x021a 4700000003612f62
0x021b 2800
0x021c 2801
0x021d 2802
0x021e 35020801
0x021f 3600020801
0x0220 370000000208 01
0x0221 3d020801
0x0222 3e00020801
0x0223 3f000000020801
0x0224 360006360003191101
0x0225 3d0a3502280235043e000100"
elements=$(printf '%s\n' "$elements" | tr -d ' ' | sed -n 's/^\(0x....\)\(.*\)$/\1 \2/p')
body=$(printf '%s\n' "$elements" | awk '{ printf "09%s%s", substr($1, 3), $2 }')
tell "data $(printf '36%04x%s' $((${#body} / 2)) "$body")"
# shellcheck disable=SC2154 # line: the provider's answer (bluetooth-setup.sh)
check "the provider registers the record of every element kind" test "$line" = changed

# "0xID HEX" per attribute, handle left out: the stack numbers its own.
local_view()
{
	timeout 30 sdp-records -x 1101 | awk '/^  0x/ {
		id = $1; sub(/:$/, "", id); sub(/^[^:]*: /, ""); gsub(/ /, "")
		print id, $0 }' |
		grep -v '^0x0000 '
}
remote_view()
{
	timeout 30 python3 "$probe" records "$A1" "$A0" 0x1101 2>&1 |
		awk '$1 == "record" { print $3, $4 }' | grep -v '^0x0000 '
}
arrived() { remote=$(remote_view); printf '%s\n' "$remote" | grep -q '^0x0225 '; }
bt_wait 60 arrived
localv=$(local_view)
diag "local view:" "$localv"
diag "remote view:" "$remote"
if [ -n "$localv" ] && [ "$localv" = "$remote" ]; then
	ok "the local listing and the remote read agree byte for byte"
else
	not_ok "the local listing and the remote read agree byte for byte" \
		"$(diff <(printf '%s\n' "$localv") <(printf '%s\n' "$remote"))"
fi
# Text the bus could not carry as it is arrives with its own bytes.
for want in "0x0215 250461efbfbe" "0x0216 2503610062" "0x0217 250343c3a9"; do
	check "text ${want%% *} arrives with its bytes" grep -qx "$want" <<<"$remote"
done

# ---- The boundaries ----
# One record a case, each with a UUID of its own (case N: the mark with
# N as its last byte) and the common mark in its class list, then its value
# as attribute 0x0200. Served with the handle (8 bytes) and the default
# browse list (8), a case's attribute list holds 58 bytes besides its
# value. Output: "NAME|UUID|DATA" per case.
mark=5bd0c0de-0000-4000-8000-00000000f1e0
pair=5bd0c0de-0000-4000-8000-00000000f1e1
cases=$(python3 - "$mark" "$pair" <<'EOF'
import sys

mark, pair = (bytes.fromhex(u.replace("-", "")) for u in sys.argv[1:])


def header(kind, n):
    return bytes([kind << 3 | 5, n]) if n < 256 else \
        bytes([kind << 3 | 6, n >> 8, n & 0xff])


def el(kind, content):
    return header(kind, len(content)) + content


def ints(n):
    """n bytes of elements: uint8s, one uint16 for an odd n."""
    if n % 2:
        return b"\x09\x12\x34" + b"\x08\x07" * ((n - 3) // 2)
    return b"\x08\x07" * (n // 2)


def record(i, value, group=mark, extra=b""):
    uuid = bytearray(mark)
    uuid[15] = i
    attrs = (b"\x09\x00\x01" + el(6, b"\x1c" + bytes(uuid) + b"\x1c" + group) +
             b"\x09\x02\x00" + value + extra)
    return bytes(uuid), el(6, attrs)


cases = []
for n in (254, 255, 256):
    cases.append(("text of %d bytes" % n, el(4, b"t" * n)))
    cases.append(("URL of %d bytes" % n, el(8, b"u" * n)))
for n in (253, 254, 255, 256):
    cases.append(("sequence of %d bytes" % n, el(6, ints(n))))
    cases.append(("alternative of %d bytes" % n, el(7, ints(n))))
    # the list's header comes before its content: 58 bytes and the value
    cases.append(("attribute list of %d bytes" % n, el(6, ints(n - 60))))
for n in (251, 252):
    cases.append(("attribute list of %d bytes" % n, el(6, ints(n - 60))))
cases.append(("sequence of a text, 255 bytes", el(6, el(4, b"s" * 253))))
cases.append(("sequence of a sequence of 255 bytes", el(6, el(6, ints(255)))))
cases.append(("alternative of a sequence of 254 bytes", el(7, el(6, ints(254)))))
# The largest data a registration carries (4083 bytes): one text, and
# as many small elements as fit.
# (The data's header grows by one byte with it; the value's header is 3.)
fill = 4083 - (len(record(0, b"")[1]) + 1) - 3
cases.append(("largest record, one text", el(4, b"x" * fill)))
cases.append(("largest record, small elements", el(6, ints(fill))))
out = []
for i, (name, value) in enumerate(cases):
    uuid, data = record(i + 1, value)
    out.append((name, uuid, data))
# Two records of their own group, one with attribute 0x0300, one without.
for i, extra in ((len(cases) + 1, b"\x09\x03\x00\x08\x01"), (len(cases) + 2, b"")):
    uuid, data = record(i, b"\x08\x00", pair, extra)
    out.append(("pair %s 0x0300" % ("with" if extra else "without"), uuid, data))
for name, uuid, data in out:
    assert len(data) <= 4083 and (len(data) == 4083) == name.startswith("largest"), name
    print("%s|%s|%s" % (name, uuid.hex(), data.hex()))
EOF
)
ncases=$(printf '%s\n' "$cases" | wc -l)
fails=""
while IFS='|' read -r name uuid data; do
	tell "add $data"
	case $line in "registered 0x"*) ;; *) fails+="$name: $line; " ;; esac
done <<<"$cases"
check "the provider registers the $ncases records of the boundaries${fails:+ ($fails)}" test -z "$fails"

# The remote view holds them all (each found by its own UUID).
remote_count()
{
	local n
	n=$(timeout 60 python3 "$probe" records "$A1" "$A0" "$mark" 2>/dev/null |
		awk '$1 == "record" { print $2 }' | sort -u | wc -l)
	n=$((n + $(timeout 60 python3 "$probe" records "$A1" "$A0" "$pair" 2>/dev/null |
		awk '$1 == "record" { print $2 }' | sort -u | wc -l)))
	[ "$n" = "$ncases" ]
}
bt_wait 120 remote_count
check "bluetoothd serves all $ncases" remote_count

# answers IDS UUID: local, then remote.
same()
{
	local what=$1 uuid=$2 ids=$3 l r
	l=$(timeout 60 python3 "$probe" answers /run/sdp-local.sock "$uuid" "$ids" 2>&1)
	r=$(timeout 60 python3 "$probe" answers "$A1/$A0" "$uuid" "$ids" 2>&1)
	if [ -n "$l" ] && [ "$l" = "$r" ]; then
		ok "$what: the local and the remote answers agree byte for byte"
	else
		not_ok "$what: the local and the remote answers agree byte for byte" \
			"local:  $l" "remote: $r"
	fi
}
while IFS='|' read -r name uuid data; do
	same "$name" "$uuid" 0x0000-0xffff
done <<<"$cases"
first=$(printf '%s\n' "$cases" | head -1 | cut -d'|' -f2)
same "a record without the attribute asked for" "$first" 0x0300
same "two records, one with the attribute asked for" "$pair" 0x0300
same "two records, asked for one attribute they have and one only one has" "$pair" 0x0200,0x0300
same "all the records of the boundaries at once" "$mark" 0x0000-0xffff

# ---- The sequence of lists near 64 KiB ----
# Sixteen records of their own group whose lists hold 65520 bytes
# together, near the top of the 16-bit length of the sequence that holds
# them. bluetoothd's answer holds at most about that much (measured: all
# of 65520 bytes; of 65530, all but the last record), so the 32-bit length
# the local answer takes beyond 65532 bytes is never seen remotely.
# Each list holds 64 bytes besides its text (as above, and a text header
# of 3): fifteen texts of 4035 bytes, the last one sized to the total.
big=5bd0c0de-0000-4000-8000-00000000f1e2
big_record()
{
	python3 - "$big" "$1" "$2" <<'EOF'
import sys
big = bytes.fromhex(sys.argv[1].replace("-", ""))
uuid = big[:14] + bytes([0xf2, int(sys.argv[2])])
n = int(sys.argv[3])
attrs = (b"\x09\x00\x01\x35\x22\x1c" + uuid + b"\x1c" + big +
         b"\x09\x02\x00\x26" + n.to_bytes(2, "big") + b"b" * n)
print((b"\x36" + len(attrs).to_bytes(2, "big") + attrs).hex())
EOF
}
fails=""
for i in $(seq 1 16); do
	tell "add $(big_record "$i" $((i < 16 ? 4035 : 65520 - 15 * (64 + 4035) - 64)))"
	case $line in "registered 0x"*) ;; *) fails+="$i: $line; " ;; esac
done
check "sixteen records of about 4 KiB register${fails:+ ($fails)}" test -z "$fails"
# The ServiceSearchAttribute answer's header and its number of lists.
summary() { awk '$1 == "search-attr" { print $2, NF - 2, "lists" }' <<<"$1"; }
big_same()
{
	l=$(timeout 120 python3 "$probe" answers /run/sdp-local.sock "$big" 0x0000-0xffff 2>&1 | head -1)
	r=$(timeout 120 python3 "$probe" answers "$A1/$A0" "$big" 0x0000-0xffff 2>&1 | head -1)
	[ -n "$l" ] && [ "$l" = "$r" ]
}
if bt_wait 120 big_same; then
	ok "lists of 65520 bytes together: the local and the remote answers agree byte for byte ($(summary "$l"))"
else
	not_ok "lists of 65520 bytes together: the local and the remote answers agree byte for byte" \
		"local:  $(summary "$l")" "remote: $(summary "$r")"
fi

journalctl -u sdp-local-server --no-pager >"$SYSTEM_TEST_RESULTS.server-journal" 2>&1
