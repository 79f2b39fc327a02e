// The translation unit that compiles the shared precompiled header; it holds no code.
