// Compiled only to own the precompiled header that every package library reuses.
