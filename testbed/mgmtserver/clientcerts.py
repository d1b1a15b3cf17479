"""Client certificates for the test servers: ask for one, take any (the agent's is self-signed and
known to nobody beforehand), and name it by its key.

The standard library's ssl module can only accept client certificates that chain to a CA it was
given. A server that recognises clients by their keys must take any certificate and look at the
key itself, as the console does with its own verify callback; here the same callback is set on the
context's OpenSSL object through ctypes.
"""
import ctypes
import ctypes.util
import hashlib
import ssl

from cryptography import x509
from cryptography.hazmat.primitives import serialization

_SSL_VERIFY_PEER = 0x01
_VERIFY_CB = ctypes.CFUNCTYPE(ctypes.c_int, ctypes.c_int, ctypes.c_void_p)
_accept = _VERIFY_CB(lambda ok, store: 1)  # kept alive for the life of the process
_libssl = None


def _library():
    global _libssl
    if _libssl is None:
        name = ctypes.util.find_library("ssl")
        if not name:
            raise RuntimeError("libssl not found")
        lib = ctypes.CDLL(name)
        lib.SSL_CTX_set_verify.argtypes = [ctypes.c_void_p, ctypes.c_int, _VERIFY_CB]
        lib.SSL_CTX_set_verify.restype = None
        lib.SSL_CTX_get_verify_mode.argtypes = [ctypes.c_void_p]
        lib.SSL_CTX_get_verify_mode.restype = ctypes.c_int
        lib.SSL_CTX_get_options.argtypes = [ctypes.c_void_p]
        lib.SSL_CTX_get_options.restype = ctypes.c_uint64
        _libssl = lib
    return _libssl


def _ssl_ctx_pointer(context):
    """The SSL_CTX of an ssl.SSLContext: the first field after the object header. Checked against
    what OpenSSL reports for it before it is used."""
    header = ctypes.sizeof(ctypes.c_ssize_t) + ctypes.sizeof(ctypes.c_void_p)
    return ctypes.c_void_p.from_address(id(context) + header).value


def accept_any_client_certificate(context):
    """Makes a server context ask for a client certificate and accept any (or none)."""
    lib = _library()
    context.verify_mode = ssl.CERT_OPTIONAL
    pointer = _ssl_ctx_pointer(context)
    if not pointer or lib.SSL_CTX_get_options(pointer) != int(context.options) or \
            lib.SSL_CTX_get_verify_mode(pointer) != _SSL_VERIFY_PEER:
        raise RuntimeError("cannot reach the OpenSSL context of this Python's ssl module")
    lib.SSL_CTX_set_verify(pointer, _SSL_VERIFY_PEER, _accept)


def key_fingerprint(der_certificate):
    """SHA-256 (lower-case hex) of the certificate's SubjectPublicKeyInfo in DER, the form the
    console pins; None without a certificate."""
    if not der_certificate:
        return None
    cert = x509.load_der_x509_certificate(der_certificate)
    info = cert.public_key().public_bytes(serialization.Encoding.DER,
                                          serialization.PublicFormat.SubjectPublicKeyInfo)
    return hashlib.sha256(info).hexdigest()


def common_name(der_certificate):
    """The certificate's subject common name, or None."""
    if not der_certificate:
        return None
    names = x509.load_der_x509_certificate(der_certificate).subject.get_attributes_for_oid(
        x509.oid.NameOID.COMMON_NAME)
    return names[0].value if names else None
