"""Broker trading APIs."""
