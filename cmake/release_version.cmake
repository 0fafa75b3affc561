# The release number, for the programs' version stamp and the package.
set(NVX_RELEASE_VERSION "4.6.0.0")
