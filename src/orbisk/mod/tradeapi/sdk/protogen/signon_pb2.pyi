# Made by tools/make_stubs.py from the module's own tables; do not edit.
from typing import Any
import google._upb._message
import google.protobuf.descriptor_pb2 as descriptor_pb2
import sys

ClientAuthReq: type
ClientAuthRsp: type
DESCRIPTOR: google._upb._message.FileDescriptor
ProtocolAuthReq: type
ProtocolAuthRsp: type
ProtocolConfirmReq: type
ProtocolConfirmRsp: type
