"""Helpers that make and document the sample recordings."""
