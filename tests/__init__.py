"""Tests of the fund plug-in."""
