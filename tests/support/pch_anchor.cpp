// The one file of the target that builds the tests' shared precompiled header.
