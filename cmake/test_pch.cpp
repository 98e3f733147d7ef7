// Compiled only to own the precompiled header that every test executable reuses.
