"""Shared end-to-end test infrastructure: paths, certificates, servers, fixtures."""
