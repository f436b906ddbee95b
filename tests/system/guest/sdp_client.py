# SPDX-License-Identifier: MIT
# A libsdp client with no compiler: registers, changes and unregisters a
# record through the installed libsdp.so.1, found by the dynamic linker.
# Usage: python3 sdp_client.py CONTROL_SOCKET
import ctypes
import sys

lib = ctypes.CDLL("libsdp.so.1")
lib.sdp_open_local.restype = ctypes.c_void_p
lib.sdp_open_local.argtypes = [ctypes.c_char_p]
for name in ("sdp_close", "sdp_error"):
    getattr(lib, name).argtypes = [ctypes.c_void_p]
lib.sdp_register_service.argtypes = [
    ctypes.c_void_p, ctypes.c_uint16, ctypes.c_void_p, ctypes.c_char_p,
    ctypes.c_uint32, ctypes.POINTER(ctypes.c_uint32)]
lib.sdp_change_service.argtypes = [
    ctypes.c_void_p, ctypes.c_uint32, ctypes.c_char_p, ctypes.c_uint32]
lib.sdp_unregister_service.argtypes = [ctypes.c_void_p, ctypes.c_uint32]

ss = lib.sdp_open_local(sys.argv[1].encode())
if not ss:
    sys.exit("sdp_open_local failed: errno %d" % ctypes.get_errno())
any_addr = (ctypes.c_uint8 * 6)()
handle = ctypes.c_uint32(0)


def named(name):
    """Record data: one attribute, ServiceName (0x0100), holding name."""
    attr = b"\x09\x01\x00\x25" + bytes([len(name)]) + name
    return b"\x35" + bytes([len(attr)]) + attr


data = named(b"registered from the guest")
changed = named(b"changed")
if lib.sdp_register_service(ss, 0x1101, any_addr, data, len(data),
                            ctypes.byref(handle)) != 0:
    sys.exit("register failed: error %d" % lib.sdp_error(ss))
if lib.sdp_change_service(ss, handle.value, changed, len(changed)) != 0:
    sys.exit("change failed: error %d" % lib.sdp_error(ss))
if lib.sdp_unregister_service(ss, handle.value) != 0:
    sys.exit("unregister failed: error %d" % lib.sdp_error(ss))
if lib.sdp_unregister_service(ss, handle.value) == 0:
    sys.exit("record 0x%08x unregistered twice" % handle.value)
if lib.sdp_close(ss) != 0:
    sys.exit("sdp_close failed")
print("record 0x%08x registered, changed and unregistered" % handle.value)
