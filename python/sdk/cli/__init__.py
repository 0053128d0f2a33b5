"""Command-line support of the Kestavon SDK."""
