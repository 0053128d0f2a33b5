"""The Kestavon SDK."""
