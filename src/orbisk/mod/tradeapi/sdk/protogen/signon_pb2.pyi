# Made by tools/make_stubs.py from the module's own tables; do not edit.
from typing import Any
import google._upb._message
import google.protobuf.descriptor_pb2 as descriptor_pb2
import sys

ClientAuthReq: google._upb._message.MessageMeta
ClientAuthRsp: google._upb._message.MessageMeta
DESCRIPTOR: google._upb._message.FileDescriptor
ProtocolAuthReq: google._upb._message.MessageMeta
ProtocolAuthRsp: google._upb._message.MessageMeta
ProtocolConfirmReq: google._upb._message.MessageMeta
ProtocolConfirmRsp: google._upb._message.MessageMeta
