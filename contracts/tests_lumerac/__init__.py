"""Tests of the data-client stand-in."""
