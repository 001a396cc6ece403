"""Research and trading tools built on the plug-in's runs: tickets, reconciliation."""
