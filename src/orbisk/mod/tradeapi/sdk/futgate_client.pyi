# Made by tools/make_stubs.py from the module's own tables; do not edit.
from typing import Any
from orbisk import __version__ as __version__
from orbisk.mod.talvo.utils.paths import get_user_id as get_user_id
from orbisk.mod.talvo.utils.tlrpc import tl_api as tl_api
from orbisk.mod.tradeapi.ctp import datacollect as datacollect
from orbisk.mod.tradeapi.sdk.client import GatewayClient as _GatewayClient
from orbisk.mod.tradeapi.sdk.client import GatewaySession as GatewaySession
from orbisk.mod.tradeapi.sdk.common.encryption import EncryptionBase64 as EncryptionBase64
from orbisk.mod.tradeapi.sdk.common.encryption import EncryptionDesBase64 as EncryptionDesBase64
from orbisk.utils.logger import system_log as system_log
from orbisk.utils.logger import user_log as user_log
from xml.etree import ElementTree as ET
import base64 as base64
import difflib as difflib
import hashlib as hashlib
import json as json
import platform as platform
import random as random
import requests as requests
import uuid as uuid


class GatewayClient(_GatewayClient):
    def __init__(self, broker_id, account_id, password) -> None: ...
    def call_rpc(self, method_name, args=None, stream=False, service_name='rpc.trader.futures'): ...
    exchange_budget: float
    @classmethod
    def get_qs_info(cls): ...
    @classmethod
    def get_qs_site(cls, qsid): ...
    @classmethod
    def get_system_info(cls): ...
    def make_return(self, meta, result): ...
    max_body_bytes: int
    qs_info_url: str
    qs_site_url: str
    @classmethod
    def select_site_auto(cls, broker_id): ...
