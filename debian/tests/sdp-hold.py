# SPDX-License-Identifier: MIT
# A client of the installed libsdp.so.1 that offers a Serial Port record for
# as long as its standard input stays open: registers it, prints
# "registered 0xHANDLE", and at end of input closes its session, which
# removes the record.
# Usage: python3 sdp-hold.py SOCKET NAME CHANNEL   (SOCKET "" = the default)
import ctypes
import sys

lib = ctypes.CDLL("libsdp.so.1", use_errno=True)
lib.sdp_open_local.restype = ctypes.c_void_p
lib.sdp_open_local.argtypes = [ctypes.c_char_p]
for name in ("sdp_close", "sdp_error"):
    getattr(lib, name).argtypes = [ctypes.c_void_p]
lib.sdp_register_service.argtypes = [
    ctypes.c_void_p, ctypes.c_uint16, ctypes.c_void_p, ctypes.c_char_p,
    ctypes.c_uint32, ctypes.POINTER(ctypes.c_uint32)]

path, name, channel = sys.argv[1], sys.argv[2].encode(), int(sys.argv[3])
ss = lib.sdp_open_local(path.encode() if path else None)
if not ss:
    sys.exit("sdp_open_local failed: errno %d" % ctypes.get_errno())

# ServiceClassIDList (Serial Port), ProtocolDescriptorList (L2CAP, RFCOMM
# CHANNEL), BrowseGroupList (public root), ServiceName.
attrs = (b"\x09\x00\x01\x35\x03\x19\x11\x01"
         b"\x09\x00\x04\x35\x0c\x35\x03\x19\x01\x00\x35\x05\x19\x00\x03\x08"
         + bytes([channel]) +
         b"\x09\x00\x05\x35\x03\x19\x10\x02"
         b"\x09\x01\x00\x25" + bytes([len(name)]) + name)
data = b"\x35" + bytes([len(attrs)]) + attrs
handle = ctypes.c_uint32(0)
if lib.sdp_register_service(ss, 0x1101, (ctypes.c_uint8 * 6)(), data,
                            len(data), ctypes.byref(handle)) != 0:
    sys.exit("register failed: error %d" % lib.sdp_error(ss))
print("registered 0x%08x" % handle.value, flush=True)
sys.stdin.read()
lib.sdp_close(ss)
