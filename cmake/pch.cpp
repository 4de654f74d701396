// The translation unit that builds the precompiled header every module of the core reuses.
