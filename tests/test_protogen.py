"""The gateway's two message modules against protoc's own output, under the
runtime's default backend and its pure-Python one (each in a new interpreter,
the backend chosen before the runtime loads)."""
import ast
import os
import re

import pytest

from gateway_peer import compile_protos

BACKENDS = ["upb", "python"]

SIGNON = "orbisk.mod.tradeapi.sdk.protogen.signon_pb2"
LEDGER = "orbisk.mod.tradeapi.sdk.protogen.ledger_pb2"

# Top-level records of the serialized schemas: (offset, total length, field number).
AUTH_RECORDS = [(0, 12, 1), (12, 14, 2), (26, 22, 4), (48, 213, 4), (261, 40, 4), (301, 50, 4),
                (351, 173, 4), (524, 67, 4), (591, 8, 12)]
ACCOUNT_RECORDS = [(0, 15, 1), (15, 9, 2), (24, 105, 4), (129, 162, 4), (291, 8, 12)]
# Payload ranges of the message and enumeration descriptors.
AUTH_RANGES = {"_PROTOCOLCONFIRMREQ": (28, 48), "_PROTOCOLCONFIRMRSP": (51, 261),
               "_PROTOCOLCONFIRMRSP_ENCRYPTIONTYPE": (219, 261), "_PROTOCOLAUTHREQ": (263, 301),
               "_PROTOCOLAUTHRSP": (303, 351), "_CLIENTAUTHREQ": (354, 524), "_CLIENTAUTHRSP": (526, 591)}
ACCOUNT_RANGES = {"_USERAUTHREQ": (26, 129), "_USERAUTHRSP": (132, 291)}

# message -> [(field, number, type code, value-kind code, default)]
S, I32, U64, BYTES, ENUM = (9, 9, ""), (5, 1, 0), (4, 4, 0), (12, 9, b""), (14, 8, 0)
AUTH_FIELDS = {
    "ProtocolConfirmReq": [],
    "ProtocolConfirmRsp": [("protocol_type", 1) + ENUM, ("protocol_content", 2) + S, ("compress_type", 3) + I32,
                           ("encryption_type", 4) + I32],
    "ProtocolAuthReq": [("content_pwd", 1) + S],
    "ProtocolAuthRsp": [("code", 1) + I32, ("message", 2) + S],
    "ClientAuthReq": [(name, i + 1) + S for i, name in enumerate(
        ["auth_code", "pc_name", "host_name", "local_ip", "version", "mac", "bios", "system_info", "disk_no"])],
    "ClientAuthRsp": [("code", 1) + I32, ("message", 2) + S, ("socket_id", 3) + U64],
}
ACCOUNT_FIELDS = {
    "UserAuthReq": [(name, i + 1) + S for i, name in enumerate(
        ["client_id", "password", "version", "pc_name", "host_name"])],
    "UserAuthRsp": [("client_id", 1) + S, ("code", 2) + I32, ("message", 3) + BYTES, ("permission", 4) + S,
                    ("last_version", 5) + S, ("url", 6) + S, ("expiry_date", 7) + S, ("client_key", 8) + U64],
}
SCHEMAS = [
    # module, file, package, size, records, ranges, fields, bytes above 0x7F
    (SIGNON, "auth.proto", "gateway.auth", 599, AUTH_RECORDS, AUTH_RANGES, AUTH_FIELDS, {49: 0xD2, 352: 0xAA}),
    (LEDGER, "account.proto", "account", 299, ACCOUNT_RECORDS, ACCOUNT_RANGES, ACCOUNT_FIELDS, {130: 0x9F}),
]


@pytest.fixture(scope="module")
def generated(tmp_path_factory):
    """protoc's output for the test schemas, and the serialized files it embeds."""
    out = compile_protos(tmp_path_factory.mktemp("protoc"))
    files = {}
    for name, proto in (("auth_pb2", "auth.proto"), ("account_pb2", "account.proto")):
        source = open(os.path.join(out, name + ".py"), encoding="utf-8").read()
        files[proto] = ast.literal_eval(re.search(r"AddSerializedFile\((b'.*?')\)\n", source).group(1))
    return out, files


def child(run_fresh, tmp_path, backend, body, path=None):
    code = "import json, sys\n"
    if path:
        code += "sys.path.insert(0, %r)\n" % path
    code += "from google.protobuf.internal import api_implementation\n"
    code += "assert api_implementation.Type() == %r, api_implementation.Type()\n" % backend
    return run_fresh(code + body, tmp_path, env={"PROTOCOL_BUFFERS_PYTHON_IMPLEMENTATION": backend})


def varint(data, at):
    value = shift = 0
    while True:
        byte = data[at]
        value |= (byte & 0x7F) << shift
        at += 1
        shift += 7
        if byte < 0x80:
            return value, at


def records(data, start=0, end=None):
    """(offset, total length, field number, payload start, payload end) of each
    length-delimited record in data[start:end]."""
    end = len(data) if end is None else end
    out, at = [], start
    while at < end:
        tag, body = varint(data, at)
        assert tag & 7 == 2, "a length-delimited record"
        length, body = varint(data, body)
        out.append((at, body + length - at, tag >> 3, body, body + length))
        at = body + length
    assert at == end
    return out


SCHEMA_CHILD = r"""
import importlib
m = importlib.import_module(%(module)r)
from google.protobuf import descriptor as d
ranges = {}
for name in %(names)r:
    desc = getattr(m, name)
    ranges[name] = [getattr(desc, "_serialized_start", None), getattr(desc, "_serialized_end", None)]
print(json.dumps({"pb": m.DESCRIPTOR.serialized_pb.hex(), "ranges": ranges, "c_descriptors": d._USE_C_DESCRIPTORS,
                  "name": m.DESCRIPTOR.name, "package": m.DESCRIPTOR.package,
                  "messages": list(m.DESCRIPTOR.message_types_by_name),
                  "pool": m._sym_db.pool.FindFileByName(m.DESCRIPTOR.name) is m.DESCRIPTOR}))
"""


@pytest.mark.parametrize("backend", BACKENDS)
@pytest.mark.parametrize("module, file, package, size, tops, ranges, fields, high", SCHEMAS)
def test_serialized_schema_is_protocs(run_fresh, tmp_path, generated, backend, module, file, package, size, tops,
                                      ranges, fields, high):
    got = child(run_fresh, tmp_path, backend, SCHEMA_CHILD % {"module": module, "names": sorted(ranges)})
    pb = bytes.fromhex(got["pb"])
    assert pb == generated[1][file] and len(pb) == size
    assert {i: b for i, b in enumerate(pb) if b > 0x7F} == high
    assert (got["name"], got["package"], got["messages"], got["pool"]) == (file, package, list(fields), True)

    # Each record's place, and each descriptor's payload range, read off the bytes.
    top = records(pb)
    assert [r[:3] for r in top] == tops
    found = {}
    for _, _, number, start, end in top:
        if number == 4:
            inner = records(pb, start, end)
            title = pb[inner[0][3]:inner[0][4]].decode()
            found["_" + title.upper()] = (start, end)
            for _, _, n, s, e in inner:
                if n == 4:    # a nested enumeration
                    enum = pb[records(pb, s, e)[0][3]:records(pb, s, e)[0][4]].decode()
                    found["_%s_%s" % (title.upper(), enum.upper())] = (s, e)
    assert found == ranges
    if got["c_descriptors"]:
        assert backend == "upb" and all(v == [None, None] for v in got["ranges"].values())
    else:
        assert backend == "python" and got["ranges"] == {k: list(v) for k, v in ranges.items()}

    # The same bytes, read as a FileDescriptorProto, against the tables.
    from google.protobuf import descriptor_pb2
    proto = descriptor_pb2.FileDescriptorProto.FromString(pb)
    assert (proto.name, proto.package, proto.syntax, list(proto.dependency)) == (file, package, "proto3", [])
    table = {msg.name: [(f.name, f.number, f.type) for f in msg.field] for msg in proto.message_type}
    assert table == {name: [(f[0], f[1], f[2]) for f in rows] for name, rows in fields.items()}
    assert all(f.label == 1 and not f.HasField("default_value") for msg in proto.message_type for f in msg.field)


NAMES_CHILD = r"""
import importlib
from google.protobuf import message, symbol_database, descriptor_pool
m = importlib.import_module(%(module)r)
db = symbol_database.Default()
out = {"names": sorted(n for n in vars(m) if not (n.startswith("__") and n.endswith("__"))),
       "all": hasattr(m, "__all__"), "sym_db": m._sym_db is db, "b": m._b("\x00\x9f\xff").hex(),
       "modules": [getattr(m, n).__name__ for n in ("_descriptor", "_message", "_reflection", "_symbol_database",
                                                    "descriptor_pb2", "sys")],
       "classes": {}, "fields": {}}
for name, desc in m.DESCRIPTOR.message_types_by_name.items():
    cls = getattr(m, name)
    out["classes"][name] = [cls.__module__,
                            issubclass(cls, message.Message),
                            cls.DESCRIPTOR is desc,
                            db.GetSymbol(desc.full_name) is cls, getattr(m, "_" + name.upper()) is desc,
                            desc.file is m.DESCRIPTOR, desc.full_name]
    out["fields"][name] = [[f.name, f.number, f.type, f.cpp_type, f.index, f.is_repeated or f.is_required,
                            f.has_default_value,
                            repr(f.default_value), f.full_name, f.enum_type.full_name if f.enum_type else None]
                           for f in desc.fields]
try:
    enum = descriptor_pool.Default().FindEnumTypeByName("gateway.auth.ProtocolConfirmRsp.EncryptionType")
except KeyError:
    out["enum"] = None
else:
    out["enum"] = [[(v.name, v.number, v.index) for v in enum.values], enum.containing_type.full_name,
                   enum is getattr(m, "_PROTOCOLCONFIRMRSP_ENCRYPTIONTYPE", None),
                   enum is m.ProtocolConfirmRsp.DESCRIPTOR.enum_types_by_name["EncryptionType"],
                   m.ProtocolConfirmRsp.RSA_AES, m.ProtocolConfirmRsp.EncryptionType.Name(0)]
print(json.dumps(out))
"""

RUNTIME = ["_b", "_descriptor", "_message", "_reflection", "_sym_db", "_symbol_database", "descriptor_pb2", "sys"]


@pytest.mark.parametrize("backend", BACKENDS)
@pytest.mark.parametrize("module, short, fields, extra", [
    (SIGNON, "signon_pb2", AUTH_FIELDS, ["_PROTOCOLCONFIRMRSP_ENCRYPTIONTYPE"]),
    (LEDGER, "ledger_pb2", ACCOUNT_FIELDS, []),
])
def test_names_registrations_and_fields(run_fresh, tmp_path, backend, module, short, fields, extra):
    got = child(run_fresh, tmp_path, backend, NAMES_CHILD % {"module": module})
    package = "gateway.auth" if short == "signon_pb2" else "account"
    expected = sorted(["DESCRIPTOR"] + RUNTIME + extra + list(fields) + ["_" + n.upper() for n in fields])
    assert got["names"] == expected and not got["all"] and got["sym_db"]
    assert got["b"] == "009fff"
    assert got["modules"] == ["google.protobuf.descriptor", "google.protobuf.message", "google.protobuf.reflection",
                              "google.protobuf.symbol_database", "google.protobuf.descriptor_pb2", "sys"]
    assert got["classes"] == {n: [short, True, True, True, True, True, package + "." + n] for n in fields}
    enum_name = "gateway.auth.ProtocolConfirmRsp.EncryptionType"
    assert got["fields"] == {
        n: [[f, num, t, c, num - 1, False, False, repr(default), "%s.%s.%s" % (package, n, f),
             enum_name if t == 14 else None] for f, num, t, c, default in rows]
        for n, rows in fields.items()}
    if short == "signon_pb2":
        assert got["enum"] == [[["RSA_DES", 0, 0], ["RSA_AES", 1, 1]], "gateway.auth.ProtocolConfirmRsp",
                               True, True, 1, "RSA_DES"]
    else:
        assert got["enum"] is None


# Messages made by one side and read by the other; values at the edges.
VALUES = [
    ("auth", "ClientAuthRsp", {"code": -7, "message": "拒绝", "socket_id": 2 ** 64 - 1}),
    ("auth", "ClientAuthReq", {"auth_code": "A1b2", "disk_no": "磁盘-0", "mac": "01:23:45:67:89:ab"}),
    ("auth", "ProtocolConfirmRsp", {"protocol_type": 1, "protocol_content": "c", "compress_type": -1,
                                    "encryption_type": 2 ** 31 - 1}),
    ("account", "UserAuthRsp", {"client_id": "u1", "code": -2 ** 31, "message": "ff00fe80", "client_key": 2 ** 64 - 1,
                                "expiry_date": "2031-12-31"}),
    ("account", "UserAuthReq", {"client_id": "u1", "password": "pw", "version": "orbisk", "host_name": "h"}),
]
EMPTY = [("auth", "ProtocolConfirmReq", {}), ("auth", "ProtocolConfirmRsp", {"protocol_type": 0}),
         ("account", "UserAuthReq", {}), ("auth", "ClientAuthRsp", {"code": 0, "message": "", "socket_id": 0})]

MAKE = r"""
import importlib
mods = {"auth": importlib.import_module(%(auth)r), "account": importlib.import_module(%(account)r)}
def value(v, field):
    return bytes.fromhex(v) if field.type == 12 else v
out = []
for schema, name, values in %(cases)r:
    cls = getattr(mods[schema], name)
    msg = cls(**{k: value(v, cls.DESCRIPTOR.fields_by_name[k]) for k, v in values.items()})
    out.append(msg.SerializeToString().hex())
print(json.dumps(out))
"""

READ = r"""
import importlib
mods = {"auth": importlib.import_module(%(auth)r), "account": importlib.import_module(%(account)r)}
out = []
for (schema, name, values), wire in zip(%(cases)r, %(wires)r):
    msg = getattr(mods[schema], name).FromString(bytes.fromhex(wire))
    out.append({f.name: (getattr(msg, f.name).hex() if f.type == 12 else getattr(msg, f.name))
                for f in msg.DESCRIPTOR.fields})
print(json.dumps(out))
"""


def expected_fields(schema, name, values):
    rows = (AUTH_FIELDS if schema == "auth" else ACCOUNT_FIELDS)[name]
    return {f: values.get(f, default.hex() if t == 12 else default) for f, _, t, _, default in rows}


@pytest.mark.parametrize("backend", BACKENDS)
def test_messages_cross_between_ours_and_protocs(run_fresh, tmp_path, generated, backend):
    out = generated[0]
    ours = {"auth": SIGNON, "account": LEDGER}
    theirs = {"auth": "auth_pb2", "account": "account_pb2"}
    cases = VALUES + EMPTY
    made_by_us = child(run_fresh, tmp_path, backend, MAKE % dict(ours, cases=cases))
    made_by_them = child(run_fresh, tmp_path, backend, MAKE % dict(theirs, cases=cases), out)
    assert made_by_us == made_by_them
    assert made_by_us[len(VALUES):] == [""] * len(EMPTY)
    read_by_them = child(run_fresh, tmp_path, backend, READ % dict(theirs, cases=cases, wires=made_by_us), out)
    read_by_us = child(run_fresh, tmp_path, backend, READ % dict(ours, cases=cases, wires=made_by_them))
    assert read_by_us == read_by_them == [expected_fields(*case) for case in cases]


TOGETHER = r"""
import importlib
from google.protobuf import descriptor_pool, symbol_database
first, second = [importlib.import_module(n) for n in %(order)r]
pool, db = descriptor_pool.Default(), symbol_database.Default()
out = {}
for name in %(names)r:
    out[name] = [db.GetSymbol(getattr(second, name).DESCRIPTOR.full_name) is getattr(second, name),
                 getattr(first, name).DESCRIPTOR is getattr(second, name).DESCRIPTOR]
out["file"] = [pool.FindFileByName(first.DESCRIPTOR.name) is first.DESCRIPTOR is second.DESCRIPTOR,
               first.DESCRIPTOR.serialized_pb == second.DESCRIPTOR.serialized_pb]
print(json.dumps(out))
"""


@pytest.mark.parametrize("backend", BACKENDS)
@pytest.mark.parametrize("ours, theirs, names", [
    (SIGNON, "auth_pb2", list(AUTH_FIELDS)), (LEDGER, "account_pb2", list(ACCOUNT_FIELDS))])
@pytest.mark.parametrize("ours_first", [True, False])
def test_imported_together_with_protocs_module(run_fresh, tmp_path, generated, backend, ours, theirs, names,
                                               ours_first):
    order = [ours, theirs] if ours_first else [theirs, ours]
    got = child(run_fresh, tmp_path, backend, TOGETHER % {"order": order, "names": names}, generated[0])
    assert got == dict({n: [True, True] for n in names}, file=[True, True])
