"""What the Python tests share: the built service on a fresh database of its own."""
