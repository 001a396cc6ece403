"""Instruments, orders, trades and bars."""
