"""Mods that ship with the host."""
