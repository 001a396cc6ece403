"""Data access: the data source with its per-type stores, and the proxy the run reads through."""
