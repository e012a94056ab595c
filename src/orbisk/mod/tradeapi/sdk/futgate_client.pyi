# Made by tools/make_stubs.py from the module's own tables; do not edit.
from typing import Any
from orbisk.mod.talvo.utils.paths import get_user_id as get_user_id
from orbisk.mod.tradeapi.sdk.client import GatewaySession as GatewaySession
from orbisk.mod.tradeapi.sdk.common.encryption import EncryptionBase64 as EncryptionBase64
from orbisk.mod.tradeapi.sdk.common.encryption import EncryptionDesBase64 as EncryptionDesBase64
import base64
import difflib
import hashlib
import json
import logging
import orbisk.mod.talvo.utils.tlrpc
import orbisk.mod.tradeapi.ctp.datacollect as datacollect
import orbisk.mod.tradeapi.sdk.client
import platform
import random
import requests
import uuid
import xml.etree.ElementTree as ET


class GatewayClient(orbisk.mod.tradeapi.sdk.client.GatewayClient):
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
system_log: logging.Logger
tl_api: orbisk.mod.talvo.utils.tlrpc.APIClient
user_log: logging.Logger
